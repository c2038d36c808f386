/*
 * Lists the drives a scan can offer from the mount table and names each by its label. The entries
 * of /dev/disk/by-label are resolved to the devices they point at. A drive whose source under /dev
 * resolves to the same device takes that entry's unescaped name.
 */
#include "scanner/drives.h"

#include "store/file_io.h"

#include <cstdlib>
#include <map>
#include <memory>

namespace qav::QScan_Module {
namespace {

std::string RealPath(const std::string& path)
{
    // realpath allocates its result and the unique_ptr frees it; a path that cannot be resolved
    // gives an empty string.
    const std::unique_ptr<char, decltype(&std::free)> p(::realpath(path.c_str(), nullptr), &std::free);
    return p ? std::string(p.get()) : std::string();
}

// udev writes a label's unsafe characters as "\xHH".
std::string UnescapeLabel(std::string_view s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
        // The check i + 3 < size ensures both hex digits exist, so "My\x20Disk" becomes "My Disk"
        // while a lone or short backslash is copied as it is.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && hex(s[i + 2]) && hex(s[i + 3])) {
            out += static_cast<char>(std::strtol(std::string(s.substr(i + 2, 2)).c_str(), nullptr, 16));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

} // namespace

std::vector<Drive> ListDrives()
{
    // Another table can be named, to offer chosen folders as drives.
    const char* other = std::getenv("QUARLIN_MOUNTINFO");
    const auto table = ReadWholeFile(other && *other ? other : "/proc/self/mountinfo", 64u << 20);
    std::vector<Drive> drives = ScannableDrives(ParseMountTable(table ? *table : std::string()));
    std::map<std::string, std::string> labels; // device -> label
    const std::string byLabel = "/dev/disk/by-label";
    for (const std::string& name : FolderEntries(byLabel))
        labels.emplace(RealPath(byLabel + "/" + name), UnescapeLabel(name));
    for (Drive& d : drives) {
        if (d.source.rfind("/dev/", 0) != 0)
            continue;
        // The source is resolved too, so a source given through a link still meets the device its
        // label points at.
        const auto it = labels.find(RealPath(d.source));
        if (it != labels.end())
            d.label = it->second;
    }
    return drives;
}

} // namespace qav::QScan_Module
