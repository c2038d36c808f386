#pragma once
// The owner of the guard's lists: every change of the program list, the
// system-process list and the dismissed names goes through here, and each
// says `changed`. Also their editing: the program list ("Program List:",
// with the file dialog) and the system-process list ("Options:", with Msg4).

#include "store/program_state.h"

#include <QObject>
#include <QString>

#include <optional>
#include <string>

namespace qav {

class OptionsFrame;
class ProgramListFrame;

class ListEditor : public QObject {
    Q_OBJECT
public:
    ListEditor(ProgramState& state, ProgramListFrame* listView, OptionsFrame* optionsView, QObject* parent = nullptr);

    // The process name of this program, which the system-process list keeps.
    static const std::string kOwnName;

    // The lists as their files hold them, in place of those in use.
    void Replace(ProgramLists lists);
    // The suspicious-program dialog's "allow": appended as allowed and selected.
    void AllowProgram(const std::string& name);
    // A blocked program that does not end: its entry turns "True" in its place.
    void AllowInPlace(const std::string& name);
    // Not asked about again while the anti-virus keeps running.
    void Dismiss(const std::string& name);

    void Add_Button_Click();
    // Adds `path`'s file name as allowed, or selects it when it is listed.
    void AddProgram(const QString& path);
    void Remove_Button_Click();
    void Change_Button_Click();
    void Clear_Button_Click();
    void AddS_Button_Click();
    void RemoveS_Button_Click();
    // Msg4's "Ok".
    void AddSystemProcess(const QString& name);

signals:
    // The lists have changed.
    void changed();

private:
    // Shows the lists as the state holds them.
    void ShowLists();
    // The selected pair's index, or nothing (an empty entry counts as none).
    std::optional<std::size_t> SelectedPair() const;
    void SelectPair(int row);

    ProgramState& state_;
    ProgramListFrame* listView_;
    OptionsFrame* optionsView_;
};

} // namespace qav
