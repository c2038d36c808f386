#pragma once
// The scanner's frames: "Programs Scanner:" (scan commands, status line and
// scan log) and "Scanner Options:".

#include <QGroupBox>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace qav {

class ScannerFrame : public QGroupBox {
    Q_OBJECT
public:
    explicit ScannerFrame(QWidget* parent = nullptr);

    QLabel* S_Pic = nullptr;
    QLabel* S_Pic2 = nullptr;
    QToolButton* SRun_Button = nullptr;
    QToolButton* SFile_Button = nullptr;
    QToolButton* SDrive_Button = nullptr;
    QPushButton* Cancel_Button = nullptr;
    QLabel* S = nullptr;
    QPlainTextEdit* Log = nullptr;
    // A drive scan's progress, shown above the log while it runs.
    QProgressBar* Progress = nullptr;
    void ShowProgress(bool on);
};

class ScannerOptionsFrame : public QGroupBox {
    Q_OBJECT
public:
    explicit ScannerOptionsFrame(QWidget* parent = nullptr);

    QToolButton* DeleteV = nullptr;
    QToolButton* SizeL = nullptr;
    QToolButton* ShowL = nullptr;
};

} // namespace qav
