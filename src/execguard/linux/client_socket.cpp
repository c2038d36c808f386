/*
 * The client side of the guard's Unix SOCK_SEQPACKET socket. Each send and each receive moves one
 * whole packet and never blocks. Outbox queues the packets a busy peer cannot take yet, keeps
 * their order, and fails once too many bytes wait.
 */
#include "execguard/client_socket.h"

#include "execguard/protocol.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace qav::execguard {

std::string GuardSocketPath()
{
    // An empty variable counts as unset.
    if (const char* env = std::getenv("QUARLIN_EXECGUARD_SOCKET"); env && *env)
        return env;
    return "/run/quarlin-av/execguard.sock";
}

int ConnectToGuard(const std::string& path)
{
    sockaddr_un addr{};
    // Room must stay for the final NUL of sun_path, which the zeroed address supplies.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // The errno of the failed connect is kept across close for the caller.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

bool SendPacket(int fd, std::string_view message)
{
    // MSG_NOSIGNAL turns a closed peer into a false return instead of SIGPIPE.
    return ::send(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
           static_cast<ssize_t>(message.size());
}

Received ReceivePacket(int fd, std::string& out)
{
    // One buffer a thread, never cleared: a flood of small messages costs
    // their own bytes only.
    thread_local std::vector<char> buffer(kMaxMessage + 1);
    // MSG_TRUNC makes recv give the packet's full length even where the buffer held less, so a
    // packet just one byte over kMaxMessage still shows as too long.
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? Received::Nothing : Received::Closed;
    if (n == 0)
        return Received::Closed;
    if (static_cast<std::size_t>(n) > kMaxMessage)
        return Received::Oversized;
    out.assign(buffer.data(), static_cast<std::size_t>(n));
    return Received::Message;
}

namespace {
enum class Sent { Whole, Later, Failed };
Sent SendNow(int fd, std::string_view message)
{
    if (SendPacket(fd, message))
        return Sent::Whole;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::Later : Sent::Failed;
}
} // namespace

bool Outbox::Send(int fd, std::string message)
{
    // Anything already waiting goes first, so a new message is sent at once only when the queue is
    // empty, which keeps the order.
    if (waiting_.empty()) {
        switch (SendNow(fd, message)) {
        case Sent::Whole: return true;
        case Sent::Failed: return false;
        case Sent::Later: break;
        }
    }
    bytes_ += message.size();
    waiting_.push_back(std::move(message));
    // The message stays queued even past the bound: with 250 KiB waiting and a bound of 256 KiB, a
    // 10 KiB message makes 260 KiB and a false return.
    return bytes_ <= max_;
}

bool Outbox::Flush(int fd)
{
    while (!waiting_.empty()) {
        switch (SendNow(fd, waiting_.front())) {
        case Sent::Whole: break;
        case Sent::Later: return true;
        case Sent::Failed: return false;
        }
        // A message is popped only once it is sent whole; on Later the rest waits for the next
        // Flush.
        bytes_ -= waiting_.front().size();
        waiting_.pop_front();
    }
    return true;
}

void CloseSocket(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

} // namespace qav::execguard
