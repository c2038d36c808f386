// Autostart entries: any content reads without harm, and the entry written
// for any program starts exactly that program.

#include "store/desktop_entry.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)qav::ProgramOfAutostartEntry(text);
    (void)qav::ProgramOfExecValue(text);
    // A program path holds no NUL and no line end of its own here.
    if (text.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos && !text.empty()) {
        const auto program = qav::ProgramOfAutostartEntry(qav::AutostartEntry("Quarlin-AV", text));
        if (!program || *program != text)
            __builtin_trap();
    }
    return 0;
}
