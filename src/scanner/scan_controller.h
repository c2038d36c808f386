#pragma once
// The scanner in the window: the scan log and status line of "Programs
// Scanner:", the three scan commands (one program, the running programs, a
// drive), Cancel, and the answers of the virus and drive dialogs.
//
// A scan keeps the order of effects of a scan on one thread - log lines,
// dialogs, the virus count, the status line, a cancel noticed before the
// next file - while files are read on background threads and a drive's files
// are collected off the UI thread, so the window, the tray and the guard
// answer throughout.

#include "process/process_control.h"
#include "scanner/scanner_dialogs.h"
#include "store/file_identity.h"
#include "store/text_list.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <string>

namespace qav {

class ScannerFrame;
class ScannerOptionsFrame;
struct ProgramState;
namespace QScan_Module {
struct PipelineResult;
struct Verdict;
struct ScanTarget;
} // namespace QScan_Module

struct ScanHooks {
    // The busy state changed (a scan began or ended).
    std::function<void()> busyChanged;
    // Ends the first process of that name in the task manager's list.
    std::function<void(const std::string&)> terminateByName;
};

class ScanController : public QObject {
    Q_OBJECT
public:
    ScanController(ProgramState& state, ScannerFrame* view, ScannerOptionsFrame* options, ProcessControl& control,
                   ScanHooks hooks, QObject* parent = nullptr);
    ~ScanController() override;

    // Appends one line to the scan log and scrolls to it.
    void AddLOG(const QString& line);
    // The log back to its header alone.
    void ResetLog();

    // The program scan: asks for the file, then ScanProgram.
    void SFile_Button_Click();
    // The program scan of a chosen file.
    void ScanProgram(const std::string& path);
    // The running-programs scan.
    void SRun_Button_Click();
    // The drive scan: asks for the drive (Msg6), collects, scans.
    void SDrive_Button_Click();
    void Cancel_Button_Click();

    // 1 while the running-programs scan or the drive scan runs and has not
    // been cancelled, or an update runs: the scan commands refuse to start.
    int State() const;
    // True from a scan command's start to its end (a program scan's virus
    // dialog may stay open after it).
    bool Running() const { return run_ != nullptr; }
    // Ends a scan under way at once, without closing lines: the options
    // get back what the scan changed. For closing the program.
    void Shutdown();

    TextList SL, SL2; // the running-programs scan's snapshot: names, identifiers

signals:
    // A scan command has ended, however it ended.
    void finished();

private:
    class Run;
    // What the size limit makes of a file at its turn.
    enum class SizeRule { Scan, NotScanned, ReadAfterAll };

    void Begin(std::unique_ptr<Run> run);
    void Pump();
    void QueuePump();
    void Feed();
    // The current item is done with: on to the next.
    void NextItem();
    // One file at its turn; false when the scan must wait (a re-read, the virus dialog).
    bool ScanItem(QScan_Module::PipelineResult& r);
    SizeRule SizeRuleFor(const QScan_Module::PipelineResult& r) const;
    void HashAfterAll(const QScan_Module::ScanTarget& target, const FileIdentity& read);
    void ReadAfterAll(const QScan_Module::ScanTarget& target);
    // A virus found: deleted at once, or asked about; false when asked.
    bool FoundVirus(const QScan_Module::ScanTarget& P, const FileIdentity& read, const std::string& N,
                    const QScan_Module::Verdict& V, const std::string& signature);
    // How a virus is removed: the order of ending its program and deleting
    // its file, and whether a file already gone counts as deleted.
    struct VirusRemoval {
        bool endProgramFirst;
        bool goneCountsAsDeleted;
    };
    // The scans' own delete (DeleteVirusFile): the file first, and success
    // judged by the file being gone afterwards.
    static constexpr VirusRemoval kDeleteVirusFile{false, true};
    // The virus dialog's "Delete Virus": the program first, and success
    // judged by the delete itself.
    static constexpr VirusRemoval kDeleteVirusButton{true, false};
    struct Asked;
    // Removes the virus's file off the UI thread, then writes the log's
    // line and calls `removed`, both on the UI thread while `context` lives.
    void RemoveVirus(const Asked& virus, VirusRemoval how, QObject* context, std::function<void()> removed);
    void VirusAnswered(bool remove);
    void DriveChosen(DriveDialog::Answer answer, const std::string& mountPoint);
    void Collected(std::vector<QScan_Module::ScanTarget> batch, bool done);
    void StartScanning();
    void Cancelled();
    void Complete();
    void End();
    void RestoreShowL();
    void SetStatus(const std::string& text);
    void ShowProgress();
    void Lines(const std::vector<std::string>& lines);

    ProgramState& state_;
    ScannerFrame* view_;
    ScannerOptionsFrame* options_;
    ProcessControl& control_;
    ScanHooks hooks_;
    std::unique_ptr<Run> run_;
    // What the open Msg5 asks about: the file as it was read.
    std::unique_ptr<Asked> asked_;
    // The removals that answer Msg5 after its program scan ended, each on
    // a line of its own below this.
    std::unique_ptr<QObject> removals_;
    bool pumpQueued_ = false;
};

} // namespace qav
