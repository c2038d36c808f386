/*
 * Sends each entry to the systemd journal as one datagram on its native socket, and falls back to
 * syslog when that send fails. ToJournal builds the datagram with Field, dropping extra fields
 * whose names ValidName refuses; ReportToSystemLog instead puts every field into a single syslog
 * line.
 */
#include "platform/system_log.h"

#include "platform/linux/unique_fd.h"

#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>

namespace qav {
namespace {

constexpr char kJournal[] = "/run/systemd/journal/socket";

// One field in the journal's native protocol: NAME=value, or for a value
// holding a line end NAME, its length (64 bits, little-endian) and the value.
void Field(std::string& out, const std::string& name, const std::string& value)
{
    out += name;
    if (value.find('\n') == std::string::npos) {
        out += '=';
        out += value;
    } else {
        // The length follows the bare name, lowest byte first: "a\nb" gives 03 followed by seven
        // zero bytes.
        out += '\n';
        std::uint64_t n = value.size();
        for (int i = 0; i < 8; ++i, n >>= 8)
            out += static_cast<char>(n & 0xff);
        out += value;
    }
    out += '\n';
}

bool ValidName(const std::string& name)
{
    // The journal keeps names beginning with "_" for fields it adds itself.
    if (name.empty() || name.size() > 64 || name[0] == '_' || (name[0] >= '0' && name[0] <= '9'))
        return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

bool ToJournal(const std::string& program, const SystemLogEntry& e)
{
    std::string datagram;
    Field(datagram, "MESSAGE", e.message);
    Field(datagram, "PRIORITY", std::to_string(static_cast<int>(e.level)));
    Field(datagram, "SYSLOG_IDENTIFIER", program);
    for (const auto& [name, value] : e.fields)
        if (ValidName(name))
            Field(datagram, name, value);
    const UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid())
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, kJournal, sizeof kJournal);
    // Only a send of the whole datagram counts; a short or failed send leads to syslog.
    return ::sendto(fd.Get(), datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                    sizeof addr) == static_cast<ssize_t>(datagram.size());
}

} // namespace

void ReportToSystemLog(const std::string& program, const SystemLogEntry& entry)
{
    if (ToJournal(program, entry))
        return;
    // No journal here: syslog, with the fields in the line.
    std::string line = entry.message;
    for (const auto& [name, value] : entry.fields)
        line += " " + name + "=" + value;
    // Line ends become spaces so the entry stays one syslog line.
    for (char& c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    ::openlog(program.c_str(), LOG_PID | LOG_NDELAY, LOG_USER);
    ::syslog(static_cast<int>(entry.level), "%s", line.c_str());
    ::closelog();
}

} // namespace qav
