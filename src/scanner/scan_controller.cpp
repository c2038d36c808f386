#include "scanner/scan_controller.h"

#include "async/background.h"
#include "scanner/collect.h"
#include "scanner/drives.h"
#include "scanner/scan_pipeline.h"
#include "scanner/scan_report.h"
#include "scanner/scanner_dialogs.h"
#include "scanner/scanner_frames.h"
#include "scanner/signature.h"
#include "scanner/wildcard.h"
#include "store/file_io.h"
#include "store/program_state.h"
#include "ui/controls.h"
#include "ui/event_log.h"
#include "store/shown_text.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>

#include <optional>

namespace qav {

using namespace QScan_Module;

namespace {

constexpr std::size_t kReadAhead = 64; // files read before their turn
constexpr qint64 kSliceMs = 8;         // longest stretch of scan work between two turns of the event loop
constexpr std::size_t kBatch = 512;    // collected paths handed over at once
constexpr const char* kReady = "Q-Scanner Ready";

} // namespace

// One scan command from its start to its end. Work on other threads reports
// to it, so what arrives after its end is dropped with it.
class ScanController::Run : public QObject {
public:
    enum class Phase {
        ChoosingDrive, // Msg6 is open
        Collecting,    // a drive's files are collected
        Scanning,      // files are judged in order as their results come in
        Rereading,     // a file passed over by the size limit is read after all, or hashed
        AskingVirus,   // Msg5 waits for the user
        RemovingVirus, // a virus's file is deleted or moved into the quarantine
    };

    explicit Run(ScanCommand c)
        : command(c)
    {
    }
    ~Run() override
    {
        if (pipeline)
            pipeline->Stop();
    }

    ScanCommand command;
    Phase phase = Phase::Scanning;
    std::vector<ScanTarget> paths;  // P of each item; filled ahead of the scan
    std::vector<std::string> names; // N of each item
    std::vector<std::uint64_t> startTimes;
    std::size_t count = 0; // taken once, when the scanning starts
    std::size_t next = 0;  // the item whose result comes next
    std::size_t fed = 0;   // items handed to the pipeline
    std::size_t viruses = 0;
    bool showLWasOn = false;
    bool cancelled = false; // Cancel_Button was clicked: the scan stops at its next look
    std::optional<PipelineResult> current;
    std::unique_ptr<ScanPipeline> pipeline;
};

struct ScanController::Asked {
    ScanTarget target;
    FileIdentity read;
    std::string name;
    std::string virus;
    std::string signature;
    const char* by; // the scan that found it, for the quarantine's entry
};

namespace {

const char* FoundBy(ScanCommand c)
{
    switch (c) {
    case ScanCommand::Drive: return "drive scan";
    case ScanCommand::Running: return "running-programs scan";
    case ScanCommand::Program: break;
    }
    return "program scan";
}

} // namespace

ScanController::ScanController(ProgramState& state, ScannerFrame* view, ScannerOptionsFrame* options,
                               ProcessControl& control, ScanHooks hooks, QObject* parent)
    : QObject(parent)
    , state_(state)
    , view_(view)
    , options_(options)
    , control_(control)
    , hooks_(std::move(hooks))
{
    view_->Log->setPlainText(QString::fromStdString(state_.scanLog.Text()));
    connect(view_->SFile_Button, &QToolButton::clicked, this, &ScanController::SFile_Button_Click);
    connect(view_->SRun_Button, &QToolButton::clicked, this, &ScanController::SRun_Button_Click);
    connect(view_->SDrive_Button, &QToolButton::clicked, this, &ScanController::SDrive_Button_Click);
    connect(view_->Cancel_Button, &QPushButton::clicked, this, &ScanController::Cancel_Button_Click);
}

ScanController::~ScanController()
{
    // The frames may be gone already: only the scan's own work is ended here.
    removals_.reset();
    run_.reset();
}

void ScanController::ResetLog()
{
    state_.scanLog.ResetLog();
    view_->Log->setPlainText(QString::fromStdString(state_.scanLog.Text()));
}

void ScanController::AddLOG(const QString& line)
{
    state_.scanLog.AddLOG(line.toStdString());
    view_->Log->appendPlainText(line);
    QScrollBar* bar = view_->Log->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void ScanController::Lines(const std::vector<std::string>& lines)
{
    for (const auto& l : lines)
        AddLOG(QString::fromStdString(l));
}

void ScanController::SetStatus(const std::string& text)
{
    view_->S->setText(QString::fromStdString(ShownName(text)));
}

void ScanController::Begin(std::unique_ptr<Run> run)
{
    removals_.reset();
    run_ = std::move(run);
    state_.busy.scanning = true;
    hooks_.busyChanged();
}

void ScanController::SFile_Button_Click()
{
    if (State() != 0 || run_)
        return;
    OpenProgramFile(view_->window(), this,
                    [this](const QString& path) { ScanProgram(QFile::encodeName(path).toStdString()); });
}

void ScanController::ScanProgram(const std::string& path)
{
    if (State() != 0 || run_ || path.empty())
        return;
    auto run = std::make_unique<Run>(ScanCommand::Program);
    run->paths = {ScanTarget(path)};
    run->names = {FNX(path)};
    run->count = 1;
    SetStatus("Scaning " + run->names[0]);
    Begin(std::move(run));
    ResetLog();
    StartScanning();
}

void ScanController::SRun_Button_Click()
{
    if (State() != 0 || run_)
        return;
    auto run = std::make_unique<Run>(ScanCommand::Running);
    ResetLog();
    view_->Cancel_Button->setEnabled(true);
    Begin(std::move(run));
    XModule::ListProcesses(control_, SL, SL2, &run_->startTimes);
    run_->names = SL.Items();
    run_->paths.resize(SL.Count());
    run_->count = SL.Count();
    StartScanning();
}

void ScanController::SDrive_Button_Click()
{
    if (State() != 0 || run_)
        return;
    auto run = std::make_unique<Run>(ScanCommand::Drive);
    run->phase = Run::Phase::ChoosingDrive;
    if (state_.flags.ML) {
        run->showLWasOn = true;
        options_->ShowL->setChecked(false);
    }
    state_.FL.Clear();
    ResetLog();
    Begin(std::move(run));
    view_->Cancel_Button->setEnabled(true);
    state_.Tag.clear();
    if (DriveDialog* d = NewMsg6(ListDrives()))
        connect(d, &DriveDialog::answered, this, [this, d](DriveDialog::Answer answer) {
            if (run_ && run_->phase == Run::Phase::ChoosingDrive)
                DriveChosen(answer, d->DPath);
        });
    OpenMsg6()->Present();
}

void ScanController::DriveChosen(DriveDialog::Answer answer, const std::string& mountPoint)
{
    state_.Tag = DriveDialog::TagText(answer);
    if (answer == DriveDialog::Answer::Cancel) {
        view_->Cancel_Button->setEnabled(false);
        RestoreShowL();
        End();
        return;
    }
    SetStatus("Scaning " + mountPoint + " Drive");
    run_->phase = Run::Phase::Collecting;
    ShowProgress();
    const ReplyTo reply(run_.get());
    RunInBackground([this, reply, mountPoint, executables = state_.scanExecutables,
                     quarantine = state_.quarantine.folder] {
        FileWalker walker(mountPoint, "*.exe;*.com");
        if (executables)
            walker.AlsoExecutables();
        // A drive is one filesystem: other mounts below it (network shares,
        // /proc) are not walked.
        walker.StayOnOneFileSystem();
        if (std::uint64_t device = 0, inode = 0; Quarantine(quarantine).Identity(&device, &inode))
            walker.Skip(device, inode);
        const std::stop_token stop = reply.StopToken();
        std::vector<ScanTarget> found;
        QElapsedTimer sent;
        sent.start();
        auto handOver = [&](bool done) {
            reply.Post([this, batch = std::move(found), done]() mutable { Collected(std::move(batch), done); });
            found.clear();
            sent.restart();
        };
        while (!stop.stop_requested() && walker.Step(found))
            if (found.size() >= kBatch || (!found.empty() && sent.elapsed() > 50))
                handOver(false);
        handOver(true);
    });
}

void ScanController::Collected(std::vector<ScanTarget> batch, bool done)
{
    if (!run_ || run_->phase != Run::Phase::Collecting)
        return;
    for (auto& path : batch) {
        if (run_->cancelled) {
            // Cancelled while collecting: nothing of this drive is kept.
            SetStatus(kReady);
            state_.FL.Clear();
            RestoreShowL();
            End();
            return;
        }
        state_.FL.Add(path.path);
        run_->paths.push_back(std::move(path));
    }
    ShowProgress();
    if (!done)
        return;
    if (run_->paths.empty())
        return Complete();
    run_->names.resize(run_->paths.size());
    run_->count = run_->paths.size();
    StartScanning();
}

void ScanController::StartScanning()
{
    run_->pipeline = std::make_unique<ScanPipeline>(ReplyTo(run_.get()), [this] { Pump(); }, 0, kReadAhead);
    run_->phase = Run::Phase::Scanning;
    ShowProgress();
    Pump();
}

void ScanController::Feed()
{
    Run& r = *run_;
    r.pipeline->SetSizeLimit(state_.flags.SL);
    const std::size_t until = std::min(r.count, r.next + kReadAhead);
    for (; r.fed < until; ++r.fed) {
        if (r.command == ScanCommand::Running) {
            const auto pid = ParsePid(SL2.Item(r.fed));
            r.paths[r.fed] =
                ScanTarget(pid ? control_.ProcessFilePath(ProcessRef(*pid, r.startTimes.at(r.fed))) : std::string());
        }
        r.pipeline->Add(r.paths[r.fed]);
    }
}

void ScanController::QueuePump()
{
    if (pumpQueued_)
        return;
    pumpQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        pumpQueued_ = false;
        Pump();
    });
}

void ScanController::Pump()
{
    QElapsedTimer slice;
    slice.start();
    while (run_ && run_->phase == Run::Phase::Scanning) {
        Run& r = *run_;
        // The program scan cannot be cancelled; the others look before each file.
        if (r.cancelled && !r.current)
            return Cancelled();
        if (r.next == r.count)
            return Complete();
        Feed();
        if (!r.current) {
            r.current = r.pipeline->Next();
            if (!r.current)
                return; // read in the background; the pipeline calls again
        }
        if (!ScanItem(*r.current))
            return;
        NextItem();
        if (slice.elapsed() >= kSliceMs) {
            QueuePump(); // let clicks, timers and the tray in
            return;
        }
    }
}

void ScanController::NextItem()
{
    Run& r = *run_;
    r.current.reset();
    ++r.next;
    if (r.command == ScanCommand::Drive && (r.next % 64 == 0 || r.next == r.count))
        ShowProgress();
}

ScanController::SizeRule ScanController::SizeRuleFor(const PipelineResult& res) const
{
    // The size limit as it stands now, not as it stood when the file was read.
    if (state_.flags.SL)
        return !res.size || *res.size > kSizeLimit ? SizeRule::NotScanned : SizeRule::Scan;
    return res.file.overLimit ? SizeRule::ReadAfterAll : SizeRule::Scan;
}

bool ScanController::ScanItem(PipelineResult& res)
{
    Run& r = *run_;
    const ScanTarget& P = r.paths[r.next];
    if (r.command == ScanCommand::Drive) {
        r.names[r.next] = FNX(P.path);
        SetStatus("Scaning " + r.names[r.next]);
    }
    const std::string& N = r.names[r.next];
    auto block = [&](FileOutcome outcome, const std::string& verdict) {
        if (LogsBlock(r.command, outcome, state_.flags.ML))
            Lines(FileBlock(ShownName(N), outcome, verdict));
    };
    if (r.command == ScanCommand::Running && P.path.empty()) {
        block(FileOutcome::NoPath, {});
        return true;
    }
    switch (SizeRuleFor(res)) {
    case SizeRule::NotScanned: block(FileOutcome::NotScanned, {}); return true;
    case SizeRule::ReadAfterAll: ReadAfterAll(P); return false;
    case SizeRule::Scan: break;
    }
    // One lookup: when a match needs the file's hash and it is not read yet,
    // it is read off this thread and the file comes back here.
    bool hashWanted = false;
    const Verdict V = LookupVerdict(res.file.signature, state_.db, [&] {
        hashWanted = !res.contentHash;
        return res.contentHash.value_or("");
    });
    if (hashWanted) {
        HashAfterAll(P, res.file.id);
        return false;
    }
    if (!V.contentDiffers.empty())
        LogContentDiffers(N, P.path, V.contentDiffers);
    if (r.command == ScanCommand::Running)
        SetStatus("Scaning " + N);
    const FileOutcome outcome = OutcomeOf(V.kind);
    if (outcome != FileOutcome::Virus) {
        block(outcome, {});
        return true;
    }
    Lines(FileBlock(ShownName(N), outcome, ShownName(V.virusName)));
    if (r.command != ScanCommand::Program)
        ++r.viruses;
    return FoundVirus(P, res.file.id, N, V, res.file.signature);
}

void ScanController::ReadAfterAll(const ScanTarget& target)
{
    // The limit was switched off after this file was passed over: read it now.
    run_->phase = Run::Phase::Rereading;
    RunThenCallback(
        run_.get(), [target](std::stop_token stop) { return ScanFile(target, false, stop); },
        [this](const FileResult& read) {
            run_->current->file = read;
            run_->phase = Run::Phase::Scanning;
            Pump();
        });
}

void ScanController::HashAfterAll(const ScanTarget& target, const FileIdentity& read)
{
    // A signature matched: its hash decides, read off the UI thread. Only the
    // file that was read counts; another under its name now hashes to nothing.
    run_->phase = Run::Phase::Rereading;
    RunThenCallback(
        run_.get(), [target, read](std::stop_token stop) { return ReadFileSha256(target, read, stop); },
        [this](const std::string& hash) {
            run_->current->contentHash = hash;
            run_->phase = Run::Phase::Scanning;
            Pump();
        });
}

bool ScanController::FoundVirus(const ScanTarget& P, const FileIdentity& read, const std::string& N, const Verdict& V,
                                const std::string& signature)
{
    Run& r = *run_;
    const Asked virus{P, read, N, V.virusName, signature, FoundBy(r.command)};
    if (state_.flags.DV) {
        // The scan goes on with its next file once this one is removed.
        RemoveVirus(virus, kDeleteVirusFile, run_.get(), [this] {
            run_->phase = Run::Phase::Scanning;
            NextItem();
            Pump();
        });
        return false;
    }
    if (VirusDialog* d = NewMsg5())
        connect(d, &VirusDialog::answered, this, &ScanController::VirusAnswered);
    asked_ = std::make_unique<Asked>(virus);
    OpenMsg5()->Show(N, V.virusName, P.path);
    ++r.next;
    r.current.reset();
    if (r.command == ScanCommand::Program) {
        // The program scan does not wait: it ends here, the dialog stays.
        End();
        return false;
    }
    state_.Tag.clear();
    r.phase = Run::Phase::AskingVirus;
    return false;
}

void ScanController::RemoveVirus(const Asked& virus, VirusRemoval how, QObject* context, std::function<void()> removed)
{
    if (how.endProgramFirst)
        hooks_.terminateByName(virus.name);
    if (run_ && context == run_.get())
        run_->phase = Run::Phase::RemovingVirus;
    // Only the very file that was read, in the folder it was read in: a name
    // that now leads elsewhere (a folder swapped for a link) is left alone.
    // With the quarantine on, it is moved there instead: a copy, where the
    // quarantine is on another filesystem. Off this thread, as a delete on a
    // stalled network filesystem may never return. A removal under way is
    // never broken off (only its answer is dropped), and the system log hears
    // of it even when the window has gone meanwhile.
    QuarantineRecord about;
    about.virus = virus.virus;
    about.signature = virus.signature;
    about.by = virus.by;
    RunThenCallback(
        context,
        [virus, how, quarantine = state_.quarantine, about = std::move(about)](std::stop_token) {
            Removal removal = RemoveScannedFile(virus.target, virus.read, quarantine, about);
            if (how.goneCountsAsDeleted && removal.result == RemoveResult::AlreadyGone)
                removal.result = RemoveResult::Deleted;
            const Detected detected{virus.name, virus.virus};
            if (const std::string stays = LogRemoval(removal, virus.target.path, &detected); !stays.empty())
                qWarning("quarlin-av: %s", stays.c_str());
            return removal.result;
        },
        [this, name = virus.name, how, removed = std::move(removed)](RemoveResult result) {
            if (!how.endProgramFirst)
                hooks_.terminateByName(name);
            AddLOG(QString::fromLatin1(RemovalAction(result)));
            removed();
        });
}

void ScanController::VirusAnswered(bool remove)
{
    const std::unique_ptr<Asked> asked = std::move(asked_);
    if (!asked)
        return;
    state_.Tag = "Ok";
    // The scan that waits for this answer waits for the removal too. A
    // program scan has ended already: its removal answers to a line of its
    // own, which the next scan's start closes (its log begins anew).
    const bool waits = run_ && run_->phase == Run::Phase::AskingVirus;
    auto answered = [this, waits] {
        SetStatus(kReady);
        if (waits) {
            run_->phase = Run::Phase::Scanning;
            QueuePump();
        }
    };
    if (!remove) {
        AddLOG(QStringLiteral("Action: None"));
        LogDetection(asked->name, asked->target.path, asked->virus, "left");
        return answered();
    }
    QObject* context = run_.get();
    if (!waits) {
        if (!removals_)
            removals_ = std::make_unique<QObject>();
        context = new QObject(removals_.get());
    }
    RemoveVirus(*asked, kDeleteVirusButton, context, [context, waits, answered] {
        if (!waits)
            context->deleteLater();
        answered();
    });
}

int ScanController::State() const
{
    // The running-programs and drive scans until cancelled, and the update.
    return state_.busy.updating || (run_ && run_->command != ScanCommand::Program && !run_->cancelled) ? 1 : 0;
}

void ScanController::Cancel_Button_Click()
{
    if (run_ && run_->command != ScanCommand::Program)
        run_->cancelled = true;
    view_->Cancel_Button->setEnabled(false);
}

void ScanController::Cancelled()
{
    SetStatus(kReady);
    RestoreShowL();
    End();
}

void ScanController::Complete()
{
    Run& r = *run_;
    RestoreShowL();
    Lines(ClosingLines(r.command, r.count, r.viruses)); // the program scan's have no counts
    SetStatus(kReady);
    view_->Cancel_Button->setEnabled(false);
    End();
}

void ScanController::RestoreShowL()
{
    if (run_ && run_->showLWasOn) {
        run_->showLWasOn = false;
        options_->ShowL->setChecked(true);
    }
}

void ScanController::ShowProgress()
{
    const bool on = run_ && run_->command == ScanCommand::Drive &&
                    (run_->phase != Run::Phase::ChoosingDrive);
    view_->ShowProgress(on);
    if (!on)
        return;
    const Run& r = *run_;
    const bool collecting = r.phase == Run::Phase::Collecting;
    const auto found = static_cast<int>(std::min<std::size_t>(r.paths.size(), INT_MAX));
    view_->Progress->setRange(0, std::max(found, 1));
    view_->Progress->setValue(static_cast<int>(std::min<std::size_t>(r.next, INT_MAX)));
    view_->Progress->setFormat(collecting ? QStringLiteral("Collecting: %1 files found").arg(found)
                                          : QStringLiteral("%1 of %2 files").arg(r.next).arg(found));
}

void ScanController::End()
{
    const std::unique_ptr<Run> r = std::move(run_);
    view_->ShowProgress(false);
    // What this scan learnt is kept for the next, written off the UI thread.
    if (auto cache = SignatureCacheInUse())
        RunInBackground([cache] { cache->Flush(); });
    state_.busy.scanning = false;
    hooks_.busyChanged();
    emit finished();
}

void ScanController::Shutdown()
{
    if (DriveDialog* d = OpenMsg6()) {
        d->disconnect(this);
        d->close();
    }
    if (VirusDialog* d = OpenMsg5()) {
        d->disconnect(this);
        d->close();
    }
    removals_.reset();
    if (!run_)
        return;
    RestoreShowL();
    run_.reset();
    state_.busy.scanning = false;
}

} // namespace qav
