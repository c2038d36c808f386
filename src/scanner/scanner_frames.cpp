/*
 * Builds the scanner's two group boxes by hand, placing each child at fixed coordinates through
 * PlaceTw. ScannerFrame holds picture labels, three picture tool buttons, a Cancel button that
 * starts disabled, a status label, a read-only log and a progress bar that starts hidden.
 * ScannerOptionsFrame holds three picture check boxes. After construction, ShowProgress is the
 * only layout change: it trades the log's top strip for the progress bar.
 */
#include "scanner/scanner_frames.h"

#include "ui/controls.h"

#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>

namespace qav {

ScannerFrame::ScannerFrame(QWidget* parent)
    : QGroupBox(parent)
{
    MakeFrame(this, "SFrame", QStringLiteral("Programs Scanner:"));
    S_Pic = PictureLabel(this, "S_Pic", QStringLiteral("program"));
    PlaceTw(S_Pic, 145, 360, 480, 480);
    S_Pic2 = PictureLabel(this, "S_Pic2", QStringLiteral("av_true"));
    PlaceTw(S_Pic2, 720, 360, 480, 480);
    SRun_Button =
        PictureButton(this, "SRun_Button", QStringLiteral("Scan All Running Programs"), QStringLiteral("scan_running"));
    PlaceTw(SRun_Button, 1320, 360, 735, 735);
    SFile_Button = PictureButton(this, "SFile_Button", QStringLiteral("Scan One Program"), QStringLiteral("scan_file"));
    PlaceTw(SFile_Button, 2040, 360, 735, 735);
    SDrive_Button = PictureButton(this, "SDrive_Button", QStringLiteral("Scan Drive"), QStringLiteral("scan_drive"));
    PlaceTw(SDrive_Button, 2760, 360, 735, 735);
    for (QToolButton* b : {SRun_Button, SFile_Button, SDrive_Button})
        b->setIconSize(QSize(36, 36));
    Cancel_Button = new QPushButton(QStringLiteral("Cancel"), this);
    Cancel_Button->setObjectName(QStringLiteral("Cancel_Button"));
    Cancel_Button->setFont(ProgramFont(9));
    Cancel_Button->setStyleSheet(QStringLiteral("background-color: rgb(255, 128, 128);"));
    // Starts disabled. ShowProgress never touches it, so whatever runs a scan has to enable and
    // disable it.
    Cancel_Button->setEnabled(false);
    PlaceTw(Cancel_Button, 120, 840, 1095, 255);
    S = Label(this, "S", QStringLiteral("Q-Scanner Ready"));
    S->setFrameShape(QFrame::Box);
    S->setAlignment(Qt::AlignCenter);
    PlaceTw(S, 120, 1200, 3375, 375);
    Log = new QPlainTextEdit(this);
    Log->setObjectName(QStringLiteral("Log"));
    Log->setReadOnly(true);
    Log->setFont(ProgramFont(9.75));
    Log->setLineWrapMode(QPlainTextEdit::NoWrap);
    Log->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    PlaceTw(Log, 120, 1680, 3375, 2655);
    Progress = new QProgressBar(this);
    Progress->setObjectName(QStringLiteral("Progress"));
    Progress->setFont(ProgramFont(8.25));
    Progress->setAlignment(Qt::AlignCenter);
    // The bar shares the log's default top edge (1680) and is 255 high. It starts hidden, so the
    // first ShowProgress(true) is the call that moves the log out from under it.
    PlaceTw(Progress, 120, 1680, 3375, 255);
    Progress->hide();
}

void ScannerFrame::ShowProgress(bool on)
{
    // Returns when the bar already has the asked visibility, so repeated calls leave the log where
    // it is.
    if (on == Progress->isVisible())
        return;
    // Both log layouts end at the same bottom edge: 1680 + 2655 = 1980 + 2355 = 4335. The log
    // loses 300 at the top only, leaving 45 between the bar's bottom (1680 + 255 = 1935) and the
    // log.
    Progress->setVisible(on);
    // The log gives up its top while the bar shows.
    if (on)
        PlaceTw(Log, 120, 1980, 3375, 2355);
    else
        PlaceTw(Log, 120, 1680, 3375, 2655);
}

ScannerOptionsFrame::ScannerOptionsFrame(QWidget* parent)
    : QGroupBox(parent)
{
    MakeFrame(this, "OFrame", QStringLiteral("Scanner Options:"));
    DeleteV =
        PictureCheckBox(this, "DeleteV", QStringLiteral("Delete Founded Viruses"), QStringLiteral("delete_viruses"));
    PlaceTw(DeleteV, 120, 360, 615, 615);
    SizeL =
        PictureCheckBox(this, "SizeL", QStringLiteral("Set Scan Program Limit Size 1MB"), QStringLiteral("size_limit"));
    PlaceTw(SizeL, 720, 360, 735, 615);
    ShowL =
        PictureCheckBox(this, "ShowL", QStringLiteral("Show All Information In Scan Log"), QStringLiteral("show_log"));
    PlaceTw(ShowL, 1440, 360, 615, 615);
}

} // namespace qav
