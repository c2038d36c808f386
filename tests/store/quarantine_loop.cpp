// Moves the files f0 .. f<COUNT-1> of FOLDER into the quarantine QUARANTINE,
// one after another, until it is killed or done: the crash test kills it at
// random moments.
//   quarantine_loop QUARANTINE FOLDER COUNT

#include "store/quarantine.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    qav::Quarantine q(argv[1]);
    const int count = std::atoi(argv[3]);
    std::fputs("moving\n", stdout);
    std::fflush(stdout);
    for (int i = 0; i < count; ++i) {
        qav::QuarantineRecord about;
        about.virus = "Test.Virus";
        about.by = "test";
        std::string why;
        q.MovePath(std::string(argv[2]) + "/f" + std::to_string(i), about, &why);
    }
    return 0;
}
