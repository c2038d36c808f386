#pragma once
// A user's end of the exec guard's socket: one packet a message.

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

} // namespace qav::execguard
