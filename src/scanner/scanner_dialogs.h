#pragma once
// The scanner's dialogs: Msg5, the virus-detected dialog, and Msg6, where the
// user picks the drive to scan. Each answers once, through its `answered`
// signal, connected when the dialog is made; its close box answers as its
// Cancel button does.

#include "scanner/drives.h"
#include "ui/program_dialog.h"

#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QPushButton;
class QToolButton;

namespace qav {

class VirusDialog : public ProgramDialog {
    Q_OBJECT
public:
    VirusDialog();

    QLabel* EL = nullptr;
    QLabel* Pic = nullptr;
    QLabel* FN = nullptr;
    QLabel* Info_Pic = nullptr;
    QLabel* VN = nullptr;
    QLabel* FullFN = nullptr; // hidden
    QToolButton* KillProgram_Button = nullptr;
    QLabel* Image1 = nullptr;
    QToolButton* Cancel_Button = nullptr;

    // What it asks about, as the scan gave it (FN and FullFN show escaped text).
    std::string name;
    std::string path;
    void Show(const std::string& name, const std::string& virus, const std::string& path);

signals:
    // True for "delete", false for "leave it"; the window closes itself after.
    void answered(bool remove);

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    bool answered_ = false;
};

// The open Msg5, or nothing; a new one only when none is open (an open one is
// reused for the next virus).
VirusDialog* OpenMsg5();
VirusDialog* NewMsg5();

class DriveDialog : public ProgramDialog {
    Q_OBJECT
public:
    // Its buttons, and the texts they leave in the answer channel (Tag).
    enum class Answer { Ok, Cancel };
    static const char* TagText(Answer a) { return a == Answer::Ok ? "Ok" : "Cancel"; }

    explicit DriveDialog(std::vector<QScan_Module::Drive> drives);

    QLabel* EL = nullptr;
    QLabel* Pic = nullptr;
    QComboBox* DX = nullptr;
    QPushButton* AB = nullptr;
    QPushButton* QB = nullptr;

    // The chosen drive's mount point, set by "Ok".
    std::string DPath;

signals:
    // "Ok" (with DPath set) or "Cancel"; the close box answers "Cancel".
    void answered(DriveDialog::Answer answer);

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    void Reply(bool ok);
    std::vector<QScan_Module::Drive> drives_;
    bool answered_ = false;
};

// The open Msg6, or nothing; a new one only when none is open.
DriveDialog* OpenMsg6();
DriveDialog* NewMsg6(std::vector<QScan_Module::Drive> drives);

} // namespace qav
