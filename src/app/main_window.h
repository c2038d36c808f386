#pragma once
// The main window: owner of the program's shared state and of the system's
// process services, composed of the subsystems' frames on three tabs, each
// driven by its subsystem's controller. Hidden at start; the tray icon shows it.

#include "process/process_control.h"
#include "store/options_format.h"
#include "store/program_folder.h"
#include "app/quarantine_dialog.h"
#include "store/program_state.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <memory>
#include <vector>

class QAbstractButton;
class QTabWidget;

namespace qav {

class AboutFrame;
class ExecGuardLink;
class GuardController;
class ListEditor;
class OptionsFrame;
class ProcessControl;
class ProgramListFrame;
class ScanController;
class ExtrasFrame;
class ScannerFrame;
class ScannerOptionsFrame;
class SysTray;
class TaskManager;
class TaskManagerFrame;
class TrayActions;
class UpdateController;
class UpdateFrame;

class MAIN : public QWidget {
    Q_OBJECT
public:
    // Without `control`, the system's own process services are used.
    explicit MAIN(ProgramFolder folder, std::unique_ptr<ProcessControl> control = nullptr, QWidget* parent = nullptr);
    ~MAIN() override;

    // The start-up sequence. The database and lists load in the background;
    // `loaded` is emitted once they and the options are in place.
    void Load();
    bool IsLoaded() const { return loaded_; }

    // Public operations.
    // Reads the database and the lists anew in the background; each run's
    // result replaces the state when it is in, in the order the runs began.
    void LoadList();
    void LoadOptions();
    // The update server in use, and where it is set, in the tab of additions.
    void ShowUpdateServer();
    void SaveOptions();
    void SaveList();
    // Removes a program file the guard or the task manager was told to
    // delete: deleted, or with the quarantine on, moved there, only while
    // `path` still holds the file `file`. The file is read and removed off
    // the UI thread; `done` says whether it went, back on the UI thread.
    void RemoveProgramFile(const std::string& path, const std::string& name, const FileIdentity& file,
                           const char* by, std::function<void(bool removed)> done);
    // The quarantine's list, in a window of its own.
    void ShowQuarantine();
    QuarantineDialog* QuarantineWindow() const { return quarantineDialog_; }
    void AddLOG(const QString& line);
    void ResetLog();
    OptionFlags Flags() const { return state_.flags; }
    // Shows the window as the first tray double-click would; for desktops
    // without a notification area.
    void ShowWindowWithoutTray();
    QAbstractButton* FlagBox(OptionFlag f) const;
    bool HiddenAtStart() const { return hiddenAtStart_; }

    ProgramState& Shared() { return state_; }
    SysTray& ST() { return *tray_; }
    TaskManager& Tasks() { return *tasks_; }
    GuardController& Guard() { return *guard_; }
    ListEditor& Lists() { return *lists_; }
    ScanController& Scanner() { return *scanner_; }
    UpdateController& Updater() { return *updater_; }
    ExecGuardLink& ExecGuard() { return *execGuard_; }

signals:
    void loaded();
    // A LoadList run's result is in place.
    void listsLoaded();
    // The window was closed: state is saved and the program should end.
    void closed();

protected:
    void changeEvent(QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    struct Loaded;
    std::vector<std::string> guardViruses_; // sent to the exec guard with the lists
    void AV_Click(bool checked);
    // The guard on or off: the tick, and the exec guard's connection.
    void GuardOn(bool on);
    void AutoLoad_Click(bool checked);
    void ST_MouseButtonDoubleClick(int tButton);
    void ApplyFinishedLoads();
    void ApplyLoad(Loaded& r);
    void StartUpFinished();
    // The buttons that follow the busy state.
    void ShowBusy();
    void Present();

    ProgramFolder folder_;
    std::unique_ptr<ProcessControl> control_;
    ProgramState state_;
    QPointer<QuarantineDialog> quarantineDialog_;
    DatabaseHold hold_;
    // LoadList runs, oldest first: each slot is filled when its run is done.
    std::deque<std::shared_ptr<std::shared_ptr<Loaded>>> loads_;

    QTabWidget* Tabs = nullptr;
    TaskManagerFrame* TMFrame = nullptr;
    ProgramListFrame* PMFrame = nullptr;
    ScannerFrame* SFrame = nullptr;
    UpdateFrame* UFrame = nullptr;
    ScannerOptionsFrame* OFrame = nullptr;
    OptionsFrame* OptFrame = nullptr;
    AboutFrame* AboutBox = nullptr;
    ExtrasFrame* Extras = nullptr; // the tab of what this program adds

    std::unique_ptr<SysTray> tray_;
    TaskManager* tasks_ = nullptr;
    GuardController* guard_ = nullptr;
    ListEditor* lists_ = nullptr;
    ScanController* scanner_ = nullptr;
    UpdateController* updater_ = nullptr;
    TrayActions* trayActions_ = nullptr;
    ExecGuardLink* execGuard_ = nullptr;

    bool hiddenAtStart_ = false;
    bool hiddenInTray_ = false;  // minimised into the tray, whatever the window manager reports
    bool loaded_ = false;
    bool shownOnce_ = false;
    bool closing_ = false;
    QElapsedTimer sinceStart_;
    QTimer pauseProbe_;
    qint64 lastProbe_ = 0, longestPause_ = 0;
};

} // namespace qav
