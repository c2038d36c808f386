#include "guard/guard.h"

#include "guard/guard_dialogs.h"
#include "guard/guard_frames.h"
#include "store/program_state.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QListWidget>
#include <QToolButton>

namespace qav {

GuardController::GuardController(ProgramState& state, ProgramListFrame* listView, OptionsFrame* optionsView,
                                 QObject* parent)
    : QObject(parent)
    , state_(state)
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
    // Not waited for: the window, the tray and the guard go on meanwhile.
    auto* d = new QFileDialog(listView_->window(), QString());
    d->setObjectName(QStringLiteral("D"));
    d->setAttribute(Qt::WA_DeleteOnClose);
    d->setFileMode(QFileDialog::ExistingFile);
    d->setOption(QFileDialog::ReadOnly);
    // Programs here rarely end in .exe or .com: every file can be chosen too.
    d->setNameFilters({QStringLiteral("EXE,COM Programs (*.exe *.com)"), QStringLiteral("All Files (*)")});
    connect(d, &QFileDialog::fileSelected, this, &GuardController::AddProgram);
    d->open();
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

void GuardController::GuardTick()
{
    // The guard's checks come with the guard itself; the timer already runs
    // exactly when the guard should.
}

} // namespace qav
