// The drive scan in the window (offscreen) against quarlin-scan on the same
// tree, and the longest pause of the event loop while the window scans.
//   bench_drive_scan [WORK_DIR] [RUNS] [MAKE_TREE]
// The tree is made once by bench/make_tree.py (or MAKE_TREE, which makes
// the same output) with no viruses; the scan runs with
// "Delete Founded Viruses" on. Without a tree it stops with an error.

#include "app/main_window.h"
#include "event_loop_probe.h"
#include "scanner/file_signature.h"
#include "scanner/scan_controller.h"
#include "scanner/scanner_dialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool Run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    p.start(program, args);
    return p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString work =
        argc > 1 && *argv[1] ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(QAV_BUILD_DIR "/bench-work");
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const QString out = work + "/tree-clean";
    const QString tree = out + "/tree";
    const QString makeTree = argc > 3 && *argv[3] ? QString::fromLocal8Bit(argv[3])
                                                  : QStringLiteral(QAV_SOURCE_DIR "/bench/make_tree.py");
    if (!QFile::exists(out + "/expected.tsv")) {
        std::printf("making the tree ...\n");
        std::fflush(stdout);
        QDir().mkpath(work);
        if (!QFile::exists(makeTree) || !Run("python3", {makeTree, out, "--viruses", "0"}) ||
            !QFile::exists(out + "/expected.tsv")) {
            std::fprintf(stderr, "bench_drive_scan: cannot make the tree with %s; give a tree maker as the third argument\n",
                         qPrintable(makeTree));
            return 2;
        }
    }
    // The tree offered as the only drive.
    const QString mountinfo = work + "/tree-clean-mountinfo";
    {
        QFile f(mountinfo);
        f.open(QIODevice::WriteOnly);
        f.write("31 22 8:2 / " + QFile::encodeName(tree) + " rw - ext4 /dev/sdb1 rw\n");
    }
    qputenv("QUARLIN_MOUNTINFO", QFile::encodeName(mountinfo));
    QDir().mkpath(out + "/Options");
    QFile::remove(out + "/Options/Options");
    {
        QFile f(out + "/Options/Options");
        f.open(QIODevice::WriteOnly);
        f.write("AV_False\r\nDV_True\r\n");
    }

    qav::MAIN w(qav::ProgramFolder{out.toStdString()});
    w.Load();
    while (!w.IsLoaded())
        app.processEvents(QEventLoop::WaitForMoreEvents);
    // First both read every file; the cache has figures of its own below.
    qav::QScan_Module::UseSignatureCache(nullptr);

    // One drive scan of the window, in seconds; 0 when it could not start.
    auto driveScan = [&]() -> double {
        w.findChild<QAbstractButton*>("SDrive_Button")->click();
        qav::DriveDialog* d = qav::OpenMsg6();
        if (!d)
            return 0;
        bool done = false;
        QObject::connect(
            &w.Scanner(), &qav::ScanController::finished, &app, [&] { done = true; }, Qt::SingleShotConnection);
        QElapsedTimer t;
        t.start();
        d->AB->click();
        while (!done)
            app.processEvents(QEventLoop::WaitForMoreEvents);
        return static_cast<double>(t.nsecsElapsed()) / 1e9;
    };

    EventLoopProbe probe;

    std::vector<double> window, command, pauses;
    std::size_t files = 0;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        if (!Run(QStringLiteral(QAV_SCAN_EXE), {"--no-cache", "--home", out, tree})) {
            std::fprintf(stderr, "bench_drive_scan: quarlin-scan failed on %s\n", qPrintable(tree));
            return 2;
        }
        command.push_back(static_cast<double>(t.nsecsElapsed()) / 1e9);

        probe.Start();
        const double seconds = driveScan();
        pauses.push_back(probe.Stop());
        if (seconds == 0)
            return 1;
        window.push_back(seconds);
        files = w.Shared().FL.Count();
    }
    if (files == 0) {
        std::fprintf(stderr, "bench_drive_scan: the drive scan found no files in %s\n", qPrintable(tree));
        return 2;
    }
    const double q = Median(command), m = Median(window);
    std::printf("drive scan of %zu files, median of %d:\n", files, runs);
    std::printf("  window %.3f s   quarlin-scan %.3f s   ratio %.2f (goal <= 1.5)\n", m, q, m / q);
    std::printf("  longest pause of the event loop: median %.1f ms, worst %.1f ms (goal <= 50 ms)\n", Median(pauses),
                *std::max_element(pauses.begin(), pauses.end()));
    // The signature cache: a second drive scan reads no file that did not change.
    const QString cacheFolder = work + "/drive-cache";
    QDir(cacheFolder).removeRecursively();
    qav::QScan_Module::UseSignatureCache(std::make_shared<qav::SignatureCache>(cacheFolder.toStdString()));
    const double withCache[2] = {driveScan(), driveScan()};
    std::printf("  with the signature cache: first %.3f s   second %.3f s   ratio %.3f\n"
                "  (page-cached: the walk is most of it; a drive read from disk twice is in bench_scan.py, goal <= 0.1)\n", withCache[0],
                withCache[1], withCache[1] / withCache[0]);
    w.close();
}
