/* The smallest program there is to start: the exec guard benchmark's. */
int main(void)
{
    return 0;
}
