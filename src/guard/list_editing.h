#pragma once
// Editing the guard's two lists: the program list ("Program List:", with the
// file dialog) and the system-process list ("Options:", with Msg4).

#include <QObject>
#include <QString>

#include <optional>
#include <string>

namespace qav {

class OptionsFrame;
class ProgramListFrame;
struct ProgramState;

class ListEditor : public QObject {
    Q_OBJECT
public:
    ListEditor(ProgramState& state, ProgramListFrame* listView, OptionsFrame* optionsView, QObject* parent = nullptr);

    // The process name of this program, which the system-process list keeps.
    static const std::string kOwnName;

    // Shows the lists as the state holds them.
    void ShowLists();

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
    // The lists were shown anew: they may have changed.
    void changed();

private:
    // The selected pair's index, or nothing (an empty entry counts as none).
    std::optional<std::size_t> SelectedPair() const;
    void SelectPair(int row);

    ProgramState& state_;
    ProgramListFrame* listView_;
    OptionsFrame* optionsView_;
};

} // namespace qav
