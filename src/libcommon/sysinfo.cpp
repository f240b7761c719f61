#include "libcommon/sysinfo.hpp"

#include <unistd.h>

#include <fstream>
#include <string>

#include "libcommon/errors.hpp"

namespace korvel {

double system_uptime_seconds() {
    std::ifstream in("/proc/uptime");
    double up = 0;
    if (!(in >> up)) throw OSError("cannot read /proc/uptime");
    return up;
}

std::uint64_t available_memory() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::uint64_t kb = 0;
    std::string unit;
    while (in >> key >> kb >> unit) {
        if (key == "MemAvailable:") return kb * 1024;
    }
    throw OSError("cannot read MemAvailable from /proc/meminfo");
}

unsigned processor_count() {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace korvel
