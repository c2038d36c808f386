#pragma once
// The database update, shared by the window and quarlin-update: asks the
// server for its version, downloads three files for every missing version,
// puts them into the database in one step and reports each state as the
// update status text gives it ("Connecting", "Connected", "Checking",
// "Version OK", "Updating", "Update OK", "Update Error"). It knows no widgets.

#include "store/file_io.h"
#include "store/program_folder.h"
#include "update/update_files.h"
#include "update/update_plan.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class QNetworkReply;

namespace qav {

// The server to ask: `given` when not empty, else $QUARLIN_UPDATE_SERVER, else
// the first line of Options/UpdateServer, else the default.
std::string ConfiguredServer(const ProgramFolder& folder, const std::string& given = {});

class UpdateEngine : public QObject {
    Q_OBJECT
public:
    struct Settings {
        std::string server;         // as ConfiguredServer gives it
        int idleTimeoutMs = 15000;  // no answer, or no data, for this long
        int fileTimeoutMs = 120000; // one file from its request to its end
    };

    explicit UpdateEngine(ProgramFolder folder, QObject* parent = nullptr);
    ~UpdateEngine() override;

    // Starts an update from the local version as shown (empty counts as 0).
    void Start(const Settings& settings, const std::string& localVersion);
    // Ends an update under way without a final state; what is swapped in stays.
    void Cancel();
    bool Running() const { return running_; }

    const std::string& Error() const { return error_; }           // why it ended in "Update Error"
    const std::string& NewVersion() const { return newVersion_; } // NV
    const std::vector<std::string>& DList() const { return dlist_; }

    // Run once the new database is in place, before "Update OK"; it calls
    // `done` when the program has taken the new database in.
    std::function<void(std::function<void()> done)> reload;

signals:
    void stateChanged(const QString& state);
    // After the final state: true for "Version OK" and "Update OK".
    void finished(bool ok);

private:
    using Sink = std::function<bool(const QByteArray&)>;
    using Done = std::function<void(int status)>;

    void Request(const std::string& path, std::uint64_t maxBytes, Sink sink, Done done);
    void VersionAnswered(int status);
    void NextFile();
    void FileAnswered(int status);
    void Applied(bool ok, const std::string& error);
    void Fail(const std::string& why);
    void End(const QString& state, bool ok);
    // Ends the run: the request, the worker, the downloads, the lock.
    void Stop();
    void StopRequest();
    void SetState(const QString& s);

    ProgramFolder folder_;
    Settings settings_;
    update::Server server_;
    QNetworkAccessManager nam_;
    QPointer<QNetworkReply> reply_;
    QTimer idle_, whole_;
    std::string requestPath_;
    std::uint64_t received_ = 0, maxBytes_ = 0;
    std::uint64_t activity_ = 0; // answers seen, for the idle check
    Sink sink_;
    Done done_;
    bool running_ = false;
    unsigned run_ = 0;
    QString state_;
    std::string error_, newVersion_, local_, versionBody_;
    std::vector<std::string> dlist_;
    std::size_t current_ = 0;
    std::vector<update::Downloaded> downloaded_;
    std::unique_ptr<QFile> body_;
    QByteArray tail_; // the end of the body so far, to find "<html>" across pieces
    bool htmlSeen_ = false;
    std::unique_ptr<FileLock> lock_;
    std::thread apply_;
};

} // namespace qav
