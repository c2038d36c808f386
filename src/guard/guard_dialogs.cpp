/*
 * Builds the guard's two dialogs and keeps at most one of each open, through the file-scope
 * QPointer slots below. NewMsg3 and NewMsg4 hand out a new dialog only while their slot is empty
 * and return nullptr otherwise; OpenMsg3 and OpenMsg4 return whatever is open. Every Msg3 button
 * except Info, and its close box, goes through Answer, which emits `answered` at most once. Msg4
 * emits the typed text on Ok and then closes itself.
 */
#include "guard/guard_dialogs.h"

#include "ui/controls.h"
#include "ui/message_dialogs.h"

#include <QLineEdit>
#include <QPushButton>

namespace qav {
namespace {

// The open Msg4, if any; a QPointer reads as null once the dialog object is destroyed, which frees
// the slot for NewMsg4.
QPointer<SystemProcessDialog> msg4;
// The open Msg3, if any; it frees its slot the same way for NewMsg3.
QPointer<SuspiciousProgramDialog> msg3;

} // namespace

SuspiciousProgramDialog::SuspiciousProgramDialog()
    : ProgramDialog("Msg3", QStringLiteral("Quarlin Anti-Virus"), 3600, 2295)
{
    EL = Label(this, "EL", QStringLiteral("Suspicious Program Detected:"));
    SetTextColor(EL, kRed);
    PlaceTw(EL, 120, 120, 3015, 375);
    Pic = PictureLabel(this, "Pic", QStringLiteral("program"));
    PlaceTw(Pic, 120, 480, 480, 480);
    FN = Label(this, "FN", QStringLiteral("Caption"));
    PlaceTw(FN, 720, 600, 3015, 375);
    Scan_Pic = PictureLabel(this, "Scan_Pic", QStringLiteral("scan_file"));
    PlaceTw(Scan_Pic, 120, 960, 480, 480);
    SValue = Label(this, "SValue", QString());
    PlaceTw(SValue, 720, 1080, 3015, 375);
    Kill_Button = PictureButton(this, "Kill_Button", QStringLiteral("Terminate Process"), QStringLiteral("kill"));
    PlaceTw(Kill_Button, 120, 1560, 615, 615);
    KillProgram_Button =
        PictureButton(this, "KillProgram_Button", QStringLiteral("Delete Current Program"), QStringLiteral("delete"));
    PlaceTw(KillProgram_Button, 720, 1560, 615, 615);
    Info_Button = PictureButton(this, "Info_Button", QStringLiteral("Show Information About Current Process"),
                                QStringLiteral("info"));
    PlaceTw(Info_Button, 1320, 1560, 615, 615);
    List_Button = PictureButton(this, "List_Button", QStringLiteral("Add This Program To Good List And Close Window"),
                                QStringLiteral("add"));
    PlaceTw(List_Button, 1920, 1560, 615, 615);
    Cancel_Button = PictureButton(this, "Cancel_Button", QStringLiteral("Close Window"), QStringLiteral("remove"));
    PlaceTw(Cancel_Button, 2760, 1560, 735, 615);

    // Each decision button only reports a Decision; carrying it out is left to whoever is
    // connected to `answered`.
    connect(Kill_Button, &QToolButton::clicked, this, [this] { Answer(Decision::Terminate); });
    connect(KillProgram_Button, &QToolButton::clicked, this, [this] {
        // Without a path there is nothing to delete: the dialog stays, the guard waits.
        if (FullPath.empty())
            return ShowMessage(QStringLiteral("Can't Find Program Full Path:"), FN->text());
        Answer(Decision::TerminateAndDelete);
    });
    connect(Info_Button, &QToolButton::clicked, this, [this] {
        if (!FullPath.empty())
            ShowProgramInformation(FullPath);
        else
            ShowMessage(QStringLiteral("Can't Find Program Full Path:"), FN->text());
    });
    connect(List_Button, &QToolButton::clicked, this, [this] { Answer(Decision::Allow); });
    connect(Cancel_Button, &QToolButton::clicked, this, [this] { Answer(Decision::Dismiss); });
}

// The answered_ flag keeps the signal to one emission, so the close that follows a button's
// decision cannot report Closed as a second answer.
void SuspiciousProgramDialog::Answer(Decision d)
{
    if (answered_)
        return;
    answered_ = true;
    emit answered(d);
}

// Info is disabled along with the rest, so the dialog takes no input at all until it is closed.
void SuspiciousProgramDialog::Deciding()
{
    for (QToolButton* b : {Kill_Button, KillProgram_Button, Info_Button, List_Button, Cancel_Button})
        b->setEnabled(false);
}

// Any close, whether by the user or by the system, passes through Answer; if a button already
// answered, this Closed is dropped.
void SuspiciousProgramDialog::closeEvent(QCloseEvent* e)
{
    Answer(Decision::Closed);
    ProgramDialog::closeEvent(e);
}

SuspiciousProgramDialog* OpenMsg3()
{
    return msg3;
}

// Returns nullptr while a Msg3 is open, so the caller connects `answered` only on a dialog it has
// just made.
SuspiciousProgramDialog* NewMsg3()
{
    return msg3 ? nullptr : OneInstance(msg3);
}

SystemProcessDialog::SystemProcessDialog()
    : ProgramDialog("Msg4", QStringLiteral("Quarlin Anti-Virus:"), 4380, 1470)
{
    EL = Label(this, "EL", QStringLiteral("Add Program To System Processes List:"));
    PlaceTw(EL, 120, 120, 4335, 375);
    Pic = PictureLabel(this, "Pic", QStringLiteral("system"));
    PlaceTw(Pic, 120, 480, 480, 480);
    FN = new QLineEdit(this);
    FN->setObjectName(QStringLiteral("FN"));
    FN->setFont(ProgramFont(9.75));
    PlaceTw(FN, 720, 600, 3375, 330);
    AB = new QPushButton(QStringLiteral("Ok"), this);
    AB->setObjectName(QStringLiteral("AB"));
    // Neither button turns into the default on focus, so Enter reaches AB only through the text
    // box's returnPressed.
    AB->setAutoDefault(false);
    PlaceTw(AB, 720, 1080, 1575, 285);
    QB = new QPushButton(QStringLiteral("Cancel"), this);
    QB->setObjectName(QStringLiteral("QB"));
    QB->setAutoDefault(false);
    PlaceTw(QB, 2520, 1080, 1575, 285);
    // Enter works through the text box, not through a default button.
    connect(FN, &QLineEdit::returnPressed, AB, &QPushButton::click);
    // Ok emits even an empty text; AddSystemProcess ignores an empty name.
    connect(AB, &QPushButton::clicked, this, [this] {
        emit answered(FN->text());
        close();
    });
    // Cancel closes without emitting, so the receiver gets no answer.
    connect(QB, &QPushButton::clicked, this, &QDialog::close);
    FN->setFocus();
}

SystemProcessDialog* OpenMsg4()
{
    return msg4;
}

// As NewMsg3: nullptr while one is open, so a second click does not connect `answered` a second
// time.
SystemProcessDialog* NewMsg4()
{
    return msg4 ? nullptr : OneInstance(msg4);
}

} // namespace qav
