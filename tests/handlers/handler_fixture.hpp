#pragma once
// A server object built in-process from a configuration a test adjusts, and handler calls on it.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "korvelWS/handlers.hpp"
#include "korvelWS/routes.hpp"
#include "libcommon/json_text.hpp"
#include "libkorvel/korvel_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_config.hpp"

namespace korvel::testing {

class ServerFixture : public ::testing::Test {
  protected:
    /// The configuration `start` uses; tests change it first.
    boost::json::object config() {
        auto cfg = minimal_config(dir.path());
        cfg["devel_session"] = boost::json::parse(R"({"iss": "https://t", "ses": {"tenantid": "t1"}})");
        return cfg;
    }
    void start(const boost::json::object& cfg) {
        std::string path = dir.write("config.json", to_json(cfg, 4));
        ::testing::internal::CaptureStdout();
        // One server at a time: each holds its node's identity.
        server.reset();
        server = std::make_unique<KorvelServer>(std::vector<std::string>{"-c", path});
        register_routes(*server);
        ::testing::internal::GetCapturedStdout();
        session = server->config().get()->devel_session;
    }
    HandlerResult call(Handler h, const Selector& selector, const std::string& body = "{}") {
        return h(*server, HandlerRequest{session, rhost, "/www/x", query, selector, body});
    }
    static std::string text(const HandlerResult& r) { return std::get<Bytes>(r.body).data; }
    /// The shared folder of the server under test.
    std::string shared_folder() const {
        return std::filesystem::path(server->shared_storage().thispath()).parent_path().string();
    }
    void write_status(const std::string& node, const std::string& text) const {
        std::ofstream(shared_folder() + "/kws_stats_" + node + ".json") << text;
    }

    TempDir dir;
    std::unique_ptr<KorvelServer> server;
    Session session;
    std::optional<std::string> rhost = "https://t";
    std::optional<std::string> query;
};

inline Session make_session(const std::string& json_text) {
    return std::make_shared<const boost::json::object>(boost::json::parse(json_text).as_object());
}

}  // namespace korvel::testing
