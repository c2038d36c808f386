#include "guard/guard.h"

#include "guard/guard_frames.h"
#include "store/program_state.h"

namespace qav {

GuardController::GuardController(ProgramState& state, ProgramListFrame* listView, OptionsFrame* optionsView,
                                 QObject* parent)
    : QObject(parent)
    , state_(state)
    , listView_(listView)
    , optionsView_(optionsView)
{
    AVTim.setObjectName(QStringLiteral("AVTim"));
    AVTim.setInterval(100);
    connect(&AVTim, &QTimer::timeout, this, &GuardController::GuardTick);
}

void GuardController::SetActive(bool on)
{
    if (on)
        AVTim.start();
    else
        AVTim.stop();
}

void GuardController::ShowLists()
{
    listView_->ShowLists(state_.lists);
    optionsView_->ShowLists(state_.lists);
}

void GuardController::GuardTick()
{
    // The guard's checks come with the guard itself; the timer already runs
    // exactly when the guard should.
}

} // namespace qav
