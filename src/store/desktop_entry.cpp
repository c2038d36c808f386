/*
 * Writes and reads autostart Desktop Entry files that start one program. A program goes into the
 * Exec key in two layers: ExecValueFor quotes it as one argument, then EscapeValue applies the
 * string escapes. ProgramOfExecValue undoes these layers in reverse order: it unescapes the
 * string, takes the first argument and halves doubled percent signs. ProgramOfAutostartEntry reads
 * only keys inside the [Desktop Entry] group.
 */
#include "store/desktop_entry.h"

#include "store/item_rule.h"

namespace qav {
namespace {

// The string-level escapes of a value (\s \n \t \r \\).
std::string EscapeValue(std::string_view s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

std::string UnescapeValue(std::string_view s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            const char c = s[++i];
            switch (c) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            default: out += c;
            }
        } else {
            out += s[i];
        }
    }
    return out;
}

} // namespace

std::string ExecValueFor(std::string_view program)
{
    // Always quoted; inside quotes ", `, $ and \ take a backslash, and a
    // literal % is doubled because % starts a field code.
    std::string arg = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            arg += '\\';
        if (c == '%')
            arg += '%';
        arg += c;
    }
    arg += '"';
    // Example: /opt/a$b is quoted as "/opt/a\$b", and EscapeValue then doubles that backslash,
    // giving "/opt/a\\$b" in the file.
    return EscapeValue(arg);
}

std::optional<std::string> ProgramOfExecValue(std::string_view exec)
{
    const std::string s = UnescapeValue(exec);
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    if (i == s.size())
        return std::nullopt;
    std::string arg;
    // A quoted argument runs to the next unescaped quote, or to the end when the quote never
    // closes, and a backslash makes the next character literal; an unquoted argument stops at the
    // first blank.
    if (s[i] == '"') {
        for (++i; i < s.size() && s[i] != '"'; ++i) {
            if (s[i] == '\\' && i + 1 < s.size())
                ++i;
            arg += s[i];
        }
    } else {
        for (; i < s.size() && s[i] != ' ' && s[i] != '\t'; ++i)
            arg += s[i];
    }
    // Only a pair %% becomes %, and any other percent sign is kept.
    std::string out;
    for (std::size_t k = 0; k < arg.size(); ++k) {
        if (arg[k] == '%' && k + 1 < arg.size() && arg[k + 1] == '%')
            ++k;
        out += arg[k];
    }
    return out;
}

std::string AutostartEntry(std::string_view name, std::string_view program)
{
    std::string out = "[Desktop Entry]\n"
                      "Type=Application\n"
                      "Name=";
    out += EscapeValue(name);
    out += "\nExec=";
    out += ExecValueFor(program);
    // Once the program is uninstalled the entry starts nothing.
    out += "\nTryExec=";
    out += EscapeValue(program);
    out += "\nIcon=quarlin-av\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
    return out;
}

std::optional<std::string> ProgramOfAutostartEntry(std::string_view content)
{
    auto trim = [](std::string_view t) {
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t'))
            t.remove_prefix(1);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t'))
            t.remove_suffix(1);
        return t;
    };
    std::optional<std::string> program;
    bool inMainGroup = false;
    for (std::string_view line : SplitLines(content)) {
        if (!line.empty() && line.front() == '[') {
            // Any other group header ends the main group, so keys of other groups are never read.
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        const std::size_t eq = line.find('=');
        if (!inMainGroup || eq == std::string_view::npos)
            continue;
        const std::string_view key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
        // The first Exec wins. A switch-off key returns nothing even when it comes after Exec, and
        // values are compared exactly, so Hidden=True does not count.
        if (key == "Exec" && !program)
            program = ProgramOfExecValue(value);
        // Switched off by the entry itself, or by a desktop's own switch.
        else if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false"))
            return std::nullopt;
    }
    return program;
}

} // namespace qav
