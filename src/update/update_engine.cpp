/*
 * Runs one database update as a chain of asynchronous steps. Start checks the settings, takes the
 * folder's update lock and fetches Version.qsm. VersionAnswered compares the versions and builds
 * the download list, and NextFile and FileAnswered then fetch each file into the download folder
 * in turn. ApplyUpdate runs in the background, and Applied waits for the optional reload. Any
 * failure goes through Fail, and every ending passes through End, which stops the run, logs it,
 * sets the state and emits finished. run_ exists only while a run is under way.
 */
#include "update/update_engine.h"

#include "async/background.h"
#include "store/item_rule.h"
#include "update/update_log.h"
#include "update/version_files.h"
#include "update/download.h"

#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace qav {

// The given value comes first, then $QUARLIN_UPDATE_SERVER, then the first line of the folder's
// UpdateServer file, then the built-in default.
std::string ConfiguredServer(const ProgramFolder& folder, const std::string& given)
{
    if (!given.empty())
        return given;
    if (const char* env = std::getenv("QUARLIN_UPDATE_SERVER"); env && *env)
        return env;
    // At most 4096 bytes are read, and only the first line counts; an empty first line falls
    // through to the default.
    if (const auto file = ReadWholeFile(folder.UpdateSetting("UpdateServer"), 4096)) {
        const auto lines = SplitLines(*file);
        if (!lines.empty() && !lines.front().empty())
            return std::string(lines.front());
    }
    return std::string(update::kDefaultServer);
}

std::string ServerSetIn(const ProgramFolder& folder)
{
    if (const char* env = std::getenv("QUARLIN_UPDATE_SERVER"); env && *env)
        return "$QUARLIN_UPDATE_SERVER";
    return folder.UpdateSetting("UpdateServer").string();
}

int ConfiguredTimeLimit(const ProgramFolder& folder)
{
    // The file's first item must be a whole number from 1 to 86400. Anything else, or no file at
    // all, gives 1800 seconds.
    if (const auto file = ReadWholeFile(folder.UpdateSetting("UpdateTimeLimit"), 4096)) {
        const std::string first = FirstItem(*file);
        int seconds = 0;
        const auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), seconds);
        if (ec == std::errc() && end == first.data() + first.size() && seconds >= 1 && seconds <= 86400)
            return seconds;
    }
    return 1800;
}

std::optional<update::PublicKeys> ConfiguredKeys(const ProgramFolder& folder, const std::string& given,
                                                 std::string* error)
{
    error->clear();
    // With no key given and no UpdateKey file, there is no key and no error: versions are then
    // taken unsigned.
    const std::filesystem::path file = given.empty() ? folder.UpdateSetting("UpdateKey") : std::filesystem::path(given);
    std::error_code ec;
    if (given.empty() && !std::filesystem::exists(std::filesystem::symlink_status(file, ec)))
        return std::nullopt;
    // The machine's settings ship this file with comments only: no key.
    if (given.empty())
        if (const auto text = ReadWholeFile(file, 1 << 20)) {
            // A file of blank or '#' lines only counts as no key. A file named with --key is
            // always read as keys.
            bool none = true;
            for (std::string_view line : SplitLines(*text))
                none = none && (line.find_first_not_of(" \t") == std::string_view::npos || line.front() == '#');
            if (none)
                return std::nullopt;
        }
    std::string why;
    auto keys = update::ReadPublicKeyFile(file, &why);
    if (!keys)
        *error = "the update key " + file.string() + ": " + why;
    return keys;
}

UpdateEngine::UpdateEngine(ProgramFolder folder, QObject* parent)
    : QObject(parent)
    , folder_(std::move(folder))
{
    nam_.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

UpdateEngine::~UpdateEngine()
{
    Cancel();
}

void UpdateEngine::SetState(UpdateState s)
{
    state_ = s;
    emit stateChanged(s);
}

void UpdateEngine::Start(const Settings& settings, const std::string& localVersion)
{
    // A second Start while a run is under way does nothing.
    if (run_)
        return;
    run_ = std::make_unique<QObject>();
    settings_ = settings;
    // However slowly a server answers, an update ends in time.
    whole_ = std::make_unique<QTimer>();
    // The run timer is created anew for each run and deleted by Stop.
    whole_->setSingleShot(true);
    connect(whole_.get(), &QTimer::timeout, this, [this] {
        Fail("the update did not end within " + std::to_string(settings_.runTimeoutMs / 1000) + " s");
    });
    whole_->start(settings_.runTimeoutMs);
    error_.clear();
    newVersion_.clear();
    dlist_.clear();
    downloaded_.clear();
    local_ = localVersion;
    SetState(UpdateState::Connecting);
    std::string why;
    const auto server = update::ParseServer(settings_.server, &why);
    if (!server)
        return Fail(why + ": " + settings_.server);
    if (!NamesUpdateServer(settings_.server))
        return Fail("no update server is set: write its address (http://host[:port]) in " +
                    folder_.UpdateSetting("UpdateServer").string() + ", or set QUARLIN_UPDATE_SERVER");
    server_ = *server;
    keys_ = ConfiguredKeys(folder_, settings_.keyFile, &why);
    if (!why.empty())
        return Fail(why);
    // A user's own folder, beside the machine's database, is made on need;
    // a program folder of its own never is.
    if (!folder_.databases.empty() && !IsFolder(folder_.root)) {
        std::error_code ec;
        std::filesystem::create_directories(folder_.root, ec);
    }
    // The lock lives in a shared pointer, so the background swap can keep it after this run is
    // stopped. EWOULDBLOCK means another process holds it.
    lock_ = std::make_shared<FileLock>(update::UpdateLockFile(folder_));
    if (!lock_->Held())
        return Fail(lock_->Error() == EWOULDBLOCK ? "another update of " + folder_.root.string() + " is under way"
                                                  : "cannot lock " + update::UpdateLockFile(folder_).string() + ": " +
                                                        std::strerror(lock_->Error()));
    // Files left by an earlier run are removed, and only while the lock is held.
    update::RemoveLeftovers(folder_);
    versionBody_.clear();
    Fetch(
        "/Update/Version.qsm", update::kVersionFileMax,
        [this](std::string_view piece, std::string*) {
            // The version file is collected in memory, capped by kVersionFileMax through the
            // download's limit.
            versionBody_.append(piece);
            return true;
        },
        [this](int status) { VersionAnswered(status); });
}

void UpdateEngine::Fetch(const std::string& path, std::uint64_t maxBytes,
                         std::function<bool(std::string_view, std::string*)> sink, std::function<void(int)> done)
{
    Download::Limits limits;
    limits.idleMs = settings_.idleTimeoutMs;
    limits.wholeMs = settings_.fileTimeoutMs;
    limits.maxBytes = maxBytes;
    // Any current download is abandoned first, and it is kept alive until a later turn of the
    // event loop, since Fetch can run inside that download's own signal.
    Retire();
    download_ = std::make_unique<Download>(nam_, QUrl(QString::fromStdString(server_.Url() + path)), path, limits,
                                           std::move(sink));
    connect(download_.get(), &Download::sent, this, [this] {
        if (state_ == UpdateState::Connecting)
            SetState(UpdateState::Connected);
    });
    connect(download_.get(), &Download::failed, this, [this](const QString& why) { Fail(why.toStdString()); });
    // Retire runs before done, so the next Fetch finds no current download, and the finished
    // object is not deleted while its signal is still being delivered.
    connect(download_.get(), &Download::done, this, [this, done = std::move(done)](int status) {
        Retire();
        done(status);
    });
}

void UpdateEngine::VersionAnswered(int status)
{
    SetState(UpdateState::Checking);
    if (status < 200 || status > 299)
        return Fail("the server answered " + std::to_string(status) + " for /Update/Version.qsm");
    const auto server = update::ParseServerVersion(versionBody_);
    if (!server)
        return Fail("the server's version is not a whole number");
    const std::uint64_t local = update::LocalVersion(local_);
    if (local >= *server)
        return End(UpdateState::VersionOk, true);
    if (*server - local > update::kMaxVersionGap)
        return Fail("the server's version " + std::to_string(*server) + " is more than " +
                    std::to_string(update::kMaxVersionGap) + " versions ahead of " + std::to_string(local));
    // Gaps larger than kMaxVersionGap are refused before any file is listed or any folder made.
    newVersion_ = std::to_string(*server);
    SetState(UpdateState::Updating);
    std::string why;
    if (!MakeFolder(update::DownloadFolder(folder_), &why))
        return Fail(why);
    // Whether keys are configured is passed to DownloadList along with both versions; current_
    // indexes this list.
    dlist_ = update::DownloadList(local, *server, keys_.has_value());
    current_ = 0;
    NextFile();
}

void UpdateEngine::NextFile()
{
    if (current_ == dlist_.size()) {
        // Everything is here: the database changes now, in one step, off the
        // UI thread. The lock goes along: no other update may start before
        // the new database is in place, even if this run is cancelled. The
        // time limit is for the server: a swap under way is not cut short.
        whole_->stop();
        // The task captures copies of everything it uses, including the lock pointer, and nothing
        // of the engine. It can therefore finish after the engine has stopped, holding the lock
        // until then. Its result goes to Applied, with run_ as the context object.
        RunThenCallback(
            run_.get(),
            [lock = lock_, folder = folder_, version = newVersion_, files = downloaded_, keys = keys_,
             from = update::LocalVersion(local_)](std::stop_token) {
                std::string error;
                const bool ok = update::ApplyUpdate(folder, version, files, &error, keys ? &*keys : nullptr, from);
                // Still under the lock, and whether or not anyone waits for
                // the result: this run's downloads go.
                update::RemoveLeftovers(folder);
                return std::pair(ok, error);
            },
            [this](const std::pair<bool, std::string>& r) { Applied(r.first, r.second); });
        return;
    }
    const std::string name = dlist_[current_];
    const auto path = update::DownloadFolder(folder_) / name;
    // Each file goes straight to disk as it arrives, rather than into memory.
    body_ = std::make_unique<FileWriter>(path);
    if (!body_->Ok())
        return Fail("cannot save " + name + ": " + body_->Error());
    // Recorded before fetching, with skipped false; FileAnswered marks optional files the server
    // lacks.
    downloaded_.push_back({name, path, false});
    tail_.clear();
    htmlSeen_ = false;
    const bool signature = update::IsVersionSignature(name);
    Fetch(
        "/Update/" + name, signature ? update::kSignatureFileMax : update::kListFileMax,
        [this](std::string_view piece, std::string* why) {
            // Up to five bytes of the previous piece are put in front of this one, so IsErrorPage
            // also sees text that spans two pieces.
            const std::string look = tail_ + std::string(piece);
            htmlSeen_ = htmlSeen_ || update::IsErrorPage(look);
            tail_ = look.substr(look.size() > 5 ? look.size() - 5 : 0);
            if (body_->Write(piece))
                return true;
            *why = body_->Error();
            return false;
        },
        [this](int status) { FileAnswered(status); });
}

void UpdateEngine::FileAnswered(int status)
{
    update::Downloaded& d = downloaded_.back();
    const bool optional = update::IsOptionalFile(d.name);
    std::string why;
    // The file is completed before its status is judged; a write failure fails the run whatever
    // the server answered.
    if (!body_->Finish(&why))
        return Fail("cannot save " + d.name + ": " + why);
    body_.reset();
    // An optional file answered 404 or 410, or a 2xx whose body IsErrorPage flagged, counts as
    // absent and is skipped. A missing signature file fails the run, naming the version from the
    // part of the name before the first dot.
    if (optional && (status == 404 || status == 410 || ((status >= 200 && status < 300) && htmlSeen_))) {
        d.skipped = true; // a version without new system signatures, or without hashes
    } else if (status == 404 && update::IsVersionSignature(d.name)) {
        return Fail("version " + d.name.substr(0, d.name.find('.')) + " is not signed (the server has no " +
                    d.name + ")");
    } else if (status < 200 || status > 299) {
        return Fail("the server answered " + std::to_string(status) + " for /Update/" + d.name);
    }
    // Only a file that was accepted or skipped moves the list on.
    ++current_;
    NextFile();
}

void UpdateEngine::Applied(bool ok, const std::string& error)
{
    if (!ok)
        return Fail(error);
    // With no reload hook, as in the command-line tool, the run ends at once. With one, Update OK
    // waits until the reload calls back.
    if (!reload)
        return End(UpdateState::UpdateOk, true);
    // The QPointer becomes null if the run was stopped during the reload, so a cancelled run never
    // reports Update OK afterwards.
    reload([this, run = QPointer<QObject>(run_.get())] {
        if (run)
            End(UpdateState::UpdateOk, true);
    });
}

void UpdateEngine::Fail(const std::string& why)
{
    // A Fail after the run has ended is ignored, so a late timer or download error reports
    // nothing.
    if (!run_)
        return;
    error_ = why;
    End(UpdateState::UpdateError, false);
}

void UpdateEngine::End(UpdateState state, bool ok)
{
    // Stop comes before the signals, so a listener that starts a new run finds run_ cleared and
    // the lock given back.
    Stop();
    LogUpdate(state, ok ? std::string() : error_);
    SetState(state);
    emit finished(ok);
}

void UpdateEngine::Cancel()
{
    if (run_)
        Stop();
}

void UpdateEngine::Retire()
{
    if (!download_)
        return;
    // Abandon stops the transfer and its signals at once. Deletion waits for the event loop, since
    // Retire can run inside the download's own signal.
    download_->Abandon();
    retired_.push_back(std::move(download_));
    QTimer::singleShot(0, this, [this] { retired_.clear(); });
}

void UpdateEngine::Stop()
{
    Retire();
    body_.reset();
    // With no database being put in place, this run's folders go now; a
    // swap under way keeps the lock and tidies up after itself.
    if (lock_ && lock_->Held() && lock_.use_count() == 1)
        update::RemoveLeftovers(folder_);
    // A background swap holding its own copy of the lock (use_count above 1) keeps the lock and
    // cleans up after itself; otherwise the leftovers were removed just above.
    lock_.reset();
    whole_.reset();
    // Clearing run_ ends the run: Start may begin a new one, and Fail does nothing.
    run_.reset();
}

} // namespace qav
