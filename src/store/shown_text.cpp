/*
 * Escapes names for display one byte or character at a time. Printable ASCII is copied with
 * backslashes doubled, and other ASCII bytes become a C escape or three octal digits. From 0x80
 * on, Utf8At decodes one UTF-8 sequence: a valid character outside the C1 range and the two
 * Unicode separators is copied whole, and anything else becomes octal per byte.
 */
#include "store/shown_text.h"

namespace qav {
namespace {

void Octal(std::string& out, unsigned char b)
{
    // Three octal digits per byte: 0x1B (27) gives 27>>6 = 0, (27>>3)&7 = 3, 27&7 = 3, so "\033".
    out += '\\';
    out += static_cast<char>('0' + (b >> 6));
    out += static_cast<char>('0' + ((b >> 3) & 7));
    out += static_cast<char>('0' + (b & 7));
}

// The length of the valid UTF-8 sequence at s[i] and its code point; 0 when
// there is none there (a stray, overlong, surrogate or cut sequence).
std::size_t Utf8At(std::string_view s, std::size_t i, char32_t& cp)
{
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char lead = b(0);
    std::size_t len;
    char32_t min;
    // 0xC0 and 0xC1 can only start overlong two-byte forms and bytes above 0xF4 would exceed
    // U+10FFFF, so none of them counts as a lead byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2, min = 0x80, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3, min = 0x800, cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4, min = 0x10000, cp = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string counts as invalid, and no byte beyond the end is
    // read.
    if (i + len > s.size())
        return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    // `min` rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

} // namespace

std::string ShownName(std::string_view name)
{
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 0x20 && c < 0x7F) {
            if (c == '\\')
                out += '\\';
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\v': out += "\\v"; break;
            case '\f': out += "\\f"; break;
            default: Octal(out, c);
            }
            ++i;
            continue;
        }
        char32_t cp = 0;
        const std::size_t len = Utf8At(name, i, cp);
        // With a valid sequence cp is at least 0x80, so `cp <= 0x9F` picks out the C1 controls.
        const bool control = cp <= 0x9F || cp == 0x2028 || cp == 0x2029;
        if (len == 0 || control) {
            // An invalid lead gives one octal byte and the scan resumes at the next byte; a valid
            // control is escaped whole: U+0085 (C2 85) becomes "\302\205".
            for (std::size_t k = 0; k < (len ? len : 1); ++k)
                Octal(out, static_cast<unsigned char>(name[i + k]));
            i += len ? len : 1;
            continue;
        }
        out.append(name.substr(i, len));
        i += len;
    }
    return out;
}

} // namespace qav
