#pragma once
// The tray programs connected to the guard: their sockets, what each sent
// and what waits to go to each. Who a connection is comes from the kernel
// (its peer's credentials) and nothing it says; slots are shared out per
// user (ClientRegistry). Nothing here waits for a tray program to read.

#include "execguard/client_registry.h"
#include "execguard/client_socket.h"
#include "execguard/policy.h"
#include "execguard/protocol.h"
#include "platform/linux/unique_fd.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace qav::execguard {

// One connection's socket and what the guard keeps for it.
struct Connection {
    UniqueFd fd;
    UserPolicy policy;
    ListsReader lists;
    std::size_t listBytes = 0; // of the lists in use
    Outbox outbox;
    // Starts let go without asking since the last Note: said in one.
    std::uint32_t unasked = 0;
    std::string lastUnasked;
};

class Connections {
public:
    using Clock = std::chrono::steady_clock;
    // `dropping(serial)`: a connection is about to go (what it was asked is
    // let go); `log`: one line for the journal.
    Connections(std::function<void(std::uint64_t)> dropping, std::function<void(const std::string&)> log);

    // Takes the connections waiting at the listening socket, a few a turn.
    void Accept(int listening);
    bool Full() const { return clients_.Full(); }
    // A poll entry for every connection, and the serial of each.
    void Poll(std::vector<pollfd>& fds, std::vector<std::uint64_t>& polled) const;
    // Reads a few messages of one connection, each handed to `handle`
    // (false: out of place, and the connection is dropped).
    using Handler = std::function<bool(std::uint64_t serial, Connection&, std::string_view packet)>;
    void Receive(std::uint64_t serial, const Handler& handle);
    void Send(std::uint64_t serial, std::string message);
    void Flush(std::uint64_t serial);
    // Drops those that could not take their messages (after the turn).
    void DropThoseBehind();
    void Drop(std::uint64_t serial, const char* why);
    // Pings due, and those silent too long dropped.
    void Pings(Clock::time_point now);
    // Starts let go without asking, told once a turn.
    void SendNotes();

    Connection* Find(std::uint64_t serial);
    // The connection that answers for a user, and its serial.
    Connection* OfUser(uid_t uid, std::uint64_t* serial = nullptr);
    ClientRegistry& Registry() { return clients_; }
    std::size_t Count() const { return connections_.size(); }
    // Bytes of lists of every connection, gathered and in use.
    std::size_t ListBytes() const;
    template <typename F> void ForEach(F f)
    {
        for (auto& [serial, c] : connections_)
            f(serial, *c);
    }

private:
    std::function<void(std::uint64_t)> dropping_;
    std::function<void(const std::string&)> log_;
    ClientRegistry clients_;
    std::map<std::uint64_t, std::unique_ptr<Connection>> connections_;
    std::string packet_; // the message being read
    std::vector<std::uint64_t> behind_;
};

} // namespace qav::execguard
