#pragma once
// The guard's decision for one tick: which running program, if any, it acts
// on, and how.

#include "process/process_control.h"
#include "store/text_list.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qav {

// The system-process list, ready for many look-ups: a name is a system
// process when it equals an entry or is part of one.
class SystemProcesses {
public:
    explicit SystemProcesses(const TextList& spList);
    bool Contains(std::string_view name) const;

private:
    const TextList& list_;
    std::string joined_;
};

// Whether the guard examines a process of that name: false for a system process.
bool CheckPX(std::string_view name, const TextList& spList);

// How the guard treats a program of that name, by the tick's rules.
enum class NameRule {
    Pass,     // dismissed, a system process, or listed "True"
    Block,    // listed with any other action
    Unlisted, // not on the program list (or listed without an action): asked about
};

// The tick's rule for one name: dismissed names (a part of `IList`), system
// processes, then the program list, all compared exactly.
NameRule JudgeName(std::string_view name, const TextList& XL, const TextList& AL, std::string_view IList,
                   const SystemProcesses& system);

enum class GuardAction {
    None,      // every process is dismissed, a system process or allowed
    Ask,       // the first one not on the program list: the suspicious-program dialog
    Terminate, // the first blocked one
};

struct GuardDecision {
    GuardAction action = GuardAction::None;
    std::size_t index = 0; // in the snapshot
};

// Walks the snapshot's names in order. Processes of other users are passed
// over as the system's. A process is passed over when its name
// occurs in the dismissed-names text, when it is a system process, or when
// the program list allows it ("True"); the first other one decides. A name on
// the list whose action is missing (a shorter actions file) is asked about,
// never terminated.
GuardDecision DecideTick(const std::vector<ProcessEntry>& snapshot, const TextList& XL, const TextList& AL,
                         std::string_view IList, const TextList& spList);

// What the suspicious-program dialog shows for the program's file: the first
// of these rules that applies, in this order.
enum class ProgramCheck {
    ScannerDisabled, // "Real Time Program Scan" is off
    ScannerError,    // a scan or an update runs, or the database loads
    ExeNotFound,     // no path to the program's file
    NotScanned,      // over the size limit
    Scanned,         // the file's signature decides
};

// "Scanner Disabled", "Scanner Error", "App EXE Not Found", "Not Scanned";
// empty text for Scanned.
std::string_view CheckText(ProgramCheck check);

} // namespace qav
