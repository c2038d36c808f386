/*
 * Builders that create a control under its parent, give it an object name and set its look, plus
 * helpers for lists, colours and the program file dialog. PairLists links two lists in both
 * directions through scroll bar and current-row signals; FillList rebuilds a list from a TextList;
 * OpenProgramFile opens a dialog that deletes itself once closed and reports the chosen path
 * through a callback.
 */
#include "ui/controls.h"

#include "store/shown_text.h"

#include <QFileDialog>
#include <QMouseEvent>
#include <QScrollBar>

namespace qav {

void ClickLabel::mouseReleaseEvent(QMouseEvent* e)
{
    // A click counts only when the left button is released inside the label, so pressing and
    // dragging off cancels it; the base handler still runs either way.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
        emit clicked();
    QLabel::mouseReleaseEvent(e);
}

QToolButton* PictureButton(QWidget* parent, const char* name, const QString& toolTip, const QString& picture)
{
    auto* b = new QToolButton(parent);
    b->setObjectName(QLatin1String(name));
    b->setToolTip(toolTip);
    b->setIcon(Picture(picture));
    // The icon is drawn at 28 by 28 pixels whatever the button's own size.
    b->setIconSize(QSize(28, 28));
    b->setAutoRaise(false);
    return b;
}

QToolButton* PictureCheckBox(QWidget* parent, const char* name, const QString& toolTip, const QString& picture)
{
    QToolButton* b = PictureButton(parent, name, toolTip, picture);
    b->setCheckable(true);
    // Pressed in and tinted while checked, flat and plain while not.
    b->setStyleSheet(QStringLiteral("QToolButton { border: 1px solid #8da2b8; border-radius: 3px; background: white; }"
                                    " QToolButton:checked { border: 2px solid #1e63b8; background: #bcd6f5; }"
                                    " QToolButton:hover { border-color: #1e63b8; }"));
    return b;
}

QLabel* Label(QWidget* parent, const char* name, const QString& text)
{
    auto* l = new QLabel(text, parent);
    l->setObjectName(QLatin1String(name));
    return l;
}

QLabel* PictureLabel(QWidget* parent, const char* name, const QString& picture, int twips)
{
    QLabel* l = Label(parent, name, QString());
    // The pixmap is square, its side being Tw of the given twips.
    l->setPixmap(PicturePixmap(picture, Tw(twips)));
    return l;
}

QCheckBox* CheckBox(QWidget* parent, const char* name, const QString& text)
{
    auto* c = new QCheckBox(text, parent);
    c->setObjectName(QLatin1String(name));
    return c;
}

QListWidget* List(QWidget* parent, const char* name)
{
    auto* l = new QListWidget(parent);
    l->setObjectName(QLatin1String(name));
    // One row at a time, so the current row is the one selected row that PairLists mirrors.
    l->setSelectionMode(QAbstractItemView::SingleSelection);
    l->setFont(ProgramFont(9));
    l->setUniformItemSizes(true);
    return l;
}

void PairLists(QListWidget* left, QListWidget* right)
{
    for (QListWidget* l : {left, right}) {
        // A sideways scroll bar in one list only would leave it fewer rows
        // to show than the other, and their rows apart at the end.
        l->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        l->setTextElideMode(Qt::ElideMiddle);
        // Row by row, both: the same rows at the top whatever the style prefers.
        l->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    }
    // Sets up one direction only: `from` drives `to`; calling it for both orders makes the pairing
    // symmetric.
    auto follow = [](QListWidget* from, QListWidget* to) {
        QScrollBar* mine = from->verticalScrollBar();
        QScrollBar* other = to->verticalScrollBar();
        // An equal value is not set again, so the two never call each other
        // back and forth.
        QObject::connect(mine, &QScrollBar::valueChanged, other, [other](int v) {
            if (other->value() != v)
                other->setValue(v);
        });
        // Refilled: it takes the other's place again.
        QObject::connect(other, &QScrollBar::rangeChanged, mine, [mine, other] {
            if (other->value() != mine->value())
                other->setValue(mine->value());
        });
        // A row of -1 (a cleared list) or one beyond the other list's count is not passed on,
        // leaving the other's current row as it is.
        QObject::connect(from, &QListWidget::currentRowChanged, to, [to](int row) {
            if (row >= 0 && row < to->count() && to->currentRow() != row)
                to->setCurrentRow(row);
        });
    };
    follow(left, right);
    follow(right, left);
}

void MakeFrame(QGroupBox* f, const char* name, const QString& caption)
{
    f->setObjectName(QLatin1String(name));
    f->setTitle(caption);
    // White, with the caption on the frame's edge.
    f->setStyleSheet(QStringLiteral("QGroupBox#%1 { background: white; border: 1px solid #8da2b8; border-radius: 3px;"
                                    " margin-top: 0.7em; padding-top: 0.3em; }"
                                    " QGroupBox#%1::title { subcontrol-origin: margin; left: 7px; padding: 0 3px;"
                                    " background: white; }")
                         .arg(QLatin1String(name)));
}

void FillList(QListWidget* w, const TextList& items)
{
    QStringList texts;
    texts.reserve(static_cast<qsizetype>(items.Count()));
    for (const auto& s : items.Items())
        texts << QString::fromStdString(ShownName(s));
    // Painting is held off during the clear and refill so the list is redrawn once rather than per
    // item.
    w->setUpdatesEnabled(false);
    w->clear();
    w->addItems(texts);
    // A negative or out-of-range index leaves no row current after the clear.
    if (items.ListIndex() >= 0 && items.ListIndex() < w->count())
        w->setCurrentRow(items.ListIndex());
    w->setUpdatesEnabled(true);
}

void SetTextColor(QWidget* w, const QColor& c)
{
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, c);
    w->setPalette(pal);
}

void SetBackground(QWidget* w, const QColor& c)
{
    // Without auto-fill the Window palette colour is not painted behind a child widget, so the
    // colour would not show.
    w->setAutoFillBackground(true);
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, c);
    w->setPalette(pal);
}

void OpenProgramFile(QWidget* parent, QObject* receiver, std::function<void(const QString&)> chosen)
{
    auto* d = new QFileDialog(parent, QString());
    d->setObjectName(QStringLiteral("D"));
    // The dialog deletes itself when closed, whether or not a file was chosen.
    d->setAttribute(Qt::WA_DeleteOnClose);
    d->setFileMode(QFileDialog::ExistingFile);
    d->setOption(QFileDialog::ReadOnly);
    // Programs here rarely end in .exe or .com: every file can be chosen too.
    d->setNameFilters({QStringLiteral("EXE,COM Programs (*.exe *.com)"), QStringLiteral("All Files (*)")});
    // The receiver is the connection's context, so if it is destroyed first the callback is
    // dropped.
    QObject::connect(d, &QFileDialog::fileSelected, receiver, std::move(chosen));
    // open() returns at once instead of waiting in a local loop as exec() would.
    d->open();
}

} // namespace qav
