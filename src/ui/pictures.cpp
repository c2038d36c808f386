/*
 * Renders the program's SVG resources into pixmaps and icons. Icons are built once per name at
 * several sizes and kept in a function-local cache for the rest of the process.
 */
#include "ui/pictures.h"

#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

// The pictures are compiled into a static library: register them explicitly.
static void InitPictures()
{
    // The lambda runs only once, on the first call, since C++ initialises a local static a single
    // time.
    static const bool done = [] {
        Q_INIT_RESOURCE(pictures);
        return true;
    }();
    (void)done;
}

namespace qav {

QPixmap PicturePixmap(const QString& name, int size)
{
    InitPictures();
    QSvgRenderer svg(QStringLiteral(":/icons/%1.svg").arg(name));
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    // A missing or invalid SVG yields a fully transparent pixmap instead of an error.
    if (svg.isValid()) {
        QPainter p(&pm);
        svg.render(&p);
    }
    return pm;
}

QIcon Picture(const QString& name)
{
    static QHash<QString, QIcon> cache;
    auto it = cache.find(name);
    if (it != cache.end())
        return *it;
    QIcon icon;
    // Several sizes are added so the icon has a pixmap at each of these common sizes to offer.
    for (int size : {16, 22, 24, 32, 48, 64, 128})
        icon.addPixmap(PicturePixmap(name, size));
    cache.insert(name, icon);
    return icon;
}

} // namespace qav
