#pragma once
// The tab of what this program adds to the window: the exec guard's option
// and state, reading programs without .exe or .com, the update server in
// use, and the quarantine. A view: the controls, named, and no behaviour.

#include <QGroupBox>

class QCheckBox;
class QLabel;
class QPushButton;

namespace qav {

class ExtrasFrame : public QGroupBox {
public:
    explicit ExtrasFrame(QWidget* parent = nullptr);

    QCheckBox* AskBeforeRun = nullptr; // kept in Options/AskBeforeRun
    QCheckBox* ExecL = nullptr;        // kept in Options/ScanExecutables
    QLabel* ExecGuardState = nullptr;  // whether the exec guard holds this user's program starts
    QLabel* UpdateServer = nullptr;    // the server updates come from
    QCheckBox* Quarantine = nullptr;   // kept in Options/MoveToQuarantine
    QPushButton* ShowQuarantine = nullptr; // opens the quarantine's list

    // Connected, and whether the guard refuses what it cannot judge in time.
    void ShowExecGuard(bool connected, bool failsClosed = false);
    void ShowUpdateServer(const QString& server, const QString& whereSet);
};

} // namespace qav
