// The options file and the version file: any bytes are harmless, and what
// is written reads back the same.

#include "store/database.h"
#include "store/item_rule.h"
#include "store/options_format.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    qav::OptionFlags flags;
    for (const auto& [flag, value] : qav::ParseOptions(text))
        flags[flag] = value;
    qav::OptionFlags again;
    for (const auto& [flag, value] : qav::ParseOptions(qav::FormatOptions(flags)))
        again[flag] = value;
    if (!(again == flags))
        __builtin_trap();
    const std::string version = qav::VersionText(qav::FirstItem(text));
    if (!version.empty() && qav::VersionText(version) != version)
        __builtin_trap();
    return 0;
}
