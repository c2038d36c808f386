/*
 * Builds the update group box: an Update button, a boxed status label, and three caption-and-value
 * label pairs stacked below them, each value starting as a red "0".
 */
#include "update/update_frame.h"

#include "ui/controls.h"

#include <QPushButton>

namespace qav {

UpdateFrame::UpdateFrame(QWidget* parent)
    : QGroupBox(parent)
{
    MakeFrame(this, "UFrame", QStringLiteral("Data Base Update:"));
    Update_Button = new QPushButton(QStringLiteral("Update"), this);
    Update_Button->setObjectName(QStringLiteral("Update_Button"));
    Update_Button->setIcon(Picture(QStringLiteral("update")));
    PlaceTw(Update_Button, 120, 330, 1935, 375);
    US = Label(this, "US", QStringLiteral("Update Status"));
    US->setFrameShape(QFrame::Box);
    US->setAlignment(Qt::AlignCenter);
    US->setFont(ProgramFont(9.75));
    PlaceTw(US, 120, 780, 1935, 330);
    int top = 1200;
    // Each call places a caption at `top` and its value 285 units lower, then moves `top` down
    // 660. So BV's caption sits at 1200 with its value at 1485, and SS's caption starts at 1860.
    auto figure = [&](const char* captionName, const QString& caption, const char* name) {
        QLabel* c = Label(this, captionName, caption);
        c->setFont(ProgramFont(9.75));
        PlaceTw(c, 120, top, 1935, 285);
        QLabel* v = Label(this, name, QStringLiteral("0"));
        SetTextColor(v, kRed);
        PlaceTw(v, 120, top + 285, 1935, 330);
        top += 660;
        return v;
    };
    BV = figure("BVX", QStringLiteral("Data Base Version:"), "BV");
    SS = figure("SSX", QStringLiteral("System Signatures:"), "SS");
    BS = figure("BSX", QStringLiteral("Virus Signatures:"), "BS");
}

} // namespace qav
