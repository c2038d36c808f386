#include "guard/guard.h"

#include "async/background.h"
#include "guard/guard_logic.h"
#include "guard/list_editing.h"
#include "process/process_end.h"
#include "scanner/file_signature.h"
#include "scanner/scan_pool.h"
#include "scanner/signature.h"
#include "store/file_io.h"
#include "store/item_rule.h"
#include "store/program_state.h"
#include "ui/event_log.h"
#include "store/shown_text.h"

#include <QLabel>
#include <QPointer>
#include <QToolButton>

#include <algorithm>
#include <utility>

namespace qav {

GuardController::GuardController(ProgramState& state, ListEditor& lists, ProcessControl& control, GuardHooks hooks,
                                 QObject* parent)
    : QObject(parent)
    , state_(state)
    , lists_(lists)
    , control_(control)
    , hooks_(std::move(hooks))
{
    AVTim.setObjectName(QStringLiteral("AVTim"));
    AVTim.setInterval(100);
    connect(&AVTim, &QTimer::timeout, this, &GuardController::GuardTick);
}

GuardController::~GuardController()
{
    Shutdown();
}

void GuardController::SetActive(bool on)
{
    if (shutDown_)
        return; // the program is closing: the switch stays as it was
    active_ = on;
    if (on && !ending_)
        AVTim.start();
    else if (!on)
        AVTim.stop();
}

QString GuardController::Named(const char* what, const std::string& name) const
{
    return QString::fromLatin1(what) + QStringLiteral("\r\nFilename: ") + QString::fromStdString(ShownName(name));
}

void GuardController::GuardTick()
{
    if (ending_)
        return;
    control_.Follow(snapshot_);
    const ProgramLists& l = state_.lists;
    for (;;) {
        const GuardDecision d = DecideTick(snapshot_, l.XList, l.AList, state_.IList, l.SPList);
        if (d.action == GuardAction::None)
            return;
        const ProcessEntry e = snapshot_[d.index];
        snapshot_.erase(snapshot_.begin() + static_cast<std::ptrdiff_t>(d.index));
        // The quick list may still show a program that has just ended.
        if (!control_.IsRunning(ProcessRef(e.pid, e.startTime)))
            continue;
        if (d.action == GuardAction::Terminate)
            return TerminateX(e.name, ProcessRef(e.pid, e.startTime));
        // Held from here on, so that whatever the dialog does reaches this process only.
        ProcessHandle held = control_.Open(ProcessRef(e.pid, e.startTime));
        if (!held.Held())
            continue;
        return OpenSuspicious(e, std::move(held));
    }
}

void GuardController::TerminateX(const std::string& name, ProcessRef process)
{
    AVTim.stop();
    ending_ = true;
    Awaited(EndProcess(control_, process, this, [this, name](EndResult r) {
        ending_ = false;
        // One that had ended by itself has ended all the same: a program must
        // never lift its own block by racing the guard.
        LogGuardAction(name, {}, r != EndResult::NotEnded ? "ended" : "not ended");
        if (r != EndResult::NotEnded) {
            hooks_.balloon(Named("Suspicious Program Was Terminated!", name), 1, true);
            hooks_.refreshTasks();
        } else {
            hooks_.balloon(Named("Error On Process Terminate!", name), 3, false);
            // It does not end: allowed from now on, in its place in the list.
            lists_.AllowInPlace(name);
        }
        if (active_ && !shutDown_)
            AVTim.start();
    }));
}

void GuardController::Awaited(PendingEnd* end)
{
    awaited_.erase(std::remove(awaited_.begin(), awaited_.end(), nullptr), awaited_.end());
    awaited_.emplace_back(end);
}

void GuardController::OpenSuspicious(const ProcessEntry& e, ProcessHandle held)
{
    AVTim.stop();
    if (SuspiciousProgramDialog* open = OpenMsg3()) {
        // A program the exec guard asked about, let start at its deadline:
        // the dialog asking about it now holds it, as it would have.
        if (open->question && !open->process.Held() && open->name == e.name) {
            open->process = std::move(held);
            if (state_.flags.SP)
                control_.SuspendProcess(open->process);
        }
        // One dialog at a time: the open one comes to the front, unchanged.
        if (open->isVisible())
            open->Present();
        return;
    }
    SuspiciousProgramDialog* d = NewDialog(e.name);
    d->process = std::move(held);
    FindPath(d, 25);
}

SuspiciousProgramDialog* GuardController::NewDialog(const std::string& name)
{
    SuspiciousProgramDialog* d = NewMsg3();
    d->name = name;
    d->FN->setText(QString::fromStdString(ShownName(name)));
    if (!StoredForm(name)) {
        // A line break in the name: the list files cannot hold it, so allowing
        // it lasts until the program ends, and the dialog says so.
        const QString why = QStringLiteral("This Program's Name Holds A Line Break And Cannot Be Saved");
        d->FN->setToolTip(why);
        d->List_Button->setToolTip(QStringLiteral("Add This Program To Good List Until Quarlin Anti-Virus Ends (") +
                                   why + QStringLiteral(")"));
    }
    connect(d, &SuspiciousProgramDialog::answered, this, [this, d](Decision decision) { Decide(d, decision); });
    // Once it is gone, the next question waiting has its turn.
    connect(d, &QObject::destroyed, this, [this] { QTimer::singleShot(0, this, &GuardController::OpenQuestion); });
    return d;
}

void GuardController::AskBeforeStart(StartQuestion q)
{
    questions_.push_back(std::move(q));
    OpenQuestion();
}

void GuardController::OpenQuestion()
{
    if (questions_.empty() || OpenMsg3())
        return;
    StartQuestion q = std::move(questions_.front());
    questions_.pop_front();
    AVTim.stop();
    SuspiciousProgramDialog* d = NewDialog(q.name);
    d->question = q.id;
    d->answer = std::move(q.answer);
    d->FullPath = q.path;
    d->file = q.file;
    HoldAndScan(d); // nothing to hold yet: the program has not started
}

void GuardController::QuestionWithdrawn(std::uint64_t id, bool gone)
{
    questions_.erase(std::remove_if(questions_.begin(), questions_.end(),
                                    [id](const StartQuestion& q) { return q.id == id; }),
                     questions_.end());
    SuspiciousProgramDialog* d = OpenMsg3();
    if (!d || d->question != id)
        return;
    d->answer = nullptr;
    if (!gone || d->process.Held())
        return; // let start at the deadline: the dialog stays, and holds the program once the tick finds it
    // The program will not start: nothing left to decide.
    d->disconnect(this);
    delete d;
    SetActive(true);
    QTimer::singleShot(0, this, &GuardController::OpenQuestion);
}

void GuardController::FindPath(SuspiciousProgramDialog* d, int attemptsLeft)
{
    d->FullPath = control_.ProcessFilePath(d->process.Ref());
    // The file it runs: a removal takes that file only.
    if (!d->FullPath.empty())
        d->file = control_.ProcessFileIdentity(d->process.Ref());
    if (d->FullPath.empty() && attemptsLeft > 0 && !control_.HasEnded(d->process)) {
        // A program just started may not show its file yet: asked again
        // shortly, for half a second at most and only while it runs.
        QTimer::singleShot(20, d, [this, d, attemptsLeft] { FindPath(d, attemptsLeft - 1); });
        return;
    }
    HoldAndScan(d);
}

void GuardController::HoldAndScan(SuspiciousProgramDialog* d)
{
    if (state_.flags.SP)
        control_.SuspendProcess(d->process);
    if (!state_.flags.RT)
        return ShowVerdict(d, ProgramCheck::ScannerDisabled, nullptr);
    if (state_.busy.Any())
        return ShowVerdict(d, ProgramCheck::ScannerError, nullptr);
    if (d->FullPath.empty())
        return ShowVerdict(d, ProgramCheck::ExeNotFound, nullptr);
    if (state_.flags.SL) {
        const auto size = FileLength(d->FullPath);
        if (!size || *size > QScan_Module::kSizeLimit)
            return ShowVerdict(d, ProgramCheck::NotScanned, nullptr);
    }
    // The file is read off the UI thread, so a large program does not stop
    // the window; the lookup itself runs here, against the database as it is.
    RunThenCallback(
        d,
        [path = d->FullPath, held = d->question ? d->file : FileIdentity{}](
            std::stop_token stop) -> std::optional<std::string> {
            if (!held.Known())
                return QScan_Module::FileSignature(path, nullptr, stop);
            // Only the very file whose start is held: another one put at its
            // path meanwhile says nothing of it.
            const QScan_Module::FileCrc crc = QScan_Module::ReadFileCrc(QScan_Module::ScanTarget(path), stop);
            if (crc.ok && (!crc.id.SameFile(held) || crc.size != held.size))
                return std::nullopt;
            return QScan_Module::SignatureOf(crc);
        },
        [this, d](const std::optional<std::string>& read) {
            if (!read)
                return ShowVerdict(d, ProgramCheck::ExeNotFound, nullptr);
            const std::string& signature = *read;
            if (!QScan_Module::NeedsContentHash(signature, state_.db))
                return Judge(d, signature, {});
            // A signature matched with a hash to confirm: read that too, off this thread.
            RunThenCallback(
                d,
                [path = d->FullPath](std::stop_token stop) {
                    return QScan_Module::ReadFileSha256(QScan_Module::ScanTarget(path), {}, stop);
                },
                [this, d, signature](const std::string& hash) { Judge(d, signature, hash); });
        });
}

void GuardController::Judge(SuspiciousProgramDialog* d, const std::string& signature, const std::string& hash)
{
    const QScan_Module::Verdict v = QScan_Module::LookupVerdict(signature, state_.db, [&] { return hash; });
    if (!v.contentDiffers.empty())
        LogContentDiffers(d->name, d->FullPath, v.contentDiffers);
    ShowVerdict(d, ProgramCheck::Scanned, &v);
}

void GuardController::ShowVerdict(SuspiciousProgramDialog* d, ProgramCheck check, const QScan_Module::Verdict* scanned)
{
    const std::string text = scanned ? QScan_Module::DialogText(*scanned) : std::string(CheckText(check));
    d->SValue->setText(QString::fromStdString(ShownName(text)));
    if (scanned && scanned->kind == QScan_Module::SignatureKind::Virus) {
        d->EL->setText(QStringLiteral("Virus Program Detected:"));
        LogDetection(d->name, d->FullPath, scanned->virusName, "asked");
    }
    d->Present();
}

void GuardController::RemoveFile(const std::string& path, const std::string& name, const FileIdentity& file,
                                 std::function<void(bool removed)> done)
{
    // Off the UI thread, where the window set it up; the answer comes back here.
    if (!hooks_.removeFile)
        return done(false);
    QPointer<GuardController> self(this);
    hooks_.removeFile(path, name, file, [self, done = std::move(done)](bool removed) {
        if (self)
            done(removed);
    });
}

void GuardController::Decide(SuspiciousProgramDialog* d, Decision decision)
{
    // A program the exec guard holds hears first: killed means it never starts.
    if (auto answer = std::move(d->answer))
        answer(decision != Decision::Terminate && decision != Decision::TerminateAndDelete);
    const bool unstarted = d->question && !d->process.Held();
    switch (decision) {
    case Decision::Terminate:
    case Decision::TerminateAndDelete: {
        if (unstarted) {
            LogGuardAction(d->name, d->FullPath, "refused start");
            if (decision != Decision::TerminateAndDelete)
                return Decided(d);
            // The dialog waits with its buttons off until the file is gone (or stays).
            d->Deciding();
            QPointer<SuspiciousProgramDialog> dialog(d);
            RemoveFile(d->FullPath, d->name, d->file, [this, dialog, name = d->name](bool removed) {
                if (!removed)
                    hooks_.balloon(Named("Error On Program Delete!", name), 3, false);
                SetActive(true);
                if (dialog)
                    dialog->close();
            });
            return;
        }
        // Answered once the program has ended (or has not): the window goes
        // on meanwhile, the dialog waits with its buttons off.
        d->Deciding();
        const bool andDelete = decision == Decision::TerminateAndDelete;
        QPointer<SuspiciousProgramDialog> dialog(d);
        Awaited(EndProcess(control_, std::move(d->process), this,
                   [this, dialog, andDelete, name = d->name, path = d->FullPath, file = d->file](EndResult r) {
                       LogGuardAction(name, path, r != EndResult::NotEnded ? "ended" : "not ended");
                       if (r == EndResult::NotEnded) {
                           hooks_.balloon(Named("Error On Process Terminate!", name), 3, false);
                           if (!andDelete)
                               lists_.AllowProgram(name);
                       } else if (!andDelete) {
                           // The list no longer shows it once it is gone.
                           QTimer::singleShot(200, this, [this] { hooks_.refreshTasks(); });
                       } else {
                           hooks_.refreshTasks();
                           // The dialog goes once the file has gone (or stayed).
                           return RemoveFile(path, name, file, [this, dialog, name](bool removed) {
                               if (!removed)
                                   hooks_.balloon(Named("Error On Program Delete!", name), 3, false);
                               SetActive(true);
                               if (dialog)
                                   dialog->close();
                           });
                       }
                       SetActive(true);
                       if (dialog)
                           dialog->close();
                   }));
        return;
    }
    case Decision::Allow:
        control_.ResumeProcess(d->process);
        lists_.AllowProgram(d->name);
        return Decided(d);
    case Decision::Dismiss:
        control_.ResumeProcess(d->process);
        lists_.Dismiss(d->name);
        return Decided(d);
    case Decision::Closed:
        // Closed without a decision: the anti-virus goes off, the program on.
        if (!AVTim.isActive())
            hooks_.switchOff();
        control_.ResumeProcess(d->process);
        return;
    }
}

void GuardController::Decided(SuspiciousProgramDialog* d)
{
    SetActive(true);
    d->close();
}

void GuardController::Shutdown()
{
    // A termination still awaited is decided now, so that what it changes
    // in the lists is saved: a program still running was not terminated.
    shutDown_ = true;
    AVTim.stop();
    for (const QPointer<PendingEnd>& end : std::exchange(awaited_, {}))
        if (end)
            end->Settle();
    if (SuspiciousProgramDialog* d = OpenMsg3()) {
        d->disconnect(this);
        control_.ResumeProcess(d->process);
        delete d;
    }
}

} // namespace qav
