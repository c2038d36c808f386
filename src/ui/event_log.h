#pragma once
// The program's own events in the system's log, with the fields a log
// shipper picks them out by: QUARLIN_EVENT (detection, guard, update), and
// QUARLIN_PROGRAM, QUARLIN_PATH, QUARLIN_VIRUS, QUARLIN_ACTION as they apply.
// An update's end is written by the update (update/update_log.h).

#include <string>

namespace qav {

// Which of the programs reports: quarlin-av, quarlin-scan, quarlin-update.
void SetEventSource(const std::string& program);
const std::string& EventSource();

// A virus found in a file, and what became of it ("deleted", "not deleted",
// "left", "none" where nothing is done).
void LogDetection(const std::string& name, const std::string& path, const std::string& virus,
                  const std::string& action);

// A file whose signature matched `what` (a virus name or "System
// Signature") but whose content's hash is another: not taken for it.
void LogContentDiffers(const std::string& name, const std::string& path, const std::string& what);

// What became of a quarantined file: "moved", "restored", "deleted",
// "trimmed" (removed to keep the quarantine within its size), with where
// it came from, its virus and its entry.
void LogQuarantine(const std::string& action, const std::string& id, const std::string& path,
                   const std::string& virus, const std::string& detail = {});

// What the guard did to a program: "ended", "not ended", "refused start".
void LogGuardAction(const std::string& name, const std::string& path, const std::string& action);

} // namespace qav
