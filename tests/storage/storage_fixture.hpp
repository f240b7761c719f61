#pragma once
// A shared folder with a FileStorage on it, a captured log, and batch records to fill it with.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libcommon/json_text.hpp"
#include "libconfig/korvel_config.hpp"
#include "libstorage/file_storage.hpp"
#include "support/temp_dir.hpp"
#include "support/test_config.hpp"

// Test failures show JSON values as their text.
namespace boost::json {
inline void PrintTo(const value& v, std::ostream* os) { *os << korvel::to_json(v); }
inline void PrintTo(const object& o, std::ostream* os) { *os << korvel::to_json(o); }
inline void PrintTo(const array& a, std::ostream* os) { *os << korvel::to_json(a); }
}  // namespace boost::json

namespace korvel::testing {

namespace json = boost::json;

/// A batch record as the service-call handler makes it, every key in its order.
inline json::object make_batch(const std::string& uuid, json::value tenant = "T1", json::value user = "U1",
                               std::string_view status = "scheduled") {
    json::object b;
    b["uuid"] = uuid;
    b["session"] = json::object{
        {"iss", "test"},
        {"ses", json::object{{"tenantid", tenant}, {"userid", user}, {"azieid", "AZ1"}, {"sessuuid", "S1"}}},
        {"auth", json::object{}}};
    b["service"] = json::object{{"lang", "cobol"}, {"_service_json", "svc.json"}};
    b["path"] = "/palvows/dev/start/svc";
    b["selector"] = json::array{"palvows", "dev", "start", "svc"};
    b["request"] =
        json::object{{"content-type", "application/json"}, {"encoding", "utf-8"}, {"bytes", "e30=\n"}};
    b["resenv"] = json::object{{"KWS_VAR", "x"}};
    b["status"] = status;
    b["progress"] = json::object{{"min", 0}, {"max", 100}, {"value", -1}};
    for (const char* k : {"start_time", "node_url", "node_uuid", "node_life", "exception", "traceback",
                          "end_time", "retcode", "response"})
        b[k] = nullptr;
    return b;
}

/// The same batch running on `node` in the process `life`.
inline json::object running_on(json::object b, const std::string& node, const std::string& life) {
    b["status"] = "running";
    b["node_uuid"] = node;
    b["node_life"] = life;
    b["start_time"] = 1.5;
    return b;
}

/// `a` with the times of `b` where the two differ by less than a microsecond: a time read back
/// from a file may differ from the one written in its last bit.
inline json::object with_times_of(json::object a, const json::object& b) {
    for (const char* k : {"start_time", "end_time"}) {
        json::value* ta = a.if_contains(k);
        const json::value* tb = b.if_contains(k);
        if (ta && tb && ta->is_number() && tb->is_number() &&
            std::abs(ta->to_number<double>() - tb->to_number<double>()) < 1e-6)
            *ta = *tb;
    }
    return a;
}

inline ino_t inode_of(const std::string& p) {
    struct stat s {};
    if (::stat(p.c_str(), &s) != 0) return 0;
    return s.st_ino;
}

class StorageFixture : public ::testing::Test {
  protected:
    /// Writes the configuration (adjusted by `edit`) and builds the storage on it.
    void open(const std::function<void(json::object&)>& edit = {}) {
        storage.reset();
        json::object c = minimal_config(dir.path());
        c["shared_storage"] = json::object{{"cls", "files"}, {"path", shared()}};
        if (edit) edit(c);
        config = std::make_unique<KorvelConfig>(dir.write("config.json", to_json(c)));
        storage = std::make_unique<FileStorage>(*config, StorageOptions{.lock_timeout = 0.3});
        storage->set_logger([this](const std::vector<std::string>& messages, const LogOpts&) {
            std::lock_guard lk(log_mutex);
            lines.insert(lines.end(), messages.begin(), messages.end());
        });
    }

    /// Changes the configuration in force.
    void configure(const std::function<void(json::object&)>& edit) { config->update(edit); }
    void set_limits(const std::string& group, std::int64_t user, std::int64_t tenant, std::int64_t server) {
        configure([&](json::object& c) {
            c["batch_limits"].as_object()[group] =
                json::object{{"user", user}, {"tenant", tenant}, {"server", server}};
        });
    }

    std::string shared() const { return shared_.empty() ? dir.file("shared") : shared_; }
    std::string queue_path() const { return shared() + "/kws_shared.json"; }
    std::string node_uuid() const { return config->get()->node_uuid; }

    void put_queue(const json::array& batches, json::object doc = {}) {
        doc["batch_queue"] = batches;
        put_text(to_json(doc));
    }
    /// Replaces the queue file as a writer does (a new file renamed over it, its bits kept), so
    /// that the storage sees another file than the one it last wrote, however quick the change.
    void put_text(const std::string& text) const {
        const std::string next = queue_path() + ".put";
        std::ofstream(next, std::ios::binary) << text;
        struct stat s {};
        if (::stat(queue_path().c_str(), &s) == 0) ::chmod(next.c_str(), s.st_mode & 07777);
        std::rename(next.c_str(), queue_path().c_str());
    }
    std::string queue_text() const { return slurp(queue_path()); }
    json::object queue_doc() const { return parse_json(queue_text()).as_object(); }
    json::array queue() const { return queue_doc().at("batch_queue").as_array(); }
    std::vector<std::string> uuids() const {
        std::vector<std::string> out;
        for (const auto& b : queue()) out.emplace_back(b.at("uuid").as_string());
        return out;
    }
    const json::object& find(const json::array& q, std::string_view uuid) const {
        for (const auto& b : q)
            if (b.at("uuid").as_string() == uuid) return b.as_object();
        throw std::runtime_error("no batch " + std::string(uuid));
    }

    std::vector<std::string> log_lines() {
        std::lock_guard lk(log_mutex);
        return lines;
    }
    bool logged(const std::string& line) {
        auto l = log_lines();
        return std::find(l.begin(), l.end(), line) != l.end();
    }
    void clear_log() {
        std::lock_guard lk(log_mutex);
        lines.clear();
    }

    TempDir dir;
    std::string shared_;  ///< the shared folder when not dir/shared
    std::unique_ptr<KorvelConfig> config;
    std::unique_ptr<FileStorage> storage;
    std::mutex log_mutex;
    std::vector<std::string> lines;
};

}  // namespace korvel::testing
