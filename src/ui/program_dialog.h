#pragma once
// The base of the program's small dialogs (Msg ... Msg6): fixed tool windows
// above all other windows, white, shown without waiting. There is one window
// of each at a time; closing it ends it, and the next use makes a new one.

#include <QDialog>
#include <QPointer>

namespace qav {

class ProgramDialog : public QDialog {
    Q_OBJECT
public:
    // Shows the window without waiting: centred on the screen the first time,
    // brought to the front with its default button focused every time.
    void Present();

protected:
    ProgramDialog(const char* name, const QString& title, int widthTwips, int heightTwips);
    // Escape does not close these windows; only their buttons and the close box do.
    void keyPressEvent(QKeyEvent* e) override;
};

// The one open instance in `slot`, created on first use.
template <typename T>
T* OneInstance(QPointer<T>& slot)
{
    if (!slot)
        slot = new T;
    return slot;
}

} // namespace qav
