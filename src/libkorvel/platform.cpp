#include "libkorvel/platform.hpp"

namespace korvel::platform {

bool start_shutdown_event_listener(const std::string&, const Logger&, std::function<void()>) { return false; }

void remove_com_cache_folders(const Logger&) {}

}  // namespace korvel::platform
