#pragma once
// The guard's dialogs: Msg3, the suspicious-program dialog, and Msg4, where
// the user types a name for the system processes.

#include "process/process_control.h"
#include "ui/program_dialog.h"

#include <functional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace qav {

class SuspiciousProgramDialog : public ProgramDialog {
    Q_OBJECT
public:
    SuspiciousProgramDialog();

    QLabel* EL = nullptr;
    QLabel* Pic = nullptr;
    QLabel* FN = nullptr;
    QLabel* Scan_Pic = nullptr;
    QLabel* SValue = nullptr;
    QToolButton* Kill_Button = nullptr;
    QToolButton* KillProgram_Button = nullptr;
    QToolButton* Info_Button = nullptr;
    QToolButton* List_Button = nullptr;
    QToolButton* Cancel_Button = nullptr;

    // The program it asks about; set while it opens, unchanged afterwards.
    std::string name;      // FN's text as it stands (unescaped)
    ProcessRef process{0}; // ID, with the start time the guard saw
    std::string FullPath;  // empty when the executable was not found
    std::string IDX;       // what SuspendProcess recorded
    // Called when the window is about to close, however it closes.
    std::function<void()> onClose;

protected:
    void closeEvent(QCloseEvent* e) override;
};

SuspiciousProgramDialog* OpenMsg3();
// A new Msg3; only when none is open.
SuspiciousProgramDialog* NewMsg3();

class SystemProcessDialog : public ProgramDialog {
    Q_OBJECT
public:
    SystemProcessDialog();

    QLabel* EL = nullptr;
    QLabel* Pic = nullptr;
    QLineEdit* FN = nullptr;
    QPushButton* AB = nullptr;
    QPushButton* QB = nullptr;

signals:
    // "Ok" with the text as typed; the dialog closes itself afterwards.
    void accepted(const QString& name);
};

// The open instance, created on first use; the instance if open, without creating it.
SystemProcessDialog* Msg4();
SystemProcessDialog* OpenMsg4();

} // namespace qav
