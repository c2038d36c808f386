#include "scanner/scan_controller.h"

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
#include "ui/shown_text.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

namespace qav {

using namespace QScan_Module;

namespace {

constexpr std::size_t kReadAhead = 64; // files read before their turn
constexpr qint64 kSliceMs = 8;         // longest stretch of scan work between two turns of the event loop
constexpr std::size_t kBatch = 512;    // collected paths handed over at once
constexpr const char* kReady = "Q-Scanner Ready";
unsigned nextRunId = 0;

} // namespace

struct ScanController::Run {
    ScanCommand command = ScanCommand::Program;
    unsigned id = ++nextRunId;
    std::vector<std::string> paths; // P of each item; filled ahead of the scan
    std::vector<std::string> names; // N of each item
    std::vector<std::uint64_t> startTimes;
    std::size_t count = 0; // taken once, when the scanning starts
    std::size_t next = 0;  // the item whose result comes next
    std::size_t fed = 0;   // items handed to the pipeline
    std::size_t viruses = 0;
    bool showLWasOn = false;
    enum class Waiting { None, Drive, Virus, Reread } waiting = Waiting::None;
    bool collecting = false;
    bool scanning = false;
    std::optional<PipelineResult> current;
    std::unique_ptr<ScanPipeline> pipeline;
    std::thread reread;

    // The drive's collection, on its own thread.
    std::thread collector;
    std::mutex m;
    std::vector<std::string> batch;
    bool collectDone = false;
    std::atomic<bool> stopCollecting{false};

    ~Run()
    {
        stopCollecting = true;
        if (collector.joinable())
            collector.join();
        if (pipeline)
            pipeline->Stop();
        if (reread.joinable())
            reread.join();
    }
};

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
    // The frames may be gone already: only the scan's threads are ended here.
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

void ScanController::SFile_Button_Click()
{
    if (state_.State != 0 || run_)
        return;
    OpenProgramFile(view_->window(), this,
                    [this](const QString& path) { ScanProgram(QFile::encodeName(path).toStdString()); });
}

void ScanController::ScanProgram(const std::string& path)
{
    if (state_.State != 0 || run_ || path.empty())
        return;
    run_ = std::make_unique<Run>();
    run_->command = ScanCommand::Program;
    run_->paths = {path};
    run_->names = {FNX(path)};
    run_->count = 1;
    SetStatus("Scaning " + run_->names[0]);
    hooks_.updateEnabled(false);
    ResetLog();
    StartScanning();
}

void ScanController::SRun_Button_Click()
{
    if (state_.State != 0 || run_)
        return;
    run_ = std::make_unique<Run>();
    run_->command = ScanCommand::Running;
    ResetLog();
    view_->Cancel_Button->setEnabled(true);
    hooks_.updateEnabled(false);
    state_.State = 1;
    XModule::ListProcesses(control_, SL, SL2, &run_->startTimes);
    run_->names = SL.Items();
    run_->paths.resize(SL.Count());
    run_->count = SL.Count();
    StartScanning();
}

void ScanController::SDrive_Button_Click()
{
    if (state_.State != 0 || run_)
        return;
    run_ = std::make_unique<Run>();
    run_->command = ScanCommand::Drive;
    if (state_.flags.ML) {
        run_->showLWasOn = true;
        options_->ShowL->setChecked(false);
    }
    state_.FL.Clear();
    ResetLog();
    hooks_.updateEnabled(false);
    view_->Cancel_Button->setEnabled(true);
    state_.State = 1;
    state_.Tag.clear();
    run_->waiting = Run::Waiting::Drive;
    DriveDialog* d = NewMsg6(ListDrives());
    if (!d)
        d = OpenMsg6();
    const unsigned id = run_->id;
    connect(d, &DriveDialog::answered, this, [this, d, id](const QString& tag) {
        if (run_ && run_->id == id)
            DriveChosen(tag, d->DPath);
    });
    d->Present();
}

void ScanController::DriveChosen(const QString& tag, const std::string& mountPoint)
{
    state_.Tag = tag.toStdString();
    run_->waiting = Run::Waiting::None;
    if (state_.Tag == "Cancel") {
        hooks_.updateEnabled(true);
        view_->Cancel_Button->setEnabled(false);
        state_.State = 0;
        RestoreShowL();
        End();
        return;
    }
    SetStatus("Scaning " + mountPoint + " Drive");
    run_->collecting = true;
    ShowProgress();
    Run* r = run_.get();
    r->collector = std::thread([this, r, mountPoint] {
        FileWalker walker(mountPoint, "*.exe;*.com");
        // A drive is one filesystem: other mounts below it (network shares,
        // /proc) are not walked.
        walker.StayOnOneFileSystem();
        std::vector<std::string> found;
        QElapsedTimer sent;
        sent.start();
        auto handOver = [&](bool done) {
            {
                std::lock_guard lock(r->m);
                r->batch.insert(r->batch.end(), std::make_move_iterator(found.begin()),
                                std::make_move_iterator(found.end()));
                r->collectDone = done;
            }
            found.clear();
            sent.restart();
            QMetaObject::invokeMethod(this, &ScanController::Collected, Qt::QueuedConnection);
        };
        while (!r->stopCollecting && walker.Step(found))
            if (found.size() >= kBatch || (!found.empty() && sent.elapsed() > 50))
                handOver(false);
        handOver(true);
    });
}

void ScanController::Collected()
{
    if (!run_ || !run_->collecting)
        return;
    std::vector<std::string> batch;
    bool done = false;
    {
        std::lock_guard lock(run_->m);
        batch.swap(run_->batch);
        done = run_->collectDone;
    }
    for (auto& path : batch) {
        if (state_.State == 0) {
            // Cancelled while collecting: nothing of this drive is kept.
            SetStatus(kReady);
            hooks_.updateEnabled(true);
            state_.FL.Clear();
            RestoreShowL();
            End();
            return;
        }
        state_.FL.Add(path);
        run_->paths.push_back(std::move(path));
    }
    ShowProgress();
    if (!done)
        return;
    run_->collecting = false;
    if (run_->paths.empty())
        return Complete();
    run_->names.resize(run_->paths.size());
    run_->count = run_->paths.size();
    StartScanning();
}

void ScanController::StartScanning()
{
    const unsigned id = run_->id;
    run_->pipeline = std::make_unique<ScanPipeline>(
        [this, id] {
            QMetaObject::invokeMethod(
                this,
                [this, id] {
                    if (run_ && run_->id == id)
                        Pump();
                },
                Qt::QueuedConnection);
        },
        0, kReadAhead);
    run_->scanning = true;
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
            r.paths[r.fed] = pid ? control_.ProcessFilePath(ProcessRef(*pid, r.startTimes.at(r.fed))) : std::string();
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
    while (run_ && run_->scanning && run_->waiting == Run::Waiting::None) {
        Run& r = *run_;
        // The program scan cannot be cancelled; the others look before each file.
        if (r.command != ScanCommand::Program && state_.State == 0 && !r.current)
            return Cancelled();
        if (r.next == r.count)
            return Complete();
        Feed();
        if (!r.current) {
            r.current = r.pipeline->Next();
            if (!r.current)
                return; // read on a worker; the pipeline calls again
        }
        const Step step = ScanItem(*r.current);
        if (step == Step::Reading)
            return;
        r.current.reset();
        ++r.next;
        if (step == Step::Asked) {
            if (r.command == ScanCommand::Program) {
                // The program scan does not wait: it ends here, the dialog stays.
                hooks_.updateEnabled(true);
                return End();
            }
            state_.Tag.clear();
            r.waiting = Run::Waiting::Virus;
            return;
        }
        if (r.command == ScanCommand::Drive && (r.next % 64 == 0 || r.next == r.count))
            ShowProgress();
        if (slice.elapsed() >= kSliceMs) {
            QueuePump(); // let clicks, timers and the tray in
            return;
        }
    }
}

ScanController::Step ScanController::ScanItem(PipelineResult& res)
{
    Run& r = *run_;
    const std::string& P = r.paths[r.next];
    if (r.command == ScanCommand::Drive) {
        r.names[r.next] = FNX(P);
        SetStatus("Scaning " + r.names[r.next]);
    }
    const std::string& N = r.names[r.next];
    const bool showAll = state_.flags.ML;
    auto block = [&](FileOutcome outcome, const std::string& verdict) {
        if (LogsBlock(r.command, outcome, showAll))
            Lines(FileBlock(ShownName(N), outcome, verdict));
    };
    if (r.command == ScanCommand::Running && P.empty()) {
        block(FileOutcome::NoPath, {});
        return Step::Done;
    }
    // The size limit as it stands now, not as it stood when the file was read.
    if (state_.flags.SL) {
        if (!res.size || *res.size > kSizeLimit) {
            block(FileOutcome::NotScanned, {});
            return Step::Done;
        }
    } else if (res.file.overLimit) {
        // The limit was switched off after this file was passed over: read it now.
        r.waiting = Run::Waiting::Reread;
        const unsigned id = r.id;
        r.reread = std::thread([this, id, path = P] {
            std::string signature = FileSignature(path);
            QMetaObject::invokeMethod(
                this,
                [this, id, signature] {
                    if (!run_ || run_->id != id || run_->waiting != Run::Waiting::Reread)
                        return;
                    run_->reread.join();
                    run_->current->file.overLimit = false;
                    run_->current->file.signature = signature;
                    run_->waiting = Run::Waiting::None;
                    Pump();
                },
                Qt::QueuedConnection);
        });
        return Step::Reading;
    }
    const std::string V = ClassifySignature(res.file.signature, state_.db);
    if (r.command == ScanCommand::Running)
        SetStatus("Scaning " + N);
    const FileOutcome outcome = OutcomeOf(V);
    if (outcome != FileOutcome::Virus) {
        block(outcome, V);
        return Step::Done;
    }
    Lines(FileBlock(ShownName(N), outcome, ShownName(V)));
    if (r.command != ScanCommand::Program)
        ++r.viruses;
    if (state_.flags.DV) {
        DeleteVirusFile(P, N);
        return Step::Done;
    }
    VirusDialog* d = Msg5();
    if (!d->property("connected").toBool()) {
        d->setProperty("connected", true);
        connect(d, &VirusDialog::answered, this, &ScanController::VirusAnswered);
    }
    d->Show(N, V, P);
    return Step::Asked;
}

void ScanController::DeleteVirusFile(const std::string& P, const std::string& N)
{
    // Deleted means the file is gone, whatever it held.
    const bool deleted = control_.DeleteFile(P) || !FileLength(P);
    hooks_.terminateByName(N);
    AddLOG(deleted ? QStringLiteral("Action: Deleted") : QStringLiteral("Action: Error On Delete"));
}

void ScanController::VirusAnswered(bool remove)
{
    const VirusDialog* d = OpenMsg5();
    if (!d)
        return;
    if (remove) {
        hooks_.terminateByName(d->name);
        const bool deleted = control_.DeleteFile(d->path);
        AddLOG(deleted ? QStringLiteral("Action: Deleted") : QStringLiteral("Action: Error On Delete"));
    } else {
        AddLOG(QStringLiteral("Action: None"));
    }
    SetStatus(kReady);
    state_.Tag = "Ok";
    if (run_ && run_->waiting == Run::Waiting::Virus) {
        run_->waiting = Run::Waiting::None;
        QueuePump();
    }
}

void ScanController::Cancel_Button_Click()
{
    state_.State = 0;
    view_->Cancel_Button->setEnabled(false);
}

void ScanController::Cancelled()
{
    SetStatus(kReady);
    hooks_.updateEnabled(true);
    RestoreShowL();
    End();
}

void ScanController::Complete()
{
    Run& r = *run_;
    RestoreShowL();
    Lines(ClosingLines(r.command, r.count, r.viruses)); // the program scan's have no counts
    SetStatus(kReady);
    state_.State = 0;
    view_->Cancel_Button->setEnabled(false);
    hooks_.updateEnabled(true);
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
    const bool on = run_ && run_->command == ScanCommand::Drive && (run_->collecting || run_->scanning);
    view_->ShowProgress(on);
    if (!on)
        return;
    const Run& r = *run_;
    const auto found = static_cast<int>(std::min<std::size_t>(r.paths.size(), INT_MAX));
    view_->Progress->setRange(0, std::max(found, 1));
    view_->Progress->setValue(static_cast<int>(std::min<std::size_t>(r.next, INT_MAX)));
    view_->Progress->setFormat(r.collecting ? QStringLiteral("Collecting: %1 files found").arg(found)
                                            : QStringLiteral("%1 of %2 files").arg(r.next).arg(found));
}

void ScanController::End()
{
    const std::unique_ptr<Run> r = std::move(run_);
    view_->ShowProgress(false);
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
    if (!run_)
        return;
    RestoreShowL();
    run_.reset();
    state_.State = 0;
}

} // namespace qav
