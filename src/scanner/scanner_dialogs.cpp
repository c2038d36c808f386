/*
 * Builds the virus dialog (Msg5) and the drive dialog (Msg6), and keeps at most one of each open
 * through file-level guarded pointers that NewMsg5 and NewMsg6 check. Each dialog emits answered
 * at most once, because its button handlers and its close event share an answered_ flag. A button
 * press and the close() it triggers give one answer, and so does the close box alone. A closed
 * dialog clears its pointer, so the next request builds a fresh window.
 */
#include "scanner/scanner_dialogs.h"

#include "ui/controls.h"
#include "store/shown_text.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QPushButton>

namespace qav {
namespace {

// QPointer becomes null by itself when the dialog is destroyed, and closeEvent clears it as well,
// so a non-null value means a dialog exists and has not been closed.
QPointer<VirusDialog> msg5;
QPointer<DriveDialog> msg6;

} // namespace

VirusDialog::VirusDialog()
    : ProgramDialog("Msg5", QStringLiteral("Quarlin Anti-Virus"), 3600, 2295)
{
    EL = Label(this, "EL", QStringLiteral("Virus Detected:"));
    SetTextColor(EL, kRed);
    PlaceTw(EL, 120, 120, 3255, 375);
    Pic = PictureLabel(this, "Pic", QStringLiteral("program_file"));
    PlaceTw(Pic, 120, 480, 480, 480);
    FN = Label(this, "FN", QStringLiteral("Caption"));
    PlaceTw(FN, 720, 600, 2775, 255);
    Info_Pic = PictureLabel(this, "Info_Pic", QStringLiteral("info"));
    PlaceTw(Info_Pic, 120, 960, 480, 480);
    VN = Label(this, "VN", QStringLiteral("Virus"));
    SetTextColor(VN, kRed);
    PlaceTw(VN, 720, 1080, 2775, 255);
    FullFN = Label(this, "FullFN", QString());
    PlaceTw(FullFN, 1920, 1200, 615, 495);
    FullFN->hide();
    KillProgram_Button =
        PictureButton(this, "KillProgram_Button", QStringLiteral("Delete Virus"), QStringLiteral("delete"));
    PlaceTw(KillProgram_Button, 120, 1680, 1215, 495);
    Image1 = PictureLabel(this, "Image1", QStringLiteral("av_false"));
    PlaceTw(Image1, 1560, 1680, 480, 480);
    Cancel_Button = PictureButton(this, "Cancel_Button", QStringLiteral("Close Window"), QStringLiteral("remove"));
    PlaceTw(Cancel_Button, 2280, 1680, 1215, 495);
    // answered_ is set before close() because close() runs closeEvent, which would otherwise emit
    // a second, false answer.
    auto answer = [this](bool remove) {
        if (answered_)
            return;
        answered_ = true;
        emit answered(remove);
        close();
    };
    connect(KillProgram_Button, &QToolButton::clicked, this, [answer] { answer(true); });
    connect(Cancel_Button, &QToolButton::clicked, this, [answer] { answer(false); });
}

// Keeps the bare name and path for whoever handles the answer, while the labels show ShownName
// forms; the full path goes into the tooltip and the hidden FullFN label.
void VirusDialog::Show(const std::string& n, const std::string& virus, const std::string& p)
{
    name = n;
    path = p;
    FN->setText(QString::fromStdString(ShownName(n)));
    FN->setToolTip(QString::fromStdString(ShownName(p)));
    VN->setText(QString::fromStdString(ShownName(virus)));
    FullFN->setText(QString::fromStdString(ShownName(p)));
    Present();
}

void VirusDialog::closeEvent(QCloseEvent* e)
{
    // The close box leaves the virus, as the Cancel button does.
    if (!answered_) {
        answered_ = true;
        emit answered(false);
    }
    // Going away: the next virus gets a new window.
    if (msg5 == this)
        msg5 = nullptr;
    ProgramDialog::closeEvent(e);
}

// Returns nullptr while a virus dialog is still open, so a caller never gets a second one on top
// of it.
VirusDialog* NewMsg5()
{
    return msg5 ? nullptr : OneInstance(msg5);
}

VirusDialog* OpenMsg5()
{
    return msg5;
}

DriveDialog::DriveDialog(std::vector<QScan_Module::Drive> drives)
    : ProgramDialog("Msg6", QStringLiteral("Quarlin Anti-Virus"), 3405, 1470)
    , drives_(std::move(drives))
{
    EL = Label(this, "EL", QStringLiteral("Select Drive:"));
    SetTextColor(EL, kRed);
    PlaceTw(EL, 120, 120, 3255, 375);
    Pic = PictureLabel(this, "Pic", QStringLiteral("scan_drive"));
    PlaceTw(Pic, 120, 480, 480, 480);
    DX = new QComboBox(this);
    DX->setObjectName(QStringLiteral("DX"));
    DX->setFont(ProgramFont(9.75));
    for (const auto& d : drives_) {
        DX->addItem(QString::fromStdString(ShownName(QScan_Module::DriveEntry(d))));
        DX->setItemData(DX->count() - 1, QString::fromStdString(ShownName(d.mountPoint)), Qt::ToolTipRole);
    }
    PlaceTw(DX, 720, 600, 2535, 345);
    AB = new QPushButton(QStringLiteral("Ok"), this);
    AB->setObjectName(QStringLiteral("AB"));
    AB->setDefault(true);
    PlaceTw(AB, 120, 1080, 1455, 285);
    QB = new QPushButton(QStringLiteral("Cancel"), this);
    QB->setObjectName(QStringLiteral("QB"));
    QB->setAutoDefault(false);
    PlaceTw(QB, 1800, 1080, 1455, 285);
    connect(AB, &QPushButton::clicked, this, [this] { Reply(true); });
    connect(QB, &QPushButton::clicked, this, [this] { Reply(false); });
}

// DPath is set only on Ok with a valid selection; Ok with an empty drive list, where currentIndex
// is -1, answers Cancel.
void DriveDialog::Reply(bool ok)
{
    if (answered_)
        return;
    answered_ = true;
    const int i = DX->currentIndex();
    if (ok && i >= 0 && static_cast<std::size_t>(i) < drives_.size()) {
        DPath = drives_[static_cast<std::size_t>(i)].mountPoint;
        emit answered(Answer::Ok);
    } else {
        emit answered(Answer::Cancel);
    }
    close();
}

void DriveDialog::closeEvent(QCloseEvent* e)
{
    // After a button answer Reply does nothing, so this answers Cancel only when the close box is
    // used.
    Reply(false);
    if (msg6 == this)
        msg6 = nullptr;
    ProgramDialog::closeEvent(e);
}

DriveDialog* OpenMsg6()
{
    return msg6;
}

// Like NewMsg5: nullptr while a drive dialog is still open.
DriveDialog* NewMsg6(std::vector<QScan_Module::Drive> drives)
{
    if (msg6)
        return nullptr;
    msg6 = new DriveDialog(std::move(drives));
    return msg6;
}

} // namespace qav
