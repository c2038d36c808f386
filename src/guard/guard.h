#pragma once
// The real-time guard: its 100 ms tick (AVTim), which runs exactly while the
// anti-virus is switched on; the ending of blocked programs (TerminateX); and
// the suspicious-program dialog (Msg3) with its decisions.

#include "guard/guard_dialogs.h"
#include "process/process_control.h"
#include "process/process_end.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace qav {

struct ProgramState;
namespace QScan_Module {
struct Verdict;
}
enum class ProgramCheck;

// A program about to start that the exec guard holds and asks about.
struct StartQuestion {
    std::uint64_t id = 0;
    std::string name; // the program file's name
    std::string path;
    // The very file the kernel opened for this start (device, inode, size):
    // what is read at `path` is checked against it.
    FileIdentity file;
    std::function<void(bool allow)> answer;
};

// What the guard asks of the rest of the window.
struct GuardHooks {
    // A tray balloon titled "Quarlin Anti-Virus:"; urgent for a program ended.
    std::function<void(const QString& text, int flags, bool urgent)> balloon;
    std::function<void()> refreshTasks;                          // a fresh task-manager snapshot
    std::function<void()> switchOff;                             // the anti-virus switch to off
    // Removes a refused program's file (path, program name, the file asked
    // about): deleted, or where the user chose, moved into the quarantine,
    // only while the path still holds that file. `done` says whether it
    // went, on the UI thread.
    std::function<void(const std::string& path, const std::string& name, const FileIdentity& file,
                       std::function<void(bool removed)> done)>
        removeFile;
};

class ListEditor;

class GuardController : public QObject {
    Q_OBJECT
public:
    // The guard's changes of the lists go through `lists`, their owner.
    GuardController(ProgramState& state, ListEditor& lists, ProcessControl& control, GuardHooks hooks,
                    QObject* parent = nullptr);
    ~GuardController() override;

    // Starts or stops the tick.
    void SetActive(bool on);

    // One run of the guard; the timer calls it every 100 ms.
    void GuardTick();
    // Ends a blocked program and says so; a program that does not end is
    // allowed from then on. The tick waits meanwhile.
    void TerminateX(const std::string& name, ProcessRef process);
    // The program is ending: a termination still awaited is decided at once
    // (a program still running was not terminated), a program held by an
    // open Msg3 goes on, and the anti-virus switch stays as it is.
    void Shutdown();

    // A program the exec guard holds before it starts: the suspicious-program
    // dialog asks about it (one dialog at a time; questions wait their turn).
    void AskBeforeStart(StartQuestion q);
    // The guard needs no answer any more: the program will not start (`gone`)
    // or was let start at the deadline, when the tick takes over.
    void QuestionWithdrawn(std::uint64_t id, bool gone);

    QTimer AVTim;

private:
    using Decision = SuspiciousProgramDialog::Decision;

    void OpenSuspicious(const ProcessEntry& entry, ProcessHandle held);
    void OpenQuestion();
    SuspiciousProgramDialog* NewDialog(const std::string& name);
    void FindPath(SuspiciousProgramDialog* d, int attemptsLeft);
    void HoldAndScan(SuspiciousProgramDialog* d);
    // The verdict of the program's file from its signature and, when one is
    // needed, its content's hash.
    void Judge(SuspiciousProgramDialog* d, const std::string& signature, const std::string& hash);
    void ShowVerdict(SuspiciousProgramDialog* d, ProgramCheck check, const QScan_Module::Verdict* scanned);
    void Decide(SuspiciousProgramDialog* d, Decision decision);
    void Decided(SuspiciousProgramDialog* d);
    void RemoveFile(const std::string& path, const std::string& name, const FileIdentity& file,
                    std::function<void(bool removed)> done);
    void Awaited(PendingEnd* end);
    QString Named(const char* what, const std::string& name) const;

    ProgramState& state_;
    ListEditor& lists_;
    ProcessControl& control_;
    GuardHooks hooks_;
    std::vector<ProcessEntry> snapshot_; // PL and IL: the guard's own
    bool active_ = false;                // switched on: the tick runs, or runs again once a program has ended
    bool ending_ = false;                // a blocked program is being ended
    std::deque<StartQuestion> questions_; // waiting for the dialog
    std::vector<QPointer<PendingEnd>> awaited_; // terminations not yet answered
    bool shutDown_ = false;
};

} // namespace qav
