#pragma once
// What the scan commands write to the scan log: which file blocks each
// command logs, their lines, and the closing lines. Shared by the window and
// the command line.

#include "scanner/signature.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qav::QScan_Module {

enum class ScanCommand { Program, Running, Drive };
enum class FileOutcome {
    NoPath,     // a running program whose executable was not found
    NotScanned, // over the size limit
    Error,
    Unknown,
    System,
    Virus,
};

// The outcome of a file's verdict.
FileOutcome OutcomeOf(SignatureKind kind);

// Whether the command logs a file's block for that outcome; `showAll` is the
// "Show All Information In Scan Log" option.
bool LogsBlock(ScanCommand command, FileOutcome outcome, bool showAll);

// A file's block: "***", "Filename: " + name, and the result or virus line.
std::vector<std::string> FileBlock(std::string_view name, FileOutcome outcome, std::string_view verdict);

// The lines that end a completed scan; the program scan writes no counts.
std::vector<std::string> ClosingLines(ScanCommand command, std::size_t files, std::size_t viruses);

} // namespace qav::QScan_Module
