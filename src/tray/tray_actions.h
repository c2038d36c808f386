#pragma once
// What the tray icon and the about box do for the user: the status balloon on
// a right click, and the contact labels that copy themselves.

#include <QObject>

#include <functional>

namespace qav {

class AboutFrame;
class SysTray;
struct ProgramState;

class TrayActions : public QObject {
    Q_OBJECT
public:
    // `processCount` gives the number of processes the task manager shows.
    TrayActions(SysTray& tray, const ProgramState& state, std::function<int()> processCount, AboutFrame* about,
                QObject* parent = nullptr);

    void ST_MouseButtonDown(int tButton);
    // The three label clicks: clipboard, then the message.
    void EMA_Label_Click();
    void ICQ_Label_Click();
    void WebSite_Label_Click();

private:
    SysTray& tray_;
    const ProgramState& state_;
    std::function<int()> processCount_;
    AboutFrame* about_;
};

} // namespace qav
