#include "app/execguard_link.h"

#include "execguard/client_socket.h"

#include <QPointer>
#include <QSocketNotifier>

namespace qav {

using namespace execguard;

ExecGuardLink::ExecGuardLink(ExecGuardHooks hooks, QObject* parent)
    : QObject(parent)
    , hooks_(std::move(hooks))
{
    // The guard may start after the program, or restart: looked for again now and then.
    retry_.setInterval(3000);
    connect(&retry_, &QTimer::timeout, this, &ExecGuardLink::TryConnect);
}

ExecGuardLink::~ExecGuardLink()
{
    notifier_.reset();
    CloseSocket(fd_);
}

void ExecGuardLink::SetActive(bool on)
{
    if (on == active_) {
        if (on)
            ListsChanged();
        return;
    }
    active_ = on;
    if (on) {
        retry_.start();
        TryConnect();
    } else {
        retry_.stop();
        Disconnect();
    }
}

void ExecGuardLink::ListsChanged()
{
    if (welcomed_)
        SendLists();
}

void ExecGuardLink::TryConnect()
{
    if (!active_ || fd_ >= 0)
        return;
    fd_ = ConnectToGuard(GuardSocketPath());
    if (fd_ < 0)
        return; // no guard on this machine (or not now): the tick guards alone
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &ExecGuardLink::Read);
    if (!Send(Writer(Type::Hello).U32(kVersion).Bytes()))
        Disconnect();
}

void ExecGuardLink::Disconnect()
{
    const bool was = welcomed_;
    if (notifier_) {
        // Perhaps called from its own signal: it goes once that is over.
        notifier_->setEnabled(false);
        notifier_.release()->deleteLater();
    }
    CloseSocket(fd_);
    fd_ = -1;
    welcomed_ = false;
    if (was && hooks_.connected)
        hooks_.connected(false);
}

bool ExecGuardLink::Send(const std::string& message)
{
    return fd_ >= 0 && SendPacket(fd_, message);
}

void ExecGuardLink::SendLists()
{
    Lists lists = hooks_.lists();
    lists.generation = ++generation_;
    for (const std::string& m : EncodeLists(lists))
        if (!Send(m))
            return Disconnect();
}

void ExecGuardLink::Read()
{
    std::string message;
    for (;;) {
        switch (ReceivePacket(fd_, message)) {
        case Received::Nothing: return;
        case Received::Closed:
        case Received::Oversized: return Disconnect();
        case Received::Message: break;
        }
        if (!Handle(message))
            return Disconnect();
        if (fd_ < 0)
            return;
    }
}

bool ExecGuardLink::Handle(const std::string& message)
{
    Reader r(message);
    if (!welcomed_) {
        if (r.Kind() != Type::Welcome || r.U32() != kVersion)
            return false;
        r.U32(); // the guard's deadline
        if (!r.Done())
            return false;
        welcomed_ = true;
        SendLists();
        if (hooks_.connected)
            hooks_.connected(true);
        return true;
    }
    switch (r.Kind()) {
    case Type::Ping: {
        const std::uint64_t seq = r.U64();
        if (!r.Done())
            return false;
        Send(Writer(Type::Pong).U64(seq).Bytes());
        return true;
    }
    case Type::Ask: {
        const std::uint64_t id = r.U64();
        const std::string name = r.Text(), path = r.Text();
        r.U64(), r.U64(), r.U64(), r.U32(); // the file's identity and the deadline: the guard's to keep
        if (!r.Done())
            return false;
        QPointer<ExecGuardLink> self(this);
        const int fd = fd_;
        hooks_.ask(id, name, path, [self, fd, id](bool allow) {
            // Only on the connection that asked: a new one knows nothing of it.
            if (self && self->fd_ == fd)
                self->Send(Writer(Type::Verdict).U64(id).U8(allow ? 1 : 0).Bytes());
        });
        return true;
    }
    case Type::Cancel: {
        const std::uint64_t id = r.U64();
        const auto reason = static_cast<CancelReason>(r.U8());
        if (!r.Done())
            return false;
        hooks_.withdrawn(id, reason == CancelReason::Gone);
        return true;
    }
    case Type::Blocked: {
        const std::string name = r.Text(), path = r.Text();
        if (!r.Done())
            return false;
        hooks_.blocked(name, path);
        return true;
    }
    case Type::Note:
        r.U8();
        r.Text();
        return r.Done();
    case Type::ListsTaken:
        r.U64();
        return r.Done();
    default: return false;
    }
}

} // namespace qav
