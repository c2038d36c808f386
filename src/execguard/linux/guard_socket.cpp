#include "execguard/linux/guard_socket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qav::execguard {

bool SafeFolder(const std::string& folder, std::string* why)
{
    std::string at;
    std::size_t from = 0;
    for (;;) {
        const std::size_t slash = folder.find('/', from + 1);
        at = folder.substr(0, slash == std::string::npos ? folder.size() : slash);
        if (at.empty())
            at = "/";
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            *why = at + ": " + std::strerror(errno);
            return false;
        }
        const bool last = slash == std::string::npos;
        if (!S_ISDIR(st.st_mode) || st.st_uid != 0) {
            *why = at + " is not a folder of root's";
            return false;
        }
        // Others may write on the way only where the sticky bit keeps them
        // from replacing what is not theirs; never in the socket's own folder.
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && (last || !(st.st_mode & S_ISVTX))) {
            *why = at + " can be written by other users";
            return false;
        }
        if (last)
            return true;
        from = slash;
    }
}

UniqueFd ListenForUsers(const std::string& path, std::string* why)
{
    if (path.empty() || path[0] != '/' || path.size() >= sizeof(sockaddr_un::sun_path)) {
        *why = "the socket path must be absolute and shorter than " + std::to_string(sizeof(sockaddr_un::sun_path)) +
               " bytes";
        return {};
    }
    const std::string folder = path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
    ::mkdir(folder.c_str(), 0755); // systemd makes it under /run
    std::string unsafe;
    if (!SafeFolder(folder, &unsafe)) {
        *why = "will not answer in " + folder + ": " + unsafe;
        return {};
    }
    // Only a socket left by an earlier run goes; anything else stays.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *why = path + " is there and is not a socket: left alone";
            return {};
        }
        ::unlink(path.c_str());
    }
    UniqueFd listening(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    // Any user may connect: each is trusted with its own processes only.
    const mode_t old = ::umask(0111);
    const bool bound =
        listening.Valid() && ::bind(listening.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::umask(old);
    if (!bound || ::listen(listening.Get(), 64) != 0) {
        *why = "cannot listen at " + path + ": " + std::strerror(errno);
        return {};
    }
    return listening;
}

} // namespace qav::execguard
