// File-name patterns: the same answers as the C library's fnmatch ignoring
// ASCII case, for any pattern and name (they are split at the first NUL).

#include "scanner/wildcard.h"

#include <cstdint>
#include <fnmatch.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = text.find('\0');
    if (nul == std::string_view::npos)
        return 0;
    const std::string pattern(text.substr(0, nul));
    const std::string name(text.substr(nul + 1));
    if (name.find('\0') != std::string::npos)
        return 0;
    const bool ours = qav::QScan_Module::MatchPattern(pattern, name);
    const bool theirs = ::fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0;
    if (ours != theirs)
        __builtin_trap();
    return 0;
}
