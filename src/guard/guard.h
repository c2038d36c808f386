#pragma once
// The real-time guard: its 100 ms tick (AVTim), which runs exactly while the
// anti-virus is switched on, and the program list and system-process list
// shown in "Program List:" and "Options:".

#include <QObject>
#include <QTimer>

namespace qav {

class OptionsFrame;
class ProgramListFrame;
struct ProgramState;

class GuardController : public QObject {
    Q_OBJECT
public:
    GuardController(ProgramState& state, ProgramListFrame* listView, OptionsFrame* optionsView,
                    QObject* parent = nullptr);

    // Starts or stops the tick.
    void SetActive(bool on);
    // Shows the lists as the state holds them.
    void ShowLists();

    QTimer AVTim;

private:
    void GuardTick();

    ProgramState& state_;
    ProgramListFrame* listView_;
    OptionsFrame* optionsView_;
};

} // namespace qav
