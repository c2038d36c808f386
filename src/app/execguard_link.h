#pragma once
// The tray program's side of the exec guard (quarlin-execguard, a service of
// the machine's): while the anti-virus is on it stays connected to the
// guard's socket, sends the lists whenever they change, answers the guard's
// questions about programs that are about to start, and hears which listed
// programs the guard did not let start. Without the guard, nothing changes.

#include "execguard/protocol.h"

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <filesystem>
#include <vector>
#include <functional>
#include <memory>
#include <string>

class QSocketNotifier;

namespace qav {

struct SignatureDatabase;

// The viruses of `db` (the user's own database) that the machine's database
// in `machineData` lacks, as the guard takes them: it judges every start by
// the machine's, and a user's starts by these too. Nothing where `db` is the
// machine's (`inUse` == `machineData`).
std::vector<std::string> VirusesBeyond(const SignatureDatabase& db, const std::filesystem::path& inUse,
                                       const std::filesystem::path& machineData);

struct ExecGuardHooks {
    // The lists, the dismissed names and the switches as they stand now.
    std::function<execguard::Lists()> lists;
    // A program about to start: `answer(allow)` once the user has decided.
    std::function<void(const execguard::AskMsg& question, std::function<void(bool allow)> answer)> ask;
    // A question that needs no answer any more: the process that was
    // starting the program is gone, or the guard let it start at its deadline.
    std::function<void(std::uint64_t id, bool gone)> withdrawn;
    // A listed program the guard did not let start.
    std::function<void(const std::string& name, const std::string& path)> blocked;
    // A program the guard refused for what it holds: a known virus.
    std::function<void(const std::string& name, const std::string& path, const std::string& virus)> virusRefused;
    // Connected to the guard, or not any more.
    std::function<void(bool connected)> connected;
    // The guard closed the connection it had welcomed (it stopped, or ended
    // the connection), not this program: protection just dropped.
    std::function<void()> lost;
};

class ExecGuardLink : public QObject {
    Q_OBJECT
public:
    explicit ExecGuardLink(ExecGuardHooks hooks, QObject* parent = nullptr);
    ~ExecGuardLink() override;

    // Connected while on; off closes the connection (the guard then lets
    // every start of this user's go on).
    void SetActive(bool on);
    // The lists changed: the guard gets them again.
    void ListsChanged();
    bool Connected() const { return welcomed_; }
    // Whether the guard refuses a start it cannot judge in time (as it said when it welcomed us).
    bool FailsClosed() const { return welcomed_ && failsClosed_; }

private:
    void TryConnect();
    // `lost`: the guard closed the connection (it stopped, or ended it), not this program.
    void Disconnect(bool lost = false);
    void Read();
    bool Handle(const std::string& message);
    bool Send(const std::string& message);
    void SendLists();

    ExecGuardHooks hooks_;
    bool active_ = false;
    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    bool welcomed_ = false;
    bool failsClosed_ = false;
    bool tooLarge_ = false; // the lists are larger than the guard takes: said once
    std::uint64_t generation_ = 0;
    // Counts connections: a question's answer goes only to the one that
    // asked (a new socket may get the old one's descriptor number).
    std::uint64_t connection_ = 0;
    QTimer retry_;
};

} // namespace qav
