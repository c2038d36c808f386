// Saves the options and lists of a program folder over and over, switching
// between two versions, until it is killed: the crash-during-save test kills
// it at random moments.
//   save_loop HOME ITEMS

#include "store/state_files.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const qav::ProgramFolder folder{argv[1]};
    const int items = std::atoi(argv[2]);
    qav::ProgramLists v[2];
    qav::OptionFlags flags[2];
    for (int k = 0; k < 2; ++k) {
        for (int i = 0; i < items; ++i) {
            v[k].XList.Add("program-" + std::to_string(k) + "-" + std::to_string(i));
            v[k].AList.Add(k ? "False" : "True");
            v[k].SPList.Add("system-" + std::to_string(k) + "-" + std::to_string(i));
        }
        flags[k].AV = k;
        flags[k].ML = !k;
    }
    std::fputs("saving\n", stdout);
    std::fflush(stdout);
    for (unsigned n = 1;; ++n) {
        qav::DatabaseHold hold;
        qav::SaveOptions(folder, flags[n % 2]);
        qav::SaveList(folder, v[n % 2], hold);
    }
}
