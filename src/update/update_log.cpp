/*
 * Reports an update state to the system log, as an error only for Update Error.
 */
#include "update/update_log.h"

#include "platform/system_log.h"
#include "ui/event_log.h"
#include "store/shown_text.h"

namespace qav {

void LogUpdate(update::UpdateState state, const std::string& detail)
{
    const std::string text = update::StateText(state);
    SystemLogEntry e;
    e.level = state == update::UpdateState::UpdateError ? LogLevel::Error : LogLevel::Info;
    // The message passes the detail through ShownName, while the QUARLIN_DETAIL field keeps it as
    // given.
    e.message = "update: " + text + (detail.empty() ? std::string() : ": " + ShownName(detail));
    e.fields = {{"QUARLIN_EVENT", "update"}, {"QUARLIN_ACTION", text}};
    if (!detail.empty())
        e.fields.emplace_back("QUARLIN_DETAIL", detail);
    ReportToSystemLog(EventSource(), e);
}

} // namespace qav
