#pragma once
// The few steps that exist only on Windows (the service's shutdown event, the COM type-library
// cache folders) sit behind these calls so that start-up and shutdown read the same everywhere.
// On this platform they do nothing.

#include <functional>
#include <string>

#include "libcommon/log.hpp"

namespace korvel::platform {

/// Whether the Windows-only steps apply.
constexpr bool kWindows = false;

/// Opens the service's shutdown event and starts its listener, which calls `request_shutdown`
/// when the event is signalled. Returns false when the platform has no such event.
bool start_shutdown_event_listener(const std::string& event_name, const Logger& log,
                                   std::function<void()> request_shutdown);

/// Removes this process's COM cache folder and its parent when empty; nothing elsewhere.
void remove_com_cache_folders(const Logger& log);

}  // namespace korvel::platform
