#pragma once
// What the program reports to the system's log, beside what it shows: each
// virus found, each program ended or refused its start by the guard, each
// update's end. Written to the journal with fields of their own (so that a
// fleet's log shipping can pick them out), or to syslog where no journal
// runs; a machine with neither is no error.

#include <string>
#include <utility>
#include <vector>

namespace qav {

enum class LogLevel { Error = 3, Warning = 4, Notice = 5, Info = 6 };

struct SystemLogEntry {
    std::string message;
    LogLevel level = LogLevel::Notice;
    // Fields of the entry: upper-case names (A-Z, 0-9, _), any values.
    std::vector<std::pair<std::string, std::string>> fields;
};

// Sends the entry, tagged with `program`'s name; never fails to the caller.
void ReportToSystemLog(const std::string& program, const SystemLogEntry& entry);

} // namespace qav
