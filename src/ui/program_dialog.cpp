/*
 * Base for the program's small dialogs: a fixed size given in twips, a tool window kept on top,
 * and deletion when closed. Present shows one, centred on its screen the first time, raises it,
 * and puts focus on its default button.
 */
#include "ui/program_dialog.h"

#include "ui/controls.h"

#include <QKeyEvent>
#include <QPushButton>
#include <QScreen>

namespace qav {

ProgramDialog::ProgramDialog(const char* name, const QString& title, int widthTwips, int heightTwips)
{
    setObjectName(QLatin1String(name));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowFlags(Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::CustomizeWindowHint);
    setWindowTitle(title);
    setFont(ProgramFont());
    SetBackground(this, Qt::white);
    setFixedSize(Tw(widthTwips), Tw(heightTwips));
}

void ProgramDialog::keyPressEvent(QKeyEvent* e)
{
    // Escape is swallowed so it does not reject and close the dialog; only the close button or
    // code closes it.
    if (e->key() == Qt::Key_Escape) {
        e->accept();
        return;
    }
    QDialog::keyPressEvent(e);
}

void ProgramDialog::Present()
{
    // Only a hidden dialog is centred, so presenting one that is already shown leaves it where the
    // user put it.
    if (!isVisible()) {
        if (const QScreen* s = screen())
            move(s->availableGeometry().center() - rect().center());
    }
    show();
    raise();
    activateWindow();
    for (QPushButton* b : findChildren<QPushButton*>())
        if (b->isDefault())
            b->setFocus();
    // With no default button focused, focus goes to the next child in tab order.
    if (!focusWidget())
        focusNextChild();
}

} // namespace qav
