#pragma once
// Windows under test: finding a window's controls by the names the program
// gives them, and a main window started on a program folder of the test's.

#include "app/main_window.h"
#include "paired_lists.h"

#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <memory>

namespace qavtest {

template <typename T>
T* Find(QWidget* root, const char* name)
{
    T* w = root->findChild<T*>(QLatin1String(name));
    if (!w)
        qFatal("no control named %s", name);
    return w;
}

// A main window on the program folder `home`, started and loaded as the
// program is after start-up; without `control`, the system's own process
// services. The program ends when it does not load.
inline std::unique_ptr<qav::MAIN> LoadedWindow(qav::ProgramFolder folder,
                                               std::unique_ptr<qav::ProcessControl> control = nullptr)
{
    auto w = std::make_unique<qav::MAIN>(std::move(folder), std::move(control));
    QSignalSpy loaded(w.get(), &qav::MAIN::loaded);
    w->Load();
    if (!w->IsLoaded() && !loaded.wait(10000))
        qFatal("the window did not finish loading");
    return w;
}
inline std::unique_ptr<qav::MAIN> LoadedWindow(const QString& home,
                                               std::unique_ptr<qav::ProcessControl> control = nullptr)
{
    return LoadedWindow(qav::ProgramFolder{home.toStdString()}, std::move(control));
}

} // namespace qavtest
