#pragma once
// The guard's dialogs: Msg4, where the user types a name for the system
// processes.

#include "ui/program_dialog.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace qav {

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
