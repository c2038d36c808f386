/*
 * Tracks connected clients by serial number, keeping for each its user and process ids, whether it
 * has said hello, a ping count and the times of its last ping and last message. Admit holds the
 * total and per-user caps; Hello makes a client the one answering for its user and returns the one
 * it displaces; Remove clears that mapping only when it pointed at the removed client. PingsDue
 * and Silent are called with the current time: the first stamps and numbers pings, the second
 * lists clients not heard from for too long.
 */
#include "execguard/client_registry.h"

namespace qav::execguard {

std::size_t ClientRegistry::CountOf(uid_t uid) const
{
    // A linear count over all clients; it is called on each admission.
    std::size_t n = 0;
    for (const auto& [serial, r] : clients_)
        n += r.uid == uid;
    return n;
}

std::optional<std::uint64_t> ClientRegistry::Admit(uid_t uid, pid_t pid, Clock::time_point now)
{
    // Refused before a serial is taken, so a refused client uses up no serial.
    if (clients_.size() >= limits_.total || CountOf(uid) >= limits_.perUser)
        return std::nullopt;
    // Increases with each admission, so a removed client's serial is not handed out again.
    const std::uint64_t serial = ++last_;
    // Admitted without a hello; both its times start at now, so its first ping waits a full
    // pingEvery and silence counts from admission.
    clients_.emplace(serial, Record{uid, pid, false, 0, now, now});
    return serial;
}

void ClientRegistry::Remove(std::uint64_t serial)
{
    const auto it = clients_.find(serial);
    if (it == clients_.end())
        return;
    // Another client of the same user that holds the answering slot keeps it.
    if (const auto a = answering_.find(it->second.uid); a != answering_.end() && a->second == serial)
        answering_.erase(a);
    clients_.erase(it);
}

std::optional<std::uint64_t> ClientRegistry::Hello(std::uint64_t serial)
{
    const auto it = clients_.find(serial);
    if (it == clients_.end())
        return std::nullopt;
    it->second.hello = true;
    std::optional<std::uint64_t> older;
    // Example: user 1000 answered by serial 3; serial 5 says hello, 3 is returned and 5 now
    // answers. A repeat hello from 5 returns nothing.
    if (const auto a = answering_.find(it->second.uid); a != answering_.end() && a->second != serial)
        older = a->second;
    answering_[it->second.uid] = serial;
    return older;
}

bool ClientRegistry::SaidHello(std::uint64_t serial) const
{
    const auto it = clients_.find(serial);
    return it != clients_.end() && it->second.hello;
}

std::optional<std::uint64_t> ClientRegistry::OfUser(uid_t uid) const
{
    const auto a = answering_.find(uid);
    if (a == answering_.end())
        return std::nullopt;
    return a->second;
}

uid_t ClientRegistry::UidOf(std::uint64_t serial) const
{
    const auto it = clients_.find(serial);
    // An unknown serial gives uid_t(-1), as PidOf gives 0.
    return it == clients_.end() ? static_cast<uid_t>(-1) : it->second.uid;
}

pid_t ClientRegistry::PidOf(std::uint64_t serial) const
{
    const auto it = clients_.find(serial);
    return it == clients_.end() ? 0 : it->second.pid;
}

void ClientRegistry::Heard(std::uint64_t serial, Clock::time_point now)
{
    // An unknown serial is ignored.
    if (const auto it = clients_.find(serial); it != clients_.end())
        it->second.lastHeard = now;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> ClientRegistry::PingsDue(Clock::time_point now)
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> due;
    for (auto& [serial, r] : clients_)
        if (now - r.lastPing >= limits_.pingEvery) {
            r.lastPing = now;
            due.emplace_back(serial, ++r.pingSeq);
        }
    return due;
}

std::vector<std::uint64_t> ClientRegistry::Silent(Clock::time_point now) const
{
    std::vector<std::uint64_t> silent;
    for (const auto& [serial, r] : clients_)
        if (now - r.lastHeard > limits_.silentFor)
            silent.push_back(serial);
    return silent;
}

} // namespace qav::execguard
