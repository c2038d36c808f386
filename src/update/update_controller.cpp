#include "update/update_controller.h"

#include "store/program_state.h"
#include "update/update_frame.h"

#include <QLabel>

namespace qav {

UpdateController::UpdateController(ProgramState& state, UpdateFrame* view, QObject* parent)
    : QObject(parent)
    , state_(state)
    , view_(view)
{
}

void UpdateController::ShowDatabaseFigures()
{
    view_->BV->setText(QString::fromStdString(state_.db.version));
    view_->SS->setText(QString::number(state_.db.QSignature.Count()));
    view_->BS->setText(QString::number(state_.db.VS.Count()));
}

} // namespace qav
