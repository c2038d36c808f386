/*
 * Two message windows, each held as one instance in a QPointer that turns null once the window,
 * deleted when closed, is gone. Msg and Msg2 obtain the instance through OneInstance, while
 * OpenMsg and OpenMsg2 only return the current pointer, null when none is open. ShowMessage and
 * ShowProgramInformation fill the labels of their window and then call Present to show and focus
 * it.
 */
#include "ui/message_dialogs.h"

#include "store/file_io.h"
#include "ui/controls.h"
#include "store/shown_text.h"
#include "ui/size_text.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>

namespace qav {
namespace {

// Msg and Msg2, each made by its own subclass so the slot keeps its type.
struct PlainMessage : MessageDialog {
    PlainMessage()
        : MessageDialog(false)
    {
    }
};
struct InformationMessage : MessageDialog {
    InformationMessage()
        : MessageDialog(true)
    {
    }
};

QPointer<PlainMessage> msg;
QPointer<InformationMessage> msg2;

// The text on at most two lines of `width`: broken after a "/" where one is
// near, and, when even two lines are too short, without a part of its middle,
// so that the end (a file name) always shows.
QString TwoLines(const QString& text, const QFontMetrics& fm, int width)
{
    if (fm.horizontalAdvance(text) <= width)
        return text;
    qsizetype fits = 0;
    // Measures each longer prefix until one is wider than `width`, so `fits` is the longest prefix
    // that fits on the first line.
    while (fits < text.size() && fm.horizontalAdvance(text.left(fits + 1)) <= width)
        ++fits;
    const qsizetype slash = text.lastIndexOf(QLatin1Char('/'), fits - 1);
    // A slash is used only in the second half of what fits: with fits 40 and a slash at 30 the
    // first line ends at 31 after the "/", while with a slash at 10, or none (-1), it is cut at
    // 40.
    const qsizetype cut = slash > fits / 2 ? slash + 1 : fits;
    // The rest is elided in its middle to one line, so the file name at its end stays visible.
    return text.left(cut) + QLatin1Char('\n') + fm.elidedText(text.mid(cut), Qt::ElideMiddle, width);
}

} // namespace

MessageDialog::MessageDialog(bool information)
    : ProgramDialog(information ? "Msg2" : "Msg", QStringLiteral("Quarlin Anti-Virus:"), information ? 4410 : 3435,
                    information ? 1845 : 1470)
{
    EL = Label(this, "EL", QStringLiteral("Caption"));
    PlaceTw(EL, 120, 120, 3255, 375);
    SetTextColor(EL, kRed);

    FN = Label(this, "FN", QStringLiteral("Caption"));
    FN->setFont(ProgramFont(9.75));
    Pic = PictureLabel(this, "Pic", information ? QStringLiteral("program_file") : QStringLiteral("message"));
    PlaceTw(Pic, 120, 480, 480, 480);

    QB = new QPushButton(QStringLiteral("Ok"), this);
    QB->setObjectName(QStringLiteral("QB"));
    QB->setDefault(true);
    QB->setAutoDefault(true);
    // Closing also deletes the window, so the QPointer for it becomes null.
    connect(QB, &QPushButton::clicked, this, &QDialog::close);

    if (information) {
        PlaceTw(FN, 600, 600, 3735, 495);
        FN->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        FSL = Label(this, "FSL", QStringLiteral("File Size:"));
        PlaceTw(FSL, 120, 1080, 975, 375);
        FS = Label(this, "FS", QStringLiteral("0"));
        PlaceTw(FS, 1080, 1080, 2415, 375);
        PlaceTw(QB, 1320, 1440, 1695, 285);
    } else {
        PlaceTw(FN, 600, 620, 2775, 375);
        PlaceTw(QB, 840, 1080, 1695, 285);
    }
    QB->setFocus();
}

MessageDialog* Msg()
{
    return OneInstance(msg);
}
MessageDialog* Msg2()
{
    return OneInstance(msg2);
}
MessageDialog* OpenMsg()
{
    return msg;
}
MessageDialog* OpenMsg2()
{
    return msg2;
}

void ShowMessage(const QString& headline, const QString& text)
{
    MessageDialog* d = Msg();
    d->FN->setText(text);
    d->EL->setText(headline);
    d->Present();
}

void ShowProgramInformation(const std::string& path)
{
    MessageDialog* d = Msg2();
    d->EL->setText(QStringLiteral("Program Information:"));
    const QString shown = QString::fromStdString(ShownName(path));
    // FN's width was set by PlaceTw in the constructor, so the line breaks match the label's
    // placed width.
    d->FN->setText(TwoLines(shown, d->FN->fontMetrics(), d->FN->width()));
    // The tool tip keeps the whole shown path, which the label may have shortened.
    d->FN->setToolTip(shown);
    const auto len = FileLength(path);
    // An empty result from FileLength shows "Unknown" instead of a size.
    d->FS->setText(len ? QString::fromStdString(SizeTextKB(*len)) : QStringLiteral("Unknown"));
    d->Present();
}

} // namespace qav
