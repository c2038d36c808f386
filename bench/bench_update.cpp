// The window's database update from a local nginx: a database of 1,000,000
// virus signatures brought up by 10 versions of 10,000 signatures each.
// Prints the time from the click to "Update OK" and the longest pause of the
// event loop meanwhile; then the peak memory of quarlin-update against a
// server that sends a list file without end.
//   bench_update [WORK_DIR] [RUNS]

#include "app/main_window.h"
#include "event_loop_probe.h"
#include "update/update_controller.h"
#include "update/update_engine.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <vector>

namespace {

// Creates missing parent directories, then replaces any existing file with exactly this content.
void Write(const QString& path, const QByteArray& content)
{
    QDir().mkpath(path.section('/', 0, -2));
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(content);
}

// Numbered lines, each ended by CRLF: Lines(5, 2, "-") gives "-5\r\n-6\r\n"; callers drop the
// final CRLF with chopped(2).
QByteArray Lines(int from, int count, const char* prefix)
{
    QByteArray out;
    for (int i = from; i < from + count; ++i)
        out += prefix + QByteArray::number(i) + "\r\n";
    return out;
}

// Takes a copy to sort and needs at least one value; {1.5, 0.9, 1.2} sorts to {0.9, 1.2, 1.5} and
// gives index 1, which is 1.2, and an even count gives the upper middle value.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A server that answers the version with 13 and any list file with 200, no
// length and data without end, as fast as it is taken.
class EndlessServer : public QTcpServer {
public:
    EndlessServer()
    {
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* c = nextPendingConnection()) {
                connect(c, &QTcpSocket::readyRead, c, [c] {
                    const QByteArray request = c->readAll();
                    if (request.startsWith("GET /Update/Version.qsm")) {
                        // A complete, closed reply announcing version 13, one above the client's
                        // 12, so the client goes on to ask for list files.
                        c->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n13");
                        c->disconnectFromHost();
                        return;
                    }
                    // With no Content-Length and Connection: close, the body ends only when the
                    // socket closes.
                    c->write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
                    // Keeps up to 1 MiB queued in chunks of 7282 nine-byte lines (65538 bytes),
                    // refilled on every bytesWritten, so data flows as fast as the client reads.
                    auto more = [c] {
                        static const QByteArray chunk = QByteArray("1234567\r\n").repeated(7282);
                        while (c->bytesToWrite() < (1 << 20))
                            c->write(chunk);
                    };
                    connect(c, &QTcpSocket::bytesWritten, c, more);
                    more();
                });
                connect(c, &QTcpSocket::disconnected, c, &QObject::deleteLater);
            }
        });
    }
};

// The peak resident memory of quarlin-update against that server, in MB.
double EndlessPeakMb(const QString& work)
{
    EndlessServer server;
    QDir().mkpath(work + "/endless/Data");
    Write(work + "/endless/Data/Version.qsm", "12\r\n");
    QProcess p;
    p.start(QStringLiteral(QAV_UPDATE_EXE),
            {"--home", work + "/endless", "--server", QString("http://127.0.0.1:%1").arg(server.serverPort())});
    p.waitForStarted();
    const QString status = QString("/proc/%1/status").arg(p.processId());
    double peak = 0;
    // VmHWM is the peak resident size in kB, divided by 1024 for MB; taking the maximum over reads
    // keeps the peak once the file is gone.
    while (p.state() != QProcess::NotRunning) {
        QFile f(status);
        if (f.open(QIODevice::ReadOnly))
            for (const QByteArray& line : f.readAll().split('\n'))
                if (line.startsWith("VmHWM:"))
                    peak = std::max(peak, line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024);
        // The server runs in this thread, so without processing events here it would never accept
        // or feed the client.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        p.waitForFinished(5);
    }
    return peak;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString work =
        (argc > 1 && *argv[1] ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(QAV_BUILD_DIR "/bench-work")) +
        "/update";
    // At least one run, so Median always has data.
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    QDir(work).removeRecursively();

    // The server: versions 2 to 11, 10,000 signatures each.
    int port = 0;
    {
        QTcpServer s;
        s.listen(QHostAddress::LocalHost, 0);
        port = s.serverPort();
    }
    // Daemon and master off keep nginx one foreground process under QProcess; the pid, log and
    // temp files all stay under the work directory.
    Write(work + "/nginx/nginx.conf",
          QString("daemon off;\nmaster_process off;\n%1pid %2/nginx.pid;\nerror_log %2/error.log;\n"
                  "events { worker_connections 64; }\nhttp { access_log off;\n"
                  "  client_body_temp_path %2/t1; proxy_temp_path %2/t2; fastcgi_temp_path %2/t3;\n"
                  "  uwsgi_temp_path %2/t4; scgi_temp_path %2/t5;\n"
                  "  server { listen 127.0.0.1:%3; root %2/www; } }\n")
              .arg(::geteuid() == 0 ? "user root;\n" : "")
              .arg(work + "/nginx")
              .arg(port)
              .toUtf8());
    Write(work + "/nginx/www/Update/Version.qsm", "11\r\n");
    // Version v numbers its lines from v * 100000000, so version 2 holds 200000000 to 200009999
    // and no version repeats another's lines or an old signature.
    for (int v = 2; v <= 11; ++v) {
        const QString base = work + "/nginx/www/Update/" + QString::number(v);
        Write(base + ".vsx", Lines(v * 100000000, 10000, "").chopped(2));
        Write(base + ".vnx", Lines(v * 100000000, 10000, "New.Virus.").chopped(2));
        Write(base + ".qsb", Lines(v * 100000000, 100, "-").chopped(2));
    }
    QProcess nginx;
    nginx.start(QStringLiteral(QAV_NGINX), {"-p", work + "/nginx", "-c", work + "/nginx/nginx.conf"});
    // Up to 100 tries of a 100 ms connect plus a 20 ms sleep, about 12 s, for nginx to listen; the
    // benchmark goes on either way.
    for (int i = 0; i < 100; ++i) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
        if (probe.waitForConnected(100))
            break;
        QThread::msleep(20);
    }
    // Built once: old signatures run from -1000000000 to -999000001, below every new one.
    const QByteArray oldSignatures = Lines(-1000000000, 1000000, ""), oldNames = Lines(0, 1000000, "Old.Virus.");

    std::vector<double> times, pauses;
    QString result;
    for (int run = 0; run < runs; ++run) {
        const QString home = work + "/home";
        // Every run starts again from version 1 with the full old database, so each run applies
        // all 10 versions.
        QDir(home).removeRecursively();
        Write(home + "/Data/Version.qsm", "1\r\n");
        Write(home + "/Data/VBase.qsm", oldSignatures);
        Write(home + "/Data/VNames.qsm", oldNames);
        Write(home + "/Data/QSignature.qsm", "");
        Write(home + "/Options/Options", "AV_False\r\n");
        Write(home + "/Options/UpdateServer", QString("http://127.0.0.1:%1\r\n").arg(port).toUtf8());

        qav::MAIN w(qav::ProgramFolder{home.toStdString()});
        w.Load();
        // Loading completes through events, so they are processed until the window reports it is
        // loaded.
        while (!w.IsLoaded())
            app.processEvents(QEventLoop::WaitForMoreEvents);

        EventLoopProbe probe;
        bool done = false;
        // Connected before the click so that even a fast finish sets the flag the loop below waits
        // on.
        QObject::connect(&w.Updater(), &qav::UpdateController::finished, &app, [&] { done = true; });
        QElapsedTimer t;
        probe.Start();
        t.start();
        w.findChild<QPushButton*>("Update_Button")->click();
        while (!done)
            app.processEvents(QEventLoop::WaitForMoreEvents);
        times.push_back(static_cast<double>(t.nsecsElapsed()) / 1e9);
        pauses.push_back(probe.Stop());
        // Only the last run's labels are printed.
        result = w.findChild<QLabel*>("US")->text() + ", " + w.findChild<QLabel*>("BS")->text() +
                 " virus signatures, version " + w.findChild<QLabel*>("BV")->text();
        w.close();
    }
    nginx.terminate();
    nginx.waitForFinished();
    std::printf("update of 1,000,000 signatures by 10 versions of 10,000 from a local nginx, median of %d:\n", runs);
    std::printf("  result: %s\n", qPrintable(result));
    std::printf("  click to \"Update OK\": %.3f s (goal < 2 s)\n", Median(times));
    std::printf("  longest pause of the event loop: median %.1f ms, worst %.1f ms (goal <= 50 ms)\n", Median(pauses),
                *std::max_element(pauses.begin(), pauses.end()));
    std::printf("list file without end, quarlin-update until its 256 MB cap: peak resident memory %.1f MB\n",
                EndlessPeakMb(work));
}
