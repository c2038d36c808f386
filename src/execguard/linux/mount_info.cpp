#include "execguard/linux/mount_info.h"

#include <algorithm>
#include <charconv>
#include <sys/sysmacros.h>

namespace qav::execguard {
namespace {

// Filesystems that hold no programs of their own.
bool PseudoFilesystem(std::string_view type)
{
    static const char* kinds[] = {"proc",     "sysfs",      "cgroup",     "cgroup2",    "devpts", "mqueue",
                                  "debugfs",  "tracefs",    "securityfs", "pstore",     "bpf",    "configfs",
                                  "fusectl",  "hugetlbfs",  "autofs",     "rpc_pipefs", "nsfs",   "binfmt_misc",
                                  "efivarfs", "selinuxfs",  "devtmpfs"};
    for (const char* k : kinds)
        if (type == k)
            return true;
    return false;
}

bool Octal(char c)
{
    return c >= '0' && c <= '7';
}

// The kernel writes a space, tab, line break and backslash in a name as
// "\ooo"; anything else stands as it is.
std::string Unescaped(std::string_view field)
{
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && Octal(field[i + 1]) && Octal(field[i + 2]) &&
            Octal(field[i + 3]) && field[i + 1] <= '3') {
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

} // namespace

std::optional<uid_t> ServedBy(std::string_view type, std::string_view options)
{
    // "fuse", "fuseblk", and either with its server's subtype after a dot.
    if (type != "fuse" && type != "fuseblk" && type.substr(0, 5) != "fuse." && type.substr(0, 8) != "fuseblk.")
        return std::nullopt;
    const std::string all = "," + std::string(options) + ",";
    const std::size_t at = all.find(",user_id=");
    uid_t owner = static_cast<uid_t>(-1); // none said: nobody's that can be trusted
    if (at != std::string::npos) {
        const char* from = all.data() + at + 9;
        const char* to = all.data() + all.find(',', at + 1);
        if (std::from_chars(from, to, owner).ptr != to)
            owner = static_cast<uid_t>(-1);
    }
    return owner;
}

std::optional<std::vector<std::string>> OverlayLayers(std::string_view type, std::string_view options)
{
    if (type != "overlay")
        return std::nullopt;
    // The kernel escapes a comma, colon, space or backslash in a layer's
    // name ("\054"), so the raw ones part options and layers.
    std::vector<std::string> layers;
    for (std::size_t a = 0; a <= options.size();) {
        const std::size_t b = std::min(options.find(',', a), options.size());
        const std::string_view option = options.substr(a, b - a);
        a = b + 1;
        const std::size_t eq = option.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string_view key = option.substr(0, eq), value = option.substr(eq + 1);
        if (key == "lowerdir") {
            for (std::size_t c = 0; c <= value.size();) {
                const std::size_t d = std::min(value.find(':', c), value.size());
                if (d > c) // "::" sets the data layers apart
                    layers.push_back(Unescaped(value.substr(c, d - c)));
                c = d + 1;
            }
        } else if (key == "lowerdir+" || key == "datadir+" || key == "upperdir" || key == "workdir") {
            layers.push_back(Unescaped(value));
        }
    }
    return layers;
}

std::vector<ProgramMount> ProgramMounts(std::string_view table)
{
    std::vector<ProgramMount> points;
    std::size_t p = 0;
    while (p < table.size()) {
        // A row not ended is one cut short where the read stopped: its last
        // field may say another owner.
        const std::size_t e = table.find('\n', p);
        if (e == std::string_view::npos)
            break;
        const std::string_view line = table.substr(p, e - p);
        p = e + 1;
        // "id parent major:minor root mountpoint options [optional...] - type source superoptions"
        std::vector<std::string_view> f;
        for (std::size_t a = 0; a < line.size();) {
            const std::size_t b = std::min(line.find(' ', a), line.size());
            f.push_back(line.substr(a, b - a));
            a = b + 1;
        }
        if (f.size() < 6)
            continue;
        // The optional fields end at the dash; none before the sixth field.
        const auto dash = std::find(f.begin() + 6, f.end(), "-");
        if (dash == f.end() || dash + 1 == f.end() || (dash + 1)->empty())
            continue;
        const std::string_view type = *(dash + 1);
        if (PseudoFilesystem(type) || ("," + std::string(f[5]) + ",").find(",noexec,") != std::string::npos)
            continue;
        std::string point = Unescaped(f[4]);
        if (point.empty() || point.front() != '/')
            continue;
        const std::string_view options = dash + 3 < f.end() ? *(dash + 3) : std::string_view();
        std::uint64_t id = 0;
        if (f[0].empty() || std::from_chars(f[0].data(), f[0].data() + f[0].size(), id).ptr != f[0].data() + f[0].size())
            continue;
        unsigned major = 0, minor = 0;
        const std::string_view dev = f[2];
        const std::size_t colon = dev.find(':');
        if (colon != std::string_view::npos) {
            std::from_chars(dev.data(), dev.data() + colon, major);
            std::from_chars(dev.data() + colon + 1, dev.data() + dev.size(), minor);
        }
        points.push_back({std::move(point), ServedBy(type, options), id, makedev(major, minor), OverlayLayers(type, options)});
    }
    return points;
}

} // namespace qav::execguard
