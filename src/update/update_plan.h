#pragma once
// The rules of a database update that need no network: the server address,
// reading the server's version, the download queue, and what a downloaded
// file may hold.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qav::update {

// The update server when nothing else is set: a name that never resolves, so
// an unconfigured program reports an error instead of asking a stranger.
inline constexpr std::string_view kDefaultServer = "http://update.quarlin-av.invalid";
// The most versions one update may add: a larger gap is not a real server's.
inline constexpr std::uint64_t kMaxVersionGap = 10000;
inline constexpr std::uint64_t kVersionFileMax = 1024;      // bytes of /Update/Version.qsm
inline constexpr std::uint64_t kListFileMax = 256ull << 20; // bytes of one downloaded list file

// The states of an update, as the update status shows them.
enum class UpdateState {
    Idle,        // "Update Status": none has run yet
    Connecting,  // asking the server
    Connected,   // the version request has gone out
    Checking,    // the version came back
    VersionOk,   // nothing newer: the end
    Updating,    // downloading and putting in the new database
    UpdateOk,    // the new database is in use: the end
    UpdateError, // failed, nothing changed: the end
};
const char* StateText(UpdateState state);

struct Server {
    std::string scheme; // "http" or "https"
    std::string host;
    int port = 0; // 0: the scheme's own
    std::string Url() const;
};

// "http://host[:port]" or "https://host[:port]", a "/" at the end allowed;
// nothing else (no path, no user, no query). `error` says what is wrong.
std::optional<Server> ParseServer(std::string_view text, std::string* error = nullptr);

// The server's version body: a number in decimal digits, blanks and line
// ends around it allowed, nothing else; a fraction is dropped ("14.5" is 14).
std::optional<std::uint64_t> ParseServerVersion(std::string_view body);
// The local version as shown, its fraction dropped ("4.7" is 4); empty text
// (or anything but a number) counts as 0.
std::uint64_t LocalVersion(std::string_view shown);

// The files of every version after `local` up to `server`, those of
// kVersionFiles (update/version_files.h) for each; and n.sig with signatures.
std::vector<std::string> DownloadList(std::uint64_t local, std::uint64_t server, bool withSignatures = false);
// Whether a version may lack the file (the server answers 404 or an error
// page): those kVersionFiles does not require.
bool IsOptionalFile(std::string_view name);
inline constexpr std::uint64_t kSignatureFileMax = 4096; // bytes of one n.sig

// Whether a downloaded system-signature file is an error page instead.
bool IsErrorPage(std::string_view body);

} // namespace qav::update
