#include "update/update_controller.h"

#include "store/program_state.h"
#include "store/state_files.h"
#include "ui/shown_text.h"
#include "update/update_engine.h"
#include "update/update_frame.h"

#include <QLabel>
#include <QPushButton>
#include <QThread>

namespace qav {

UpdateController::UpdateController(ProgramState& state, UpdateFrame* view, ProgramFolder folder,
                                   std::function<void()> replaced, QObject* parent)
    : QObject(parent)
    , state_(state)
    , view_(view)
    , folder_(std::move(folder))
    , replaced_(std::move(replaced))
    , engine_(std::make_unique<UpdateEngine>(folder_))
{
    connect(view_->Update_Button, &QPushButton::clicked, this, &UpdateController::Update_Button_Click);
    connect(engine_.get(), &UpdateEngine::stateChanged, this, [this](const QString& s) {
        view_->US->setText(s);
        view_->US->setToolTip(QString());
    });
    connect(engine_.get(), &UpdateEngine::finished, this, [this](bool ok) {
        if (!ok) {
            const QString why = QString::fromStdString(ShownName(engine_->Error()));
            view_->US->setToolTip(why);
            qWarning("quarlin-av: update: %s", qPrintable(why));
        }
        state_.State = 0;
        view_->Update_Button->setEnabled(true);
        emit finished(ok);
    });
    engine_->reload = [this](std::function<void()> done) { Reload(std::move(done)); };
}

UpdateController::~UpdateController()
{
    Shutdown();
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
    if (engine_->Running())
        return;
    state_.State = 1;
    view_->Update_Button->setEnabled(false);
    UpdateEngine::Settings settings;
    settings.server = ConfiguredServer(folder_);
    engine_->Start(settings, state_.db.version);
}

void UpdateController::Reload(std::function<void()> done)
{
    // A large database is read on a worker thread; the window goes on meanwhile.
    auto db = std::make_shared<SignatureDatabase>();
    reload_ = QThread::create([folder = folder_, db] {
        LoadDatabase(folder, *db);
        db->BuildIndexes();
    });
    QThread* t = reload_;
    connect(t, &QThread::finished, this, [this, t, db, done = std::move(done)] {
        if (reload_ != t)
            return;
        reload_ = nullptr;
        t->deleteLater();
        state_.db = std::move(*db);
        ShowDatabaseFigures();
        if (replaced_)
            replaced_();
        done();
    });
    t->start();
}

void UpdateController::Shutdown()
{
    engine_->Cancel();
    if (QThread* t = reload_) {
        reload_ = nullptr;
        t->wait();
        delete t;
    }
}

} // namespace qav
