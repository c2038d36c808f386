#pragma once
// "Tasks Manager:": the running processes (names and identifiers side by
// side, refreshed every 3 s) with terminate, terminate-and-delete and
// information commands, and the anti-virus switch.

#include "store/text_list.h"

#include <QGroupBox>
#include <QTimer>

#include <optional>

class QListWidget;
class QToolButton;

namespace qav {

class TaskManagerFrame : public QGroupBox {
    Q_OBJECT
public:
    explicit TaskManagerFrame(QWidget* parent = nullptr);

    QToolButton* AV = nullptr;
    QToolButton* Kill_Button = nullptr;
    QToolButton* Delete_Button = nullptr;
    QToolButton* Info_Button = nullptr;
    QListWidget* PList = nullptr;
    QListWidget* IDList = nullptr;
    QTimer PTim;

    // A fresh snapshot into both lists, entry 0 selected in each.
    void TakeSnapshot();
    // The PTim tick.
    void Refresh();
    int ProcessCount() const;

    void Kill_Button_Click();
    void Delete_Button_Click();
    void Info_Button_Click();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QString SelectedName() const;
    std::optional<int> SelectedId() const;
    void SelectFirst();

    TextList names_, ids_;
};

} // namespace qav
