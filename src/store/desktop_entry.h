#pragma once
// Desktop Entry files as used for autostart: the Exec key quoted and escaped
// as the Desktop Entry rules require.

#include <optional>
#include <string>
#include <string_view>

namespace qav {

// An Exec value that runs exactly `program`, with no arguments.
std::string ExecValueFor(std::string_view program);

// The program of an Exec value (its first argument), or nothing.
std::optional<std::string> ProgramOfExecValue(std::string_view exec);

// A complete autostart entry named `name` that starts `program`.
std::string AutostartEntry(std::string_view name, std::string_view program);

// The program an autostart entry starts; nothing when the entry has no Exec
// key or is switched off (Hidden=true).
std::optional<std::string> ProgramOfAutostartEntry(std::string_view content);

} // namespace qav
