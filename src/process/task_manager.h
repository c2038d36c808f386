#pragma once
// The task manager: its own process snapshot shown in "Tasks Manager:",
// refreshed every 3 s (paused while the user is in the list), and the
// terminate, terminate-and-delete and information commands.

#include "process/process_control.h"
#include "store/text_list.h"

#include <QObject>
#include <QTimer>

#include <optional>

namespace qav {

class TaskManagerFrame;

class TaskManager : public QObject {
    Q_OBJECT
public:
    TaskManager(ProcessControl& control, TaskManagerFrame* view, QObject* parent = nullptr);

    // A fresh snapshot into both lists, entry 0 selected in each.
    void TakeSnapshot();
    // The PTim tick.
    void Refresh();
    int ProcessCount() const;
    // Ends the first process of that name in the list (its result is not
    // looked at), then selects the first entry of both lists.
    void TerminateByName(const std::string& name);

    void Kill_Button_Click();
    void Delete_Button_Click();
    void Info_Button_Click();

    QTimer PTim;
    // How "Delete" removes an ended program's file (path, process name, the
    // file's identity when the process was chosen): deleted, or where the
    // user chose, moved into the quarantine, only while the path still holds
    // that file; `done` says whether it went, on the UI thread. Unset: the
    // path is deleted at once.
    std::function<void(const std::string& path, const std::string& name, const FileIdentity& file,
                       std::function<void(bool removed)> done)>
        removeFile;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QString SelectedName() const;
    // The selected identifier, with the start time the snapshot saw for it.
    std::optional<ProcessRef> SelectedProcess() const;
    void SelectFirst();

    ProcessControl& control_;
    TaskManagerFrame* view_;
    QObject* lists_[2] = {};                // the names and identifiers, watched for the user's focus
    TextList names_, ids_;                  // PList and IDList as last filled
    std::vector<std::uint64_t> startTimes_; // of the processes in ids_
};

} // namespace qav
