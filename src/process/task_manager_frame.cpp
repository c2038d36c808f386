/*
 * Builds the "Tasks Manager:" group box and fills it: the anti-virus check box, the terminate,
 * terminate-and-delete and information buttons, then the names list and the identifiers list, each
 * placed at a fixed position and size by PlaceTw.
 */
#include "process/task_manager_frame.h"

#include "ui/controls.h"

namespace qav {

TaskManagerFrame::TaskManagerFrame(QWidget* parent)
    : QGroupBox(parent)
{
    MakeFrame(this, "TMFrame", QStringLiteral("Tasks Manager:"));
    AV = PictureCheckBox(this, "AV", QStringLiteral("Anti-Virus Enable\\Disable"), QStringLiteral("av_false"));
    // The four controls share one row (285) and height (615); only Info_Button is wider, 850
    // against 615.
    PlaceTw(AV, 120, 285, 615, 615);
    Kill_Button =
        PictureButton(this, "Kill_Button", QStringLiteral("Terminate Current Process"), QStringLiteral("kill"));
    PlaceTw(Kill_Button, 720, 285, 615, 615);
    Delete_Button = PictureButton(this, "Delete_Button", QStringLiteral("Terminate And Delete Current Process"),
                                  QStringLiteral("delete"));
    PlaceTw(Delete_Button, 1320, 285, 615, 615);
    Info_Button = PictureButton(this, "Info_Button", QStringLiteral("Show Information About Current Process"),
                                QStringLiteral("info"));
    PlaceTw(Info_Button, 1915, 285, 850, 615);
    PList = List(this, "PList");
    PlaceTw(PList, 120, 960, 1815, 3375);
    IDList = List(this, "IDList");
    PlaceTw(IDList, 1920, 960, 855, 3375);
    // Done last, once both lists exist, so the names and identifiers lists are joined side by
    // side.
    PairLists(PList, IDList);
}

} // namespace qav
