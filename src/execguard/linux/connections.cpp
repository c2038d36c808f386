/*
 * Serves the tray programs' sockets for one event loop. Accept admits connections into the
 * ClientRegistry by the peer's kernel credentials, Poll lists their descriptors, and Receive hands
 * their messages to a handler. Send, Flush, Pings and SendNotes pass messages out through each
 * Outbox. A failed send only marks the connection in behind_, and DropThoseBehind drops those
 * after the turn, so no map entry is erased while a loop walks the map. Drop tells `dropping`
 * first, while the registry still knows the connection.
 */
#include "execguard/linux/connections.h"

#include <new>
#include <utility>
#include <sys/socket.h>

namespace qav::execguard {
namespace {
// What one connection may cost a turn of the loop: messages read, and
// connections taken at once; the kernel's events are served between.
constexpr int kMessagesPerTurn = 16;
constexpr int kAcceptsPerTurn = 64;
// Bytes waiting to go to one connection: a tray program slow to read is not
// gone, but one that takes nothing is.
constexpr std::size_t kMaxOutbox = 256u << 10;
} // namespace

Connections::Connections(std::function<void(std::uint64_t)> dropping, std::function<void(const std::string&)> log)
    : dropping_(std::move(dropping))
    , log_(std::move(log))
{
}

void Connections::Accept(int listening)
{
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        // An invalid descriptor ends the turn, whether nothing waits or accept failed.
        UniqueFd fd(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd.Valid())
            return;
        ucred cred{};
        socklen_t len = sizeof cred;
        // Without the peer's credentials the connection is not admitted.
        if (::getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
            continue;
        const auto serial = clients_.Admit(cred.uid, cred.pid, Clock::now());
        if (!serial)
            continue; // no slot in that user's share: closed
        auto c = std::unique_ptr<Connection>(new Connection{std::move(fd), {}, {}, 0, Outbox(kMaxOutbox), 0, {}});
        connections_.emplace(*serial, std::move(c));
    }
}

void Connections::Poll(std::vector<pollfd>& fds, std::vector<std::uint64_t>& polled) const
{
    for (const auto& [serial, c] : connections_) {
        // POLLOUT is asked for only while messages wait, since a socket with nothing to send is
        // nearly always writable and would wake the loop each time; `fds` and `polled` grow
        // together, so index i of one names index i of the other.
        fds.push_back({c->fd.Get(), static_cast<short>(POLLIN | (c->outbox.Empty() ? 0 : POLLOUT)), 0});
        polled.push_back(serial);
    }
}

void Connections::Receive(std::uint64_t serial, const Handler& handle)
{
    for (int i = 0; i < kMessagesPerTurn; ++i) {
        // The connection is looked up again for each message, so one gone meanwhile ends the
        // reading.
        Connection* c = Find(serial);
        if (!c)
            return;
        switch (ReceivePacket(c->fd.Get(), packet_)) {
        case Received::Nothing: return;
        case Received::Closed: return Drop(serial, "left");
        case Received::Oversized: return Drop(serial, "sent a message too long");
        case Received::Message: break;
        }
        // Any message counts as word from the peer for the silence check, before the handler sees
        // it.
        clients_.Heard(serial, Clock::now());
        bool ok = false;
        try {
            ok = handle(serial, *c, packet_);
        } catch (const std::bad_alloc&) {
            return Drop(serial, "sent more than the memory holds");
        }
        if (!ok)
            return Drop(serial, "sent a message out of place, or too much");
    }
}

void Connections::Send(std::uint64_t serial, std::string message)
{
    Connection* c = Find(serial);
    if (c && !c->outbox.Send(c->fd.Get(), std::move(message)))
        behind_.push_back(serial);
}

void Connections::Flush(std::uint64_t serial)
{
    Connection* c = Find(serial);
    if (c && !c->outbox.Flush(c->fd.Get()))
        behind_.push_back(serial);
}

void Connections::DropThoseBehind()
{
    // A serial listed twice, or already dropped, is no longer found and is skipped by Drop.
    for (std::uint64_t serial : std::exchange(behind_, {}))
        Drop(serial, "cannot take messages");
}

void Connections::Drop(std::uint64_t serial, const char* why)
{
    const auto it = connections_.find(serial);
    if (it == connections_.end())
        return;
    dropping_(serial);
    // Only connections that said hello are logged.
    if (clients_.SaidHello(serial))
        log_("the tray program of user " + std::to_string(clients_.UidOf(serial)) + " " + why);
    clients_.Remove(serial);
    connections_.erase(it);
}

void Connections::Pings(Clock::time_point now)
{
    // Silent connections are dropped before the pings due are worked out.
    for (std::uint64_t serial : clients_.Silent(now))
        Drop(serial, "stopped answering");
    for (const auto& [serial, seq] : clients_.PingsDue(now))
        Send(serial, Encode(PingMsg{seq}));
}

void Connections::SendNotes()
{
    for (auto& [serial, c] : connections_)
        if (c->unasked) {
            NoteMsg m;
            // The count and the last name are reset as they go out, so each Note tells only what
            // came since the one before.
            m.count = std::exchange(c->unasked, 0);
            m.name = std::exchange(c->lastUnasked, {});
            Send(serial, Encode(m));
        }
}

Connection* Connections::Find(std::uint64_t serial)
{
    const auto it = connections_.find(serial);
    return it == connections_.end() ? nullptr : it->second.get();
}

Connection* Connections::OfUser(uid_t uid, std::uint64_t* serial)
{
    const auto s = clients_.OfUser(uid);
    if (!s)
        return nullptr;
    if (serial)
        *serial = *s;
    return Find(*s);
}

std::size_t Connections::ListBytes() const
{
    std::size_t all = 0;
    for (const auto& [serial, c] : connections_)
        all += c->listBytes + c->lists.Bytes();
    return all;
}

} // namespace qav::execguard
