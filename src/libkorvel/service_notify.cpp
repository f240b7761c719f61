#include "libkorvel/service_notify.hpp"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <string>

namespace korvel::service_notify {

void ready() noexcept { ::sd_notify(0, "READY=1\nSTATUS=korvelWS up and running"); }

void stopping() noexcept { ::sd_notify(0, "STOPPING=1\nSTATUS=Shutting down"); }

Reloading::Reloading() noexcept {
    // Newer service managers match the reload by the monotonic time; older ones ignore it.
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    auto usec = static_cast<unsigned long long>(ts.tv_sec) * 1000000ULL +
                static_cast<unsigned long long>(ts.tv_nsec) / 1000ULL;
    std::string msg = "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec);
    ::sd_notify(0, msg.c_str());
}

Reloading::~Reloading() { ::sd_notify(0, "READY=1"); }

}  // namespace korvel::service_notify
