// The database update against real servers on 127.0.0.1: nginx serving two
// versions, and a small server of the tests' own for answers a good server
// never gives. quarlin-update runs as a real process; the window's update
// runs offscreen.

#include "app/main_window.h"
#include "scanner/scan_controller.h"
#include "nginx_server.h"
#include "journal_standin.h"
#include "testutil.h"
#include "store/state_files.h"
#include "update/update_controller.h"
#include "update/update_engine.h"
#include "update/update_plan.h"
#include "update/version_signature.h"
#include "widget_testutil.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QtTest>

#include <csignal>
#include <cstring>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

using namespace qav;
using namespace qavtest;

namespace {

// Runs the update program as a child process against local servers and checks the database files
// it leaves behind. nginx serves well-formed versions, while RawServer starts a script that
// answers each path by a JSON rule (body, kind, status) and logs the requests, so broken, slow or
// endless answers can be staged. Before each test the old database is rewritten at version 12.
// Update() runs the program and gathers its exit code, its state lines and its error text into
// Result, and Data() or Md5OfData snapshot the data files so that failed runs can be shown to
// change nothing. Some tests drive the engine or the main window in-process instead.
struct Result {
    int code = -1;
    QStringList states;
    QString err;
};

class RawServer {
public:
    RawServer(const QString& dir, const QJsonObject& rules)
    {
        WriteBytes(dir + "/rules.json", QJsonDocument(rules).toJson());
        log_ = dir + "/raw.log";
        // Removing an old log means Log() shows only the requests seen by this server.
        QFile::remove(log_);
        EndsWithTheTest(p_);
        p_.start("python3", {QStringLiteral(QAV_RAW_SERVER), dir + "/rules.json", log_});
        // The script prints its port as its first line; if none comes within 10 s, port_ stays 0.
        if (p_.waitForReadyRead(10000))
            port_ = p_.readLine().trimmed().toInt();
    }
    ~RawServer()
    {
        // The script is killed and reaped before the next test starts another one with a rules
        // file at the same path.
        p_.kill();
        p_.waitForFinished();
    }
    QString Url() const { return QString("http://127.0.0.1:%1").arg(port_); }
    QByteArray Log() const { return ReadBytes(log_); }

private:
    QProcess p_;
    QString log_;
    int port_ = 0;
};

// kind selects how the script answers, such as "hang", "truncated" or "chunked"; the defaults give
// a plain answer with status 200.
QJsonObject Rule(const QString& body, const QString& kind = "normal", int status = 200)
{
    return QJsonObject{{"body", body}, {"kind", kind}, {"status", status}};
}

QByteArray Md5OfData(const QString& home)
{
    QCryptographicHash h(QCryptographicHash::Md5);
    // Each file is followed by "|", so bytes moved from one file to the next still change the sum.
    // A missing file reads as "<missing>", so an absent file and an empty one give different sums.
    for (const char* f : {"Version.qsm", "VBase.qsm", "VNames.qsm", "QSignature.qsm"}) {
        h.addData(ReadBytes(home + "/Data/" + f));
        h.addData("|");
    }
    return h.result().toHex();
}

} // namespace

class TstUpdate : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;

    QString Home(const QString& rel = QString()) const { return dir_.path() + "/home/" + rel; }
    // removeRecursively first drops whatever the previous test left, so every test starts at
    // version 12 with one line in each list.
    void OldDatabase()
    {
        QDir(Home()).removeRecursively();
        WriteBytes(Home("Data/Version.qsm"), "12\r\n");
        WriteBytes(Home("Data/VBase.qsm"), "1\r\n");
        WriteBytes(Home("Data/VNames.qsm"), "Old\r\n");
        WriteBytes(Home("Data/QSignature.qsm"), "9\r\n");
        WriteBytes(Home("Options/Options"), "AV_False\r\n");
    }
    // Maps each file name in Data/ to its bytes, so comparing two snapshots shows any file added,
    // removed or changed.
    QMap<QString, QByteArray> Data() const
    {
        QMap<QString, QByteArray> m;
        for (const QString& f : QDir(Home("Data")).entryList(QDir::Files))
            m[f] = ReadBytes(Home("Data/" + f));
        return m;
    }
    // The server's silence the rows of hostile answers wait out: short, yet
    // long enough for a loaded machine (or a sanitizer build) to answer in.
    Result Update(const QString& server, const QStringList& extra = {"--timeout", "1.5"})
    {
        // States are the non-empty stdout lines. A run still going after 60 s is killed, and the
        // default Result (code -1) is returned.
        QProcess p;
        p.start(QStringLiteral(QAV_UPDATE_EXE), QStringList{"--home", Home(), "--server", server} + extra);
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished();
            return {};
        }
        return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts),
                QString::fromUtf8(p.readAllStandardError())};
    }
    // The staging folders must be gone after every run, whether it worked or failed.
    void NoLeftovers()
    {
        QVERIFY(!QFile::exists(Home("Data.new")));
        QVERIFY(!QFile::exists(Home("Data.download")));
    }
    void ServeTwoVersions(const Nginx& n)
    {
        // The server is at 14 and the local database at 12, so versions 13 and 14 are fetched.
        // 13.vsx holds two signatures and 13.vnx two names to match.
        n.Serve("Version.qsm", "14\r\n");
        n.Serve("13.vsx", "111\r\n222");
        n.Serve("13.vnx", "V13a\r\nV13b");
        n.Serve("13.qsb", "333");
        n.Serve("14.vsx", "444");
        n.Serve("14.vnx", "V14");
        // No 14.qsb: nginx answers 404 with its error page.
    }

private slots:
    void initTestCase()
    {
        if (!QFile::exists(QStringLiteral(QAV_NGINX)))
            QSKIP("nginx is not installed (scripts/install-deps.sh installs it)");
        // XDG_CONFIG_HOME moves user configuration into the temporary folder. Unsetting the
        // variable keeps the environment from overriding the server chosen by each test.
        qputenv("XDG_CONFIG_HOME", (dir_.path() + "/config").toUtf8());
        qunsetenv("QUARLIN_UPDATE_SERVER");
    }
    void init() { OldDatabase(); }

    void serverAddresses_data()
    {
        // The rows show that the scheme is case-folded and outer spaces and a trailing slash are
        // trimmed. Only a scheme, a host and a port from 1 to 65535 are accepted; paths, users,
        // queries and control characters are refused.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("url"); // empty: refused
        QTest::newRow("http") << "http://update.example.org"
                              << "http://update.example.org";
        QTest::newRow("https with port and slash") << " HTTPS://h.example:8443/ "
                                                   << "https://h.example:8443";
        QTest::newRow("IPv6") << "http://[::1]:8080"
                              << "http://[::1]:8080";
        QTest::newRow("no scheme") << "update.example.org"
                                   << "";
        QTest::newRow("ftp") << "ftp://h"
                             << "";
        QTest::newRow("path") << "http://h/Update"
                              << "";
        QTest::newRow("user") << "http://u@h"
                              << "";
        QTest::newRow("query") << "http://h?x=1"
                               << "";
        QTest::newRow("port 0") << "http://h:0"
                                << "";
        QTest::newRow("port too large") << "http://h:65536"
                                        << "";
        QTest::newRow("port not a number") << "http://h:8o"
                                           << "";
        QTest::newRow("no host") << "http://:80"
                                 << "";
        QTest::newRow("control character") << "http://h\r\nX: y"
                                           << "";
    }
    void serverAddresses()
    {
        QFETCH(QString, text);
        QFETCH(QString, url);
        std::string why;
        const auto s = update::ParseServer(text.toStdString(), &why);
        QCOMPARE(s ? QString::fromStdString(s->Url()) : QString(), url);
        // why must be filled exactly when the address is refused.
        QCOMPARE(why.empty(), !url.isEmpty());
    }

    void theShippedPlaceholderSaysWhereToSetTheServer()
    {
        // The address shipped stands for none: the error says where to set one.
        const Result r = Update(QString::fromLatin1(update::kDefaultServer.data(), int(update::kDefaultServer.size())));
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains("no update server is set") && r.err.contains("Options/UpdateServer"), qPrintable(r.err));
    }

    void versionsAndQueue()
    {
        using namespace update;
        // A decimal number with an optional fraction is accepted and the fraction dropped. Empty
        // text, signs, a bare point, spaces, HTML and values beyond 64 bits are refused.
        QCOMPARE(ParseServerVersion("14\r\n"), std::optional<std::uint64_t>(14));
        QCOMPARE(ParseServerVersion(" 14 "), std::optional<std::uint64_t>(14));
        QCOMPARE(ParseServerVersion("14.5\r\n"), std::optional<std::uint64_t>(14)); // the fraction is dropped
        for (const char* bad : {"", "14a", "-1", "1.", ".5", "1.5.2", "1 4", "<html>", "99999999999999999999999"})
            QVERIFY2(!ParseServerVersion(bad), bad);
        // An empty local version counts as 0; otherwise the whole part is taken.
        QCOMPARE(LocalVersion(""), 0u);
        QCOMPARE(LocalVersion("12"), 12u);
        QCOMPARE(LocalVersion("4.7"), 4u);
        QCOMPARE(LocalVersion(VersionText("4.7")), 4u); // as Version.qsm shows it
        // The list holds five files for each version from the local version + 1 up to the server's
        // inclusive; the third argument adds a .sig per version. It is empty when the server's
        // version is not above the local one.
        QCOMPARE(DownloadList(12, 14), (std::vector<std::string>{"13.vsx", "13.vnx", "13.qsb", "13.vhx", "13.qhx",
                                                                  "14.vsx", "14.vnx", "14.qsb", "14.vhx", "14.qhx"}));
        QCOMPARE(DownloadList(12, 13, true),
                 (std::vector<std::string>{"13.vsx", "13.vnx", "13.qsb", "13.vhx", "13.qhx", "13.sig"}));
        QVERIFY(DownloadList(14, 14).empty());
        QVERIFY(DownloadList(15, 14).empty());
    }

    void serverSetting()
    {
        // Trace of precedence: the built-in default, then the first line of Options/UpdateServer,
        // then the environment variable, then an explicit argument, each overriding the one
        // before.
        const ProgramFolder folder{S(Home())};
        QCOMPARE(QString::fromStdString(ConfiguredServer(folder)), QString("http://update.quarlin-av.invalid"));
        WriteBytes(Home("Options/UpdateServer"), "http://from-file:81\r\nignored\r\n");
        QCOMPARE(QString::fromStdString(ConfiguredServer(folder)), QString("http://from-file:81"));
        qputenv("QUARLIN_UPDATE_SERVER", "http://from-env");
        QCOMPARE(QString::fromStdString(ConfiguredServer(folder)), QString("http://from-env"));
        QCOMPARE(QString::fromStdString(ConfiguredServer(folder, "http://given")), QString("http://given"));
        qunsetenv("QUARLIN_UPDATE_SERVER");
    }

    void updatesFromNginx()
    {
        Nginx n(dir_.path() + "/nginx");
        QVERIFY(n.Runs());
        ServeTwoVersions(n);
        const Result r = Update(n.Url());
        QCOMPARE(r.err, QString());
        QCOMPARE(r.code, 0);
        QCOMPARE(r.states, (QStringList{"Connecting", "Connected", "Checking", "Updating", "Update OK"}));
        QCOMPARE(ReadBytes(Home("Data/Version.qsm")), QByteArray("14\r\n"));
        // Each new file's lines are appended with CR LF after the old lines, in version order.
        QCOMPARE(ReadBytes(Home("Data/VBase.qsm")), QByteArray("1\r\n111\r\n222\r\n444\r\n"));
        QCOMPARE(ReadBytes(Home("Data/VNames.qsm")), QByteArray("Old\r\nV13a\r\nV13b\r\nV14\r\n"));
        QCOMPARE(ReadBytes(Home("Data/QSignature.qsm")), QByteArray("9\r\n333\r\n")); // 14.qsb: 404, skipped
        QVERIFY(!QFile::exists(Home("Data/VHash.qsm"))); // no hashes anywhere: none kept
        QVERIFY(!QFile::exists(Home("Data/QHash.qsm")));
        NoLeftovers();
        // What the server saw: the paths in order, our user agent, its host.
        const QString host = n.Url().mid(7);
        QStringList expected;
        // The expected list shows the version file first, then all five files of each version,
        // missing ones included, in order.
        for (const char* f : {"Version.qsm", "13.vsx", "13.vnx", "13.qsb", "13.vhx", "13.qhx", "14.vsx", "14.vnx",
                              "14.qsb", "14.vhx", "14.qhx"})
            expected << QString("GET /Update/%1 HTTP/1.1|Quarlin Anti-Virus Update|%2").arg(f, host);
        QCOMPARE(n.Requests(), expected);

        // The local database is now at 14, equal to the server's, so the run stops at "Version OK"
        // and nothing is downloaded.
        const Result again = Update(n.Url());
        QCOMPARE(again.code, 0);
        QCOMPARE(again.states, (QStringList{"Connecting", "Connected", "Checking", "Version OK"}));
        QCOMPARE(ReadBytes(Home("Data/Version.qsm")), QByteArray("14\r\n"));
    }

    void aUsersUpdateStartsFromTheMachinesDatabase()
    {
        // A user's update adds to the newest database there is (here the
        // machine's, which the user cannot write) and puts the result in the
        // user's own folder; the machine's stays as it was.
        Nginx n(dir_.path() + "/nginx");
        QVERIFY(n.Runs());
        ServeTwoVersions(n);
        OldDatabase(); // the machine's, at 12
        const QByteArray machineBefore = Md5OfData(Home());
        const QString own = dir_.path() + "/own";
        QDir(own).removeRecursively();
        const ProgramFolder user{S(own), {S(Home()), S(own)}, S(dir_.path() + "/etc"), true};
        UpdateEngine engine(user);
        QSignalSpy finished(&engine, &UpdateEngine::finished);
        UpdateEngine::Settings settings;
        settings.server = n.Url().toStdString();
        // LoadVersion(user) reads 12 from the machine's database while the user's folder is still
        // empty. The engine works asynchronously and reports through finished with a success flag.
        engine.Start(settings, LoadVersion(user));
        QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 30000);
        QVERIFY2(finished.first().first().toBool(), engine.Error().c_str());
        QCOMPARE(ReadBytes(own + "/Data/Version.qsm"), QByteArray("14\r\n"));
        QCOMPARE(ReadBytes(own + "/Data/VBase.qsm"), QByteArray("1\r\n111\r\n222\r\n444\r\n"));
        QCOMPARE(ReadBytes(own + "/Data/VNames.qsm"), QByteArray("Old\r\nV13a\r\nV13b\r\nV14\r\n"));
        QCOMPARE(Md5OfData(Home()), machineBefore);
        // After the update the user's own Data folder is the newest, so Database() now points
        // there.
        QCOMPARE(user.Database(), std::filesystem::path(S(own)) / "Data");
        QVERIFY(!QFile::exists(own + "/Data.new") && !QFile::exists(own + "/Data.download"));

        // Versions fetched for 12 are never added to a database that has moved
        // on meanwhile (the machine's timer got there first).
        std::string why;
        // The last argument says the versions were fetched for base 12, while the user's database
        // is already at 14. The update is refused, the reason is given and nothing changes.
        QVERIFY(!update::ApplyUpdate(user, "13", {}, &why, nullptr, 12));
        QVERIFY2(why.find("changed to version 14") != std::string::npos, why.c_str());
        QCOMPARE(ReadBytes(own + "/Data/Version.qsm"), QByteArray("14\r\n"));
    }

    void hostileServers_data()
    {
        // Each row's change replaces rules of a server that would otherwise serve version 13
        // correctly. vbase and qsig are checked only when error is empty.
        QTest::addColumn<QJsonObject>("change"); // rules over a good server of version 13
        QTest::addColumn<QString>("error");      // part of the reason; empty: the update works
        QTest::addColumn<QByteArray>("vbase");   // VBase.qsm afterwards when it works
        QTest::addColumn<QByteArray>("qsig");
        const QByteArray unchanged = "1\r\n";
        auto row = [&](const char* name, QJsonObject change, const QString& error, QByteArray vbase = "1\r\n",
                       QByteArray qsig = "9\r\n") { QTest::newRow(name) << change << error << vbase << qsig; };
        row("version 500", {{"/Update/Version.qsm", Rule("13", "normal", 500)}}, "answered 500");
        row("version not a number", {{"/Update/Version.qsm", Rule("13a")}}, "not a whole number");
        row("version an error page", {{"/Update/Version.qsm", Rule("<html>oops</html>")}}, "not a whole number");
        // 10013 - 12 = 10001 versions to fetch, one more than the limit of 10000.
        row("version gap too large", {{"/Update/Version.qsm", Rule("10013")}}, "more than 10000 versions");
        row("version too large a file", {{"/Update/Version.qsm", Rule(QString(2000, '1'))}}, "larger than");
        row("version never answered", {{"/Update/Version.qsm", Rule("", "hang")}}, "no answer");
        row("redirect", {{"/Update/13.vsx", QJsonObject{{"status", 301}, {"body", ""}}}}, "answered 301");
        row("signatures 404", {{"/Update/13.vsx", Rule("<html>", "normal", 404)}}, "answered 404");
        row("names 500", {{"/Update/13.vnx", Rule("x", "normal", 500)}}, "answered 500");
        row("truncated body", {{"/Update/13.vsx", Rule("111", "truncated")}}, "13.vsx");
        row("no header end", {{"/Update/13.vsx", Rule("", "noheaderend")}}, "13.vsx");
        row("never closes", {{"/Update/13.vsx", Rule("111", "noclose")}}, "no answer");
        row("never answers", {{"/Update/13.vnx", Rule("", "hang")}}, "no answer");
        row("trickles", {{"/Update/13.vsx", Rule("", "trickle")}}, "did not arrive within");
        row("data without end", {{"/Update/Version.qsm", Rule("", "huge")}}, "larger than");
        // 13.vsx has two lines and 13.vnx one, and the counts of signatures and names must match.
        row("more signatures than names", {{"/Update/13.vsx", Rule("111\r\n222")}}, "2 virus signatures but 1");
        // Good answers in unusual forms.
        row("chunked", {{"/Update/13.vsx", Rule("-1234567890", "chunked")}}, "", "1\r\n-1234567890\r\n");
        // A missing or HTML system-signature file is treated as absent, so QSignature.qsm keeps
        // only "9" while VBase gains 111.
        row("system signatures missing", {{"/Update/13.qsb", Rule("<html>404</html>", "normal", 404)}}, "",
            "1\r\n111\r\n", "9\r\n");
        row("system signatures an error page", {{"/Update/13.qsb", Rule("<p><html>Not here</html>")}}, "",
            "1\r\n111\r\n", "9\r\n");
        // An empty body still adds one empty line to the list.
        row("empty bodies", {{"/Update/13.vsx", Rule("")}, {"/Update/13.vnx", Rule("")}}, "", "1\r\n\r\n");
        // A body ending in CR LF counts as two lines, the second empty; "111\r\n" therefore adds
        // both 111 and an empty line.
        row("body ending with CR LF", {{"/Update/13.vsx", Rule("111\r\n")}, {"/Update/13.vnx", Rule("V\r\n")}}, "",
            "1\r\n111\r\n\r\n");
    }
    void hostileServers()
    {
        QFETCH(QJsonObject, change);
        QFETCH(QString, error);
        QFETCH(QByteArray, vbase);
        QFETCH(QByteArray, qsig);
        QJsonObject rules{{"/Update/Version.qsm", Rule("13\r\n")},
                          {"/Update/13.vsx", Rule("111")},
                          {"/Update/13.vnx", Rule("V13")},
                          {"/Update/13.qsb", Rule("333")}};
        // For rows that work and leave 13.qsb alone, the old system signature gains 333. Rows that
        // fail expect QSignature.qsm unchanged.
        if (qsig == "9\r\n" && error.isEmpty() && !change.contains("/Update/13.qsb"))
            qsig = "9\r\n333\r\n";
        // The row's rules replace the good ones for the same paths; other paths keep their good
        // answers.
        for (auto it = change.begin(); it != change.end(); ++it)
            rules[it.key()] = it.value();
        RawServer server(dir_.path(), rules);
        const auto before = Data();
        QElapsedTimer t;
        t.start();
        const Result r = Update(server.Url());
        QVERIFY2(t.elapsed() < 30000, "bounded time"); // a file's deadline is 8 x 1.5 s
        if (error.isEmpty()) {
            QCOMPARE(r.err, QString());
            QCOMPARE(r.code, 0);
            QCOMPARE(r.states.last(), QString("Update OK"));
            QCOMPARE(ReadBytes(Home("Data/VBase.qsm")), vbase);
            QCOMPARE(ReadBytes(Home("Data/QSignature.qsm")), qsig);
            QCOMPARE(ReadBytes(Home("Data/Version.qsm")), QByteArray("13\r\n"));
        } else {
            QCOMPARE(r.code, 1);
            QCOMPARE(r.states.value(0), QString("Connecting"));
            QCOMPARE(r.states.last(), QString("Update Error"));
            QVERIFY2(r.err.startsWith("quarlin-update: ") && r.err.contains(error), qPrintable(r.err));
            // On failure, every file in Data/ must be byte for byte as before the run.
            QCOMPARE(Data(), before); // nothing changed
        }
        NoLeftovers();
    }

    void endlessBodyKeepsMemorySmall()
    {
        // A server answering a list file with 200, no length and data without
        // end: the update stops at the size cap, and its memory stays small.
        RawServer server(dir_.path(), {{"/Update/Version.qsm", Rule("13")}, {"/Update/13.vsx", Rule("", "huge")}});
        QProcess p;
        p.start(QStringLiteral(QAV_UPDATE_EXE), {"--home", Home(), "--server", server.Url()});
        QVERIFY(p.waitForStarted());
        const QString status = QString("/proc/%1/status").arg(p.processId());
        qint64 peakKb = 0;
        // VmHWM in /proc/<pid>/status is the peak resident set in kB. Polling every 10 ms while
        // the child runs keeps the highest value seen.
        while (!p.waitForFinished(10)) {
            for (const QByteArray& line : ReadBytes(status).split('\n'))
                if (line.startsWith("VmHWM:"))
                    peakKb = std::max(peakKb, line.mid(6).trimmed().split(' ').value(0).toLongLong());
        }
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QCOMPARE(p.exitCode(), 1);
        // 268435456 bytes is 256 MiB, the size cap the error must name.
        QVERIFY2(err.contains("13.vsx is larger than 268435456 bytes"), qPrintable(err));
        qInfo("peak resident memory: %lld KB", peakKb);
        QVERIFY(peakKb > 0);
#ifndef QAV_SANITIZED
        // Sanitizer builds use much more memory of their own, so the 64 MiB bound is checked only
        // without them.
        QVERIFY2(peakKb < 64 * 1024, qPrintable(QString::number(peakKb)));
#endif
        NoLeftovers();
    }

    void onlyTheHeadersQtCannotLeaveOut()
    {
        // The request names the user agent and the host; of what Qt adds, only
        // what it cannot leave out is there.
        RawServer server(dir_.path(), {{"/Update/Version.qsm", Rule("12")}});
        QCOMPARE(Update(server.Url()).code, 0);
        // The first log line is the JSON record of the first request, holding its request line and
        // its headers.
        const QJsonObject logged = QJsonDocument::fromJson(server.Log().split('\n').value(0)).object();
        QCOMPARE(logged["request"].toString(), QString("GET /Update/Version.qsm HTTP/1.1"));
        QStringList names;
        for (const auto& h : logged["headers"].toArray()) {
            const QString line = h.toString();
            names << line.section(':', 0, 0).toLower();
            if (names.last() == "user-agent")
                QCOMPARE(line, QString("User-Agent: Quarlin Anti-Virus Update"));
        }
        names.sort();
        // Every header name must be one of the allowed five; the check after the loop then
        // requires host and user-agent.
        for (const QString& name : names)
            QVERIFY2(QStringList({"accept-encoding", "accept-language", "connection", "host", "user-agent"})
                         .contains(name),
                     qPrintable(name));
        QVERIFY(names.contains("host") && names.contains("user-agent"));
    }

    void fractionalLocalVersion()
    {
        // A local version "12.7" is version 12: only version 13 is fetched.
        WriteBytes(Home("Data/Version.qsm"), "12.7\r\n");
        RawServer server(dir_.path(), {{"/Update/Version.qsm", Rule("13.2\r\n")},
                                       {"/Update/13.vsx", Rule("111")},
                                       {"/Update/13.vnx", Rule("V13")},
                                       {"/Update/13.qsb", Rule("333")}});
        const Result r = Update(server.Url());
        QCOMPARE(r.err, QString());
        QCOMPARE(r.code, 0);
        QCOMPARE(ReadBytes(Home("Data/Version.qsm")), QByteArray("13\r\n"));
        QCOMPARE(ReadBytes(Home("Data/VBase.qsm")), QByteArray("1\r\n111\r\n"));
        // Reading "12.7" as 12 means the only fetch is for 13; a request for 1.vsx would mean the
        // text was misread.
        QVERIFY(!server.Log().contains("/Update/1.vsx"));
    }

    void keepsWhatItDoesNotOwn()
    {
        // Data/'s mode, each file's mode, and whatever else Data/ holds (a
        // folder with a file, a link, a file of the user's) stay as they were.
        ::chmod(QFile::encodeName(Home("Data")).constData(), 0700);
        ::chmod(QFile::encodeName(Home("Data/VBase.qsm")).constData(), 0600);
        WriteBytes(Home("Data/notes/readme.txt"), "mine");
        ::chmod(QFile::encodeName(Home("Data/notes")).constData(), 0750);
        WriteBytes(Home("Data/extra.qsm"), "extra");
        QVERIFY(QFile::link("extra.qsm", Home("Data/link.qsm")));
        RawServer server(dir_.path(), {{"/Update/Version.qsm", Rule("13")},
                                       {"/Update/13.vsx", Rule("111")},
                                       {"/Update/13.vnx", Rule("V13")},
                                       {"/Update/13.qsb", Rule("333")}});
        QCOMPARE(Update(server.Url()).code, 0);
        auto mode = [&](const QString& rel) {
            struct stat st {};
            // lstat inspects a link itself rather than its target. The mask keeps the permission
            // and special bits, and a missing path gives 0.
            return ::lstat(QFile::encodeName(Home(rel)).constData(), &st) == 0 ? st.st_mode & 07777 : 0u;
        };
        QCOMPARE(mode("Data"), 0700u);
        QCOMPARE(mode("Data/VBase.qsm"), 0600u);
        QCOMPARE(mode("Data/notes"), 0750u);
        QCOMPARE(ReadBytes(Home("Data/notes/readme.txt")), QByteArray("mine"));
        QCOMPARE(ReadBytes(Home("Data/extra.qsm")), QByteArray("extra"));
        QCOMPARE(QFileInfo(Home("Data/link.qsm")).symLinkTarget(), Home("Data/extra.qsm"));
        // Only the appended line changes VBase.qsm; its mode of 0600 is kept.
        QCOMPARE(ReadBytes(Home("Data/VBase.qsm")), QByteArray("1\r\n111\r\n"));
        NoLeftovers();
    }

    void fullDiskSaysWhy()
    {
        // The program folder on a small filesystem of the test's own (a tmpfs,
        // mounted in the test's own mount namespace): the download fills it.
        const QString small = dir_.path() + "/small";
        QDir().mkpath(small);
        // Without root, or if mounting fails, the test is skipped. The 64 KiB tmpfs cannot hold
        // the 200000-byte signature file served below.
        if (::geteuid() != 0 ||
            ::mount("quarlin-test", QFile::encodeName(small).constData(), "tmpfs", 0, "size=64k") != 0)
            QSKIP("needs root to mount a small filesystem of its own");
        const QString home = small + "/home";
        WriteBytes(home + "/Data/Version.qsm", "12\r\n");
        WriteBytes(home + "/Data/VBase.qsm", "1\r\n");
        WriteBytes(home + "/Data/VNames.qsm", "Old\r\n");
        RawServer server(dir_.path(), {{"/Update/Version.qsm", Rule("13")},
                                       {"/Update/13.vsx", Rule(QString(200000, '7'))},
                                       {"/Update/13.vnx", Rule("V13")}});
        QProcess p;
        p.start(QStringLiteral(QAV_UPDATE_EXE), {"--home", home, "--server", server.Url()});
        QVERIFY(p.waitForFinished(30000));
        const QString err = QString::fromUtf8(p.readAllStandardError());
        ::umount2(QFile::encodeName(small).constData(), MNT_DETACH);
        QCOMPARE(p.exitCode(), 1);
        QVERIFY2(err.contains("No space left on device"), qPrintable(err));
    }

    void wholeUpdateHasATimeLimit()
    {
        // A server that keeps sending, slowly enough never to be silent: the
        // update ends at its time limit, from the option file or the command.
        RawServer server(dir_.path(), {{"/Update/Version.qsm", Rule("13")}, {"/Update/13.vsx", Rule("", "trickle")}});
        // The trickle keeps each read's 5 s timeout from firing, so only the whole-update limit of
        // 1 s from the option file can end the run, well within 4 s.
        WriteBytes(Home("Options/UpdateTimeLimit"), "1\r\n");
        QElapsedTimer t;
        t.start();
        Result r = Update(server.Url(), {"--timeout", "5"});
        QVERIFY(t.elapsed() < 4000);
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains("did not end within 1 s"), qPrintable(r.err));
        QFile::remove(Home("Options/UpdateTimeLimit"));
        // With the option file removed, the command-line limit applies.
        r = Update(server.Url(), {"--timeout", "5", "--time-limit", "2"});
        QVERIFY2(r.err.contains("did not end within 2 s"), qPrintable(r.err));
        NoLeftovers();
    }

    void hashesKeptInStep()
    {
        // The old database has no hashes; version 13 brings some, 14 none
        // (404), 15 system signatures with theirs: every hash list stays line
        // for line with its signatures.
        Nginx n(dir_.path() + "/nginx-hashes");
        QVERIFY(n.Runs());
        const QByteArray h1(64, 'a'), h2(64, 'b');
        ServeTwoVersions(n);
        n.Serve("13.vhx", h1 + "\r\n");
        QCOMPARE(Update(n.Url()).err, QString());
        QCOMPARE(ReadBytes(Home("Data/VBase.qsm")), QByteArray("1\r\n111\r\n222\r\n444\r\n"));
        QCOMPARE(ReadBytes(Home("Data/VHash.qsm")), "\r\n" + h1 + "\r\n\r\n\r\n");
        QVERIFY(!QFile::exists(Home("Data/QHash.qsm")));
        n.Serve("Version.qsm", "15\r\n");
        n.Serve("15.vsx", "555");
        n.Serve("15.vnx", "V15");
        n.Serve("15.vhx", h2);
        n.Serve("15.qsb", "666\r\n777");
        n.Serve("15.qhx", "\r\n" + h1);
        QCOMPARE(Update(n.Url()).err, QString());
        QCOMPARE(ReadBytes(Home("Data/VHash.qsm")), "\r\n" + h1 + "\r\n\r\n\r\n" + h2 + "\r\n");
        QCOMPARE(ReadBytes(Home("Data/QSignature.qsm")), QByteArray("9\r\n333\r\n666\r\n777\r\n"));
        QCOMPARE(ReadBytes(Home("Data/QHash.qsm")), "\r\n\r\n\r\n" + h1 + "\r\n");
        NoLeftovers();
    }

    void newDatabaseTestedBeforeSwap_data()
    {
        QTest::addColumn<QJsonObject>("change");
        QTest::addColumn<QString>("error");
        QTest::newRow("hashes short") << QJsonObject{{"/Update/13.vsx", Rule("111\r\n222")},
                                                     {"/Update/13.vnx", Rule("A\r\nB")},
                                                     {"/Update/13.vhx", Rule(QString(64, 'a'))}}
                                      << "2 virus signatures but 1 virus hashes";
        QTest::newRow("system hashes long")
            << QJsonObject{{"/Update/13.qhx", Rule(QString(64, 'a') + "\r\n")}} << "1 system signatures but 2 system hashes";
        QTest::newRow("not a signature") << QJsonObject{{"/Update/13.vsx", Rule("11x1")}}
                                         << "the new database cannot be used: virus signature 2 is not a signature";
        QTest::newRow("system signature out of range")
            << QJsonObject{{"/Update/13.qsb", Rule("4294967295")}}
            << "the new database cannot be used: system signature 2 is not a signature";
        // The length of 64 is right, but the characters are not hex digits.
        QTest::newRow("hash not hex") << QJsonObject{{"/Update/13.vhx", Rule(QString(64, 'z'))}}
                                      << "virus hash 2 is not a SHA-256";
    }
    void newDatabaseTestedBeforeSwap()
    {
        // A version the program could not use is refused before anything changes.
        QFETCH(QJsonObject, change);
        QFETCH(QString, error);
        QJsonObject rules{{"/Update/Version.qsm", Rule("13\r\n")},
                          {"/Update/13.vsx", Rule("111")},
                          {"/Update/13.vnx", Rule("V13")},
                          {"/Update/13.qsb", Rule("333")}};
        for (auto it = change.begin(); it != change.end(); ++it)
            rules[it.key()] = it.value();
        RawServer server(dir_.path(), rules);
        const auto before = Data();
        const Result r = Update(server.Url(), {"--timeout", "5"});
        QCOMPARE(r.code, 1);
        QCOMPARE(r.states.last(), QString("Update Error"));
        QVERIFY2(r.err.contains(error), qPrintable(r.err));
        QCOMPARE(Data(), before);
        NoLeftovers();
    }

    void signedVersions_data()
    {
        QTest::addColumn<QString>("tamper"); // what happens to the server after signing
        QTest::addColumn<QString>("error");  // empty: the update works
        QTest::newRow("good") << "" << "";
        QTest::newRow("unsigned client, signed server") << "client without key" << "";
        QTest::newRow("signature missing") << "remove 14.sig" << "version 14 is not signed";
        QTest::newRow("signature garbage") << "garbage 13.sig" << "the signature of version 13 does not match";
        QTest::newRow("other key") << "other key" << "the signature of version 13 does not match";
        QTest::newRow("names changed after signing") << "change 13.vnx" << "the signature of version 13 does not match";
        QTest::newRow("system file removed after signing") << "remove 13.qsb" << "the signature of version 13";
        QTest::newRow("signature of another version") << "14.sig as 13.sig" << "the signature of version 13";
        QTest::newRow("key file holds no key") << "bad key file" << "key 1 is not an Ed25519 public key";
    }
    void signedVersions()
    {
        QFETCH(QString, tamper);
        QFETCH(QString, error);
        Nginx n(dir_.path() + "/nginx-signed");
        QVERIFY(n.Runs());
        ServeTwoVersions(n);
        const QString www = dir_.path() + "/nginx-signed/www/Update/";
        // Each call gives a fresh key pair as PEM text; two are made so that one can stand as an
        // untrusted key.
        const auto key = update::GenerateKeyPair();
        const auto other = update::GenerateKeyPair();
        QVERIFY(key && other);
        auto sign = [&](int v, const std::string& privatePem) {
            // The text to sign is built from the files present on the server for version v. The
            // lambda gives each file's path, or nullopt when it is missing, so changing or
            // removing a file after signing changes what the client computes.
            const auto text = update::SignedText(v, [&](const std::string& name) -> std::optional<std::filesystem::path> {
                if (QFile::exists(www + QString::fromStdString(name)))
                    return S(www + QString::fromStdString(name));
                return std::nullopt;
            });
            QVERIFY(text);
            const auto sig = update::SignText(*text, privatePem);
            QVERIFY(sig);
            n.Serve(QString("%1.sig").arg(v), QByteArray::fromStdString(*sig));
        };
        // The "other key" row signs 13 with a key the client never trusts.
        sign(13, tamper == "other key" ? other->privatePem : key->privatePem);
        sign(14, key->privatePem);
        // The client trusts the key (and another, as while a key is rotated).
        if (tamper == "bad key file")
            WriteBytes(Home("Options/UpdateKey"), "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
        else if (tamper != "client without key")
            WriteBytes(Home("Options/UpdateKey"),
                       QByteArray::fromStdString(update::GenerateKeyPair()->publicPem + key->publicPem));
        if (tamper == "remove 14.sig")
            QFile::remove(www + "14.sig");
        if (tamper == "garbage 13.sig")
            n.Serve("13.sig", "bm90IGEgc2lnbmF0dXJl\r\n");
        if (tamper == "change 13.vnx")
            n.Serve("13.vnx", "V13a\r\nV13X");
        if (tamper == "remove 13.qsb")
            QFile::remove(www + "13.qsb");
        // The comma expression copies, removes and renames in turn, so 13.sig ends up holding 14's
        // signature.
        if (tamper == "14.sig as 13.sig")
            QFile::copy(www + "14.sig", www + "13.sig.new"), QFile::remove(www + "13.sig"),
                QFile::rename(www + "13.sig.new", www + "13.sig");
        const auto before = Data();
        const Result r = Update(n.Url(), {"--timeout", "5"});
        if (error.isEmpty()) {
            QCOMPARE(r.err, QString());
            QCOMPARE(r.states.last(), QString("Update OK"));
            QCOMPARE(ReadBytes(Home("Data/Version.qsm")), QByteArray("14\r\n"));
        } else {
            QCOMPARE(r.code, 1);
            QCOMPARE(r.states.last(), QString("Update Error"));
            QVERIFY2(r.err.contains(error), qPrintable(r.err));
            QCOMPARE(Data(), before);
        }
        // The key can be given on the command line too.
        if (tamper == "") {
            OldDatabase();
            WriteBytes(dir_.path() + "/other.pub", QByteArray::fromStdString(other->publicPem));
            const Result withOther = Update(n.Url(), {"--timeout", "5", "--key", dir_.path() + "/other.pub"});
            QVERIFY2(withOther.err.contains("the signature of version 13 does not match"), qPrintable(withOther.err));
            const Result missing = Update(n.Url(), {"--timeout", "5", "--key", dir_.path() + "/none.pub"});
            QVERIFY2(missing.err.contains(": cannot be read") && missing.err.contains("the update key"), qPrintable(missing.err));
        }
        NoLeftovers();
    }

    void resultsReachTheSystemLog()
    {
        // As for the scanner: the journal's socket taken by the test's own,
        // in its own mount namespace.
        JournalStandIn journal;
        if (!journal.Ready())
            QSKIP("needs root to stand in for the journal");
        RawServer server(dir_.path(), {{"/Update/Version.qsm", Rule("13a")}});
        QCOMPARE(Update(server.Url()).code, 1);
        const QList<QByteArray> fields = journal.Fields();
        QVERIFY(!fields.isEmpty());
        for (const char* f : {"QUARLIN_EVENT=update", "QUARLIN_ACTION=Update Error", "SYSLOG_IDENTIFIER=quarlin-update",
                              "PRIORITY=3", "QUARLIN_DETAIL=the server's version is not a whole number"})
            QVERIFY2(fields.contains(f), f);
    }

    void usage()
    {
        QProcess p;
        // Each bad command line must end with exit code 2.
        for (const QStringList& args : {QStringList{"--server", "ftp://x"}, QStringList{"--bogus"},
                                        QStringList{"--timeout", "0"}, QStringList{"--home"},
                                        QStringList{"--time-limit", "0"}}) {
            p.start(QStringLiteral(QAV_UPDATE_EXE), args);
            QVERIFY(p.waitForFinished());
            QCOMPARE(p.exitCode(), 2);
        }
        // One update of a folder at a time.
        {
            // While the lock is held, a second update of the same folder ends with exit code 1 and
            // "another update".
            const FileLock running(update::UpdateLockFile(ProgramFolder{S(Home())}));
            QVERIFY(running.Held());
            const Result r = Update("http://127.0.0.1:1");
            QCOMPARE(r.code, 1);
            QVERIFY2(r.err.contains("another update"), qPrintable(r.err));
        }
        // Nobody listening: an error, at once.
        const Result r = Update(QString("http://127.0.0.1:%1").arg(FreePort()));
        QCOMPARE(r.code, 1);
        QCOMPARE(r.states, (QStringList{"Connecting", "Update Error"}));
        QCOMPARE(ReadBytes(Home("Data/Version.qsm")), QByteArray("12\r\n"));
    }

    void killedWhileApplying()
    {
        // A large database, so that putting the update in takes a while.
        QByteArray sigs, names;
        // 300000 lines in each list make applying the update take long enough to be interrupted
        // partway.
        for (int i = 0; i < 300000; ++i) {
            sigs += QByteArray::number(-2000000000 + i * 7) + "\r\n";
            names += "Big.Virus." + QByteArray::number(i) + "\r\n";
        }
        Nginx n(dir_.path() + "/nginx-big");
        ServeTwoVersions(n);
        auto fresh = [&] {
            OldDatabase();
            WriteBytes(Home("Data/VBase.qsm"), sigs);
            WriteBytes(Home("Data/VNames.qsm"), names);
        };
        fresh();
        const QByteArray oldSum = Md5OfData(Home());
        // Not a test of time limits: room for a machine under load.
        const QStringList patient{"--timeout", "10"};
        QCOMPARE(Update(n.Url(), patient).code, 0);
        const QByteArray newSum = Md5OfData(Home());
        QVERIFY(oldSum != newSum);

        int old = 0, updated = 0;
        for (int trial = 0; trial < 12; ++trial) {
            fresh();
            QProcess p;
            p.start(QStringLiteral(QAV_UPDATE_EXE), {"--home", Home(), "--server", n.Url()});
            QVERIFY(p.waitForStarted());
            // Killed at a random moment after the downloads began.
            while (!p.readAllStandardOutput().contains("Updating") && p.state() == QProcess::Running)
                p.waitForReadyRead(50);
            // The kill lands at a random moment of 0 to 60 ms after "Updating" is seen.
            QThread::usleep(QRandomGenerator::global()->bounded(60000));
            ::kill(static_cast<pid_t>(p.processId()), SIGKILL);
            p.waitForFinished();
            const QByteArray sum = Md5OfData(Home());
            // Either sum is accepted, but never a mix; the counts are only logged.
            QVERIFY2(sum == oldSum || sum == newSum, "a mix of the old and the new database");
            (sum == oldSum ? old : updated)++;
            // And the next update finishes the work.
            const Result r = Update(n.Url(), patient);
            QVERIFY2(r.code == 0, qPrintable(r.err));
            QCOMPARE(Md5OfData(Home()), newSum);
            NoLeftovers();
        }
        qInfo("killed with the old database %d times, with the new %d times", old, updated);
    }

    void fromTheWindow()
    {
        Nginx n(dir_.path() + "/nginx-window");
        ServeTwoVersions(n);
        // The window loads with port 1 set and the file is rewritten afterwards, so the update
        // must read the setting at the moment of the click.
        WriteBytes(Home("Options/UpdateServer"), "http://127.0.0.1:1\r\n");
        auto w = std::make_unique<MAIN>(ProgramFolder{S(Home())});
        QSignalSpy loaded(w.get(), &MAIN::loaded);
        w->Load();
        auto* button = Find<QPushButton>(w.get(), "Update_Button");
        // The button stays disabled until loaded is emitted.
        QVERIFY(!button->isEnabled()); // not while the database loads
        QVERIFY(loaded.wait(10000));
        QVERIFY(button->isEnabled());
        auto label = [&](const char* name) { return Find<QLabel>(w.get(), name)->text(); };
        QCOMPARE(label("UpdateServer"), QString("Update Server: http://127.0.0.1:1"));
        // The setting changes while the window runs: the update and the
        // "More Options" tab follow it.
        WriteBytes(Home("Options/UpdateServer"), n.Url().toUtf8() + "\r\n");
        QCOMPARE(label("US"), QString("Update Status"));
        QCOMPARE(label("BV"), QString("12"));
        QStringList states;
        connect(&w->Updater().Engine(), &UpdateEngine::stateChanged, this,
                [&](UpdateState s) { states << QString::fromLatin1(StateText(s)); });
        QSignalSpy done(&w->Updater(), &UpdateController::finished);
        button->click();
        QVERIFY(!button->isEnabled());
        // Scanner().State() reads 1 while the update runs and 0 once it has finished.
        QCOMPARE(w->Scanner().State(), 1);
        QVERIFY(done.wait(20000));
        QCOMPARE(states, (QStringList{"Connecting", "Connected", "Checking", "Updating", "Update OK"}));
        QCOMPARE(label("US"), QString("Update OK"));
        QCOMPARE(label("UpdateServer"), "Update Server: " + n.Url());
        QVERIFY(Find<QLabel>(w.get(), "US")->toolTip().contains(n.Url()));
        QCOMPARE(label("BV"), QString("14"));
        // BS is the line count of VBase (1, 111, 222, 444: 4) and SS that of QSignature (9, 333:
        // 2).
        QCOMPARE(label("BS"), QString("4"));
        QCOMPARE(label("SS"), QString("2"));
        QCOMPARE(w->Scanner().State(), 0);
        QVERIFY(button->isEnabled());
        // The database shared in memory is reloaded with the new names, not only the files.
        QCOMPARE(w->Shared().db.VN.Items(), (std::vector<std::string>{"Old", "V13a", "V13b", "V14"}));
        button->click();
        QVERIFY(done.wait(20000));
        QCOMPARE(label("US"), QString("Version OK"));
        QVERIFY(button->isEnabled());
        w->close();
    }

    void closingTheWindowDuringAnUpdate()
    {
        RawServer server(dir_.path(), {{"/Update/Version.qsm", Rule("13")},
                                       {"/Update/13.vsx", Rule("111")},
                                       {"/Update/13.vnx", Rule("", "hang")}});
        WriteBytes(Home("Options/UpdateServer"), server.Url().toUtf8() + "\r\n");
        const auto before = Data();
        auto w = std::make_unique<MAIN>(ProgramFolder{S(Home())});
        QSignalSpy loaded(w.get(), &MAIN::loaded);
        w->Load();
        QVERIFY(loaded.wait(10000));
        Find<QPushButton>(w.get(), "Update_Button")->click();
        QTRY_VERIFY(server.Log().contains("13.vnx"));
        QCOMPARE(Find<QLabel>(w.get(), "US")->text(), QString("Updating"));
        QFile::remove(Home("Options/Options"));
        w->close();
        QVERIFY(!w->Updater().Running());
        // Closing must stop the updater, save the options even though the update was cut short,
        // and leave Data/ untouched.
        QVERIFY(QFile::exists(Home("Options/Options"))); // saved as always
        QCOMPARE(Data(), before);
        NoLeftovers();
    }
};

QTEST_MAIN(TstUpdate)
#include "tst_update.moc"
