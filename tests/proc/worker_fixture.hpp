#pragma once
// A configuration with one worker language "test" run by the test worker program, the channel
// credentials, and a log that tests can search and wait on.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/json_text.hpp"
#include "libcommon/log.hpp"
#include "libcommon/process_tree.hpp"
#include "libcommon/uuid.hpp"
#include "libconfig/korvel_config.hpp"
#include "libproc0parent/channel_credentials.hpp"
#include "libproc0pool/px_result.hpp"
#include "support/temp_dir.hpp"
#include "support/test_config.hpp"

namespace korvel::testing {

namespace json = boost::json;
using clk = std::chrono::steady_clock;

/// Log lines, collected from any thread.
class LogSink {
  public:
    Logger logger() {
        return [this](const std::vector<std::string>& messages, const LogOpts& opts) {
            std::lock_guard lk(mu_);
            for (const auto& m : messages) lines_.push_back(m);
            if (opts.dotrace) traced_.push_back(messages.empty() ? "" : messages[0]);
            cv_.notify_all();
        };
    }
    std::vector<std::string> lines() const {
        std::lock_guard lk(mu_);
        return lines_;
    }
    std::vector<std::string> traced() const {
        std::lock_guard lk(mu_);
        return traced_;
    }
    /// Index of the first line at or after `from` that holds `text`, or -1.
    int find(const std::string& text, int from = 0) const {
        std::lock_guard lk(mu_);
        for (size_t i = static_cast<size_t>(from); i < lines_.size(); ++i)
            if (lines_[i].find(text) != std::string::npos) return static_cast<int>(i);
        return -1;
    }
    int count(const std::string& text) const {
        std::lock_guard lk(mu_);
        int n = 0;
        for (const auto& l : lines_) n += l.find(text) != std::string::npos;
        return n;
    }
    bool wait_for(const std::string& text, double seconds) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, std::chrono::duration<double>(seconds), [&] {
            for (const auto& l : lines_)
                if (l.find(text) != std::string::npos) return true;
            return false;
        });
    }
    std::string dump() const {
        std::lock_guard lk(mu_);
        std::string out;
        for (const auto& l : lines_) out += "  | " + l + "\n";
        return out;
    }

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::vector<std::string> traced_;
};

class WorkerFixture : public ::testing::Test {
  protected:
    /// Writes the configuration (the worker's environment and debug mode as given) and loads it,
    /// or reloads it when it exists.
    KorvelConfig& configure(const json::object& environ = {}, bool debug = false,
                            std::optional<std::vector<std::string>> cmd = std::nullopt) {
        json::object env = environ;
        env["KWS_TEST_ECHO_ENV"] = "TEST_FROM_CONFIG";
        env["TEST_FROM_CONFIG"] = "yes";
        json::object o = korvel::testing::unit_config(dir.file("temp"), debug);
        o["kws_workers"] = json::object{
            {"test", korvel::testing::worker_entry(cmd.value_or(std::vector<std::string>{KWS_TEST_WORKER}),
                                                   {}, true, 1, env)}};
        std::string path = dir.write("config.json", to_json(o, 4));
        // Executors keep a reference to the configuration: later calls reload it in place.
        if (config)
            config->reload();
        else
            config.emplace(path);
        return *config;
    }

    static json::object service(const std::string& program, double timeout = 5) {
        json::object s;
        s["program"] = program;
        s["lang"] = "test";
        s["worker-timeout"] = timeout;
        return s;
    }

    static json::object echo_of(const PXAny& r) {
        const auto* res = std::get_if<PXResult>(&r);
        if (!res) {
            ADD_FAILURE() << "not a PXResult but " << px_kind_name(r);
            return {};
        }
        return json::parse(res->body).as_object();
    }

    static std::int64_t pid_of(const PXAny& r) {
        auto e = echo_of(r);
        return e.contains("pid") ? e.at("pid").as_int64() : -1;
    }

    static double since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

    /// Waits until `pred` holds; false at the deadline.
    template <class Pred>
    static bool eventually(Pred pred, double seconds = 10) {
        auto end = clk::now() + std::chrono::duration<double>(seconds);
        while (!pred()) {
            if (clk::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    /// Neither running nor a zombie: no trace of it is left.
    static bool gone(pid_t pid) { return !read_proc_stat(pid).has_value(); }

    TempDir dir;
    std::string password = uuid4();
    std::shared_ptr<ChannelCredentials> credentials = std::make_shared<ChannelCredentials>(password);
    LogSink sink;
    std::optional<KorvelConfig> config;
};

}  // namespace korvel::testing
