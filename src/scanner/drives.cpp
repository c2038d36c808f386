#include "scanner/drives.h"

#include <algorithm>
#include <array>

namespace qav::QScan_Module {
namespace {

// "\ooo" octal escapes, as the kernel writes spaces, tabs, line ends and
// backslashes in mount points.
std::string Unescape(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto octal = [](char c) { return c >= '0' && c <= '7'; };
        if (s[i] == '\\' && s.size() - i >= 4 && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
            out += static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<std::string_view> Fields(std::string_view line)
{
    std::vector<std::string_view> f;
    std::size_t p = 0;
    while (p < line.size()) {
        while (p < line.size() && line[p] == ' ')
            ++p;
        if (p == line.size())
            break;
        const std::size_t e = std::min(line.find(' ', p), line.size());
        f.push_back(line.substr(p, e - p));
        p = e;
    }
    return f;
}

// Filesystems that are kernel interfaces or the system's own memory areas.
constexpr std::array<std::string_view, 25> kNotDrives = {
    "proc",      "sysfs",      "cgroup",   "cgroup2", "devpts", "devtmpfs",  "debugfs", "tracefs",     "securityfs",
    "pstore",    "bpf",        "configfs", "fusectl", "mqueue", "hugetlbfs", "autofs",  "binfmt_misc", "efivarfs",
    "selinuxfs", "rpc_pipefs", "nsfs",     "ramfs",   "tmpfs",  "squashfs",  "nfsd",
};

} // namespace

std::vector<Drive> ParseMountTable(std::string_view text)
{
    std::vector<Drive> out;
    std::size_t p = 0;
    while (p < text.size()) {
        const std::size_t e = std::min(text.find('\n', p), text.size());
        const auto f = Fields(text.substr(p, e - p));
        p = e + 1;
        // id parent major:minor root mount-point options [optional...] - type source super-options
        const auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
        if (f.size() < 6 || dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 3)
            continue;
        Drive d;
        d.mountPoint = Unescape(f[4]);
        d.type = Unescape(dash[1]);
        d.source = Unescape(dash[2]);
        if (d.mountPoint.empty() || d.mountPoint[0] != '/')
            continue;
        out.push_back(std::move(d));
    }
    return out;
}

std::vector<Drive> ScannableDrives(const std::vector<Drive>& mounts)
{
    std::vector<Drive> out;
    for (const Drive& d : mounts) {
        // A /tmp in memory still holds what users download and run.
        const bool tmp = d.type == "tmpfs" && d.mountPoint == "/tmp";
        if (!tmp && std::find(kNotDrives.begin(), kNotDrives.end(), d.type) != kNotDrives.end())
            continue;
        // A mount over the same point hides the one before it.
        out.erase(std::remove_if(out.begin(), out.end(), [&](const Drive& o) { return o.mountPoint == d.mountPoint; }),
                  out.end());
        out.push_back(d);
    }
    return out;
}

std::string DriveEntry(const Drive& d)
{
    return d.mountPoint + " [" + (d.label.empty() ? d.type : d.label) + "]";
}

} // namespace qav::QScan_Module
