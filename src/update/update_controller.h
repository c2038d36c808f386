#pragma once
// The database update in the window: "Data Base Update:" with its status and
// the database figures. The update itself is the shared UpdateEngine; the
// new database is read in the background and taken in at once.

#include "store/program_folder.h"

#include <QObject>

#include <functional>
#include <memory>

class QTimer;

namespace qav {

class UpdateEngine;
class UpdateFrame;
struct ProgramState;

struct UpdateHooks {
    // The busy state changed (an update began or ended).
    std::function<void()> busyChanged;
    // A new database is in memory (the main window holds the new files then).
    std::function<void()> replaced;
};

class UpdateController : public QObject {
    Q_OBJECT
public:
    UpdateController(ProgramState& state, UpdateFrame* view, ProgramFolder folder, UpdateHooks hooks,
                     QObject* parent = nullptr);
    ~UpdateController() override;

    // The version and the two counts of the database as the state holds it.
    void ShowDatabaseFigures();
    // Which server an update asks, and where that is set: the update
    // status's tool tip. Read anew each time, and said by serverRead.
    QString ServerTip();
    // Reads the server in use again (its setting may have changed since).
    void ShowServer();
    void Update_Button_Click();
    bool Running() const;
    // Ends an update under way (closing the program); the database on disk
    // is then the old one or the new one, whole.
    void Shutdown();
    UpdateEngine& Engine() { return *engine_; }

signals:
    // An update has ended, however it ended.
    void finished(bool ok);
    // The server in use, and where it is set, as just read.
    void serverRead(const QString& server, const QString& setIn);

private:
    void Reload(std::function<void()> done);
    // Another folder's database (the machine's, which its timer updates)
    // changed: the newest is taken in once nothing else is under way.
    void FollowDatabases();


    ProgramState& state_;
    UpdateFrame* view_;
    ProgramFolder folder_;
    UpdateHooks hooks_;
    std::unique_ptr<UpdateEngine> engine_;
    QTimer* settle_ = nullptr;
};

} // namespace qav
