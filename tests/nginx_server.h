/*
 * Runs nginx in the foreground as a child of the test, on a port found free, serving `dir`/www and
 * logging each request to `dir`/logs/access.log as request line, user agent and host joined by
 * '|'. The constructor writes the config, starts the process and polls the port until it accepts.
 * Serve puts files under www/Update, and Requests reads the access log back one line per request.
 * The destructor sends SIGTERM and kills the process if it has not finished after three seconds.
 */
#pragma once
// A real nginx on 127.0.0.1 serving a folder of the test's own, and the
// small helpers around it. It ends with the test, even when the test crashes.

#include "testutil.h"

#include <QDir>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace qavtest {

// A port free a moment ago.
inline int FreePort()
{
    // Port 0 lets the system choose. The listener closes when `s` goes out of scope, so another
    // program may take the port before nginx binds it.
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

// A server that ends with the test, even when the test crashes.
inline void EndsWithTheTest(QProcess& p)
{
    // The modifier runs in the child before exec, so the kernel sends SIGKILL to nginx when the
    // test process dies.
    p.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

inline bool Accepts(int port)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    return s.waitForConnected(200);
}

class Nginx {
public:
    Nginx(const QString& dir)
        : dir_(dir)
        , port_(FreePort())
    {
        QDir().mkpath(dir + "/logs");
        WriteBytes(dir + "/nginx.conf",
                   QString("daemon off;\nmaster_process off;\n%1pid %2/nginx.pid;\nerror_log %2/logs/error.log;\n"
                           "events { worker_connections 64; }\n"
                           "http {\n"
                           "  log_format q '$request|$http_user_agent|$http_host';\n"
                           "  access_log %2/logs/access.log q;\n"
                           "  client_body_temp_path %2/t1; proxy_temp_path %2/t2; fastcgi_temp_path %2/t3;\n"
                           "  uwsgi_temp_path %2/t4; scgi_temp_path %2/t5;\n"
                           "  server { listen 127.0.0.1:%3; root %2/www; }\n"
                           "}\n")
                       .arg(::geteuid() == 0 ? "user root;\n" : "")
                       .arg(dir)
                       .arg(port_)
                       .toUtf8());
        p_.setProcessChannelMode(QProcess::MergedChannels);
        EndsWithTheTest(p_);
        // Allows up to 100 tries of a 200 ms connect plus a 20 ms pause. The constructor returns
        // either way, so callers must check Runs().
        p_.start(QStringLiteral(QAV_NGINX), {"-p", dir, "-c", dir + "/nginx.conf"});
        for (int i = 0; i < 100 && !Accepts(port_); ++i)
            QThread::msleep(20);
    }
    ~Nginx()
    {
        p_.terminate();
        if (!p_.waitForFinished(3000)) {
            p_.kill();
            p_.waitForFinished();
        }
    }
    QString Url() const { return QString("http://127.0.0.1:%1").arg(port_); }
    void Serve(const QString& name, const QByteArray& body) const { WriteBytes(dir_ + "/www/Update/" + name, body); }
    QStringList Requests() const
    {
        return QString::fromUtf8(ReadBytes(dir_ + "/logs/access.log")).split('\n', Qt::SkipEmptyParts);
    }
    bool Runs() const { return Accepts(port_); }

private:
    QString dir_;
    int port_;
    QProcess p_;
};

} // namespace qavtest
