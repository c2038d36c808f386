/*
 * Holds a name for this process by binding a Unix stream socket in the abstract namespace, where
 * the kernel drops the address as soon as the socket closes, so even a crashed holder leaves
 * nothing behind. Take builds the address and binds; on success the descriptor is kept until
 * destruction; EADDRINUSE means another process holds the name.
 */
#include "platform/instance_name.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qav {

InstanceName::~InstanceName()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// A socket address in the abstract namespace: no file, gone with its process.
InstanceName::Result InstanceName::Take(const std::string& name, std::string* why)
{
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string text = name;
    // The first byte of sun_path stays zero to mark the abstract namespace; a name too long for
    // the rest is cut to 40 characters plus "-" and its hash.
    if (text.size() > sizeof addr.sun_path - 2)
        text = text.substr(0, 40) + "-" + std::to_string(std::hash<std::string>{}(name));
    std::memcpy(addr.sun_path + 1, text.data(), text.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (why)
            *why = std::string("cannot make a socket: ") + std::strerror(errno);
        return Result::Unavailable;
    }
    // The length covers the leading zero byte and the name only, with no terminator.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
        fd_ = fd;
        return Result::Taken;
    }
    const int err = errno;
    ::close(fd);
    if (err == EADDRINUSE)
        return Result::HeldByAnother;
    if (why)
        *why = std::string("cannot take the instance name: ") + std::strerror(err);
    return Result::Unavailable;
}

} // namespace qav
