#pragma once
// What the main window's tests share: a program folder in a temporary folder
// of the test's own, its options, the window built on it and shown (under the
// offscreen platform, or on the X server a desktop test gives), then closed
// and the state files it saved read back. A test class derives from it
// beside QObject.

#include "testutil.h"
#include "widget_testutil.h"

#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace qavtest {

class WindowFixture {
protected:
    QTemporaryDir dir_;
    std::unique_ptr<qav::MAIN> w_;

    // A path in the test's folder, and in the program folder there.
    QString Temp(const QString& rel = {}) const { return Under(dir_.path(), rel); }
    QString Home(const QString& rel = {}) const { return Under(dir_.path() + "/home", rel); }

    // From initTestCase: what the window keeps outside its program folder
    // (the user's settings) stays in the test's folder too.
    void KeepSettingsHere() const
    {
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(Temp("config")));
        QDir().mkpath(Temp("bin"));
    }
    // From init: a new program folder; with `options`, its options file.
    void FreshHome(const QByteArray& options = {}) const
    {
        QDir(Home()).removeRecursively();
        QDir(Temp("config")).removeRecursively();
        if (!options.isEmpty())
            WriteBytes(Home("Options/Options"), options);
    }

    // A window on the program folder, loaded and hidden as after start-up;
    // without `control`, the system's own process services.
    std::unique_ptr<qav::MAIN> Start(std::unique_ptr<qav::ProcessControl> control = nullptr) const
    {
        return LoadedWindow(Home(), std::move(control));
    }
    // The same, as the fixture's window w_.
    qav::MAIN& OpenWindow(std::unique_ptr<qav::ProcessControl> control = nullptr)
    {
        w_ = Start(std::move(control));
        return *w_;
    }
    // Shown and exposed, ready for input.
    static bool Show(QWidget* w)
    {
        w->show();
        return QTest::qWaitForWindowExposed(w);
    }
    // Closed as the user closes it, which saves what it holds.
    bool Close() { return w_ && w_->close(); }
    // From cleanup: the window closed and gone.
    void EndWindow()
    {
        Close();
        w_.reset();
    }
    // A state file of the program folder, as the window left it.
    QByteArray Saved(const QString& rel) const { return ReadBytes(Home(rel)); }

private:
    static QString Under(const QString& base, const QString& rel) { return rel.isEmpty() ? base : base + "/" + rel; }
};

} // namespace qavtest
