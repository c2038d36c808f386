// Names as the program shows them: never a control character, never a line
// separator, and different names stay different.

#include "store/shown_text.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string shown = qav::ShownName(text);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(shown[i]);
        if (c < 0x20 || c == 0x7f)
            __builtin_trap();
        if (c == 0xc2 && i + 1 < shown.size() && static_cast<unsigned char>(shown[i + 1]) <= 0x9f)
            __builtin_trap(); // a C1 control
        if (shown.compare(i, 3, "\xe2\x80\xa8") == 0 || shown.compare(i, 3, "\xe2\x80\xa9") == 0)
            __builtin_trap();
    }
    // Escaping is one to one: the first half of the input shown differently
    // from the whole unless they are equal.
    const std::string_view half = text.substr(0, size / 2);
    if (half != text && qav::ShownName(half) == shown)
        __builtin_trap();
    return 0;
}
