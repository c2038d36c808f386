#pragma once
// Builders for the kinds of control the windows are made of, each named so
// that it can be found by its name.

#include "store/text_list.h"
#include "ui/pictures.h"
#include "ui/twips.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QToolButton>

#include <functional>

namespace qav {

// A label that reports clicks.
class ClickLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* e) override;
};

// A button showing a picture, with a tool tip.
QToolButton* PictureButton(QWidget* parent, const char* name, const QString& toolTip, const QString& picture);
// A check box drawn as a picture button: pressed in while checked.
QToolButton* PictureCheckBox(QWidget* parent, const char* name, const QString& toolTip, const QString& picture);
QLabel* Label(QWidget* parent, const char* name, const QString& text);
// A picture of `twips` square.
QLabel* PictureLabel(QWidget* parent, const char* name, const QString& picture, int twips = 480);
QCheckBox* CheckBox(QWidget* parent, const char* name, const QString& text);
QListWidget* List(QWidget* parent, const char* name);
// Names and captions a frame, white with its caption on its edge.
void MakeFrame(QGroupBox* f, const char* name, const QString& caption);
void SetTextColor(QWidget* w, const QColor& c);
// Fills the widget's background with the colour.
void SetBackground(QWidget* w, const QColor& c);
inline const QColor kRed(255, 0, 0);
// Two lists side by side that are one table (names beside their values):
// they scroll together, whichever one the user scrolls (wheel, scroll bar,
// keys), and a row made current in one is current in the other, so that a
// row always shows one entry. Neither scrolls sideways (a long text is
// shortened in its middle), so both show the same rows.
void PairLists(QListWidget* left, QListWidget* right);
// Shows the list's entries (as ShownName shows them), its current entry selected.
void FillList(QListWidget* w, const TextList& items);
// Asks for a program file without waiting (the window, the tray and the
// guard go on meanwhile); `chosen` gets the path if the user picks one.
void OpenProgramFile(QWidget* parent, QObject* receiver, std::function<void(const QString&)> chosen);

} // namespace qav
