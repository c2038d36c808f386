#pragma once
// The state the subsystems share for the life of the program. The main window
// owns the one instance and hands it to each subsystem's controller; every
// member names who writes it. Everyone else only reads.

#include "store/database.h"
#include "store/options_format.h"
#include "store/quarantine.h"
#include "store/scan_log.h"
#include "store/text_list.h"

#include <string>

namespace qav {

// What runs that the scanner and the update must not run beside. Each flag
// is written by its owner only; Update_Button, and the suspicious-program
// dialog's "Scanner Error", follow all three.
struct BusyState {
    bool loading = false;  // the database and lists load (the main window's LoadList)
    bool scanning = false; // a scan command runs (the scanner)
    bool updating = false; // an update runs (the update)
    bool Any() const { return loading || scanning || updating; }
};

struct ProgramState {
    // The answer channel of the scanner's dialogs: cleared by the scan that
    // waits, set by the dialog that answers.
    std::string Tag;
    BusyState busy;
    // The signature database. Written by the main window's LoadList and by
    // the update's reload.
    SignatureDatabase db;
    // The program list and the system-process list. Written only by their
    // owner, the guard's ListEditor (for LoadList, the list editing and the
    // suspicious-program dialog), which says when they changed.
    ProgramLists lists;
    // The six options as their check boxes show them. Written only when a
    // check box changes (the main window follows each box).
    OptionFlags flags;
    // Names of the programs the user dismissed, joined without separator;
    // never saved. Written by the suspicious-program dialog, through the
    // ListEditor.
    std::string IList;
    // The drive scan's collected paths. Written by the drive scan; emptied
    // when the window is minimised.
    TextList FL;
    // The scan log. Written by the scanner's AddLOG and ResetLog only.
    ScanLog scanLog;
    // "Ask Before Unknown Programs Start", as its check box shows it (kept in
    // Options/AskBeforeRun). Written only when the box changes.
    bool askBeforeRun = false;
    // The drive scan also reads every program file whatever its name (an
    // execute bit, or an ELF, PE or script header), as its box shows it (kept
    // in Options/ScanExecutables). Written only when the box changes.
    bool scanExecutables = false;
    // "Move Viruses To Quarantine" as its box shows it (kept in
    // Options/MoveToQuarantine), the user's quarantine and its bound
    // (Options/QuarantineLimit, in MB). Written by the main window.
    QuarantineSettings quarantine;
    // The exec guard holds program starts for this user (its link is
    // connected). Written by the main window's exec guard link.
    bool execGuardConnected = false;
};

} // namespace qav
