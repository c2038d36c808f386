#pragma once
// Whole-file reads, crash-safe replacement of files, lengths and deletion.

#include <cstdint>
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

// Deletes the file; true only when this call removed it.
bool DeleteFile(const std::filesystem::path& path);

// The length of a regular file, or nothing (missing, no access, not a file).
std::optional<std::uint64_t> FileLength(const std::filesystem::path& path);

} // namespace qav
