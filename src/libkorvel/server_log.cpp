#include "libkorvel/server_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "libcommon/errors.hpp"
#include "libcommon/file_io.hpp"
#include "libconfig/korvel_config.hpp"

namespace korvel {

ServerLog::ServerLog(std::string path, const KorvelConfig& config)
    : path_(std::move(path)), config_(config) {}

ServerLog::~ServerLog() {
    if (fd_ >= 0) ::close(fd_);
}

void ServerLog::log(const std::vector<std::string>& messages, const LogOpts& opts) {
    if (opts.debugonly && !config_.get()->kws_debug) return;
    std::string trace = opts.dotrace ? current_error_text() : std::string();
    std::string block = format_log_block(messages, trace, opts.tracedata, std::time(nullptr));
    std::lock_guard lk(mutex_);
    if (opts.doprint) {
        std::fwrite(block.data(), 1, block.size(), stdout);
        std::fflush(stdout);
    }
    if (fd_ < 0) {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) throw OSError("Cannot open log file '" + path_ + "': " + std::strerror(errno));
    }
    write_all(fd_, block, path_);
}

void ServerLog::log_noexcept(const std::vector<std::string>& messages, const LogOpts& opts) noexcept {
    korvel::log_noexcept([this](const auto& m, const auto& o) { log(m, o); }, messages, opts);
}

Logger ServerLog::logger() {
    return [this](const std::vector<std::string>& messages, const LogOpts& opts) { log(messages, opts); };
}

void ServerLog::reopen() {
    std::lock_guard lk(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace korvel
