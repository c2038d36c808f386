#pragma once
// Window layouts are given in twips; 15 twips make one pixel at 96 dpi and
// Qt's high-DPI scaling does the rest.

#include <QFont>
#include <QRect>
#include <QWidget>

namespace qav {

constexpr int Tw(int twips)
{
    return (twips + 7) / 15;
}

inline void PlaceTw(QWidget* w, int left, int top, int width, int height)
{
    w->setGeometry(Tw(left), Tw(top), Tw(width), Tw(height));
}

inline QFont ProgramFont(double points = 11.25, bool bold = true)
{
    QFont f(QStringLiteral("Times New Roman"));
    f.setPointSizeF(points);
    f.setBold(bold);
    return f;
}

} // namespace qav
