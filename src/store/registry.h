#pragma once
// Start-at-logon registration. The calls keep the shape of a registry of
// string values; the Run key maps to the user's XDG autostart folder, one
// desktop entry per value, named after the value in lower case.

#include <filesystem>
#include <string>
#include <string_view>

namespace qav::XModule {

enum class RegistryRoot { HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER };

inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kAutorunValue = "Quarlin-AV";

// The value's text, or empty text when the key or the value is missing.
std::string RegistryGetString(RegistryRoot root, std::string_view subkey, std::string_view valueName);
// Creates or replaces the value. Failures are silent, as callers expect; the
// result says whether the value now holds the text.
bool RegistrySetString(RegistryRoot root, std::string_view subkey, std::string_view valueName, std::string_view text);
// Deletes the value; the result says whether it is gone.
bool RegistryDeleteValue(RegistryRoot root, std::string_view subkey, std::string_view valueName);

// $XDG_CONFIG_HOME/autostart, or ~/.config/autostart.
std::filesystem::path AutostartFolder();
// The entry file that stands for a value of the Run key.
std::filesystem::path AutostartFile(std::string_view valueName);

} // namespace qav::XModule
