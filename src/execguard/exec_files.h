#pragma once
// What the exec guard reads of a program file about to start: the
// interpreter or loader that the same start brings in next (the "#!" line of
// a script, the PT_INTERP of an ELF program).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qav::execguard {

// Reads `length` bytes at `offset` of the program file (fewer at its end).
using ReadAt = std::function<std::string(std::uint64_t offset, std::size_t length)>;

// What a program file brings in next: the path after "#!" for a script, the
// loader's path of a dynamically linked ELF program; an empty path for
// anything else (a malformed file included).
struct NextFile {
    std::string path;
    bool script = false; // a script's interpreter, else an ELF program's loader
};
NextFile NextFileOf(const ReadAt& readAt);
inline std::string InterpreterOf(const ReadAt& readAt)
{
    return NextFileOf(readAt).path;
}

// The file name of a path: what follows its last "/".
std::string_view FileNameOf(std::string_view path);

} // namespace qav::execguard
