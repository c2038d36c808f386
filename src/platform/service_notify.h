#pragma once
// Telling the service manager how a service is (systemd's notification
// protocol): "READY=1" once it serves, "WATCHDOG=1" while it is alive.
// Nothing happens when no manager asked for it.

namespace qav {

void NotifyServiceManager(const char* state);

// How often the manager wants to hear "WATCHDOG=1" (half its timeout), in
// milliseconds; 0 when it does not.
long long WatchdogIntervalMs();

} // namespace qav
