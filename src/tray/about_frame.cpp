/*
 * Builds the about panel in one constructor: a picture and title, three contact rows, two version
 * rows, a modules caption with two icons, and a centred author line. Each widget is placed at
 * fixed coordinates with PlaceTw. The rows are stacked using a running top value that each row
 * helper advances by 345, and gaps of 120 separate the groups.
 */
#include "tray/about_frame.h"

#include "ui/controls.h"

namespace qav {

namespace {

// Makes a clickable label with a pointing-hand cursor, a size-10 font and red text. The caller may
// change the font afterwards, as the e-mail row does.
ClickLabel* Contact(QWidget* parent, const char* name, const QString& text)
{
    auto* l = new ClickLabel(text, parent);
    l->setObjectName(QLatin1String(name));
    l->setCursor(Qt::PointingHandCursor);
    l->setFont(ProgramFont(10));
    SetTextColor(l, kRed);
    return l;
}

} // namespace

AboutFrame::AboutFrame(QWidget* parent)
    : QGroupBox(parent)
{
    MakeFrame(this, "Frame2", QStringLiteral("About:"));
    QLabel* pic = PictureLabel(this, "APic", QStringLiteral("program"));
    PlaceTw(pic, 120, 300, 480, 480);
    QLabel* title = Label(this, "ALabel", QStringLiteral("Quarlin Anti-Virus"));
    title->setFont(ProgramFont(12));
    PlaceTw(title, 660, 360, 2175, 375);

    // Worked example: the contact rows land at 900, 1245 and 1590, so top ends at 1935, and the
    // 120 gap puts the first version row at 2055.
    int top = 900;
    auto row = [&](const char* captionName, const QString& caption, QWidget* value) {
        QLabel* c = Label(this, captionName, caption);
        c->setFont(ProgramFont(10));
        PlaceTw(c, 120, top, 960, 300);
        PlaceTw(value, 1020, top, 1815, 300);
        top += 345;
    };
    WebSite_Label = Contact(this, "WebSite_Label", Contacts::webHost);
    row("WebSite_LabelX", QStringLiteral("Web-Site:"), WebSite_Label);
    EMA_Label = Contact(this, "EMA_Label", Contacts::email);
    EMA_Label->setFont(ProgramFont(8.25));
    row("EMail_Label", QStringLiteral("E-Mail:"), EMA_Label);
    ICQ_Label = Contact(this, "ICQ_Label", QStringLiteral("271-828-182"));
    row("ICQ_LabelX", QStringLiteral("ICQ:"), ICQ_Label);

    top += 120;
    auto version = [&](const char* captionName, const QString& caption, const char* name) {
        QLabel* c = Label(this, captionName, caption);
        c->setFont(ProgramFont(10));
        PlaceTw(c, 120, top, 1935, 300);
        // Both version rows show the same fixed value and differ only in caption and object names.
        QLabel* v = Label(this, name, QStringLiteral("1.5"));
        v->setFont(ProgramFont(10));
        SetTextColor(v, kRed);
        PlaceTw(v, 2100, top, 735, 300);
        top += 345;
    };
    version("VX_Label", QStringLiteral("Anti-Virus Version:"), "V_Label");
    version("FWX_Label", QStringLiteral("Shell Version"), "FW_Label");

    top += 120;
    QLabel* modules = Label(this, "M_Label", QStringLiteral("QAV Modules"));
    modules->setFont(ProgramFont(10));
    // The 300-high caption starts 120 below the 480-high icons, which centres it near their
    // middle.
    PlaceTw(modules, 120, top + 120, 1455, 300);
    QLabel* avx = PictureLabel(this, "AVX_Pic", QStringLiteral("av_true"));
    avx->setToolTip(QStringLiteral("Anti-Virus"));
    PlaceTw(avx, 1680, top, 480, 480);
    QLabel* ax = PictureLabel(this, "AX_Pic", QStringLiteral("program_file"));
    ax->setToolTip(QStringLiteral("Task Manager"));
    PlaceTw(ax, 2280, top, 480, 480);

    QLabel* author = Label(this, "CLabel", QStringLiteral("Written by the Quarlin team"));
    author->setFont(ProgramFont(9));
    author->setAlignment(Qt::AlignCenter);
    // This line uses a fixed height rather than top, so it stays in place however far the rows
    // above extend.
    PlaceTw(author, 120, 3960, 2655, 300);
}

} // namespace qav
