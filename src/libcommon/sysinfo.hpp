#pragma once

#include <cstdint>

namespace korvel {

double system_uptime_seconds();    ///< seconds since the machine booted
std::uint64_t available_memory();  ///< bytes of physical memory available
unsigned processor_count();        ///< online processors

}  // namespace korvel
