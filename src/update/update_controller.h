#pragma once
// The database update in the window: "Data Base Update:" with the database
// figures. The update itself comes here.

#include <QObject>

namespace qav {

class UpdateFrame;
struct ProgramState;

class UpdateController : public QObject {
    Q_OBJECT
public:
    UpdateController(ProgramState& state, UpdateFrame* view, QObject* parent = nullptr);

    // The version and the two counts of the database as the state holds it.
    void ShowDatabaseFigures();

private:
    ProgramState& state_;
    UpdateFrame* view_;
};

} // namespace qav
