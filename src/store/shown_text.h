#pragma once
// Names from outside (file names, process names, paths) as the program shows
// them in log lines, dialogs, lists and balloons: every character that could
// start a new line or steer a terminal is escaped, the way `ls -b` does, so a
// name can never pass itself off as another line.

#include <string>
#include <string_view>

namespace qav {

// Control characters become \n, \r, \t, \a, \b, \v, \f or \ooo (octal per
// byte); so do C1 controls, the Unicode line and paragraph separators and bytes
// that are no valid UTF-8; a backslash is doubled. Everything else stays.
std::string ShownName(std::string_view name);

} // namespace qav
