// quarlin-av: the anti-virus and process guard in the notification area.

#include "app/application.h"
#include "async/background.h"
#include "store/state_files.h"
#include "app/main_window.h"
#include "app/single_instance.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void OnSignal(int)
{
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &c, 1);
}

} // namespace

int main(int argc, char** argv)
{
    // Answered before anything starts: no display, no lock, nothing written.
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--version") {
            std::fputs(qav::VersionLines("quarlin-av", qav::UserProgramFolder()).c_str(), stdout);
            return 0;
        }
        if (a == "--help") {
            std::fputs("Usage: quarlin-av [--version] [--help]\n"
                       "Quarlin Anti-Virus: the anti-virus and process guard in the notification area.\n"
                       "It starts hidden in the notification area: double-click its icon (one click\n"
                       "where the tray speaks D-Bus) to open the window. See quarlin-av(1).\n",
                       stdout);
            return 0;
        }
    }

    // The guard follows every process through files kept open; the default
    // soft limit (1024) is below what a busy desktop needs. Qt waits with
    // poll(), so descriptors above 1024 are safe.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 65536);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    // A session bus is the desktop's to start: without one, D-Bus would start
    // its own (dbus-launch, through the X server) as our child. Pointed at
    // where the desktop keeps it, the program finds none and goes on without.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        const QByteArray runtime = qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")
                                       ? "/run/user/" + QByteArray::number(::getuid())
                                       : qgetenv("XDG_RUNTIME_DIR");
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime + "/bus");
    }
    QApplication app(argc, argv);
    qav::SetUpApplication();

    // Caught from the start, so that no moment of start-up ends without saving.
    const bool pipeReady = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) == 0;
    if (pipeReady) {
        struct sigaction sa {};
        sa.sa_handler = OnSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        for (int sig : {SIGTERM, SIGINT, SIGHUP})
            ::sigaction(sig, &sa, nullptr);
    }

    qav::OtherInstance other = qav::OtherInstance::Unknown;
    QString why;
    // Locked before anything is made or copied there; a user's own folder
    // is made first, empty, so that even a first start holds the lock file.
    const qav::ProgramFolder folder = qav::UserProgramFolder();
    if (!folder.settings.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder.root, ec);
    }
    const auto lock = qav::TakeInstanceLock(folder.root, other, &why);
    if (other == qav::OtherInstance::Runs)
        return 0; // the running instance goes on; this one leaves no trace
    if (other == qav::OtherInstance::Unknown) {
        // Two instances would fight over the same files: better none than two.
        qCritical("quarlin-av: cannot make sure that no other instance runs: %s", qPrintable(why));
        return 1;
    }

    qav::MAIN w(qav::MakeUserProgramFolder());
    QObject::connect(&w, &qav::MAIN::closed, &app, &QApplication::quit);

    // Being asked to end (logout, shutdown, kill) closes the window, which
    // saves. A request that came before the event loop runs waits in the pipe.
    if (pipeReady) {
        auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &w, [&w] {
            char c;
            [[maybe_unused]] const ssize_t n = ::read(signalPipe[0], &c, 1);
            w.close();
        });
    }
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &w, [&w] { w.close(); });

    w.Load();
    // Without a notification area the window could never be reached: when
    // none has appeared shortly after start, the window shows itself.
    QTimer::singleShot(10000, &w, [&w] {
        if (!QSystemTrayIcon::isSystemTrayAvailable() && w.HiddenAtStart())
            w.ShowWindowWithoutTray();
    });
    const int code = app.exec();
    // Everything is saved by now. Work still reading in the background (a
    // file on a stalled network share, say) gets a moment to stop, and is
    // then left behind: ending must not wait for it.
    if (!qav::WaitForBackgroundWork(1500)) {
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}
