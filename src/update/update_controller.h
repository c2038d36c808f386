#pragma once
// The database update in the window: "Data Base Update:" with its status and
// the database figures. The update itself is the shared UpdateEngine; the
// new database is read on a worker thread and taken in at once.

#include "store/program_folder.h"

#include <QObject>

#include <functional>
#include <memory>

class QThread;

namespace qav {

class UpdateEngine;
class UpdateFrame;
struct ProgramState;

class UpdateController : public QObject {
    Q_OBJECT
public:
    // `replaced` runs once a new database is in memory (the main window holds
    // the new files then).
    UpdateController(ProgramState& state, UpdateFrame* view, ProgramFolder folder, std::function<void()> replaced,
                     QObject* parent = nullptr);
    ~UpdateController() override;

    // The version and the two counts of the database as the state holds it.
    void ShowDatabaseFigures();
    void Update_Button_Click();
    bool Running() const;
    // Ends an update under way (closing the program); the database on disk
    // is then the old one or the new one, whole.
    void Shutdown();
    UpdateEngine& Engine() { return *engine_; }

signals:
    // An update has ended, however it ended.
    void finished(bool ok);

private:
    void Reload(std::function<void()> done);

    ProgramState& state_;
    UpdateFrame* view_;
    ProgramFolder folder_;
    std::function<void()> replaced_;
    std::unique_ptr<UpdateEngine> engine_;
    QThread* reload_ = nullptr;
};

} // namespace qav
