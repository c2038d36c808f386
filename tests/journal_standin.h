#pragma once
// A socket of the test's own in the journal's place, in the test's own mount
// namespace (a tmpfs over /run that only this namespace sees): what the
// programs write to the journal arrives here. Needs root.

#include <QByteArray>
#include <QDir>
#include <QList>

#include <cstring>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qavtest {

class JournalStandIn {
public:
    JournalStandIn()
    {
        if (::geteuid() != 0 || ::mount("quarlin-test-run", "/run", "tmpfs", 0, "mode=0755") != 0)
            return;
        mounted_ = true;
        QDir().mkpath("/run/systemd/journal");
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "/run/systemd/journal/socket");
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~JournalStandIn()
    {
        if (fd_ >= 0)
            ::close(fd_);
        if (mounted_)
            ::umount2("/run", MNT_DETACH);
    }
    JournalStandIn(const JournalStandIn&) = delete;
    JournalStandIn& operator=(const JournalStandIn&) = delete;
    bool Ready() const { return fd_ >= 0; }
    // The fields of the entry that arrived ("NAME=value" each), or none.
    QList<QByteArray> Fields() const
    {
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? QByteArray(buf, static_cast<int>(n)).split('\n') : QList<QByteArray>();
    }

private:
    int fd_ = -1;
    bool mounted_ = false;
};

} // namespace qavtest
