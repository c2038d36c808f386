#pragma once

#include <cstdint>
#include <string>

namespace qav {

// A file size in KB as the information dialog shows it: bytes / 1024 with up
// to 15 significant digits, cut (not rounded) after the first decimal digit,
// "." as separator whatever the locale. 1536 -> "1.5 KB", 2048 -> "2 KB".
std::string SizeTextKB(std::uint64_t bytes);

} // namespace qav
