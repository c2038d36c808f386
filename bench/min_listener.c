/* The least a listener for exec permission events can do: allow at once.
 * What any listener costs a start of a program (the kernel's round trip,
 * and the starting program's wait for a CPU once it is answered), for
 * bench_execguard to stand the guard beside.   bench_min_listener DIR */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/fanotify.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    const int fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE,
                                  O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (argc < 2 || fan < 0 ||
        fanotify_mark(fan, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN_EXEC_PERM, AT_FDCWD, argv[1]) != 0) {
        perror("bench_min_listener");
        return 1;
    }
    char buf[65536] __attribute__((aligned(8)));
    struct pollfd p = {fan, POLLIN, 0};
    for (;;) {
        poll(&p, 1, -1);
        ssize_t n;
        while ((n = read(fan, buf, sizeof buf)) > 0) {
            struct fanotify_event_metadata* m = (struct fanotify_event_metadata*)buf;
            for (; FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
                struct fanotify_response r = {m->fd, FAN_ALLOW};
                if (write(fan, &r, sizeof r) != sizeof r)
                    return 1;
                close(m->fd);
            }
        }
    }
}
