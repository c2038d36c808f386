/*
 * Lays out the two group boxes of the guard's page and refills their list views from a
 * ProgramLists. The frames keep no state of their own beyond their widgets. ListEditor wires their
 * buttons and calls both ShowLists after every change it makes.
 */
#include "guard/guard_frames.h"

#include "ui/controls.h"

namespace qav {

ProgramListFrame::ProgramListFrame(QWidget* parent)
    : QGroupBox(parent)
{
    MakeFrame(this, "PMFrame", QStringLiteral("Program List:"));
    Add_Button = PictureButton(this, "Add_Button", QStringLiteral("Add Program To List"), QStringLiteral("add"));
    PlaceTw(Add_Button, 120, 285, 615, 615);
    Remove_Button =
        PictureButton(this, "Remove_Button", QStringLiteral("Remove Program From List"), QStringLiteral("remove"));
    PlaceTw(Remove_Button, 720, 285, 615, 615);
    Clear_Button = PictureButton(this, "Clear_Button", QStringLiteral("Clear List"), QStringLiteral("clear"));
    PlaceTw(Clear_Button, 1320, 285, 735, 615);
    Change_Button = PictureButton(this, "Change_Button", QStringLiteral("Change AV Action For This Proram"),
                                  QStringLiteral("change"));
    PlaceTw(Change_Button, 2040, 285, 735, 615);
    // XList shows the program names and AList, to its right with the same height, shows the action
    // for each name; row k of one belongs to row k of the other.
    XList = List(this, "XList");
    PlaceTw(XList, 120, 960, 1815, 3375);
    AList = List(this, "AList");
    PlaceTw(AList, 1920, 960, 855, 3375);
    // Once linked here, the two views move together; ListEditor relies on this pairing when it
    // selects a row.
    PairLists(XList, AList);
}

// The rows line up only while both texts hold the same count, which is why ListEditor adds and
// removes names and actions in pairs.
void ProgramListFrame::ShowLists(const ProgramLists& lists)
{
    FillList(XList, lists.XList);
    FillList(AList, lists.AList);
}

OptionsFrame::OptionsFrame(QWidget* parent)
    : QGroupBox(parent)
{
    MakeFrame(this, "Frame", QStringLiteral("Options:"));
    Title = Label(this, "OLabel", QStringLiteral("Quarlin Anti-Virus"));
    Title->setFont(ProgramFont(12));
    Title->setAlignment(Qt::AlignCenter);
    PlaceTw(Title, 120, 300, 2655, 375);
    AutoLoad = CheckBox(this, "AutoLoad", QStringLiteral("Run QAV After PC Load"));
    PlaceTw(AutoLoad, 120, 720, 2655, 330);
    SProcess = CheckBox(this, "SProcess", QStringLiteral("Suspend Suspicious EXE"));
    PlaceTw(SProcess, 120, 1080, 2655, 330);
    RT_Scanner = CheckBox(this, "RT_Scanner", QStringLiteral("Real Time Program Scan"));
    PlaceTw(RT_Scanner, 120, 1440, 2655, 330);
    for (QCheckBox* c : {AutoLoad, SProcess, RT_Scanner})
        c->setFont(ProgramFont(9.75));
    SP_Pic = PictureLabel(this, "SP_Pic", QStringLiteral("system"));
    PlaceTw(SP_Pic, 120, 1920, 480, 480);
    XLabel = Label(this, "XLabel", QStringLiteral("System"));
    PlaceTw(XLabel, 600, 1920, 705, 255);
    XLabel2 = Label(this, "XLabel2", QStringLiteral("Processes:"));
    XLabel2->setFont(ProgramFont(9.75));
    PlaceTw(XLabel2, 600, 2160, 900, 225);
    AddS_Button = PictureButton(this, "AddS_Button", QStringLiteral("Add Program To List"), QStringLiteral("add"));
    PlaceTw(AddS_Button, 1560, 1920, 615, 495);
    RemoveS_Button =
        PictureButton(this, "RemoveS_Button", QStringLiteral("Remove Program From List"), QStringLiteral("remove"));
    PlaceTw(RemoveS_Button, 2160, 1920, 615, 495);
    // These two buttons are 495 tall instead of 615, so they get a smaller icon.
    for (QToolButton* b : {AddS_Button, RemoveS_Button})
        b->setIconSize(QSize(22, 22));
    SPList = List(this, "SPList");
    PlaceTw(SPList, 120, 2520, 2655, 1845);
}

// Only SPList is filled from the lists; the three check boxes are not touched here.
void OptionsFrame::ShowLists(const ProgramLists& lists)
{
    FillList(SPList, lists.SPList);
}

} // namespace qav
