#include "libcommon/log.hpp"

#include <cstdio>
#include <exception>

namespace korvel {

void log_noexcept(const Logger& log, const std::vector<std::string>& messages, const LogOpts& opts) noexcept {
    if (!log) return;
    try {
        log(messages, opts);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvelWS: a log line could not be written: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "korvelWS: a log line could not be written\n");
    }
}

std::string cut_for_log(std::string_view text, std::size_t max) {
    if (text.size() <= max) return std::string(text);
    size_t keep = max;
    // Back off over continuation bytes so that the kept part ends on a character boundary.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    return std::string(text.substr(0, keep)) + "...[" + std::to_string(text.size() - keep) + " bytes cut]";
}

std::string log_timestamp(std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[64];
    // The POSIX locale's %c, spelled out so that no process locale can change it.
    size_t n = std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm);
    return std::string(buf, n);
}

std::string format_log_block(const std::vector<std::string>& messages, const std::string& trace,
                             const std::vector<std::string>& tracedata, std::time_t now) {
    std::string stamp = log_timestamp(now);
    std::string block;
    for (const auto& m : messages) {
        block += stamp;
        block += " - ";
        block += m;
        block += '\n';
    }
    block += trace;
    for (const auto& t : tracedata) block += t;
    return block;
}

}  // namespace korvel
