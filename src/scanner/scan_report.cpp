/*
 * Turns a file's signature kind into a log outcome, decides for each scan command whether a file's
 * block is logged, and builds the block and the closing lines. The functions keep no state, so the
 * window and the command line get the same lines from the same inputs.
 */
#include "scanner/scan_report.h"

#include "scanner/signature.h"

namespace qav::QScan_Module {

FileOutcome OutcomeOf(SignatureKind kind)
{
    switch (kind) {
    case SignatureKind::Error: return FileOutcome::Error;
    case SignatureKind::System: return FileOutcome::System;
    case SignatureKind::Virus: return FileOutcome::Virus;
    case SignatureKind::Unknown: break;
    }
    return FileOutcome::Unknown;
}

// A virus is logged by every command, and showAll only widens the rest: an Unknown file on a drive
// scan is logged only with showAll, while the program and running-programs scans log it either
// way.
bool LogsBlock(ScanCommand command, FileOutcome outcome, bool showAll)
{
    switch (outcome) {
    case FileOutcome::Virus: return true;
    case FileOutcome::NoPath: return command == ScanCommand::Running && showAll;
    case FileOutcome::NotScanned: return command == ScanCommand::Program || showAll;
    case FileOutcome::Error:
    case FileOutcome::Unknown: return command != ScanCommand::Drive || showAll;
    case FileOutcome::System: return command == ScanCommand::Program || showAll;
    }
    return false;
}

std::vector<std::string> FileBlock(std::string_view name, FileOutcome outcome, std::string_view verdict)
{
    std::string last;
    switch (outcome) {
    case FileOutcome::NoPath: last = "Result: EXE File Not Found"; break;
    case FileOutcome::NotScanned: last = "Result: Not Scanned"; break;
    case FileOutcome::Error: last = "Result: Error"; break;
    case FileOutcome::Unknown: last = "Result: Unknown Signature"; break;
    case FileOutcome::System: last = "Result: System Signature"; break;
    case FileOutcome::Virus: last = "Virus: " + std::string(verdict); break;
    }
    return {"***", "Filename: " + std::string(name), std::move(last)};
}

// Only the running-programs and drive scans add their counts after "Scanning OK".
std::vector<std::string> ClosingLines(ScanCommand command, std::size_t files, std::size_t viruses)
{
    std::vector<std::string> lines{"***", "Scanning OK"};
    if (command != ScanCommand::Program) {
        lines.push_back("Files: " + std::to_string(files));
        lines.push_back("Viruses: " + std::to_string(viruses));
    }
    return lines;
}

} // namespace qav::QScan_Module
