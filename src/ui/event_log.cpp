/*
 * Builds structured entries for the system log: each function sets a level, a readable message
 * whose names pass through ShownName, and named fields holding the raw values, then hands the
 * entry to ReportToSystemLog under the current source name. That name lives in one function-local
 * static, "quarlin-av" until SetEventSource changes it for every later entry.
 */
#include "ui/event_log.h"

#include "platform/system_log.h"
#include "store/shown_text.h"

namespace qav {
namespace {

std::string& Source()
{
    // A function-local static is created on first use, so calls made during another file's static
    // initialisation still find it ready.
    static std::string source = "quarlin-av";
    return source;
}

} // namespace

void SetEventSource(const std::string& program)
{
    Source() = program;
}

const std::string& EventSource()
{
    return Source();
}

void LogDetection(const std::string& name, const std::string& path, const std::string& virus,
                  const std::string& action)
{
    SystemLogEntry e;
    e.level = LogLevel::Warning;
    // The message shows the path, or the program name when the path is empty; the fields keep both
    // raw, an empty path included.
    e.message = "virus " + ShownName(virus) + " found in " + ShownName(path.empty() ? name : path) + ": " + action;
    e.fields = {{"QUARLIN_EVENT", "detection"},
                {"QUARLIN_PROGRAM", name},
                {"QUARLIN_PATH", path},
                {"QUARLIN_VIRUS", virus},
                {"QUARLIN_ACTION", action}};
    ReportToSystemLog(Source(), e);
}

void LogContentDiffers(const std::string& name, const std::string& path, const std::string& what)
{
    SystemLogEntry e;
    e.level = LogLevel::Notice;
    e.message = "signature matched, content differs: " + ShownName(path.empty() ? name : path) + " is not " +
                ShownName(what);
    // Same field names as a detection, with the matched name as the virus and a fixed action of
    // "none".
    e.fields = {{"QUARLIN_EVENT", "content-differs"},
                {"QUARLIN_PROGRAM", name},
                {"QUARLIN_PATH", path},
                {"QUARLIN_VIRUS", what},
                {"QUARLIN_ACTION", "none"}};
    ReportToSystemLog(Source(), e);
}

void LogQuarantine(const std::string& action, const std::string& id, const std::string& path,
                   const std::string& virus, const std::string& detail)
{
    SystemLogEntry e;
    e.level = LogLevel::Notice;
    // The detail is appended after a colon only when non-empty, e.g. "... deleted: <detail>".
    e.message = "quarantine: " + ShownName(path) + " (" + ShownName(virus) + ", entry " + id + ") " + action +
                (detail.empty() ? std::string() : ": " + ShownName(detail));
    e.fields = {{"QUARLIN_EVENT", "quarantine"},
                {"QUARLIN_ACTION", action},
                {"QUARLIN_QUARANTINE_ID", id},
                {"QUARLIN_PATH", path},
                {"QUARLIN_VIRUS", virus}};
    ReportToSystemLog(Source(), e);
}

void LogGuardAction(const std::string& name, const std::string& path, const std::string& action)
{
    SystemLogEntry e;
    e.level = LogLevel::Notice;
    e.message = "guard: " + ShownName(name) + (path.empty() ? std::string() : " (" + ShownName(path) + ")") + " " +
                action;
    // Unlike the other entries, the path field is added only when there is a path.
    e.fields = {{"QUARLIN_EVENT", "guard"}, {"QUARLIN_PROGRAM", name}, {"QUARLIN_ACTION", action}};
    if (!path.empty())
        e.fields.emplace_back("QUARLIN_PATH", path);
    ReportToSystemLog(Source(), e);
}

} // namespace qav
