#pragma once
// Whole-file reads and crash-safe replacement of files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qav {

// The whole content, or nothing when the file cannot be opened or read.
// Only regular files are read.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path);

// Writes `content` to a new file beside `path` and renames it over `path`, so
// readers see either the old or the new file, never a half-written one. The
// folder is created when it is missing. On failure `error` says why and the old
// file is untouched.
bool WriteFileAtomically(const std::filesystem::path& path, std::string_view content, std::string* error = nullptr);

// Removes the file; true when it is gone afterwards (also when it never existed).
bool RemoveFile(const std::filesystem::path& path);

} // namespace qav
