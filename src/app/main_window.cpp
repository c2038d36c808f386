#include "app/main_window.h"

#include "app/controls.h"
#include "app/pictures.h"
#include "guard/guard_frames.h"
#include "process/task_manager_frame.h"
#include "scanner/scanner_frames.h"
#include "scanner/wildcard.h"
#include "store/registry.h"
#include "tray/about_frame.h"
#include "tray/tray_logic.h"
#include "update/update_frame.h"

#include <QCloseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTabWidget>
#include <QThread>
#include <QToolButton>

#include <cstdio>

namespace qav {
namespace {

const QString kTitle = QStringLiteral("Quarlin Anti-Virus");

QWidget* TabPage(QTabWidget* tabs, const char* name, const QString& caption)
{
    auto* page = new QWidget;
    page->setObjectName(QLatin1String(name));
    page->setAutoFillBackground(true);
    QPalette pal = page->palette();
    pal.setColor(QPalette::Window, QColor(0xE8, 0xEE, 0xF5)); // the filled rectangle behind the frames
    page->setPalette(pal);
    tabs->addTab(page, caption);
    return page;
}

} // namespace

MAIN::MAIN(ProgramFolder folder, QWidget* parent)
    : QWidget(parent)
    , folder_(std::move(folder))
{
    setObjectName(QStringLiteral("MAIN"));
    setWindowTitle(kTitle);
    setWindowIcon(Picture(QStringLiteral("program")));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint | Qt::MSWindowsFixedSizeDialogHint);
    setFont(ProgramFont());
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    setFixedSize(Tw(6165), Tw(5235));

    Tabs = new QTabWidget(this);
    Tabs->setObjectName(QStringLiteral("Tabs"));
    Tabs->setGeometry(0, 0, width(), height());
    // Frame places are given within the window; the pages start below the tab row.
    QWidget* tm = TabPage(Tabs, "TaskManagerTab", QStringLiteral("Task Manager"));
    QWidget* av = TabPage(Tabs, "AntiVirusTab", QStringLiteral("Anti-Virus"));
    QWidget* ab = TabPage(Tabs, "AboutTab", QStringLiteral("About"));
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
    Tabs->setCurrentIndex(0);

    AVTim.setObjectName(QStringLiteral("AVTim"));
    AVTim.setInterval(100);
    connect(&AVTim, &QTimer::timeout, this, &MAIN::GuardTick);
    connect(TMFrame->AV, &QToolButton::toggled, this, &MAIN::AV_Click);
    connect(OptFrame->AutoLoad, &QCheckBox::toggled, this, &MAIN::AutoLoad_Click);
    connect(&ST, &SysTray::MouseButtonDown, this, &MAIN::ST_MouseButtonDown);
    connect(&ST, &SysTray::MouseButtonDoubleClick, this, &MAIN::ST_MouseButtonDoubleClick);
    SFrame->Log->setPlainText(QString::fromStdString(scanLog.Text()));
}

MAIN::~MAIN()
{
    if (loader_) {
        loader_->wait();
        delete loader_;
    }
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
    State = 0;
    ResetLog();
    HiddenAtStart = true;
    hide();
    ST.AddIcon(this, windowIcon(), kTitle);
    TMFrame->TakeSnapshot();
    TMFrame->PTim.start();
    LoadList();
}

void MAIN::LoadList()
{
    // Reading a large database takes a while: it is read on a worker thread
    // while the tray icon and the window go on answering.
    pendingDb_.Clear();
    pendingLists_ = ProgramLists();
    loader_ = QThread::create([this] {
        qav::LoadList(folder_, pendingDb_, pendingLists_, hold_);
        pendingDb_.VS.BuildIndex();
        pendingDb_.QSignature.BuildIndex();
    });
    connect(loader_, &QThread::finished, this, &MAIN::ListsLoaded, Qt::QueuedConnection);
    loader_->start();
}

void MAIN::WaitForLoad()
{
    if (loader_ && !loaded_) {
        loader_->wait();
        ListsLoaded();
    }
}

void MAIN::ListsLoaded()
{
    if (loaded_)
        return;
    loaded_ = true;
    db = std::move(pendingDb_);
    lists = std::move(pendingLists_);
    ShowDatabaseFigures();
    PMFrame->ShowLists(lists);
    OptFrame->ShowLists(lists);

    LoadOptions();
    if (!TMFrame->AV->isChecked()) {
        ST.DisplayBalloon(kTitle, QStringLiteral("Anti-Virus Auto Scan Mode Disabled!"), 3);
        ST.RefreshIcon(Picture(QStringLiteral("av_false")), kTitle);
    }
    if (pauseProbe_.isActive()) {
        pauseProbe_.stop();
        std::fprintf(stderr, "quarlin-av: loaded %zu virus signatures in %lld ms; longest event-loop pause %lld ms\n",
                     db.VS.Count(), static_cast<long long>(sinceStart_.elapsed()),
                     static_cast<long long>(longestPause_));
    }
    emit loaded();
}

void MAIN::ShowDatabaseFigures()
{
    UFrame->BV->setText(QString::fromStdString(db.version));
    UFrame->SS->setText(QString::number(db.QSignature.Count()));
    UFrame->BS->setText(QString::number(db.VS.Count()));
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

OptionFlags MAIN::Flags() const
{
    OptionFlags flags;
    for (OptionFlag f : kAllOptionFlags)
        flags[f] = FlagBox(f)->isChecked();
    return flags;
}

void MAIN::LoadOptions()
{
    using namespace XModule;
    OptFrame->AutoLoad->setChecked(!RegistryGetString(RegistryRoot::HKEY_LOCAL_MACHINE, kRunKey, kAutorunValue).empty());
    const auto changes = qav::LoadOptions(folder_);
    if (!changes) {
        AVTim.start();
        return;
    }
    // One by one, so a switch that changes on the way runs its click behaviour.
    for (const auto& [flag, value] : *changes)
        FlagBox(flag)->setChecked(value);
}

void MAIN::SaveOptions()
{
    std::string error;
    if (!qav::SaveOptions(folder_, Flags(), &error))
        std::fprintf(stderr, "quarlin-av: the options were not saved: %s\n", error.c_str());
}

void MAIN::SaveList()
{
    std::string error;
    if (!qav::SaveList(folder_, lists, hold_, &error))
        std::fprintf(stderr, "quarlin-av: the lists were not saved: %s\n", error.c_str());
}

void MAIN::ResetLog()
{
    scanLog.ResetLog();
    SFrame->Log->setPlainText(QString::fromStdString(scanLog.Text()));
}

void MAIN::AddLOG(const QString& line)
{
    scanLog.AddLOG(line.toStdString());
    SFrame->Log->appendPlainText(line);
    SFrame->Log->verticalScrollBar()->setValue(SFrame->Log->verticalScrollBar()->maximum());
}

void MAIN::AV_Click(bool checked)
{
    const QIcon picture = Picture(checked ? QStringLiteral("av_true") : QStringLiteral("av_false"));
    TMFrame->AV->setIcon(picture);
    ST.RefreshIcon(picture, kTitle);
    if (checked)
        AVTim.start();
    else
        AVTim.stop();
}

void MAIN::AutoLoad_Click(bool checked)
{
    using namespace XModule;
    if (checked)
        RegistrySetString(RegistryRoot::HKEY_LOCAL_MACHINE, kRunKey, kAutorunValue, ExecutablePath().string());
    else
        RegistryDeleteValue(RegistryRoot::HKEY_LOCAL_MACHINE, kRunKey, kAutorunValue);
}

void MAIN::GuardTick()
{
    // The guard's checks arrive with the guard itself; the timer already
    // runs exactly when the guard should.
}

void MAIN::ST_MouseButtonDown(int tButton)
{
    if (tButton != kRightButton)
        return;
    const bool active = TMFrame->AV->isChecked();
    ST.DisplayBalloon(kTitle,
                      QString::fromStdString(StatusBalloonText(active, static_cast<std::size_t>(TMFrame->ProcessCount()))),
                      active ? 1 : 2);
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
    if ((windowState() & Qt::WindowMinimized) && tButton == kLeftButton) {
        setWindowState(windowState() & ~Qt::WindowMinimized);
        Present();
    }
    if (HiddenAtStart) {
        setWindowState(windowState() & ~Qt::WindowMinimized);
        Present();
        HiddenAtStart = false;
    }
}

void MAIN::ShowWindowWithoutTray()
{
    std::fprintf(stderr, "quarlin-av: no notification area found; showing the window\n");
    HiddenAtStart = false;
    Present();
}

void MAIN::changeEvent(QEvent* e)
{
    QWidget::changeEvent(e);
    if (e->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized) && isVisible()) {
        hide();
        FL.Clear();
        ResetLog();
    }
}

void MAIN::closeEvent(QCloseEvent* e)
{
    e->accept();
    if (closing_)
        return;
    closing_ = true;
    // Lists still loading are waited for, so the saved files hold them whole.
    WaitForLoad();
    SaveOptions();
    SaveList();
    ST.DeleteIcon();
    emit closed();
}

} // namespace qav
