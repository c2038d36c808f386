#pragma once
// Who is connected to the exec guard: a slot for each connection, shared out
// per user so that no user can keep another's tray program out; which
// connection answers for each user (the newest that said hello); and when
// each must hear a ping, or counts as gone. Connections are known by a
// serial number that is never used twice.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace qav::execguard {

class ClientRegistry {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t total = 256; // connections in all
        std::size_t perUser = 4; // connections of one user
        std::chrono::milliseconds pingEvery{2000};
        std::chrono::milliseconds silentFor{5000}; // no word for this long: gone
    };

    ClientRegistry() = default;
    explicit ClientRegistry(Limits limits)
        : limits_(limits)
    {
    }

    // A new connection of `uid`, or nothing when no slot is free for it.
    std::optional<std::uint64_t> Admit(uid_t uid, pid_t pid, Clock::time_point now);
    void Remove(std::uint64_t serial);

    // The connection said hello: it answers for its user from now on. The
    // older connection that did, if any, comes back to be closed.
    std::optional<std::uint64_t> Hello(std::uint64_t serial);
    bool SaidHello(std::uint64_t serial) const;
    // The connection that answers for `uid`.
    std::optional<std::uint64_t> OfUser(uid_t uid) const;
    uid_t UidOf(std::uint64_t serial) const;
    pid_t PidOf(std::uint64_t serial) const;

    void Heard(std::uint64_t serial, Clock::time_point now);
    // The connections due a ping now, each with its sequence number.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> PingsDue(Clock::time_point now);
    // The connections silent too long.
    std::vector<std::uint64_t> Silent(Clock::time_point now) const;

    // Every slot is taken: no new connection can be admitted.
    bool Full() const { return clients_.size() >= limits_.total; }

private:
    std::size_t CountOf(uid_t uid) const;

    struct Record {
        uid_t uid = 0;
        pid_t pid = 0;
        bool hello = false;
        std::uint64_t pingSeq = 0;
        Clock::time_point lastHeard, lastPing;
    };
    Limits limits_;
    std::map<std::uint64_t, Record> clients_;
    std::map<uid_t, std::uint64_t> answering_;
    std::uint64_t last_ = 0;
};

} // namespace qav::execguard
