#pragma once
// A user's end of the exec guard's socket: one packet a message.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace qav::execguard {

// $QUARLIN_EXECGUARD_SOCKET, else /run/quarlin-av/execguard.sock.
std::string GuardSocketPath();

// A connected, non-blocking socket to the guard, or -1.
int ConnectToGuard(const std::string& path);

// Sends one message whole, or nothing; false when it could not (the guard is
// gone, or takes no more now).
bool SendPacket(int fd, std::string_view message);

enum class Received {
    Message,   // `out` holds one message
    Nothing,   // none waiting
    Closed,    // the guard closed the connection (or it failed)
    Oversized, // a message over the limit: the connection is no use
};
Received ReceivePacket(int fd, std::string& out);

void CloseSocket(int fd);

// Messages for one peer that it could not take at once, kept in order within
// a bound: nothing waits for a slow reader, and one that takes nothing is of
// no use.
class Outbox {
public:
    explicit Outbox(std::size_t maxBytes)
        : max_(maxBytes)
    {
    }
    // Sends at once where nothing waits, else keeps it; false where the
    // peer is of no use (the socket failed, or too much waits).
    bool Send(int fd, std::string message);
    // Sends what waits while the peer takes it; false where the socket failed.
    bool Flush(int fd);
    bool Empty() const { return waiting_.empty(); }

private:
    std::size_t max_;
    std::deque<std::string> waiting_;
    std::size_t bytes_ = 0;
};

} // namespace qav::execguard
