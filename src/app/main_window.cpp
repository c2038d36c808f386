#include "app/main_window.h"

#include "app/execguard_link.h"
#include "app/extras_frame.h"
#include "app/quarantine_dialog.h"
#include "async/background.h"
#include "guard/guard.h"
#include "guard/guard_frames.h"
#include "guard/list_editing.h"
#include "process/process_control.h"
#include "process/task_manager.h"
#include "process/task_manager_frame.h"
#include "scanner/file_signature.h"
#include "scanner/scan_controller.h"
#include "scanner/scanner_frames.h"
#include "scanner/signature.h"
#include "store/registry.h"
#include "store/state_files.h"
#include "tray/about_frame.h"
#include "tray/sys_tray.h"
#include "tray/tray_actions.h"
#include "tray/tray_logic.h"
#include "ui/controls.h"
#include "ui/event_log.h"
#include "store/shown_text.h"
#include "update/update_controller.h"
#include "update/update_engine.h"
#include "update/update_frame.h"

#include <QCloseEvent>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTabWidget>

#include <cstdlib>
#include <QToolButton>

namespace qav {
namespace {

const QString kTitle = QStringLiteral("Quarlin Anti-Virus");

QWidget* TabPage(QTabWidget* tabs, const char* name, const QString& caption)
{
    auto* page = new QWidget;
    page->setObjectName(QLatin1String(name));
    SetBackground(page, QColor(0xE8, 0xEE, 0xF5)); // the filled rectangle behind the frames
    tabs->addTab(page, caption);
    return page;
}

} // namespace

// What one run of LoadList read.
struct MAIN::Loaded {
    SignatureDatabase db;
    std::vector<std::string> guardViruses; // the user's own, beyond the machine's
    ProgramLists lists;
    DatabaseHold hold;
    LoadProblems problems;
};

MAIN::MAIN(ProgramFolder folder, std::unique_ptr<ProcessControl> control, QWidget* parent)
    : QWidget(parent)
    , folder_(std::move(folder))
    , control_(control ? std::move(control) : MakeProcessControl())
    , tray_(std::make_unique<SysTray>())
{
    setObjectName(QStringLiteral("MAIN"));
    setWindowTitle(kTitle);
    setWindowIcon(Picture(QStringLiteral("program")));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint | Qt::MSWindowsFixedSizeDialogHint);
    setFont(ProgramFont());
    SetBackground(this, Qt::white);
    setFixedSize(Tw(6165), Tw(5235));

    Tabs = new QTabWidget(this);
    Tabs->setObjectName(QStringLiteral("Tabs"));
    Tabs->setGeometry(0, 0, width(), height());
    // Frame places are given within the window; the pages start below the tab row.
    QWidget* tm = TabPage(Tabs, "TaskManagerTab", QStringLiteral("Task Manager"));
    QWidget* av = TabPage(Tabs, "AntiVirusTab", QStringLiteral("Anti-Virus"));
    QWidget* ab = TabPage(Tabs, "AboutTab", QStringLiteral("About"));
    // The settings that came after the three tabs above, on a page of their
    // own: those keep the layout they have always had.
    QWidget* more = TabPage(Tabs, "MoreTab", QStringLiteral("More Options"));
    const int top = 640 - 480;

    TMFrame = new TaskManagerFrame(tm);
    PlaceTw(TMFrame, 120, top, 2895, 4455);
    PMFrame = new ProgramListFrame(tm);
    PlaceTw(PMFrame, 3120, top, 2895, 4455);
    SFrame = new ScannerFrame(av);
    PlaceTw(SFrame, 120, top, 3615, 4455);
    UFrame = new UpdateFrame(av);
    PlaceTw(UFrame, 3840, top, 2175, 3255);
    OFrame = new ScannerOptionsFrame(av);
    PlaceTw(OFrame, 3840, top + 3320, 2175, 1140);
    OptFrame = new OptionsFrame(ab);
    PlaceTw(OptFrame, 120, top, 2895, 4455);
    AboutBox = new AboutFrame(ab);
    PlaceTw(AboutBox, 3120, top, 2895, 4455);
    Extras = new ExtrasFrame(more);
    PlaceTw(Extras, 120, top, 5895, 4455);
    Tabs->setCurrentIndex(0);

    tasks_ = new TaskManager(*control_, TMFrame, this);
    lists_ = new ListEditor(state_, PMFrame, OptFrame, this);
    GuardHooks hooks;
    hooks.balloon = [this](const QString& text, int flags, bool urgent) {
        tray_->DisplayBalloon(QStringLiteral("Quarlin Anti-Virus:"), text, flags, urgent);
    };
    hooks.refreshTasks = [this] { tasks_->TakeSnapshot(); };
    hooks.switchOff = [this] { TMFrame->AV->setChecked(false); };
    hooks.removeFile = [this](const std::string& path, const std::string& name, const FileIdentity& file,
                              std::function<void(bool)> done) {
        RemoveProgramFile(path, name, file, "suspicious-program dialog", std::move(done));
    };
    guard_ = new GuardController(state_, *lists_, *control_, std::move(hooks), this);
    ScanHooks scanHooks;
    scanHooks.busyChanged = [this] { ShowBusy(); };
    scanHooks.terminateByName = [this](const std::string& name) { tasks_->TerminateByName(name); };
    scanner_ = new ScanController(state_, SFrame, OFrame, *control_, std::move(scanHooks), this);
    UpdateHooks updateHooks;
    updateHooks.busyChanged = [this] { ShowBusy(); };
    updateHooks.replaced = [this] {
        // The new files are the ones in use now.
        if (hold_.Count() > 0) {
            hold_.Release();
            hold_.Hold(folder_);
        }
    };
    updater_ = new UpdateController(state_, UFrame, folder_, std::move(updateHooks), this);
    // The server in use, wherever it was read: at each update's states and
    // when the tab that shows it is opened (its setting may change any time).
    connect(updater_, &UpdateController::serverRead, Extras, &ExtrasFrame::ShowUpdateServer);
    connect(Tabs, &QTabWidget::currentChanged, this, [this] {
        if (Tabs->currentWidget()->isAncestorOf(Extras))
            ShowUpdateServer();
    });
    trayActions_ = new TrayActions(
        *tray_, state_, [this] { return tasks_->ProcessCount(); }, AboutBox, this);
    ExecGuardHooks guardHooks;
    guardHooks.lists = [this] {
        execguard::Lists l;
        l.active = true;
        l.askBeforeRun = state_.askBeforeRun;
        l.names = state_.lists.XList.Items();
        l.actions = state_.lists.AList.Items();
        l.system = state_.lists.SPList.Items();
        l.dismissed = state_.IList;
        l.viruses = guardViruses_;
        // What does not fit goes: the machine's database and the lists still count.
        while (!l.viruses.empty() && !execguard::ListsFit(l))
            l.viruses.resize(l.viruses.size() / 2);
        return l;
    };
    guardHooks.ask = [this](const execguard::AskMsg& q, std::function<void(bool)> answer) {
        FileIdentity file;
        file.device = q.device;
        file.inode = q.inode;
        file.size = q.size;
        guard_->AskBeforeStart({q.question, q.name, q.path, file, std::move(answer)});
    };
    guardHooks.withdrawn = [this](std::uint64_t id, bool gone) { guard_->QuestionWithdrawn(id, gone); };
    // The guard's file by its full path: a name alone may be a system tool's.
    auto fileOf = [](const std::string& name, const std::string& path) {
        return QString::fromStdString(ShownName(path.empty() ? name : path));
    };
    guardHooks.blocked = [this, fileOf](const std::string& name, const std::string& path) {
        LogGuardAction(name, path, "refused start");
        // It never ran: blocked, not terminated.
        tray_->DisplayBalloon(QStringLiteral("Quarlin Anti-Virus:"),
                              QStringLiteral("Suspicious Program Was Blocked Before It Started!\r\nFilename: ") +
                                  fileOf(name, path),
                              1, true);
    };
    guardHooks.virusRefused = [this, fileOf](const std::string& name, const std::string& path,
                                             const std::string& virus) {
        LogDetection(name, path, virus, "refused start");
        tray_->DisplayBalloon(QStringLiteral("Quarlin Anti-Virus:"),
                              QStringLiteral("Virus Program Detected!\r\nFilename: ") + fileOf(name, path) +
                                  QStringLiteral("\r\nVirus: ") + QString::fromStdString(ShownName(virus)),
                              3, true);
    };
    guardHooks.connected = [this](bool on) {
        state_.execGuardConnected = on;
        Extras->ShowExecGuard(on, on && execGuard_->FailsClosed());
    };
    guardHooks.lost = [this] {
        // Once for each loss (the retries that fail say nothing more).
        tray_->DisplayBalloon(QStringLiteral("Quarlin Anti-Virus:"),
                              QStringLiteral("Exec Guard Stopped!\r\nListed Programs Are Ended After They Start."), 2);
    };
    execGuard_ = new ExecGuardLink(std::move(guardHooks), this);
    connect(lists_, &ListEditor::changed, execGuard_, &ExecGuardLink::ListsChanged);

    // The shared flags follow their boxes before any box's own behaviour runs.
    for (OptionFlag f : kAllOptionFlags)
        connect(FlagBox(f), &QAbstractButton::toggled, this, [this, f](bool on) { state_.flags[f] = on; });
    connect(TMFrame->AV, &QToolButton::toggled, this, &MAIN::AV_Click);
    connect(OptFrame->AutoLoad, &QCheckBox::toggled, this, &MAIN::AutoLoad_Click);
    connect(Extras->AskBeforeRun, &QCheckBox::toggled, this, [this](bool on) {
        state_.askBeforeRun = on;
        execGuard_->ListsChanged();
    });
    connect(Extras->ExecL, &QCheckBox::toggled, this, [this](bool on) { state_.scanExecutables = on; });
    state_.quarantine.folder = folder_.root / "Quarantine";
    connect(Extras->Quarantine, &QCheckBox::toggled, this, [this](bool on) { state_.quarantine.on = on; });
    connect(Extras->ShowQuarantine, &QPushButton::clicked, this, &MAIN::ShowQuarantine);
    tasks_->removeFile = [this](const std::string& path, const std::string& name, const FileIdentity& file,
                                std::function<void(bool)> done) {
        RemoveProgramFile(path, name, file, "task manager", std::move(done));
    };
    connect(tray_.get(), &SysTray::MouseButtonDoubleClick, this, &MAIN::ST_MouseButtonDoubleClick);
}

MAIN::~MAIN()
{
    // The controllers hold the process table and the shared state, members
    // that go before QWidget deletes its children: the controllers go first,
    // the last made first, while their frames still stand.
    for (QObject* c : std::initializer_list<QObject*>{execGuard_, trayActions_, updater_, scanner_, guard_, lists_, tasks_})
        delete c;
}

void MAIN::Load()
{
    sinceStart_.start();
    if (qEnvironmentVariableIsSet("QUARLIN_STARTUP_REPORT")) {
        // Measures how long the event loop is kept from running while loading.
        pauseProbe_.setInterval(5);
        connect(&pauseProbe_, &QTimer::timeout, this, [this] {
            const qint64 now = sinceStart_.elapsed();
            longestPause_ = std::max(longestPause_, now - lastProbe_);
            lastProbe_ = now;
        });
        pauseProbe_.start();
    }
    ResetLog();
    hiddenAtStart_ = true;
    hide();
    tray_->AddIcon(this, windowIcon(), kTitle);
    tasks_->TakeSnapshot();
    tasks_->PTim.start();
    TidyProgramFolder(folder_);
    LoadList();
}

void MAIN::ShowBusy()
{
    UFrame->Update_Button->setEnabled(!state_.busy.Any());
}

void MAIN::LoadList()
{
    // Reading a large database takes a while: it is read in the background
    // while the tray icon and the window go on answering. No update starts
    // meanwhile: this load would put the older database back over its result.
    state_.busy.loading = true;
    ShowBusy();
    auto slot = std::make_shared<std::shared_ptr<Loaded>>();
    loads_.push_back(slot);
    RunThenCallback(
        this,
        [folder = folder_](std::stop_token) {
            // The signatures scans remember, read once for the whole run.
            if (!QScan_Module::SignatureCacheInUse())
                QScan_Module::UseSignatureCache(std::make_shared<SignatureCache>(UserCacheFolder()));
            auto r = std::make_shared<Loaded>();
            qav::LoadList(folder, r->db, r->lists, r->hold, &r->problems);
            r->db.BuildIndexes();
            r->guardViruses = VirusesBeyond(r->db, folder.Database(), MachineProgramFolder().Database());
            return r;
        },
        [this, slot](const std::shared_ptr<Loaded>& r) {
            *slot = r;
            ApplyFinishedLoads();
        });
}

void MAIN::ApplyFinishedLoads()
{
    // In the order the runs began, so an older run never overwrites a newer one.
    while (!loads_.empty() && *loads_.front()) {
        const std::shared_ptr<Loaded> r = std::move(*loads_.front());
        loads_.pop_front();
        ApplyLoad(*r);
    }
}

void MAIN::ApplyLoad(Loaded& r)
{
    state_.db = std::move(r.db);
    guardViruses_ = std::move(r.guardViruses);
    lists_->Replace(std::move(r.lists)); // the exec guard hears of them too
    hold_ = std::move(r.hold);
    for (const auto& problem : r.problems)
        qWarning("quarlin-av: %s", ShownName(problem).c_str());
    updater_->ShowDatabaseFigures();
    state_.busy.loading = !loads_.empty();
    ShowBusy();
    emit listsLoaded();
    if (!loaded_)
        StartUpFinished();
}

void MAIN::StartUpFinished()
{
    loaded_ = true;
    LoadOptions();
    if (!state_.flags.AV) {
        tray_->DisplayBalloon(kTitle, QStringLiteral("Anti-Virus Auto Scan Mode Disabled!"), 3);
        tray_->RefreshIcon(Picture(QStringLiteral("av_false")), kTitle);
    }
    if (pauseProbe_.isActive()) {
        pauseProbe_.stop();
        qInfo("quarlin-av: loaded %zu virus signatures in %lld ms; longest event-loop pause %lld ms",
              state_.db.VS.Count(), static_cast<long long>(sinceStart_.elapsed()),
              static_cast<long long>(longestPause_));
    }
    emit loaded();
}

QAbstractButton* MAIN::FlagBox(OptionFlag f) const
{
    switch (f) {
    case OptionFlag::AV: return TMFrame->AV;
    case OptionFlag::SP: return OptFrame->SProcess;
    case OptionFlag::RT: return OptFrame->RT_Scanner;
    case OptionFlag::DV: return OFrame->DeleteV;
    case OptionFlag::SL: return OFrame->SizeL;
    case OptionFlag::ML: return OFrame->ShowL;
    }
    return nullptr;
}

void MAIN::LoadOptions()
{
    using namespace XModule;
    OptFrame->AutoLoad->setChecked(
        !RegistryGetString(RegistryRoot::HKEY_LOCAL_MACHINE, kRunKey, kAutorunValue).empty());
    Extras->AskBeforeRun->setChecked(LoadAskBeforeRun(folder_));
    Extras->ExecL->setChecked(LoadSwitch(folder_, "ScanExecutables"));
    Extras->Quarantine->setChecked(LoadSwitch(folder_, "MoveToQuarantine"));
    state_.quarantine.limit = QuarantineLimit(folder_);
    ShowUpdateServer();
    const auto changes = qav::LoadOptions(folder_);
    if (!changes) {
        GuardOn(true);
        return;
    }
    // One by one, so a switch that changes on the way runs its click behaviour.
    for (const auto& [flag, value] : *changes)
        FlagBox(flag)->setChecked(value);
}

void MAIN::ShowUpdateServer()
{
    updater_->ShowServer(); // the label follows serverRead
}

void MAIN::SaveOptions()
{
    std::string error;
    if (!qav::SaveOptions(folder_, Flags(), &error))
        qWarning("quarlin-av: the options were not saved: %s", error.c_str());
    if (!SaveAskBeforeRun(folder_, state_.askBeforeRun, &error))
        qWarning("quarlin-av: \"Ask Before Unknown Programs Start\" was not saved: %s", error.c_str());
    if (!SaveSwitch(folder_, "ScanExecutables", state_.scanExecutables, &error))
        qWarning("quarlin-av: the choice to scan every program file was not saved: %s", error.c_str());
    if (!SaveSwitch(folder_, "MoveToQuarantine", state_.quarantine.on, &error))
        qWarning("quarlin-av: \"Move Viruses To Quarantine\" was not saved: %s", error.c_str());
}

void MAIN::RemoveProgramFile(const std::string& path, const std::string& name, const FileIdentity& file,
                             const char* by, std::function<void(bool removed)> done)
{
    const QScan_Module::ScanTarget target(path);
    auto remove = [this, target, file, done](QuarantineRecord about) {
        RunThenCallback(
            this,
            [target, file, quarantine = state_.quarantine, about = std::move(about)](std::stop_token) {
                return QScan_Module::RemoveScannedFile(target, file, quarantine, about);
            },
            [path = target.path, done](const QScan_Module::Removal& r) {
                if (const std::string stays = QScan_Module::LogRemoval(r, path); !stays.empty())
                    qWarning("quarlin-av: %s", stays.c_str());
                done(r.result == QScan_Module::RemoveResult::Deleted || r.result == QScan_Module::RemoveResult::Moved);
            });
    };
    if (!state_.quarantine.on)
        return remove({});
    // The entry says which virus it holds: the file's signature (and its
    // hash, where the database asks for one) read off this thread, judged
    // here against the database in use.
    auto judged = [this, name, by, remove](const std::string& signature, const std::string& hash) {
        QuarantineRecord about;
        about.signature = signature;
        const QScan_Module::Verdict v = QScan_Module::LookupVerdict(signature, state_.db, [&] { return hash; });
        about.virus = v.kind == QScan_Module::SignatureKind::Virus ? v.virusName : name;
        about.by = by;
        remove(std::move(about));
    };
    RunThenCallback(
        this,
        [target, file](std::stop_token stop) {
            // Another file at the path says nothing of the one asked about.
            const QScan_Module::FileCrc crc = QScan_Module::ReadFileCrc(target, stop);
            return crc.id.SameFile(file) ? QScan_Module::SignatureOf(crc) : std::string();
        },
        [this, target, file, judged](const std::string& signature) {
            if (!QScan_Module::NeedsContentHash(signature, state_.db))
                return judged(signature, {});
            RunThenCallback(
                this, [target, file](std::stop_token stop) { return QScan_Module::ReadFileSha256(target, file, stop); },
                [judged, signature](const std::string& hash) { judged(signature, hash); });
        });
}

void MAIN::ShowQuarantine()
{
    if (!quarantineDialog_) {
        quarantineDialog_ = new QuarantineDialog(state_.quarantine, state_.db, this);
        quarantineDialog_->setAttribute(Qt::WA_DeleteOnClose);
    } else {
        quarantineDialog_->Reload();
    }
    quarantineDialog_->show();
    quarantineDialog_->raise();
    quarantineDialog_->activateWindow();
}

void MAIN::SaveList()
{
    std::string error;
    if (!qav::SaveList(folder_, state_.lists, hold_, &error))
        qWarning("quarlin-av: the lists were not saved: %s", error.c_str());
}

void MAIN::ResetLog()
{
    scanner_->ResetLog();
}

void MAIN::AddLOG(const QString& line)
{
    scanner_->AddLOG(line);
}

void MAIN::AV_Click(bool checked)
{
    const QIcon picture = Picture(checked ? QStringLiteral("av_true") : QStringLiteral("av_false"));
    TMFrame->AV->setIcon(picture);
    tray_->RefreshIcon(picture, kTitle);
    GuardOn(checked);
}

void MAIN::GuardOn(bool on)
{
    guard_->SetActive(on);
    execGuard_->SetActive(on);
}

void MAIN::AutoLoad_Click(bool checked)
{
    using namespace XModule;
    if (checked)
        RegistrySetString(RegistryRoot::HKEY_LOCAL_MACHINE, kRunKey, kAutorunValue, ExecutablePath().string());
    else
        RegistryDeleteValue(RegistryRoot::HKEY_LOCAL_MACHINE, kRunKey, kAutorunValue);
}

void MAIN::Present()
{
    if (!shownOnce_) {
        shownOnce_ = true;
        if (const QScreen* s = screen())
            move(s->availableGeometry().center() - QPoint(width() / 2, height() / 2));
    }
    show();
    raise();
    activateWindow();
}

void MAIN::ST_MouseButtonDoubleClick(int tButton)
{
    // Hidden in the tray by minimising: some window managers (xfwm4) withdraw
    // a hidden window, and Qt then reports no state at all, so the program's
    // own record says whether it is there to bring back.
    if (((windowState() & Qt::WindowMinimized) || hiddenInTray_) && tButton == kLeftButton) {
        hiddenInTray_ = false;
        setWindowState(windowState() & ~Qt::WindowMinimized);
        Present();
    }
    if (hiddenAtStart_) {
        setWindowState(windowState() & ~Qt::WindowMinimized);
        Present();
        hiddenAtStart_ = false;
    }
}

void MAIN::ShowWindowWithoutTray()
{
    qWarning("quarlin-av: no notification area found; showing the window");
    hiddenAtStart_ = false;
    Present();
}

void MAIN::changeEvent(QEvent* e)
{
    QWidget::changeEvent(e);
    if (e->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized) && isVisible()) {
        // Hidden in the tray; without a tray it stays a minimised window, or
        // it could never be reached again.
        if (QSystemTrayIcon::isSystemTrayAvailable()) {
            hide();
            hiddenInTray_ = true;
        }
        state_.FL.Clear();
        ResetLog();
    }
}

void MAIN::closeEvent(QCloseEvent* e)
{
    e->accept();
    if (closing_)
        return;
    closing_ = true;
    GuardOn(false);
    guard_->Shutdown();
    // A scan under way ends here and gives back the option it switched off;
    // an update under way ends with the old database or the new one, whole.
    scanner_->Shutdown();
    updater_->Shutdown();
    if (loaded_) {
        SaveOptions();
        SaveList();
    } else {
        // Nothing was read yet, so nothing changed: the files stay as they are.
        qWarning("quarlin-av: closed before the lists were loaded; the options and lists are left as they were");
    }
    tray_->DeleteIcon();
    emit closed();
}

} // namespace qav
