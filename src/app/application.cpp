#include "app/application.h"

#include <QApplication>

namespace qav {

void SetUpApplication()
{
    QApplication::setApplicationName(QStringLiteral("quarlin-av"));
    QApplication::setDesktopFileName(QStringLiteral("quarlin-av"));
    // Message windows close while the main window is hidden; that is no reason to end.
    QApplication::setQuitOnLastWindowClosed(false);
}

} // namespace qav
