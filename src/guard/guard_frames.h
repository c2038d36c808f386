#pragma once
// The guard's frames: "Program List:" (the user's allow/deny list) and
// "Options:" (start at logon, the guard's options, the system processes).

#include "store/database.h"

#include <QGroupBox>

class QCheckBox;
class QLabel;
class QListWidget;
class QToolButton;

namespace qav {

class ProgramListFrame : public QGroupBox {
    Q_OBJECT
public:
    explicit ProgramListFrame(QWidget* parent = nullptr);
    void ShowLists(const ProgramLists& lists);

    QToolButton* Add_Button = nullptr;
    QToolButton* Remove_Button = nullptr;
    QToolButton* Clear_Button = nullptr;
    QToolButton* Change_Button = nullptr;
    QListWidget* XList = nullptr;
    QListWidget* AList = nullptr;
};

class OptionsFrame : public QGroupBox {
    Q_OBJECT
public:
    explicit OptionsFrame(QWidget* parent = nullptr);
    void ShowLists(const ProgramLists& lists);

    QLabel* Title = nullptr;
    QCheckBox* AutoLoad = nullptr;
    QCheckBox* SProcess = nullptr;
    QCheckBox* RT_Scanner = nullptr;
    QLabel* SP_Pic = nullptr;
    QLabel* XLabel = nullptr;
    QLabel* XLabel2 = nullptr;
    QToolButton* AddS_Button = nullptr;
    QToolButton* RemoveS_Button = nullptr;
    QListWidget* SPList = nullptr;
};

} // namespace qav
