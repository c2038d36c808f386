#include "update/download.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

namespace qav {
namespace {

// What the network layer may hold for us before we read it, and what we
// read at once: the memory a download takes, however fast the server sends.
constexpr qint64 kReadBuffer = 256 * 1024;
constexpr qint64 kPiece = 64 * 1024;

QString Seconds(int ms)
{
    return QString::number(ms / 1000.0, 'g', 3) + QStringLiteral(" s");
}

} // namespace

Download::Download(QNetworkAccessManager& nam, const QUrl& url, std::string name, Limits limits, Sink sink,
                   QObject* parent)
    : QObject(parent)
    , name_(std::move(name))
    , limits_(limits)
    , sink_(std::move(sink))
{
    QNetworkRequest req(url);
    // Only the user agent is ours; Qt adds the host and the few headers it
    // cannot leave out (the connection, the encodings and languages taken).
    req.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Quarlin Anti-Virus Update"));
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // No data for this long, from the request on, ends the transfer.
    req.setTransferTimeout(limits_.idleMs);
    reply_ = nam.get(req);
    reply_->setParent(this);
    reply_->setReadBufferSize(kReadBuffer);
    whole_ = new QTimer(this);
    whole_->setSingleShot(true);
    connect(whole_, &QTimer::timeout, this, [this] {
        Fail(name_ + " did not arrive within " + Seconds(limits_.wholeMs).toStdString());
    });
    whole_->start(limits_.wholeMs);
    connect(reply_, &QNetworkReply::requestSent, this, &Download::sent);
    connect(reply_, &QNetworkReply::metaDataChanged, this, [this] {
        const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toULongLong() > limits_.maxBytes)
            Fail(TooLarge());
    });
    connect(reply_, &QNetworkReply::readyRead, this, &Download::Take);
    connect(reply_, &QNetworkReply::finished, this, &Download::Finished);
}

Download::~Download()
{
    if (reply_) {
        reply_->disconnect(this);
        reply_->abort();
    }
}

std::string Download::TooLarge() const
{
    return name_ + " is larger than " + std::to_string(limits_.maxBytes) + " bytes";
}

void Download::Take()
{
    char buf[kPiece];
    while (!over_ && reply_->bytesAvailable() > 0) {
        const qint64 n = reply_->read(buf, sizeof buf);
        if (n <= 0)
            break;
        received_ += static_cast<std::uint64_t>(n);
        if (received_ > limits_.maxBytes)
            return Fail(TooLarge());
        std::string why;
        if (!sink_(std::string_view(buf, static_cast<std::size_t>(n)), &why))
            return Fail("cannot save " + name_ + ": " + why);
    }
}

void Download::Finished()
{
    if (over_)
        return;
    Take();
    if (over_)
        return;
    const QVariant code = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int status = code.isValid() ? code.toInt() : 0;
    const QNetworkReply::NetworkError error = reply_->error();
    if (error == QNetworkReply::OperationCanceledError) // only the idle timeout cancels
        return Fail("no answer from the server for " + Seconds(limits_.idleMs).toStdString() + " while asking for " +
                    name_);
    // A transfer that broke off is a failure whatever the status said.
    if (error != QNetworkReply::NoError && (status == 0 || (status >= 200 && status < 300)))
        return Fail(name_ + ": " + reply_->errorString().toStdString());
    over_ = true;
    whole_->stop();
    emit done(status);
}

void Download::Abandon()
{
    over_ = true;
    whole_->stop();
    reply_->disconnect(this);
    reply_->abort();
}

void Download::Fail(const std::string& why)
{
    if (over_)
        return;
    Abandon();
    emit failed(QString::fromStdString(why));
}

} // namespace qav
