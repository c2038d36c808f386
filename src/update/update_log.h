#pragma once
// How an update ended, in the system's log (QUARLIN_EVENT "update").

#include "update/update_plan.h"

#include <string>

namespace qav {

// Its final state (whose text is QUARLIN_ACTION), and why when it failed.
void LogUpdate(update::UpdateState state, const std::string& detail);

} // namespace qav
