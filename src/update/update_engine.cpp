#include "update/update_engine.h"

#include "store/item_rule.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qav {

std::string ConfiguredServer(const ProgramFolder& folder, const std::string& given)
{
    if (!given.empty())
        return given;
    if (const char* env = std::getenv("QUARLIN_UPDATE_SERVER"); env && *env)
        return env;
    if (const auto file = ReadWholeFile(folder.Options("UpdateServer"), 4096)) {
        const auto lines = SplitLines(*file);
        if (!lines.empty() && !lines.front().empty())
            return std::string(lines.front());
    }
    return std::string(update::kDefaultServer);
}

UpdateEngine::UpdateEngine(ProgramFolder folder, QObject* parent)
    : QObject(parent)
    , folder_(std::move(folder))
{
    nam_.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    idle_.setSingleShot(true);
    whole_.setSingleShot(true);
    auto seconds = [](int ms) { return QString::number(ms / 1000.0, 'g', 3).toStdString() + " s"; };
    connect(&idle_, &QTimer::timeout, this, [this, seconds] {
        // Data that came while this thread was busy (a slow disk) may still
        // wait in the queue: it is looked at first.
        const std::uint64_t seen = activity_;
        QMetaObject::invokeMethod(
            this,
            [this, seen, seconds] {
                if (!reply_ || idle_.isActive())
                    return;
                if (activity_ != seen)
                    return idle_.start(settings_.idleTimeoutMs);
                Fail("no answer from the server for " + seconds(settings_.idleTimeoutMs) + " while asking for " +
                     requestPath_);
            },
            Qt::QueuedConnection);
    });
    connect(&whole_, &QTimer::timeout, this,
            [this, seconds] { Fail(requestPath_ + " did not arrive within " + seconds(settings_.fileTimeoutMs)); });
}

UpdateEngine::~UpdateEngine()
{
    Cancel();
}

void UpdateEngine::SetState(const QString& s)
{
    state_ = s;
    emit stateChanged(s);
}

void UpdateEngine::Start(const Settings& settings, const std::string& localVersion)
{
    if (running_)
        return;
    running_ = true;
    ++run_;
    settings_ = settings;
    error_.clear();
    newVersion_.clear();
    dlist_.clear();
    downloaded_.clear();
    local_ = localVersion;
    SetState(QStringLiteral("Connecting"));
    std::string why;
    const auto server = update::ParseServer(settings_.server, &why);
    if (!server)
        return Fail(why + ": " + settings_.server);
    server_ = *server;
    lock_ = std::make_unique<FileLock>(update::UpdateLockFile(folder_));
    if (!lock_->Held())
        return Fail(lock_->Error() == EWOULDBLOCK ? "another update of " + folder_.root.string() + " is under way"
                                                  : "cannot lock " + update::UpdateLockFile(folder_).string() + ": " +
                                                        std::strerror(lock_->Error()));
    update::RemoveLeftovers(folder_);
    versionBody_.clear();
    Request(
        "/Update/Version.qsm", update::kVersionFileMax,
        [this](const QByteArray& piece) {
            versionBody_.append(piece.constData(), static_cast<std::size_t>(piece.size()));
            return true;
        },
        [this](int status) { VersionAnswered(status); });
}

void UpdateEngine::Request(const std::string& path, std::uint64_t maxBytes, Sink sink, Done done)
{
    StopRequest();
    requestPath_ = path;
    received_ = 0;
    maxBytes_ = maxBytes;
    sink_ = std::move(sink);
    done_ = std::move(done);
    QNetworkRequest req(QUrl(QString::fromStdString(server_.Url() + path)));
    req.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Quarlin Anti-Virus Update"));
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* r = nam_.get(req);
    reply_ = r;
    idle_.start(settings_.idleTimeoutMs);
    whole_.start(settings_.fileTimeoutMs);
    const unsigned run = run_;
    connect(r, &QNetworkReply::requestSent, this, [this, r] {
        if (r != reply_)
            return;
        idle_.start(settings_.idleTimeoutMs);
        ++activity_;
        if (state_ == QStringLiteral("Connecting"))
            SetState(QStringLiteral("Connected"));
    });
    connect(r, &QNetworkReply::metaDataChanged, this, [this, r] {
        if (r != reply_)
            return;
        idle_.start(settings_.idleTimeoutMs);
        ++activity_;
        const QVariant length = r->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toULongLong() > maxBytes_)
            Fail(requestPath_ + " is larger than " + std::to_string(maxBytes_) + " bytes");
    });
    connect(r, &QNetworkReply::readyRead, this, [this, r] {
        if (r != reply_)
            return;
        idle_.start(settings_.idleTimeoutMs);
        ++activity_;
        const QByteArray piece = r->readAll();
        received_ += static_cast<std::uint64_t>(piece.size());
        if (received_ > maxBytes_)
            return Fail(requestPath_ + " is larger than " + std::to_string(maxBytes_) + " bytes");
        if (!sink_(piece))
            return Fail("cannot save " + requestPath_ + ": " + body_->errorString().toStdString());
    });
    connect(r, &QNetworkReply::finished, this, [this, r, run] {
        if (r != reply_ || run != run_)
            return;
        idle_.stop();
        whole_.stop();
        const QByteArray rest = r->readAll();
        received_ += static_cast<std::uint64_t>(rest.size());
        if (received_ > maxBytes_)
            return Fail(requestPath_ + " is larger than " + std::to_string(maxBytes_) + " bytes");
        if (!rest.isEmpty() && !sink_(rest))
            return Fail("cannot save " + requestPath_);
        const QVariant code = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const int status = code.isValid() ? code.toInt() : 0;
        // A transfer that broke off is a failure whatever the status said.
        if (r->error() != QNetworkReply::NoError && (status == 0 || (status >= 200 && status < 300)))
            return Fail(requestPath_ + ": " + r->errorString().toStdString());
        Done done = std::move(done_);
        StopRequest();
        done(status);
    });
}

void UpdateEngine::StopRequest()
{
    idle_.stop();
    whole_.stop();
    if (QNetworkReply* r = reply_) {
        reply_ = nullptr;
        r->disconnect(this);
        r->abort();
        r->deleteLater();
    }
}

void UpdateEngine::VersionAnswered(int status)
{
    SetState(QStringLiteral("Checking"));
    if (status < 200 || status > 299)
        return Fail("the server answered " + std::to_string(status) + " for /Update/Version.qsm");
    const auto server = update::ParseServerVersion(versionBody_);
    if (!server)
        return Fail("the server's version is not a whole number");
    const std::uint64_t local = update::LocalVersion(local_);
    if (local >= *server)
        return End(QStringLiteral("Version OK"), true);
    if (*server - local > update::kMaxVersionGap)
        return Fail("the server's version " + std::to_string(*server) + " is more than " +
                    std::to_string(update::kMaxVersionGap) + " versions ahead of " + std::to_string(local));
    newVersion_ = std::to_string(*server);
    SetState(QStringLiteral("Updating"));
    std::string why;
    if (!MakeFolder(update::DownloadFolder(folder_), &why))
        return Fail(why);
    dlist_ = update::DownloadList(local, *server);
    current_ = 0;
    NextFile();
}

void UpdateEngine::NextFile()
{
    if (current_ == dlist_.size()) {
        // Everything is here: the database changes now, in one step, off the UI thread.
        const unsigned run = run_;
        apply_ = std::thread([this, run, folder = folder_, version = newVersion_, files = downloaded_] {
            std::string error;
            const bool ok = update::ApplyUpdate(folder, version, files, &error);
            QMetaObject::invokeMethod(
                this,
                [this, run, ok, error] {
                    if (run == run_ && running_)
                        Applied(ok, error);
                },
                Qt::QueuedConnection);
        });
        return;
    }
    const std::string name = dlist_[current_];
    const auto path = update::DownloadFolder(folder_) / name;
    body_ = std::make_unique<QFile>(QString::fromStdString(path.string()));
    if (!body_->open(QIODevice::WriteOnly | QIODevice::Truncate))
        return Fail("cannot save " + name + ": " + body_->errorString().toStdString());
    downloaded_.push_back({name, path, false});
    tail_.clear();
    htmlSeen_ = false;
    Request(
        "/Update/" + name, update::kListFileMax,
        [this](const QByteArray& piece) {
            const QByteArray look = tail_ + piece;
            htmlSeen_ = htmlSeen_ || update::IsErrorPage(std::string_view(look.constData(), look.size()));
            tail_ = look.right(5);
            return body_->write(piece) == piece.size();
        },
        [this](int status) { FileAnswered(status); });
}

void UpdateEngine::FileAnswered(int status)
{
    update::Downloaded& d = downloaded_.back();
    const bool system = d.name.size() > 4 && d.name.substr(d.name.size() - 4) == ".qsb";
    if (!body_->flush())
        return Fail("cannot save " + d.name + ": " + body_->errorString().toStdString());
    body_->close();
    if (system && (status == 404 || status == 410 || ((status >= 200 && status < 300) && htmlSeen_))) {
        d.skipped = true; // a version without new system signatures
    } else if (status < 200 || status > 299) {
        return Fail("the server answered " + std::to_string(status) + " for /Update/" + d.name);
    }
    ++current_;
    NextFile();
}

void UpdateEngine::Applied(bool ok, const std::string& error)
{
    if (apply_.joinable())
        apply_.join();
    if (!ok)
        return Fail(error);
    update::RemoveLeftovers(folder_);
    if (!reload)
        return End(QStringLiteral("Update OK"), true);
    const unsigned run = run_;
    reload([this, run] {
        if (run == run_ && running_)
            End(QStringLiteral("Update OK"), true);
    });
}

void UpdateEngine::Fail(const std::string& why)
{
    if (!running_)
        return;
    error_ = why;
    End(QStringLiteral("Update Error"), false);
}

void UpdateEngine::End(const QString& state, bool ok)
{
    Stop();
    SetState(state);
    emit finished(ok);
}

void UpdateEngine::Cancel()
{
    if (running_)
        Stop();
}

void UpdateEngine::Stop()
{
    StopRequest();
    // A database being swapped in is let finish: it is whole either way.
    if (apply_.joinable())
        apply_.join();
    body_.reset();
    if (lock_ && lock_->Held())
        update::RemoveLeftovers(folder_);
    lock_.reset();
    running_ = false;
    ++run_;
}

} // namespace qav
