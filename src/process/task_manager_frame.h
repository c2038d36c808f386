#pragma once
// "Tasks Manager:": the running processes (names and identifiers side by
// side) with terminate, terminate-and-delete and information buttons, and the
// anti-virus switch. A view: the task manager drives it.

#include <QGroupBox>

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
};

} // namespace qav
