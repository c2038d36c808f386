/*
 * Finds what a program file brings in next as it starts, reading it only through the given ReadAt.
 * The first 256 bytes decide the case. For a "#!" script, the interpreter path is cut out of that
 * first line. For an ELF file, the program headers are read to find the loader's path. Anything
 * else gives an empty NextFile.
 */
#include "execguard/exec_files.h"

#include <cstring>

namespace qav::execguard {
namespace {

// Longest loader path that is read; a PT_INTERP entry larger than this gives no path.
constexpr std::size_t kMaxPath = 4096;

// The unsigned little-endian value of `width` bytes from `at`, so bytes 01 02 give 0x0201; callers
// keep at + width inside `bytes`.
std::uint64_t Little(std::string_view bytes, std::size_t at, std::size_t width)
{
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i)
        v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return v;
}

// The loader an ELF program names in its PT_INTERP header, little-endian
// files only (what this machine runs).
std::string ElfInterpreter(std::string_view header, const ReadAt& readAt)
{
    const bool wide = header[4] == 2; // ELFCLASS64
    // Byte 5 of 1 means little-endian, and the size checked is that of the whole ELF header of its
    // class.
    if ((header[4] != 1 && !wide) || header[5] != 1 || header.size() < (wide ? 64u : 52u))
        return {};
    const std::uint64_t phoff = Little(header, wide ? 32 : 28, wide ? 8 : 4);
    const std::size_t phentsize = Little(header, wide ? 54 : 42, 2);
    const std::size_t phnum = Little(header, wide ? 56 : 44, 2);
    // An entry shorter than the class's program header would be read past its end, and at most 512
    // entries bound the table that is read.
    if (phentsize < (wide ? 56u : 32u) || phnum == 0 || phnum > 512)
        return {};
    const std::string table = readAt(phoff, phentsize * phnum);
    if (table.size() != phentsize * phnum)
        return {};
    for (std::size_t i = 0; i < phnum; ++i) {
        const std::string_view ph(table.data() + i * phentsize, phentsize);
        // Only the first PT_INTERP entry counts; the loop returns on it.
        if (Little(ph, 0, 4) != 3) // PT_INTERP
            continue;
        const std::uint64_t offset = Little(ph, wide ? 8 : 4, wide ? 8 : 4);
        const std::uint64_t size = Little(ph, wide ? 32 : 16, wide ? 8 : 4);
        if (size == 0 || size > kMaxPath)
            return {};
        std::string path = readAt(offset, static_cast<std::size_t>(size));
        // The stored path ends in a NUL, so it is cut there.
        path.resize(::strnlen(path.data(), path.size()));
        return path;
    }
    return {};
}

} // namespace

NextFile NextFileOf(const ReadAt& readAt)
{
    const std::string header = readAt(0, 256);
    if (header.size() >= 2 && header[0] == '#' && header[1] == '!') {
        std::size_t p = 2;
        while (p < header.size() && (header[p] == ' ' || header[p] == '\t'))
            ++p;
        std::size_t e = p;
        while (e < header.size() && header[e] != ' ' && header[e] != '\t' && header[e] != '\n' && header[e] != '\0')
            ++e;
        // Arguments after the path are left out, so "#! /bin/sh -e" gives "/bin/sh"; a line longer
        // than the 256 bytes read is cut there.
        return {header.substr(p, e - p), true};
    }
    if (header.size() >= 16 && std::memcmp(header.data(), "\x7f" "ELF", 4) == 0)
        return {ElfInterpreter(header, readAt), false};
    return {};
}

std::string_view FileNameOf(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

} // namespace qav::execguard
