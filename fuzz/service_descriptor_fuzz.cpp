// The service descriptor reader on any file content, under a configuration that knows the
// worker language "cobol". A descriptor it accepts holds exactly the allowed keys.

#include "fuzz/fuzz_target.hpp"
#include "libcommon/errors.hpp"
#include "libcommon/json_text.hpp"
#include "libconfig/korvel_config.hpp"
#include "libservice/service_descriptor.hpp"

namespace {

struct Setup {
    korvel::fuzz::ScratchDir dir;
    std::shared_ptr<korvel::ConfigData> cfg;
    std::string amb;

    Setup() {
        using namespace korvel;
        boost::json::object worker{{"debug", false},
                                   {"enabled", true},
                                   {"encoding", "utf-8"},
                                   {"pool_size", 1},
                                   {"proc_threads", 1},
                                   {"variables", boost::json::object{}},
                                   {"environ", boost::json::object{}},
                                   {"pooled_cmd", boost::json::array{"w"}},
                                   {"batch_cmd", boost::json::array{"w"}}};
        boost::json::object o{{"service_name", "kws"},
                              {"listen_port", 8443},
                              {"path_ssl_crt", "crt.pem"},
                              {"path_ssl_key", "key.pem"},
                              {"path_temp", dir.file("temp")},
                              {"kws_debug", false},
                              {"kws_workers", boost::json::object{{"cobol", worker}}},
                              {"max_session_size", 1000},
                              {"max_request_size", 1024},
                              {"max_response_size", 2048}};
        fuzz::put_file(dir.file("config.json"), to_json(o, 4));
        cfg = make_config_data(json_config_from_file(dir.file("config.json")));
        amb = dir.file("amb");
        std::filesystem::create_directories(amb);
        fuzz::put_file(amb + "/other.json", "{}");
    }
};

}  // namespace

KWS_FUZZ_TARGET(service_descriptor) {
    using namespace korvel;
    static Setup setup;
    fuzz::put_file(setup.amb + "/svc.json", fuzz::as_text(data, size));
    try {
        boost::json::object d = get_service_from_file(*setup.cfg, setup.amb, "svc.json");
        for (const auto& kv : d) {
            bool allowed = false;
            for (auto k : ALLOWED_SERVICE_KEYS) allowed = allowed || kv.key() == k;
            KWS_FUZZ_CHECK(allowed);
        }
        (void)to_json(d);
    } catch (const KorvelError&) {
    }
    return 0;
}
