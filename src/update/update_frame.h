#pragma once
// "Data Base Update:": the update command, its status and the database figures.

#include <QGroupBox>

class QLabel;
class QPushButton;

namespace qav {

class UpdateFrame : public QGroupBox {
    Q_OBJECT
public:
    explicit UpdateFrame(QWidget* parent = nullptr);

    QPushButton* Update_Button = nullptr;
    QLabel* US = nullptr;
    QLabel* BV = nullptr; // database version
    QLabel* SS = nullptr; // number of system signatures
    QLabel* BS = nullptr; // number of virus signatures
};

} // namespace qav
