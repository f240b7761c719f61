#include "libkorvel/server_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "libcommon/errors.hpp"
#include "libcommon/file_io.hpp"
#include "libcommon/log.hpp"
#include "libconfig/korvel_config.hpp"

namespace korvel {

// Folding repeats. A block whose text (messages, trace and trace data, without the time stamp,
// and its console switch) equals the last block written, less than one second after that block
// was written, is not written but counted. The count goes out as one line
// "<time> - <messages> (repeated N times)", N being the blocks left out and the time that of the
// last of them, just before the next block that is written (a different one, or the same one once
// its second is over) and when the file is reopened or closed. So one message repeated without
// end costs at most two lines a second, and a different message is never held back.

namespace {

constexpr auto kFoldWindow = std::chrono::seconds(1);

std::string fold_text(const std::vector<std::string>& messages, const std::string& trace,
                      const LogOpts& opts) {
    std::string text(1, opts.doprint ? 'p' : '-');
    for (const auto& m : messages) text += m + '\0';
    text += '\0' + trace;
    for (const auto& t : opts.tracedata) text += '\0' + t;
    return text;
}

// The messages of a block on one line, for the count line.
std::string summary_of(const std::vector<std::string>& messages) {
    std::string out;
    for (const auto& m : messages) {
        if (!out.empty()) out += " / ";
        out += m.substr(0, m.find('\n'));
    }
    return cut_for_log(out);
}

}  // namespace

ServerLog::ServerLog(std::string path, const KorvelConfig& config)
    : path_(std::move(path)), config_(config) {}

ServerLog::~ServerLog() {
    std::lock_guard lk(mutex_);
    flush_repeats_locked();
    if (fd_ >= 0) ::close(fd_);
}

void ServerLog::log(const std::vector<std::string>& messages, const LogOpts& opts) {
    if (opts.debugonly && !config_.get()->kws_debug) return;
    std::string trace = opts.dotrace ? current_error_text() : std::string();
    std::time_t now = std::time(nullptr);
    auto mono = std::chrono::steady_clock::now();
    std::string text = fold_text(messages, trace, opts);
    std::string block = format_log_block(messages, trace, opts.tracedata, now);
    std::lock_guard lk(mutex_);
    if (text == last_text_ && mono - last_at_ < kFoldWindow) {
        ++repeats_;
        last_repeat_time_ = now;
        return;
    }
    std::string file_text, console_text;
    if (repeats_ > 0) {
        std::string line = repeat_line_locked();
        file_text = line;
        if (last_doprint_) console_text = line;
    }
    file_text += block;
    if (opts.doprint) console_text += block;
    write_locked(file_text, console_text);
    last_text_ = std::move(text);
    last_at_ = mono;
    last_summary_ = summary_of(messages);
    last_doprint_ = opts.doprint;
    repeats_ = 0;
}

void ServerLog::write_locked(const std::string& file_text, const std::string& console_text) {
    if (!console_text.empty()) {
        std::fwrite(console_text.data(), 1, console_text.size(), stdout);
        std::fflush(stdout);
    }
    if (fd_ < 0) {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) throw OSError("Cannot open log file '" + path_ + "': " + std::strerror(errno));
    }
    write_all(fd_, file_text, path_);
}

std::string ServerLog::repeat_line_locked() const {
    return format_log_block({last_summary_ + " (repeated " + std::to_string(repeats_) + " times)"}, "", {},
                            last_repeat_time_);
}

void ServerLog::flush_repeats_locked() noexcept {
    if (repeats_ == 0) return;
    try {
        std::string line = repeat_line_locked();
        repeats_ = 0;
        write_locked(line, last_doprint_ ? line : std::string());
    } catch (...) {
        std::fprintf(stderr, "korvelWS: a log line could not be written: %s\n", current_error_text().c_str());
    }
    // The next block starts a new window even when it repeats the last one.
    last_text_.clear();
}

void ServerLog::log_noexcept(const std::vector<std::string>& messages, const LogOpts& opts) noexcept {
    korvel::log_noexcept([this](const auto& m, const auto& o) { log(m, o); }, messages, opts);
}

Logger ServerLog::logger() {
    return [this](const std::vector<std::string>& messages, const LogOpts& opts) { log(messages, opts); };
}

void ServerLog::reopen() noexcept {
    std::lock_guard lk(mutex_);
    flush_repeats_locked();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace korvel
