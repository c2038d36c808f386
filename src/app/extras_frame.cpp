/*
 * Builds the "More Options" frame: three checkboxes (ask before unknown programs start, scan
 * programs without .exe or .com, move viruses to quarantine), two word-wrapped status labels and a
 * button that opens the quarantine. Each control is placed with PlaceTw and given the 9.75 program
 * font. The frame has no behaviour of its own; its public controls are connected elsewhere, and
 * the two labels are filled only through ShowExecGuard and ShowUpdateServer.
 */
#include "app/extras_frame.h"

#include "ui/controls.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

namespace qav {

ExtrasFrame::ExtrasFrame(QWidget* parent)
    : QGroupBox(parent)
{
    MakeFrame(this, "ExtrasFrame", QStringLiteral("More Options:"));
    // Of use with the exec guard only, which holds a program's start.
    AskBeforeRun = CheckBox(this, "AskBeforeRun", QStringLiteral("Ask Before Unknown Programs Start"));
    AskBeforeRun->setToolTip(QStringLiteral("With The Exec Guard Service Running, Ask About A Program That Is On "
                                            "No List Before It Starts"));
    PlaceTw(AskBeforeRun, 120, 360, 5655, 330);
    // Linux programs seldom end in .exe or .com: the drive scan reads them too.
    ExecL = CheckBox(this, "ExecL", QStringLiteral("Also Scan Programs Without .exe Or .com (ELF, Scripts)"));
    ExecL->setToolTip(QStringLiteral("Also Scan Programs Without .exe Or .com (ELF, Scripts)"));
    PlaceTw(ExecL, 120, 720, 5655, 330);
    // Only the first two checkboxes get the font here; the labels, Quarantine and the button set
    // theirs one by one below.
    for (QCheckBox* c : {AskBeforeRun, ExecL})
        c->setFont(ProgramFont(9.75));
    ExecGuardState = Label(this, "ExecGuardState", QString());
    ExecGuardState->setFont(ProgramFont(9.75));
    ExecGuardState->setWordWrap(true);
    PlaceTw(ExecGuardState, 120, 1200, 5655, 600);
    UpdateServer = Label(this, "UpdateServer", QString());
    UpdateServer->setFont(ProgramFont(9.75));
    UpdateServer->setWordWrap(true);
    PlaceTw(UpdateServer, 120, 1920, 5655, 600);
    // Removed viruses can be had back: off until the user turns it on.
    Quarantine = CheckBox(this, "Quarantine", QStringLiteral("Move Viruses To Quarantine"));
    Quarantine->setToolTip(QStringLiteral("Move The Files The Scans Remove Into A Quarantine, From Where They Can Be "
                                          "Restored, Instead Of Deleting Them"));
    Quarantine->setFont(ProgramFont(9.75));
    // Narrower than the other rows (120 + 3855 = 3975) so the button at 4080 fits beside it; the
    // button ends at 4080 + 1695 = 5775, the same right edge as the other rows (120 + 5655).
    PlaceTw(Quarantine, 120, 2640, 3855, 330);
    ShowQuarantine = new QPushButton(QStringLiteral("Quarantine..."), this);
    ShowQuarantine->setObjectName("ShowQuarantine");
    ShowQuarantine->setFont(ProgramFont(9.75));
    PlaceTw(ShowQuarantine, 4080, 2595, 1695, 405);
    // Gives the guard label its "Not Connected" text at once; until ShowUpdateServer is called,
    // the server label stays empty.
    ShowExecGuard(false);
}

// failsClosed is only read when connected is true, so a disconnected guard always shows the same
// text.
void ExtrasFrame::ShowExecGuard(bool connected, bool failsClosed)
{
    // Connected, with which way the guard fails, as the machine's administrator chose.
    ExecGuardState->setText(!connected  ? QStringLiteral("Exec Guard: Not Connected. Listed Programs Are Ended After "
                                                         "They Start.")
                            : failsClosed ? QStringLiteral("Exec Guard: Connected (Fails Closed). Listed Programs Are "
                                                           "Stopped Before They Start.")
                                          : QStringLiteral("Exec Guard: Connected (Fails Open). Listed Programs Are "
                                                           "Stopped Before They Start."));
    // The empty tooltip for the disconnected case also clears any fails-open or fails-closed
    // tooltip set earlier.
    ExecGuardState->setToolTip(
        !connected    ? QString()
        : failsClosed ? QStringLiteral("Fails Closed: A Program It Cannot Check In Time Is Not Started.")
                      : QStringLiteral("Fails Open: A Program It Cannot Check In Time Starts, And Is Checked After."));
}

void ExtrasFrame::ShowUpdateServer(const QString& server, const QString& whereSet)
{
    // Both strings are shown as given, so an empty server leaves only the "Update Server: "
    // prefix.
    UpdateServer->setText(QStringLiteral("Update Server: ") + server);
    UpdateServer->setToolTip(QStringLiteral("Set In ") + whereSet);
}

} // namespace qav
