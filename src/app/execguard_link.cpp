/*
 * Keeps one connection to the exec guard while active, and separately finds which of the user's
 * viruses the machine's database lacks. SetActive starts a 3 s retry timer and TryConnect, which
 * opens the socket, checks that the lists fit and sends Hello. The guard's first reply must be a
 * Welcome of the same protocol version; then the lists go out and the connected hook fires. Read
 * then drains packets and Handle passes pings, questions, withdrawals and refusals to the hooks.
 * Every failure ends in Disconnect, which tells the hooks only if the guard had welcomed this
 * link.
 */
#include "app/execguard_link.h"

#include "execguard/client_socket.h"
#include "store/database.h"
#include "store/state_files.h"

#include <QPointer>
#include <QSocketNotifier>

namespace qav {

std::vector<std::string> VirusesBeyond(const SignatureDatabase& db, const std::filesystem::path& inUse,
                                       const std::filesystem::path& machineData)
{
    std::error_code ec;
    // The error_code keeps equivalent from throwing when a path does not exist; the plain
    // comparison still catches equal paths then.
    if (inUse.empty() || std::filesystem::equivalent(inUse, machineData, ec) || inUse == machineData)
        return {};
    TextList machine;
    LoadItems(machineData / "VBase.qsm", machine);
    machine.BuildIndex();
    std::vector<std::string> out;
    // VH and VN follow VS by index, and where they are shorter the hash or name is empty;
    // unparseable signatures and any the machine already holds are left out.
    for (std::size_t i = 0; i < db.VS.Count(); ++i) {
        const std::string& signature = db.VS.Item(i);
        const auto value = ParseSignature(signature);
        if (!value || machine.Contains(signature))
            continue;
        out.push_back(execguard::VirusItem(*value, i < db.VH.Count() ? db.VH.Item(i) : std::string(),
                                           i < db.VN.Count() ? db.VN.Item(i) : std::string()));
    }
    return out;
}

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
    // Switching on while already on sends the lists again, if the guard has welcomed this link.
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
    // The retry timer keeps firing while connected; an open descriptor makes those ticks do
    // nothing.
    if (!active_ || fd_ >= 0)
        return;
    fd_ = ConnectToGuard(GuardSocketPath());
    if (fd_ < 0)
        return; // no guard on this machine (or not now): the tick guards alone
    if (!ListsFit(hooks_.lists())) {
        // The guard would close the connection at once, again and again.
        if (!tooLarge_)
            qWarning("quarlin-av: the lists are larger than the exec guard takes; programs are checked once they run");
        // Stays set until the lists fit again, so the warning is given once per stretch of
        // oversized lists.
        tooLarge_ = true;
        CloseSocket(fd_);
        fd_ = -1;
        return;
    }
    tooLarge_ = false;
    // A new number per socket, which answers to questions asked on earlier sockets are checked
    // against.
    ++connection_;
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &ExecGuardLink::Read);
    if (!Send(Encode(HelloMsg{})))
        Disconnect();
}

void ExecGuardLink::Disconnect(bool lost)
{
    // Read before it is cleared: the connected and lost hooks fire only for a link the guard had
    // welcomed.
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
    if (was && lost && hooks_.lost)
        hooks_.lost();
}

bool ExecGuardLink::Send(const std::string& message)
{
    return fd_ >= 0 && SendPacket(fd_, message);
}

void ExecGuardLink::SendLists()
{
    Lists lists = hooks_.lists();
    if (!ListsFit(lists))
        return Disconnect(); // looked at again at the next try
    // Each sending carries a higher generation, even one that fails partway.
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
        case Received::Closed: return Disconnect(true); // the guard went (or ended the connection)
        case Received::Oversized: return Disconnect();
        case Received::Message: break;
        }
        if (!Handle(message))
            return Disconnect();
        // Handle may have disconnected, for example when the lists no longer fit, so the
        // descriptor is checked before reading again.
        if (fd_ < 0)
            return;
    }
}

bool ExecGuardLink::Handle(const std::string& message)
{
    if (!welcomed_) {
        const auto welcome = Decode<WelcomeMsg>(message);
        if (!welcome || welcome->version != kVersion)
            return false;
        welcomed_ = true;
        failsClosed_ = welcome->failsClosed;
        SendLists();
        // SendLists may have disconnected, and then connected(true) must not fire.
        if (fd_ >= 0 && hooks_.connected)
            hooks_.connected(true);
        return true;
    }
    switch (Reader(message).Kind()) {
    case Type::Ping: {
        const auto ping = Decode<PingMsg>(message);
        if (!ping)
            return false;
        Send(Encode(PongMsg{ping->sequence}));
        return true;
    }
    case Type::Ask: {
        const auto ask = Decode<AskMsg>(message);
        if (!ask)
            return false;
        QPointer<ExecGuardLink> self(this);
        // The answer may come after a reconnect or after the link is gone; the pointer and
        // connection number captured here let it be dropped then.
        const std::uint64_t connection = connection_;
        const std::uint64_t id = ask->question;
        hooks_.ask(*ask, [self, connection, id](bool allow) {
            // Only on the connection that asked: a new one knows nothing of it.
            if (self && self->fd_ >= 0 && self->connection_ == connection)
                self->Send(Encode(VerdictMsg{id, allow}));
        });
        return true;
    }
    case Type::Cancel: {
        const auto cancel = Decode<CancelMsg>(message);
        if (!cancel)
            return false;
        hooks_.withdrawn(cancel->question, cancel->reason == CancelReason::Gone);
        return true;
    }
    case Type::Blocked: {
        const auto blocked = Decode<BlockedMsg>(message);
        if (!blocked)
            return false;
        hooks_.blocked(blocked->name, blocked->path);
        return true;
    }
    case Type::VirusRefused: {
        const auto refused = Decode<VirusRefusedMsg>(message);
        if (!refused)
            return false;
        if (hooks_.virusRefused)
            hooks_.virusRefused(refused->name, refused->path, refused->virus);
        return true;
    }
    // Notes and list receipts need no action but must decode, or the connection ends; unknown
    // kinds end it too.
    case Type::Note: return Decode<NoteMsg>(message).has_value();
    case Type::ListsTaken: return Decode<ListsTakenMsg>(message).has_value();
    default: return false;
    }
}

} // namespace qav
