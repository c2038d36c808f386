#pragma once
// The database update, shared by the window and quarlin-update: asks the
// server for its version, downloads three files for every missing version,
// puts them into the database in one step and reports each state as it is
// entered. It knows no widgets; each file is one Download.

#include "store/file_io.h"
#include "store/program_folder.h"
#include "update/update_files.h"
#include "update/update_plan.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qav {

class Download;
using update::StateText;
using update::UpdateState;

// The server to ask: `given` when not empty, else $QUARLIN_UPDATE_SERVER, else
// the first line of the UpdateServer setting (ProgramFolder::UpdateSetting),
// else the default.
std::string ConfiguredServer(const ProgramFolder& folder, const std::string& given = {});
// Where the server ConfiguredServer gives without `given` is set: the
// environment's QUARLIN_UPDATE_SERVER, or the setting's file.
std::string ServerSetIn(const ProgramFolder& folder);

// How long one update may take from its start to its end, in seconds: the
// first line of the UpdateTimeLimit setting (a whole number from 1 to 86400),
// else 1800.
int ConfiguredTimeLimit(const ProgramFolder& folder);

// The public keys an update must be signed by: those in `given` when not
// empty, else in the UpdateKey setting. Nothing, with `error` empty, when no
// key is set (the given file must exist; a setting of blank and # lines only
// sets none); nothing with `error` when the file
// cannot be read or holds no Ed25519 public key.
std::optional<update::PublicKeys> ConfiguredKeys(const ProgramFolder& folder, const std::string& given,
                                                 std::string* error);

class UpdateEngine : public QObject {
    Q_OBJECT
public:
    struct Settings {
        std::string server;         // as ConfiguredServer gives it
        int idleTimeoutMs = 15000;  // no answer, or no data, for this long
        int fileTimeoutMs = 120000; // one file from its request to its end
        int runTimeoutMs = 1800000; // the whole update, from its start to its end
        // The public keys a version must be signed by; empty: the UpdateKey setting,
        // and where that does not exist, versions are taken unsigned.
        std::string keyFile;
    };

    explicit UpdateEngine(ProgramFolder folder, QObject* parent = nullptr);
    ~UpdateEngine() override;

    // Starts an update from the local version as shown (empty counts as 0).
    void Start(const Settings& settings, const std::string& localVersion);
    // Ends an update under way without a final state; a database being put
    // in place is let finish (it is whole either way).
    void Cancel();
    bool Running() const { return run_ != nullptr; }
    UpdateState State() const { return state_; }

    const std::string& Error() const { return error_; }           // why it ended in "Update Error"
    const std::string& NewVersion() const { return newVersion_; } // NV
    const std::vector<std::string>& DList() const { return dlist_; }

    // Run once the new database is in place, before "Update OK"; it calls
    // `done` when the program has taken the new database in.
    std::function<void(std::function<void()> done)> reload;

signals:
    void stateChanged(qav::update::UpdateState state);
    // After the final state: true for "Version OK" and "Update OK".
    void finished(bool ok);

private:
    void Fetch(const std::string& path, std::uint64_t maxBytes, std::function<bool(std::string_view, std::string*)> sink,
               std::function<void(int status)> done);
    void VersionAnswered(int status);
    void NextFile();
    void FileAnswered(int status);
    void Applied(bool ok, const std::string& error);
    void Fail(const std::string& why);
    void End(UpdateState state, bool ok);
    // Ends the run: the download, the files being written, the lock.
    void Stop();
    void SetState(UpdateState s);
    // Ends the download under way; it is deleted once the network's calls are over.
    void Retire();

    ProgramFolder folder_;
    Settings settings_;
    update::Server server_;
    QNetworkAccessManager nam_;
    // The run under way: what is handed back from other threads, and from the
    // reload, reaches it only while it lasts.
    std::unique_ptr<QObject> run_;
    std::unique_ptr<QTimer> whole_; // the time limit of the run
    std::unique_ptr<Download> download_;
    std::vector<std::unique_ptr<Download>> retired_;
    UpdateState state_ = UpdateState::Idle;
    std::string error_, newVersion_, local_, versionBody_;
    std::vector<std::string> dlist_;
    std::size_t current_ = 0;
    std::vector<update::Downloaded> downloaded_;
    std::optional<update::PublicKeys> keys_;
    std::unique_ptr<FileWriter> body_;
    std::string tail_; // the end of the body so far, to find "<html>" across pieces
    bool htmlSeen_ = false;
    // Held from the start of a run to its end, and by a database being put
    // in place until that is done, even when the run has ended before.
    std::shared_ptr<FileLock> lock_;
};

} // namespace qav
