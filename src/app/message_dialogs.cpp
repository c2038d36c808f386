/*
 * Builds the two reusable pop-up windows, a plain message and a program-information window, each
 * kept as one instance behind a guarded pointer and made anew on demand once it has closed and
 * deleted itself. ShowMessage and ShowProgramInformation fill the labels of their window and hand
 * it to Present, which centres it only when it is not already showing, then raises it and gives Ok
 * the focus. OpenMsg and OpenMsg2 return the current window without making one, so they give null
 * while none is open. Sizes and positions go through Tw and PlaceTw.
 */
#include "app/message_dialogs.h"

#include "app/pictures.h"
#include "app/size_text.h"
#include "app/twips.h"
#include "scanner/file_signature.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>

namespace qav {
namespace {

// QPointer turns null when its window is deleted on close, which is how Msg and Msg2 know to build
// a new one.
QPointer<MessageDialog> msg, msg2;

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text)
{
    auto* l = new QLabel(text, parent);
    l->setObjectName(QLatin1String(name));
    return l;
}

} // namespace

MessageDialog::MessageDialog(bool information)
{
    setObjectName(information ? QStringLiteral("Msg2") : QStringLiteral("Msg"));
    // Closing destroys the window; nothing keeps a closed one around.
    setAttribute(Qt::WA_DeleteOnClose);
    Qt::WindowFlags flags = Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                            Qt::CustomizeWindowHint;
    setWindowFlags(flags);
    setWindowTitle(QStringLiteral("Quarlin Anti-Virus:"));
    setFont(ProgramFont());
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    // Fixed size: the information window is larger, to fit the wrapped path and the file size row.
    setFixedSize(information ? QSize(Tw(4410), Tw(1845)) : QSize(Tw(3435), Tw(1470)));

    EL = MakeLabel(this, "EL", QStringLiteral("Caption"));
    PlaceTw(EL, 120, 120, 3255, 375);
    QPalette red = EL->palette();
    red.setColor(QPalette::WindowText, QColor(255, 0, 0));
    EL->setPalette(red);

    FN = MakeLabel(this, "FN", QStringLiteral("Caption"));
    FN->setFont(ProgramFont(9.75));
    Pic = MakeLabel(this, "Pic", QString());
    PlaceTw(Pic, 120, 480, 480, 480);
    Pic->setPixmap(PicturePixmap(information ? QStringLiteral("program_file") : QStringLiteral("message"), Tw(480)));

    QB = new QPushButton(QStringLiteral("Ok"), this);
    QB->setObjectName(QStringLiteral("QB"));
    QB->setDefault(true);
    QB->setAutoDefault(true);
    // Ok closes, and with WA_DeleteOnClose that also destroys the window.
    connect(QB, &QPushButton::clicked, this, &QDialog::close);

    // Only the information window creates FSL and FS; ShowMessage never touches them.
    if (information) {
        PlaceTw(FN, 600, 600, 3735, 495);
        FN->setWordWrap(true);
        FN->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        FSL = MakeLabel(this, "FSL", QStringLiteral("File Size:"));
        PlaceTw(FSL, 120, 1080, 975, 375);
        FS = MakeLabel(this, "FS", QStringLiteral("0"));
        PlaceTw(FS, 1080, 1080, 2415, 375);
        PlaceTw(QB, 1320, 1440, 1695, 285);
    } else {
        PlaceTw(FN, 600, 620, 2775, 375);
        PlaceTw(QB, 840, 1080, 1695, 285);
    }
    QB->setFocus();
}

void MessageDialog::keyPressEvent(QKeyEvent* e)
{
    // Escape does not close these windows; only "Ok" and the close box do.
    if (e->key() == Qt::Key_Escape) {
        e->accept();
        return;
    }
    QDialog::keyPressEvent(e);
}

MessageDialog* Msg()
{
    if (!msg)
        msg = new MessageDialog(false);
    return msg;
}

MessageDialog* Msg2()
{
    if (!msg2)
        msg2 = new MessageDialog(true);
    return msg2;
}

// Never creates a window: null when the window has not been made or has been closed.
MessageDialog* OpenMsg() { return msg; }
MessageDialog* OpenMsg2() { return msg2; }

static void Present(MessageDialog* d)
{
    // A window already on screen keeps wherever it stands; only a hidden or new one is centred.
    if (!d->isVisible()) {
        // Centred on the screen the first time it shows.
        if (const QScreen* s = d->screen())
            d->move(s->availableGeometry().center() - d->rect().center());
    }
    d->show();
    d->raise();
    d->activateWindow();
    d->QB->setFocus();
}

void ShowMessage(const QString& headline, const QString& text)
{
    MessageDialog* d = Msg();
    d->FN->setText(text);
    d->EL->setText(headline);
    Present(d);
}

void ShowProgramInformation(const QString& path)
{
    MessageDialog* d = Msg2();
    d->EL->setText(QStringLiteral("Program Information:"));
    d->FN->setText(path);
    const auto len = QScan_Module::FileLength(path.toStdString());
    // FileLength gives no value when the size cannot be read, shown as "Unknown"; a zero-length
    // file still has a value and shows its size text.
    d->FS->setText(len ? QString::fromStdString(SizeTextKB(*len)) : QStringLiteral("Unknown"));
    Present(d);
}

} // namespace qav
