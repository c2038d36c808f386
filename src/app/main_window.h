#pragma once
// The main window: owner of the program's shared state, composed of the
// subsystems' frames on three tabs. Hidden at start; the tray icon shows it.

#include "scanner/scan_log.h"
#include "store/database.h"
#include "store/options_format.h"
#include "store/state_files.h"
#include "tray/sys_tray.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <atomic>

class QAbstractButton;
class QTabWidget;
class QThread;

namespace qav {

class AboutFrame;
class OptionsFrame;
class ProgramListFrame;
class ScannerFrame;
class ScannerOptionsFrame;
class TaskManagerFrame;
class UpdateFrame;

class MAIN : public QWidget {
    Q_OBJECT
public:
    explicit MAIN(ProgramFolder folder, QWidget* parent = nullptr);
    ~MAIN() override;

    // The start-up sequence. The database and lists load on a worker thread;
    // `loaded` is emitted once they and the options are in place.
    void Load();
    bool IsLoaded() const { return loaded_; }

    // Public operations.
    void LoadList();
    void LoadOptions();
    void SaveOptions();
    void SaveList();
    void AddLOG(const QString& line);
    void ResetLog();
    OptionFlags Flags() const;
    // Shows the window as the first tray double-click would; for desktops
    // without a notification area.
    void ShowWindowWithoutTray();
    QAbstractButton* FlagBox(OptionFlag f) const;

    // Shared state.
    int State = 0;
    bool HiddenAtStart = false;
    SignatureDatabase db;
    ProgramLists lists;
    ScanLog scanLog;
    TextList FL;
    QTimer AVTim;
    SysTray ST;

    QTabWidget* Tabs = nullptr;
    TaskManagerFrame* TMFrame = nullptr;
    ProgramListFrame* PMFrame = nullptr;
    ScannerFrame* SFrame = nullptr;
    UpdateFrame* UFrame = nullptr;
    ScannerOptionsFrame* OFrame = nullptr;
    OptionsFrame* OptFrame = nullptr;
    AboutFrame* AboutBox = nullptr;

signals:
    void loaded();
    // The window was closed: state is saved and the program should end.
    void closed();

protected:
    void changeEvent(QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void AV_Click(bool checked);
    void AutoLoad_Click(bool checked);
    void ST_MouseButtonDown(int tButton);
    void ST_MouseButtonDoubleClick(int tButton);
    void GuardTick();
    void ListsLoaded();
    void WaitForLoad();
    void ShowDatabaseFigures();
    void Present();

    ProgramFolder folder_;
    DatabaseHold hold_;
    QThread* loader_ = nullptr;
    SignatureDatabase pendingDb_;
    ProgramLists pendingLists_;
    bool loaded_ = false;
    bool shownOnce_ = false;
    bool closing_ = false;
    QElapsedTimer sinceStart_;
    QTimer pauseProbe_;
    qint64 lastProbe_ = 0, longestPause_ = 0;
};

} // namespace qav
