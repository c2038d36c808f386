#pragma once
// The two message windows: Msg (a red headline and one line of text) and Msg2
// (a program's full path and size). Enter presses "Ok".

#include "ui/program_dialog.h"

#include <QString>

#include <string>

class QLabel;
class QPushButton;

namespace qav {

class MessageDialog : public ProgramDialog {
    Q_OBJECT
public:
    QLabel* EL = nullptr;
    QLabel* FN = nullptr;
    QLabel* FSL = nullptr; // Msg2 only
    QLabel* FS = nullptr;  // Msg2 only
    QLabel* Pic = nullptr;
    QPushButton* QB = nullptr;

protected:
    explicit MessageDialog(bool information);
};

// The open instance, created on first use; a closed one is gone.
MessageDialog* Msg();
MessageDialog* Msg2();
// The instance if one is open, without creating it.
MessageDialog* OpenMsg();
MessageDialog* OpenMsg2();

void ShowMessage(const QString& headline, const QString& text);
// The path is shown as ShownName shows it.
void ShowProgramInformation(const std::string& path);

} // namespace qav
