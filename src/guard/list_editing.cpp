/*
 * Edits the lists held in ProgramState, in response to the frames' buttons and to the guard's
 * decisions, and emits `changed` after each edit, which refills both frames. XList holds names and
 * AList their actions, "True" or "False". Both are added to and removed from in pairs, and their
 * list indexes are kept on the same row. SPList, the system processes, gets new entries through
 * Msg4.
 */
#include "guard/list_editing.h"

#include "guard/guard_dialogs.h"
#include "guard/guard_frames.h"
#include "ui/controls.h"

#include <QFileInfo>
#include <QListWidget>
#include <QToolButton>

namespace qav {

// The one SPList entry that RemoveS_Button_Click refuses to remove.
const std::string ListEditor::kOwnName = "quarlin-av";

ListEditor::ListEditor(ProgramState& state, ProgramListFrame* listView, OptionsFrame* optionsView, QObject* parent)
    : QObject(parent)
    , state_(state)
    , listView_(listView)
    , optionsView_(optionsView)
{
    connect(listView_->Add_Button, &QToolButton::clicked, this, &ListEditor::Add_Button_Click);
    connect(listView_->Remove_Button, &QToolButton::clicked, this, &ListEditor::Remove_Button_Click);
    connect(listView_->Change_Button, &QToolButton::clicked, this, &ListEditor::Change_Button_Click);
    connect(listView_->Clear_Button, &QToolButton::clicked, this, &ListEditor::Clear_Button_Click);
    connect(optionsView_->AddS_Button, &QToolButton::clicked, this, &ListEditor::AddS_Button_Click);
    connect(optionsView_->RemoveS_Button, &QToolButton::clicked, this, &ListEditor::RemoveS_Button_Click);
    // A click in either list selects the whole pair (the frame pairs the views).
    for (QListWidget* l : {listView_->XList, listView_->AList})
        connect(l, &QListWidget::currentRowChanged, this, &ListEditor::SelectPair);
    // Any edit refreshes both frames, so no handler has to fill the views itself.
    connect(this, &ListEditor::changed, this, &ListEditor::ShowLists);
    connect(optionsView_->SPList, &QListWidget::currentRowChanged, this, [this](int row) {
        if (row >= 0) // -1 comes from refilling the view, not from the user
            state_.lists.SPList.SetListIndex(row);
    });
}

void ListEditor::ShowLists()
{
    listView_->ShowLists(state_.lists);
    optionsView_->ShowLists(state_.lists);
}

void ListEditor::Replace(ProgramLists lists)
{
    state_.lists = std::move(lists);
    emit changed();
}

// Appends a new pair without looking for the name first, so a name already listed gets a second
// pair; AllowInPlace changes an existing entry instead.
void ListEditor::AllowProgram(const std::string& name)
{
    ProgramLists& l = state_.lists;
    l.XList.Add(name);
    l.AList.Add("True");
    l.XList.Find(name);
    l.AList.SetListIndex(l.XList.ListIndex());
    emit changed();
}

// Does nothing for a name missing from XList. When AList is shorter than XList, no action is
// written, but the row is still selected: for example, 5 names and 3 actions with the name at row
// 4 set no action and select row 4.
void ListEditor::AllowInPlace(const std::string& name)
{
    ProgramLists& l = state_.lists;
    if (!l.XList.Find(name))
        return;
    const auto k = static_cast<std::size_t>(l.XList.ListIndex());
    if (k < l.AList.Count())
        l.AList.Set(k, "True");
    l.AList.SetListIndex(static_cast<int>(k));
    emit changed();
}

// Names are appended with no separator, and JudgeName passes any name contained in IList; after
// dismissing "ab" and then "cd", IList is "abcd", which also holds "bc".
void ListEditor::Dismiss(const std::string& name)
{
    state_.IList += name;
    emit changed();
}

// Ignores -1, a row past XList's end, and a row whose name is empty.
void ListEditor::SelectPair(int row)
{
    ProgramLists& l = state_.lists;
    if (row < 0 || static_cast<std::size_t>(row) >= l.XList.Count() || l.XList.Item(row).empty())
        return;
    l.XList.SetListIndex(row);
    l.AList.SetListIndex(row);
}

// The row to act on; nullopt when XList has no list index or its Text() is empty.
std::optional<std::size_t> ListEditor::SelectedPair() const
{
    const TextList& x = state_.lists.XList;
    if (x.ListIndex() < 0 || x.Text().empty())
        return std::nullopt;
    return static_cast<std::size_t>(x.ListIndex());
}

void ListEditor::Add_Button_Click()
{
    OpenProgramFile(listView_->window(), this, [this](const QString& path) { AddProgram(path); });
}

// Only the file name is kept, so "/usr/bin/foo" is listed as "foo". A name already listed is
// selected rather than added again.
void ListEditor::AddProgram(const QString& path)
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
    emit changed();
}

void ListEditor::Remove_Button_Click()
{
    const auto k = SelectedPair();
    if (!k)
        return;
    ProgramLists& l = state_.lists;
    l.XList.Remove(*k);
    l.AList.Remove(*k);
    // Keeps the selection on the same row, or on the new last row: with 5 pairs, removing row 2
    // selects 2 and removing row 4 selects 3; removing the only pair gives -1.
    const int next = *k < l.XList.Count() ? static_cast<int>(*k) : static_cast<int>(l.XList.Count()) - 1;
    l.XList.SetListIndex(next);
    l.AList.SetListIndex(next);
    emit changed();
}

void ListEditor::Change_Button_Click()
{
    const auto k = SelectedPair();
    if (!k || *k >= state_.lists.AList.Count())
        return;
    TextList& actions = state_.lists.AList;
    const std::string& now = actions.Item(*k);
    // The toggle swaps "True" and "False"; any other text is left as it is.
    if (now != "True" && now != "False")
        return; // neither allowed nor blocked: left as the file has it
    actions.Set(*k, now == "True" ? "False" : "True");
    actions.SetListIndex(static_cast<int>(*k));
    emit changed();
}

// Empties the program list only; SPList and IList keep their entries.
void ListEditor::Clear_Button_Click()
{
    state_.lists.XList.Clear();
    state_.lists.AList.Clear();
    emit changed();
}

void ListEditor::AddS_Button_Click()
{
    const TextList& sp = state_.lists.SPList;
    // Needs a selected, non-empty SPList row before Msg4 opens.
    if (sp.ListIndex() < 0 || sp.Text().empty())
        return;
    // Only a newly made Msg4 is connected here; an already open one keeps its existing connection
    // and is just presented again.
    if (SystemProcessDialog* d = NewMsg4())
        connect(d, &SystemProcessDialog::answered, this, &ListEditor::AddSystemProcess);
    OpenMsg4()->Present();
}

void ListEditor::AddSystemProcess(const QString& name)
{
    const std::string n = name.toStdString();
    if (n.empty())
        return;
    TextList& sp = state_.lists.SPList;
    // Duplicates are not added; the selection moves to row 0 either way.
    if (!sp.Contains(n))
        sp.Add(n);
    sp.SetListIndex(0);
    emit changed();
}

void ListEditor::RemoveS_Button_Click()
{
    TextList& sp = state_.lists.SPList;
    if (sp.ListIndex() < 0 || sp.Text().empty() || sp.Text() == kOwnName)
        return;
    const auto k = static_cast<std::size_t>(sp.ListIndex());
    sp.Remove(k);
    // The new selection follows the same rule as Remove_Button_Click: the same row, or the last
    // row, or -1 once the list is empty.
    sp.SetListIndex(k < sp.Count() ? static_cast<int>(k) : static_cast<int>(sp.Count()) - 1);
    emit changed();
}

} // namespace qav
