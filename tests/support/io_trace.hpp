#pragma once
// Runs kws_io_probe with the io_trace shim preloaded, and reads what the shim recorded: the
// fsync and rename calls that a process made, in order, up to its "reported" line.

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/child_process.hpp"
#include "support/temp_dir.hpp"

namespace korvel::testing {

/// The lines that the shim (and the probe's "reported") wrote to `trace`.
inline std::vector<std::string> trace_lines(const std::string& trace) {
    std::vector<std::string> out;
    std::string text = slurp(trace), line;
    for (char c : text) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return out;
}

/// Starts the probe with `args`, tracing to `trace`, and waits up to `seconds` for it to report.
/// The probe is still running (and waiting to be killed) on return. Throws when it exits or
/// does not report in time.
inline ChildProcess start_reported_probe(const std::vector<std::string>& args, const std::string& trace,
                                         double seconds = 10) {
    std::vector<std::string> argv{KWS_IO_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    // A probe built with AddressSanitizer accepts a library preloaded before its runtime.
    ChildProcess p = ChildProcess::spawn(argv, {{"PATH", "/usr/bin:/bin"},
                                                {"LD_PRELOAD", KWS_IO_TRACE_SHIM},
                                                {"KWS_IO_TRACE", trace},
                                                {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        auto lines = trace_lines(trace);
        if (!lines.empty() && lines.back() == "reported") return p;
        if (!p.running()) throw std::runtime_error("the probe ended without reporting");
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the probe did not report");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace korvel::testing
