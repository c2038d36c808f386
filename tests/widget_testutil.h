#pragma once
// Finding a window's controls by the names the program gives them.

#include <QWidget>

namespace qavtest {

template <typename T>
T* Find(QWidget* root, const char* name)
{
    T* w = root->findChild<T*>(QLatin1String(name));
    if (!w)
        qFatal("no control named %s", name);
    return w;
}

} // namespace qavtest
