/*
 * Ties the window's update frame to an UpdateEngine. The button starts a run with the configured
 * server and time limit, each state shows in the status label with the server as its tool tip, and
 * the end clears the busy flag and re-emits finished. When a run has put a new database in place,
 * the engine calls reload, which reads it in the background and moves it into ProgramState. A
 * watcher on other folders' databases triggers the same reload when they change, waiting until no
 * scan or update is under way.
 */
#include "update/update_controller.h"

#include "async/background.h"
#include "store/program_state.h"
#include "store/state_files.h"
#include "store/shown_text.h"
#include "update/update_engine.h"
#include "update/update_frame.h"

#include <QFileSystemWatcher>
#include <QLabel>
#include <QTimer>
#include <QPushButton>

namespace qav {

UpdateController::UpdateController(ProgramState& state, UpdateFrame* view, ProgramFolder folder, UpdateHooks hooks,
                                   QObject* parent)
    : QObject(parent)
    , state_(state)
    , view_(view)
    , folder_(std::move(folder))
    , hooks_(std::move(hooks))
    , engine_(std::make_unique<UpdateEngine>(folder_))
{
    connect(view_->Update_Button, &QPushButton::clicked, this, &UpdateController::Update_Button_Click);
    connect(engine_.get(), &UpdateEngine::stateChanged, this, [this](UpdateState s) {
        view_->US->setText(QString::fromLatin1(StateText(s)));
        ShowServer();
    });
    // Runs for every ending. On failure the reason is added above the server line of the tool tip
    // and logged as a warning.
    connect(engine_.get(), &UpdateEngine::finished, this, [this](bool ok) {
        if (!ok) {
            const QString why = QString::fromStdString(ShownName(engine_->Error()));
            view_->US->setToolTip(why + QStringLiteral("\n") + ServerTip());
            qWarning("quarlin-av: update: %s", qPrintable(why));
        }
        state_.busy.updating = false;
        hooks_.busyChanged();
        emit finished(ok);
    });
    // The engine waits for this reload before it reports Update OK, so the figures are already
    // current when finished arrives.
    engine_->reload = [this](std::function<void()> done) { Reload(std::move(done)); };
    ShowServer();

    // The folders whose databases others update: a new one there (put in
    // place by renaming its Data/) changes the folder.
    auto* watcher = new QFileSystemWatcher(this);
    for (const std::filesystem::path& d : folder_.databases)
        if (d != folder_.root)
            watcher->addPath(QString::fromStdString(d.string()));
    settle_ = new QTimer(this);
    settle_->setSingleShot(true);
    // Each change restarts the one-second timer, so a burst of renames leads to a single check.
    connect(watcher, &QFileSystemWatcher::directoryChanged, this, [this] { settle_->start(1000); });
    connect(settle_, &QTimer::timeout, this, &UpdateController::FollowDatabases);
}

void UpdateController::FollowDatabases()
{
    // Not under a scan or an update: they read the database in memory.
    if (state_.busy.Any() || engine_->Running()) {
        // Tries again in five seconds rather than losing the change.
        settle_->start(5000);
        return;
    }
    // The version on disk matches the one in memory: nothing to read.
    if (LoadVersion(folder_) == state_.db.version)
        return;
    // Marked busy for the reload, so the update button, which checks busy, does nothing until it
    // ends.
    state_.busy.updating = true;
    hooks_.busyChanged();
    Reload([this] {
        state_.busy.updating = false;
        hooks_.busyChanged();
    });
}

UpdateController::~UpdateController()
{
    Shutdown();
}

QString UpdateController::ServerTip()
{
    const QString server = QString::fromStdString(ShownName(ConfiguredServer(folder_)));
    const QString setIn = QString::fromStdString(ShownName(ServerSetIn(folder_)));
    // Every call also emits serverRead with the values it just read.
    emit serverRead(server, setIn);
    return QStringLiteral("Update Server: ") + server + QStringLiteral(" (Set In ") + setIn + QStringLiteral(")");
}

void UpdateController::ShowServer()
{
    view_->US->setToolTip(ServerTip());
}

void UpdateController::ShowDatabaseFigures()
{
    view_->BV->setText(QString::fromStdString(state_.db.version));
    view_->SS->setText(QString::number(state_.db.QSignature.Count()));
    view_->BS->setText(QString::number(state_.db.VS.Count()));
}

bool UpdateController::Running() const
{
    return engine_->Running();
}

void UpdateController::Update_Button_Click()
{
    // A click while anything is under way is ignored.
    if (engine_->Running() || state_.busy.Any())
        return;
    state_.busy.updating = true;
    hooks_.busyChanged();
    UpdateEngine::Settings settings;
    settings.server = ConfiguredServer(folder_);
    settings.runTimeoutMs = ConfiguredTimeLimit(folder_) * 1000;
    engine_->Start(settings, state_.db.version);
}

void UpdateController::Reload(std::function<void()> done)
{
    // A large database is read in the background; the window goes on meanwhile.
    RunThenCallback(
        this,
        [folder = folder_](std::stop_token) {
            auto db = std::make_shared<SignatureDatabase>();
            LoadDatabase(folder, *db);
            db->BuildIndexes();
            return db;
        },
        [this, done = std::move(done)](const std::shared_ptr<SignatureDatabase>& db) {
            // The loaded database is moved into the shared state here, after the background task
            // has finished with it. hooks_.replaced and done follow only after the figures are
            // shown.
            state_.db = std::move(*db);
            ShowDatabaseFigures();
            if (hooks_.replaced)
                hooks_.replaced();
            done();
        });
}

void UpdateController::Shutdown()
{
    engine_->Cancel();
}

} // namespace qav
