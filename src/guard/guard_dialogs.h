#pragma once
// The guard's dialogs: Msg3, the suspicious-program dialog, and Msg4, where
// the user types a name for the system processes. Each answers once, through
// its `answered` signal, connected when the dialog is made.

#include "process/process_control.h"
#include "store/file_identity.h"
#include "ui/program_dialog.h"

#include <cstdint>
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
    enum class Decision {
        Terminate,          // Kill_Button
        TerminateAndDelete, // KillProgram_Button, with a path to delete
        Allow,              // List_Button
        Dismiss,            // Cancel_Button
        Closed,             // the close box, or the system closing it
    };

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
    ProcessHandle process; // ID: held from the tick that found it
    std::string FullPath;  // empty when the executable was not found
    // For a program the exec guard holds before it starts: the question, and
    // where its answer goes (none once the guard needs none any more). Such a
    // dialog holds no process until the program, let start at the guard's
    // deadline, is found running by the tick.
    std::uint64_t question = 0;
    std::function<void(bool allow)> answer;
    // The program's file: for a question, the one the guard holds the start
    // of (device, inode, size), and the check reads FullPath only while it is
    // still that file; else the one the process ran when it was found. A
    // removal takes only that file.
    FileIdentity file;

    // The buttons stop answering while a decision is carried out.
    void Deciding();

signals:
    void answered(SuspiciousProgramDialog::Decision decision);

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    void Answer(Decision d);
    bool answered_ = false;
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
    void answered(const QString& name);
};

// The open Msg4, or nothing; a new one only when none is open.
SystemProcessDialog* OpenMsg4();
SystemProcessDialog* NewMsg4();

} // namespace qav
