#pragma once

#include <QIcon>
#include <QPixmap>

namespace qav {

// The program's own pictures, drawn from the SVG files in the resources:
// "program", "av_true", "av_false", "kill", "delete", "info", ...
QIcon Picture(const QString& name);
QPixmap PicturePixmap(const QString& name, int size);

} // namespace qav
