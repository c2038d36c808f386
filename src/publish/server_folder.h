#pragma once
// An update server's folder, as quarlin-db keeps it: DIR/Update/ is what the
// server serves as /Update/ (Version.qsm and each version's files), and
// DIR/.quarlin-db/ holds the next version until it is published. Signatures
// are added to the next version, which Publish puts out in one step; Check
// reads a folder as a client would; BuildLocal makes a database folder for
// machines without a network; Keygen makes the key pair that signs versions.
//
// Each command tells what it did through `say`, one line a call, and ends
// with a Result; nothing here prints or ends the process.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qav::publish {

struct Server {
    std::filesystem::path dir;
    std::filesystem::path Update(const std::string& name) const { return dir / "Update" / name; }
    std::filesystem::path State(const std::string& name) const { return dir / ".quarlin-db" / name; }
    std::filesystem::path Next(const char* kind) const { return State(std::string("next") + kind); }
};

struct Result {
    enum Status {
        Done = 0,
        NotDone = 1, // check found problems, or there was nothing to publish
        Failed = 2,  // a file could not be read or written; `error` says which
    } status = Done;
    std::string error;
};

using Say = std::function<void(const std::string& line)>;

// The steps of a publish, in the order they are taken.
enum class PublishStep {
    WriteFile,      // one of the version's files (the publish's own order of kVersionFiles)
    Sign,           // its N.sig, or the removal of an old one
    SyncFiles,      // the version's files to the disk
    MarkPublishing, // .quarlin-db/publishing names the version
    WriteVersion,   // the new Version.qsm: clients see the version from here on
    Finish,         // the next version emptied
};
// Called before each step; false stops the publish there, as a crash would
// (nothing after it is done, nothing before it undone).
using BeforeStep = std::function<bool(PublishStep step)>;

Result Init(const Server& s, const std::string& from, bool empty, const Say& say);
// A virus signature for each file, named `name`; without a name, a system
// signature for each file.
Result Add(const Server& s, const std::optional<std::string>& name, const std::vector<std::string>& files,
           const Say& say);
Result Publish(const Server& s, const std::string& keyFile, const Say& say, const BeforeStep& before = {});
Result Sign(const Server& s, const std::string& keyFile, const Say& say);
Result Check(const Server& s, const std::string& keyFile, const Say& say);
Result BuildLocal(const Server& s, const std::filesystem::path& out, const std::string& keyFile, const Say& say);
Result Keygen(const std::filesystem::path& key, const Say& say);

} // namespace qav::publish
