#pragma once
// A minimal valid configuration for tests, as a JSON object to adjust and write.

#include <string>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

namespace korvel::testing {

inline boost::json::object minimal_config(const std::string& dir, int port = 8443) {
    boost::json::object o;
    o["service_name"] = "kws";
    o["listen_port"] = port;
    o["path_ssl_crt"] = dir + "/crt.pem";
    o["path_ssl_key"] = dir + "/key.pem";
    o["path_temp"] = dir + "/temp";
    o["kws_debug"] = false;
    o["kws_workers"] = boost::json::object{};
    o["max_session_size"] = 100000;
    o["max_request_size"] = 1024;
    o["max_response_size"] = 1048576;
    o["max_http_request_size"] = 1024;
    o["server_threads"] = 4;
    o["config_autoreload"] = 0;
    return o;
}

}  // namespace korvel::testing
