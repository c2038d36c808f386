/*
 * Sends systemd-style notification datagrams to the socket named by NOTIFY_SOCKET and reads the
 * watchdog timeout from WATCHDOG_USEC.
 */
#include "platform/service_notify.h"

#include "platform/linux/unique_fd.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

namespace qav {

void NotifyServiceManager(const char* state)
{
    const char* path = std::getenv("NOTIFY_SOCKET");
    // Only a path or an "@" abstract name short enough for sun_path is used; anything else is
    // ignored without a word.
    if (!path || (path[0] != '/' && path[0] != '@') || std::strlen(path) >= sizeof(sockaddr_un::sun_path))
        return;
    const UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid())
        return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, std::strlen(path));
    if (addr.sun_path[0] == '@')
        addr.sun_path[0] = '\0'; // an abstract socket
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(path));
    ::sendto(fd.Get(), state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
}

long long WatchdogIntervalMs()
{
    const char* usec = std::getenv("WATCHDOG_USEC");
    // Microseconds to milliseconds, halved: 20000000 µs gives 20000000 / 2000 = 10000 ms.
    return usec ? std::atoll(usec) / 2000 : 0;
}

} // namespace qav
