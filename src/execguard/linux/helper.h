#pragma once
// The exec guard's service: holds each start of a program on the marked
// filesystems (fanotify exec permission events) until it is decided, by the
// lists of the user whose process starts it, as that user's tray program
// sent them. Everything that is not decided against is allowed; whatever
// fails is allowed; nothing waits longer than the deadline.

#include "store/file_identity.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace qav::execguard {

struct HelperOptions {
    std::string socket = "/run/quarlin-av/execguard.sock";
    int deadlineMs = 20000;
    std::string testRoot; // only the filesystem holding it is marked
    // The machine's ELF loader, as programs name it (empty: the one this
    // program itself names).
    std::string loader;
    // What a starting program holds is judged against this database folder
    // (empty: the machine's newest), its signature remembered in `cache`
    // (empty: nowhere); a file larger than `contentLimit` starts unread.
    bool content = true;
    std::string database;
    std::string cache;
    std::uint64_t contentLimit = 64ull << 20;
    // A start that cannot be judged in time (its read past the hold, a file
    // too large, a start past a user's bounds, a file not read) is refused,
    // not let go on; every file up to the reader's bound is read first.
    bool failClosed = false;
    // A file changed within this before its read is read again next time.
    std::chrono::nanoseconds settle = kSettleWindow;
};

// Runs until SIGTERM or SIGINT; the exit status of the program.
int RunHelper(const HelperOptions& options);

} // namespace qav::execguard
