/*
 * Maps registry-shaped calls on the Run key onto desktop entries in the user's autostart folder.
 * Each call first checks the subkey against kRunKey; any other key reads as empty text and cannot
 * be set or deleted. The root argument is never used, so both roots reach the same user folder. A
 * value name becomes a file through AutostartFile, and the entry's text is built by AutostartEntry
 * and read back by ProgramOfAutostartEntry.
 */
#include "store/registry.h"

#include "store/desktop_entry.h"
#include "store/file_io.h"
#include "store/program_folder.h"

#include <cctype>
#include <cstdlib>

namespace qav::XModule {
namespace {

// Lengths are compared first, so the loop below indexes both strings within bounds.
bool IsRunKey(std::string_view subkey)
{
    // Key names are case-insensitive.
    if (subkey.size() != kRunKey.size())
        return false;
    for (std::size_t i = 0; i < subkey.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(subkey[i])) != std::tolower(static_cast<unsigned char>(kRunKey[i])))
            return false;
    return true;
}

} // namespace

std::filesystem::path AutostartFolder()
{
    // A relative $XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask, and the home
    // folder's default is used.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/')
        return std::filesystem::path(x) / "autostart";
    return HomeFolder() / ".config" / "autostart";
}

std::filesystem::path AutostartFile(std::string_view valueName)
{
    std::string file;
    // Characters outside letters, digits, '.', '_' and '-' become '-', and letters are lowered:
    // "Quarlin-AV" gives "quarlin-av", "My App!" gives "my-app-".
    for (char c : valueName) {
        const unsigned char u = static_cast<unsigned char>(c);
        file += (std::isalnum(u) || c == '.' || c == '_' || c == '-') ? static_cast<char>(std::tolower(u)) : '-';
    }
    // An empty name or one starting with '.' would make a hidden file or a bare ".desktop", so
    // "value" is put in front: "" gives value.desktop, ".x" gives value.x.desktop.
    if (file.empty() || file[0] == '.')
        file.insert(0, "value");
    return AutostartFolder() / (file + ".desktop");
}

std::string RegistryGetString(RegistryRoot, std::string_view subkey, std::string_view valueName)
{
    if (!IsRunKey(subkey))
        return {};
    auto content = ReadWholeFile(AutostartFile(valueName));
    if (!content)
        return {};
    return ProgramOfAutostartEntry(*content).value_or(std::string());
}

bool RegistrySetString(RegistryRoot, std::string_view subkey, std::string_view valueName, std::string_view text)
{
    if (!IsRunKey(subkey))
        return false;
    std::error_code ec;
    // Its error is ignored; a folder that still cannot be made shows as the write's failure.
    std::filesystem::create_directories(AutostartFolder(), ec); // the desktop's own folder may not exist yet
    return WriteFileAtomically(AutostartFile(valueName), AutostartEntry(valueName, text));
}

bool RegistryDeleteValue(RegistryRoot, std::string_view subkey, std::string_view valueName)
{
    if (!IsRunKey(subkey))
        return false;
    return RemoveFile(AutostartFile(valueName));
}

} // namespace qav::XModule
