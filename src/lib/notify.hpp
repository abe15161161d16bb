#pragma once

#include <chrono>
#include <optional>

namespace vireo {

// Service-manager notifications; each is a no-op unless the agent was
// started with a notification socket (Type=notify).

// The task set runs.
void notify_ready();

// The watchdog interval the unit asked for, when it asked for one.
std::optional<std::chrono::microseconds> service_watchdog_interval();

// Feeds the service manager's watchdog.
void notify_watchdog();

}  // namespace vireo
