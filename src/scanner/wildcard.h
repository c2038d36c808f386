#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qav::QScan_Module {

// File-name match with * and ?, ignoring the case of ASCII letters, as the
// file search of the system the patterns were written for does.
bool MatchPattern(std::string_view pattern, std::string_view name);

// The parts of a ";"-separated pattern text; an empty text means "*". Empty
// parts between two ";" stay (they match nothing).
std::vector<std::string> SplitPatterns(std::string_view patterns);

// The name part of a path: the text after its last "/", at any depth.
std::string FNX(std::string_view path);

} // namespace qav::QScan_Module
