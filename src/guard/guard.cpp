#include "guard/guard.h"

#include "guard/guard_dialogs.h"
#include "guard/guard_frames.h"
#include "guard/guard_logic.h"
#include "scanner/file_signature.h"
#include "scanner/scan_pool.h"
#include "scanner/signature.h"
#include "store/file_io.h"
#include "store/program_state.h"
#include "ui/controls.h"
#include "ui/message_dialogs.h"
#include "ui/shown_text.h"

#include <QLabel>
#include <QPointer>

#include <QFileInfo>
#include <QListWidget>
#include <QToolButton>

#include <algorithm>
#include <memory>

namespace qav {

GuardController::GuardController(ProgramState& state, ProcessControl& control, GuardHooks hooks,
                                 ProgramListFrame* listView, OptionsFrame* optionsView, QObject* parent)
    : QObject(parent)
    , state_(state)
    , control_(control)
    , hooks_(std::move(hooks))
    , listView_(listView)
    , optionsView_(optionsView)
{
    AVTim.setObjectName(QStringLiteral("AVTim"));
    AVTim.setInterval(100);
    connect(&AVTim, &QTimer::timeout, this, &GuardController::GuardTick);
    connect(listView_->Add_Button, &QToolButton::clicked, this, &GuardController::Add_Button_Click);
    connect(listView_->Remove_Button, &QToolButton::clicked, this, &GuardController::Remove_Button_Click);
    connect(listView_->Change_Button, &QToolButton::clicked, this, &GuardController::Change_Button_Click);
    connect(listView_->Clear_Button, &QToolButton::clicked, this, &GuardController::Clear_Button_Click);
    connect(optionsView_->AddS_Button, &QToolButton::clicked, this, &GuardController::AddS_Button_Click);
    connect(optionsView_->RemoveS_Button, &QToolButton::clicked, this, &GuardController::RemoveS_Button_Click);
    // A click in either list selects the whole pair.
    for (QListWidget* l : {listView_->XList, listView_->AList})
        connect(l, &QListWidget::currentRowChanged, this, &GuardController::SelectPair);
    connect(optionsView_->SPList, &QListWidget::currentRowChanged, this, [this](int row) {
        if (row >= 0) // -1 comes from refilling the view, not from the user
            state_.lists.SPList.SetListIndex(row);
    });
}

const std::string GuardController::kOwnName = "quarlin-av";

void GuardController::SetActive(bool on)
{
    if (on)
        AVTim.start();
    else
        AVTim.stop();
}

void GuardController::ShowLists()
{
    listView_->ShowLists(state_.lists);
    optionsView_->ShowLists(state_.lists);
}

void GuardController::SelectPair(int row)
{
    ProgramLists& l = state_.lists;
    if (row < 0 || static_cast<std::size_t>(row) >= l.XList.Count() || l.XList.Item(row).empty())
        return;
    l.XList.SetListIndex(row);
    l.AList.SetListIndex(row);
    for (QListWidget* w : {listView_->XList, listView_->AList})
        if (w->currentRow() != row && row < w->count())
            w->setCurrentRow(row);
}

std::optional<std::size_t> GuardController::SelectedPair() const
{
    const TextList& x = state_.lists.XList;
    if (x.ListIndex() < 0 || x.Text().empty())
        return std::nullopt;
    return static_cast<std::size_t>(x.ListIndex());
}

void GuardController::Add_Button_Click()
{
    OpenProgramFile(listView_->window(), this, [this](const QString& path) { AddProgram(path); });
}

void GuardController::AddProgram(const QString& path)
{
    const std::string name = QFileInfo(path).fileName().toStdString();
    if (name.empty())
        return;
    ProgramLists& l = state_.lists;
    if (!l.XList.Find(name)) {
        l.XList.Add(name);
        l.AList.Add("True");
        l.XList.Find(name);
    }
    l.AList.SetListIndex(l.XList.ListIndex());
    ShowLists();
}

void GuardController::Remove_Button_Click()
{
    const auto k = SelectedPair();
    if (!k)
        return;
    ProgramLists& l = state_.lists;
    l.XList.Remove(*k);
    l.AList.Remove(*k);
    const int next = *k < l.XList.Count() ? static_cast<int>(*k) : static_cast<int>(l.XList.Count()) - 1;
    l.XList.SetListIndex(next);
    l.AList.SetListIndex(next);
    ShowLists();
}

void GuardController::Change_Button_Click()
{
    const auto k = SelectedPair();
    if (!k || *k >= state_.lists.AList.Count())
        return;
    TextList& actions = state_.lists.AList;
    const std::string& now = actions.Item(*k);
    if (now != "True" && now != "False")
        return; // neither allowed nor blocked: left as the file has it
    actions.Set(*k, now == "True" ? "False" : "True");
    actions.SetListIndex(static_cast<int>(*k));
    ShowLists();
}

void GuardController::Clear_Button_Click()
{
    state_.lists.XList.Clear();
    state_.lists.AList.Clear();
    ShowLists();
}

void GuardController::AddS_Button_Click()
{
    const TextList& sp = state_.lists.SPList;
    if (sp.ListIndex() < 0 || sp.Text().empty())
        return;
    const bool fresh = !OpenMsg4();
    SystemProcessDialog* d = Msg4();
    if (fresh)
        connect(d, &SystemProcessDialog::accepted, this, &GuardController::AddSystemProcess);
    d->Present();
}

void GuardController::AddSystemProcess(const QString& name)
{
    const std::string n = name.toStdString();
    if (n.empty())
        return;
    TextList& sp = state_.lists.SPList;
    if (!sp.Contains(n))
        sp.Add(n);
    sp.SetListIndex(0);
    ShowLists();
}

void GuardController::RemoveS_Button_Click()
{
    TextList& sp = state_.lists.SPList;
    if (sp.ListIndex() < 0 || sp.Text().empty() || sp.Text() == kOwnName)
        return;
    const auto k = static_cast<std::size_t>(sp.ListIndex());
    sp.Remove(k);
    sp.SetListIndex(k < sp.Count() ? static_cast<int>(k) : static_cast<int>(sp.Count()) - 1);
    ShowLists();
}

GuardController::~GuardController()
{
    for (QThread* t : readers_) {
        t->wait();
        delete t;
    }
}

QString GuardController::Named(const char* what, const std::string& name) const
{
    return QString::fromLatin1(what) + QStringLiteral("\r\nFilename: ") + QString::fromStdString(ShownName(name));
}

void GuardController::GuardTick()
{
    control_.Follow(snapshot_);
    const ProgramLists& l = state_.lists;
    const std::string system = SystemProcessText(l.SPList);
    GuardDecision d;
    for (;;) {
        d = DecideTick(snapshot_, l.XList, l.AList, state_.IList, system);
        if (d.action == GuardAction::None)
            return;
        // The quick list may still show a program that has just ended.
        const ProcessEntry& e = snapshot_[d.index];
        if (control_.IsRunning(ProcessRef(e.pid, e.startTime)))
            break;
        snapshot_.erase(snapshot_.begin() + static_cast<std::ptrdiff_t>(d.index));
    }
    AVTim.stop();
    const ProcessEntry& e = snapshot_[d.index];
    if (d.action == GuardAction::Ask)
        OpenSuspicious(e);
    else
        TerminateX(e.name, ProcessRef(e.pid, e.startTime));
}

void GuardController::TerminateX(const std::string& name, ProcessRef process)
{
    if (control_.KillProcess(process, 0)) {
        hooks_.balloon(Named("Suspicious Program Was Terminated!", name), 1);
        hooks_.refreshTasks();
    } else {
        hooks_.balloon(Named("Error On Process Terminate!", name), 3);
        // It cannot be ended: allowed from now on, in its place in the list.
        ProgramLists& l = state_.lists;
        if (l.XList.Find(name)) {
            const auto k = static_cast<std::size_t>(l.XList.ListIndex());
            if (k < l.AList.Count())
                l.AList.Set(k, "True");
            l.AList.SetListIndex(static_cast<int>(k));
            ShowLists();
        }
    }
    AVTim.start();
}

void GuardController::OpenSuspicious(const ProcessEntry& e)
{
    if (SuspiciousProgramDialog* open = OpenMsg3()) {
        // One dialog at a time: the open one comes to the front, unchanged.
        if (open->isVisible())
            open->Present();
        return;
    }
    SuspiciousProgramDialog* d = NewMsg3();
    d->name = e.name;
    d->process = ProcessRef(e.pid, e.startTime);
    d->FN->setText(QString::fromStdString(ShownName(e.name)));
    connect(d->Kill_Button, &QToolButton::clicked, this, [this, d] {
        if (control_.KillProcess(d->process, 0)) {
            // The list no longer shows it once it is gone; the window goes on meanwhile.
            QTimer::singleShot(200, this, [this] { hooks_.refreshTasks(); });
        } else {
            hooks_.balloon(Named("Error On Process Terminate!", d->name), 3);
            Allow(d->name);
        }
        Decided(d);
    });
    connect(d->KillProgram_Button, &QToolButton::clicked, this, [this, d] {
        if (d->FullPath.empty()) {
            ShowMessage(QStringLiteral("Can't Find Program Full Path:"), d->FN->text());
            return;
        }
        if (!control_.KillProcess(d->process, 0)) {
            hooks_.balloon(Named("Error On Process Terminate!", d->name), 3);
        } else {
            hooks_.refreshTasks();
            if (!control_.DeleteFile(d->FullPath))
                hooks_.balloon(Named("Error On Program Delete!", d->name), 3);
        }
        Decided(d);
    });
    connect(d->Info_Button, &QToolButton::clicked, this, [d] {
        if (!d->FullPath.empty())
            ShowProgramInformation(d->FullPath);
        else
            ShowMessage(QStringLiteral("Can't Find Program Full Path:"), d->FN->text());
    });
    connect(d->List_Button, &QToolButton::clicked, this, [this, d] {
        control_.ResumeProcess(d->IDX);
        Allow(d->name);
        Decided(d);
    });
    connect(d->Cancel_Button, &QToolButton::clicked, this, [this, d] {
        control_.ResumeProcess(d->IDX);
        state_.IList += d->name;
        Decided(d);
    });
    d->onClose = [this, d] {
        // Closed without a decision: the anti-virus goes off, the program on.
        if (!AVTim.isActive()) {
            hooks_.switchOff();
            control_.ResumeProcess(d->IDX);
        }
    };
    FindPath(d, 25);
}

void GuardController::FindPath(SuspiciousProgramDialog* d, int attemptsLeft)
{
    d->FullPath = control_.ProcessFilePath(d->process);
    if (d->FullPath.empty() && attemptsLeft > 0) {
        // A program just started may not show its file yet: asked again
        // shortly, for half a second at most and only while it runs.
        if (control_.IsRunning(d->process)) {
            QPointer<SuspiciousProgramDialog> alive(d);
            QTimer::singleShot(20, this, [this, alive, attemptsLeft] {
                if (alive)
                    FindPath(alive, attemptsLeft - 1);
            });
            return;
        }
    }
    HoldAndScan(d);
}

void GuardController::HoldAndScan(SuspiciousProgramDialog* d)
{
    if (state_.flags.SP)
        control_.SuspendProcess(d->process.pid, d->IDX);
    if (!state_.flags.RT)
        return ShowVerdict(d, "Scanner Disabled");
    if (hooks_.scannerBusy())
        return ShowVerdict(d, "Scanner Error");
    if (d->FullPath.empty())
        return ShowVerdict(d, "App EXE Not Found");
    if (state_.flags.SL) {
        const auto size = FileLength(d->FullPath);
        if (!size || *size > QScan_Module::kSizeLimit)
            return ShowVerdict(d, "Not Scanned");
    }
    // The file is read on a worker thread, so a large program does not stop
    // the window; the lookup itself runs here, against the database as it is.
    auto signature = std::make_shared<std::string>();
    QThread* reader =
        QThread::create([path = d->FullPath, signature] { *signature = QScan_Module::FileSignature(path); });
    readers_.push_back(reader);
    QPointer<SuspiciousProgramDialog> alive(d);
    connect(reader, &QThread::finished, this, [this, reader, alive, signature] {
        readers_.erase(std::find(readers_.begin(), readers_.end(), reader));
        reader->wait();
        reader->deleteLater();
        if (alive)
            ShowVerdict(alive, QScan_Module::LookupSignature(*signature, state_.db));
    });
    reader->start();
}

void GuardController::ShowVerdict(SuspiciousProgramDialog* d, const std::string& verdict)
{
    d->SValue->setText(QString::fromStdString(ShownName(verdict)));
    if (verdict != "Scanner Disabled" && verdict != "Scanner Error" && verdict != "App EXE Not Found" &&
        verdict != "Not Scanned" && QScan_Module::IsVirusVerdict(verdict))
        d->EL->setText(QStringLiteral("Virus Program Detected:"));
    d->Present();
}

void GuardController::Allow(const std::string& name)
{
    ProgramLists& l = state_.lists;
    l.XList.Add(name);
    l.AList.Add("True");
    l.XList.Find(name);
    l.AList.SetListIndex(l.XList.ListIndex());
    ShowLists();
}

void GuardController::Decided(SuspiciousProgramDialog* d)
{
    AVTim.start();
    d->close();
}

void GuardController::Shutdown()
{
    if (SuspiciousProgramDialog* d = OpenMsg3()) {
        d->onClose = nullptr;
        control_.ResumeProcess(d->IDX);
        d->close();
    }
}

} // namespace qav
