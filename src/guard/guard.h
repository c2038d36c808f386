#pragma once
// The real-time guard: its 100 ms tick (AVTim), which runs exactly while the
// anti-virus is switched on, and the editing of the program list ("Program
// List:") and the system-process list ("Options:", with Msg4).

#include "process/process_control.h"

#include <QObject>
#include <QString>
#include <QThread>
#include <QTimer>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qav {

class OptionsFrame;
class ProgramListFrame;
class SuspiciousProgramDialog;
struct ProgramState;

// What the guard asks of the rest of the window.
struct GuardHooks {
    std::function<void(const QString& text, int flags)> balloon; // a tray balloon titled "Quarlin Anti-Virus:"
    std::function<void()> refreshTasks;                          // a fresh task-manager snapshot
    std::function<void()> switchOff;                             // the anti-virus switch to off
    std::function<bool()> scannerBusy;                           // a scan or an update runs
};

class GuardController : public QObject {
    Q_OBJECT
public:
    GuardController(ProgramState& state, ProcessControl& control, GuardHooks hooks, ProgramListFrame* listView,
                    OptionsFrame* optionsView, QObject* parent = nullptr);
    ~GuardController() override;

    // Starts or stops the tick.
    void SetActive(bool on);
    // Shows the lists as the state holds them.
    void ShowLists();

    // The process name of this program, which the system-process list keeps.
    static const std::string kOwnName;

    void Add_Button_Click();
    // Adds `path`'s file name as allowed, or selects it when it is listed.
    void AddProgram(const QString& path);
    void Remove_Button_Click();
    void Change_Button_Click();
    void Clear_Button_Click();
    void AddS_Button_Click();
    void RemoveS_Button_Click();
    // Msg4's "Ok".
    void AddSystemProcess(const QString& name);

    // One run of the guard; the timer calls it every 100 ms.
    void GuardTick();
    // Ends a blocked program and says so; a program that cannot be ended is allowed.
    void TerminateX(const std::string& name, ProcessRef process);
    // The program is ending: a program held by an open Msg3 goes on, and the
    // anti-virus switch stays as it is.
    void Shutdown();

    QTimer AVTim;

private:
    void OpenSuspicious(const ProcessEntry& entry);
    void FindPath(SuspiciousProgramDialog* d, int attemptsLeft);
    void HoldAndScan(SuspiciousProgramDialog* d);
    void ShowVerdict(SuspiciousProgramDialog* d, const std::string& verdict);
    void Allow(const std::string& name);
    void Decided(SuspiciousProgramDialog* d);
    QString Named(const char* what, const std::string& name) const;
    // The selected pair's index, or nothing (an empty entry counts as none).
    std::optional<std::size_t> SelectedPair() const;
    void SelectPair(int row);

    ProgramState& state_;
    ProcessControl& control_;
    GuardHooks hooks_;
    std::vector<ProcessEntry> snapshot_; // PL and IL: the guard's own
    std::vector<QThread*> readers_;      // files being read for a verdict
    ProgramListFrame* listView_;
    OptionsFrame* optionsView_;
};

} // namespace qav
