/*
 * Drives the task window. A timer refreshes two parallel lists of process names and identifiers,
 * and the Kill, Delete and Info buttons act on the selected row. Each action turns the selection
 * into a ProcessRef that carries the snapshot's start time when the row still matches, so it
 * reaches only the listed process. Ending goes through EndProcess. Deletion runs only after an
 * Ended answer, and it removes the file identified before the kill, through removeFile when that
 * is set and DeleteFile otherwise. Focus in either list pauses the refresh so that the selection
 * is not reset under the user.
 */
#include "process/task_manager.h"

#include "process/process_control.h"
#include "process/process_end.h"
#include "process/task_manager_frame.h"
#include "ui/controls.h"
#include "ui/message_dialogs.h"

#include <QEvent>
#include <QListWidget>
#include <QScrollBar>
#include <QToolButton>

namespace qav {

TaskManager::TaskManager(ProcessControl& control, TaskManagerFrame* view, QObject* parent)
    : QObject(parent)
    , control_(control)
    , view_(view)
{
    PTim.setObjectName(QStringLiteral("PTim"));
    // Only the interval is set here; the constructor does not start the timer.
    PTim.setInterval(3000);
    connect(&PTim, &QTimer::timeout, this, &TaskManager::Refresh);
    // The two lists select and scroll together (the frame pairs them).
    lists_[0] = view_->PList;
    lists_[1] = view_->IDList;
    for (QObject* l : lists_)
        l->installEventFilter(this);
    connect(view_->Kill_Button, &QToolButton::clicked, this, &TaskManager::Kill_Button_Click);
    connect(view_->Delete_Button, &QToolButton::clicked, this, &TaskManager::Delete_Button_Click);
    connect(view_->Info_Button, &QToolButton::clicked, this, &TaskManager::Info_Button_Click);
}

bool TaskManager::eventFilter(QObject* watched, QEvent* event)
{
    // Only the pointer is compared: while the window is taken down the frame
    // is already gone when its list sends its last events.
    if (watched == lists_[0] || watched == lists_[1]) {
        // No refresh (which resets the selection) while the user is in the list.
        if (event->type() == QEvent::FocusIn) {
            PTim.stop();
        } else if (event->type() == QEvent::FocusOut) {
            // After the user leaves a list, the next refresh waits 5 s; Refresh sets it back to 3
            // s.
            PTim.setInterval(5000);
            PTim.start();
        }
    }
    return QObject::eventFilter(watched, event);
}

void TaskManager::SelectFirst()
{
    view_->PList->setCurrentRow(view_->PList->count() ? 0 : -1);
    view_->IDList->setCurrentRow(view_->IDList->count() ? 0 : -1);
}

void TaskManager::TakeSnapshot()
{
    // Fills names_, ids_ and startTimes_ in one order, so row k of each describes the same
    // process.
    XModule::ListProcesses(control_, names_, ids_, &startTimes_);
    // A refresh keeps where the user scrolled to; the selection goes back to
    // the first entry without pulling the list there.
    const int at = view_->PList->verticalScrollBar()->value();
    // Auto-scroll is off while refilling and selecting row 0, so the selection does not pull the
    // view to the top.
    for (QListWidget* l : {view_->PList, view_->IDList})
        l->setAutoScroll(false);
    FillList(view_->PList, names_);
    FillList(view_->IDList, ids_);
    SelectFirst();
    for (QListWidget* l : {view_->PList, view_->IDList}) {
        // Lays out the items now, so the scroll range is current before the saved position is
        // restored.
        l->doItemsLayout();
        l->setAutoScroll(true);
    }
    view_->PList->verticalScrollBar()->setValue(at); // the identifiers follow
}

void TaskManager::Refresh()
{
    PTim.setInterval(3000);
    TakeSnapshot();
}

int TaskManager::ProcessCount() const
{
    return view_->PList->count();
}

void TaskManager::TerminateByName(const std::string& name)
{
    // The list index read after Find is used as one row for the identifier and the start time
    // alike; the bounds checks keep a shorter list from being read past its end.
    if (names_.Find(name)) {
        const auto k = static_cast<std::size_t>(names_.ListIndex());
        const auto pid = k < ids_.Count() ? ParsePid(ids_.Item(k)) : std::nullopt;
        if (pid)
            EndProcess(control_, k < startTimes_.size() ? ProcessRef(*pid, startTimes_[k]) : ProcessRef(*pid), this,
                       nullptr);
    }
    SelectFirst();
}

QString TaskManager::SelectedName() const
{
    const QListWidgetItem* item = view_->PList->currentItem();
    // An item that is current but not selected counts as no selection.
    return item && item->isSelected() ? item->text() : QString();
}

std::optional<ProcessRef> TaskManager::SelectedProcess() const
{
    const QListWidgetItem* item = view_->IDList->currentItem();
    if (!item || !item->isSelected())
        return std::nullopt;
    const auto pid = ParsePid(item->text().toStdString());
    if (!pid)
        return std::nullopt;
    const auto row = static_cast<std::size_t>(view_->IDList->row(item));
    // The snapshot's start time is attached only when ids_ holds the same text at that row;
    // otherwise the bare identifier is used and the action is not tied to the listed start.
    if (row < startTimes_.size() && row < ids_.Count() && ids_.Item(row) == std::to_string(*pid))
        return ProcessRef(*pid, startTimes_[row]);
    return ProcessRef(*pid);
}

void TaskManager::Kill_Button_Click()
{
    const QString name = SelectedName();
    const auto process = SelectedProcess();
    if (name.isEmpty() || !process)
        return;
    EndProcess(control_, *process, this, [this, name](EndResult r) {
        // A process that had ended by itself was not ended here.
        if (r == EndResult::Ended) {
            ShowMessage(QStringLiteral("Successfully Terminated:"), name);
            TakeSnapshot();
        } else {
            ShowMessage(QStringLiteral("Error On Process Terminate:"), name);
        }
    });
}

void TaskManager::Delete_Button_Click()
{
    const QString name = SelectedName();
    if (name.isEmpty())
        return;
    const auto process = SelectedProcess();
    if (!process) {
        ShowMessage(QStringLiteral("Error On Program Delete:"), QString());
        return;
    }
    // Empty when the executable is gone or the identifier no longer names the listed process;
    // nothing is deleted then.
    const std::string path = control_.ProcessFilePath(*process);
    if (path.empty()) {
        ShowMessage(QStringLiteral("Can't Find Program Full Path:"), name);
        return;
    }
    // The file it runs now: only that file goes once it has ended.
    const FileIdentity file = control_.ProcessFileIdentity(*process);
    EndProcess(control_, *process, this, [this, name, path, file](EndResult r) {
        if (r != EndResult::Ended) {
            ShowMessage(QStringLiteral("Error On Process Terminate:"), name);
            return;
        }
        // Refreshed before the removal, so the ended process leaves the list whether or not the
        // delete succeeds.
        TakeSnapshot();
        auto told = [name](bool removed) {
            if (removed)
                ShowMessage(QStringLiteral("Program Successfully Deleted:"), name);
            else
                ShowMessage(QStringLiteral("Error On Program Delete:"), name);
        };
        // removeFile also gets the identity taken before the kill, which is what must still be
        // found at the path; told reports the result either way.
        if (removeFile)
            removeFile(path, name.toUtf8().toStdString(), file, told);
        else
            told(control_.DeleteFile(path));
    });
}

void TaskManager::Info_Button_Click()
{
    const QString name = SelectedName();
    const auto process = SelectedProcess();
    if (name.isEmpty() || !process)
        return;
    // Info uses the same checked path as Delete, so a process whose file is gone shows the path
    // message.
    const std::string path = control_.ProcessFilePath(*process);
    if (!path.empty())
        ShowProgramInformation(path);
    else
        ShowMessage(QStringLiteral("Can't Find Program Full Path:"), name);
}

} // namespace qav
