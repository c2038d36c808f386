#pragma once
// Starts on filesystems whose server a user runs (FUSE). Looking at such a
// file at all waits for its server: the kernel's open of the file when the
// start is read, its stat, marking its filesystem. So their starts are read
// from fanotify groups of their own, one for each user who mounted such
// filesystems, each on a thread of its own: a server that stalls holds only
// the starts it serves, never the loop that answers everyone.
//
// What such a file holds is never read by the guard: its server decides
// what each reader sees, so what root would read proves nothing for another
// reader; and a read the server holds keeps its reader in the kernel. A
// start by any user but the filesystem's owner is refused; the owner's own
// starts go to the loop to be judged by name (their content is the owner's
// server's to say).

#include "execguard/linux/fanotify_gate.h"
#include "platform/linux/unique_fd.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace qav::execguard {

class ServedGates {
public:
    // `log`: a line for the journal (from the groups' threads).
    explicit ServedGates(std::function<void(const std::string&)> log);
    ~ServedGates();
    ServedGates(const ServedGates&) = delete;
    ServedGates& operator=(const ServedGates&) = delete;

    // Marks the filesystem mounted at `point` of the namespace whose paths
    // start at `root` (mount id `id`), mounted by `owner`, on that owner's
    // thread (logged once where it cannot be: a filesystem root may not
    // look at, or one reached only through a server that must be asked).
    void Mark(uid_t owner, const std::string& root, const std::string& point, std::uint64_t id);
    // The FUSE filesystems of our own namespace and their owners: whichever
    // group a start of one comes through (a user's copy of the mount in a
    // namespace of theirs marks it too), its owner is this one.
    void Ours(const std::map<dev_t, uid_t>& owners);
    // Ends the groups' threads, letting every start still held in these
    // groups go on; false when one has not ended `within` (its server holds
    // it in the kernel).
    bool Stop(std::chrono::milliseconds within);

    // A start of the owner's own, for the loop: looked at on the owner's
    // thread (its name; nothing of it is read, so what it brings in next is
    // not known), answered through its group (HeldStart::group).
    struct Start {
        ProgramStart start; // its user, account and file looked at on the group's thread
        uid_t group = 0;    // whose group read it
    };
    // The most descriptors the groups may hold at once (their own, and their
    // starts read and not yet answered): the loop leaves them room.
    std::size_t MostDescriptors();

    // Readable when starts wait for the loop.
    int Fd() const { return wake_.Get(); }
    std::vector<Start> StartsForTheLoop();

    // Groups at most: the owners past it share the last one.
    static constexpr std::size_t kMaxGroups = 16;
    // Starts of one group waiting for the loop at most: the rest wait in the kernel.
    static constexpr std::size_t kMaxWaiting = 64;

private:
    struct Group;
    Group* GroupOf(uid_t owner);
    void Work(Group& g);
    void OnStart(Group& g, HeldStart start);

    std::function<void(const std::string&)> log_;
    std::mutex m_;
    std::condition_variable ended_;
    std::map<uid_t, std::unique_ptr<Group>> groups_; // by owner; kShared for those past the bound
    std::map<dev_t, uid_t> owners_;                  // of the shared group's filesystems, by device
    std::map<dev_t, uid_t> ours_;                    // of our own namespace's, by device
    std::deque<Start> waiting_;
    UniqueFd wake_;
};

} // namespace qav::execguard
