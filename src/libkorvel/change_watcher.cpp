#include "libkorvel/change_watcher.hpp"

#include <cctype>

#include "libcommon/errors.hpp"
#include "libcommon/json_text.hpp"
#include "libcommon/paths.hpp"
#include "libkorvel/korvel_server.hpp"
#include "libkorvel/service_notify.hpp"
#include "libkorvel/worker_pools.hpp"
#include "libproc0pool/pool_executor.hpp"

namespace korvel {

namespace json = boost::json;

namespace {

constexpr const char* kName = "KorvelServer.config_autoreload_function";

std::string change_detected(const std::string& path) { return "Change detected on '" + path + "', reload!"; }

std::string ctree_failed(std::string_view tenant, std::string_view ambiente) {
    return "Failed c-treeRTG connection test on '" + std::string(tenant) + "/" + std::string(ambiente) + "'!";
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

constexpr std::string_view kEnvPrefix = "env:";
constexpr std::string_view kBaseStart = "start:*";
constexpr std::string_view kCtreeResource = "urn:fsamb1";

}  // namespace

ChangeWatcher::ChangeWatcher(KorvelServer& server)
    : server_(server),
      ctree_check_(server),
      loop_(
          kName, server.logger(), [this] { return config_autoreload_function(); }, 1.0) {
    loop_.set_thread_name("kws-watcher");
}

ChangeWatcher::~ChangeWatcher() { loop_.stop(); }

double ChangeWatcher::config_autoreload_function() {
    try {
        if (watch_pass()) {
            server_.log({"Calling pools[lang].graceful()"});
            for (const auto& [lang, pool] : server_.workers().pools()) pool->graceful();
        }
    } catch (...) {
        // The pass ends at the failing step; the pause below is the configured one all the same,
        // so that a file that stays broken is reported once per interval.
        server_.server_log().log_noexcept({std::string("Error in '") + kName + "':"}, {.dotrace = true});
    }
    auto interval = server_.config().get()->config_autoreload;
    if (interval <= 0) {
        // Set to 0 by a reload: the watcher ends here and is not started again.
        loop_.stop();
        return 0;
    }
    return static_cast<double>(interval);
}

bool ChangeWatcher::watch_pass() {
    KorvelConfig& config = server_.config();
    bool restart = false;
    if (!ctree_mtime_) ctree_mtime_ = config.get()->ctree_mtime;

    // 1. the configuration file: a file that fails its checks throws here, and the previous
    // configuration stays in force with its recorded time, to be tried again at the next pass.
    double conf_mtime = file_mtime(config.config_file());
    if (conf_mtime > config.conf_mtime()) {
        server_.log({change_detected(config.config_file())});
        service_notify::Reloading reloading;
        config.reload();
        config.set_conf_mtime(conf_mtime);
        ctree_mtime_ = config.get()->ctree_mtime;
        server_.apply_cache_bounds(*config.get());
        restart = true;
    }
    ConfigPtr cfg = config.get();

    // 2. the c-tree client file: read by the workers when they start, so only they restart. An
    // older copy put back counts as a change too.
    double ctree_mtime = cfg->ctree_conf ? file_mtime(*cfg->ctree_conf) : 0;
    if (ctree_mtime != *ctree_mtime_) {
        server_.log({change_detected(cfg->ctree_conf.value_or(""))});
        ctree_mtime_ = ctree_mtime;
        restart = true;
    }

    // 3. the resource files, with the configuration now in force: a file newly registered has no
    // recorded time yet and is loaded at once.
    if (!cfg->resources_db.null()) {
        for (const auto& kv : *cfg->resources_db.map) {
            if (!kv.value().is_string()) continue;
            std::string path(kv.value().get_string());
            // Only a regular file is loaded: any other (a FIFO, a device) would count as changed
            // at every pass and restart the workers for nothing. Its time is still read, so that
            // a missing file fails the pass as before.
            const double mtime = file_mtime(path);
            if (!is_regular_file(path)) continue;
            if (mtime > server_.resources().mtime(path)) {
                server_.log({change_detected(path)});
                server_.resources().reload_one(std::string(kv.key()));
                restart = true;
            }
        }
    }

    // 4. the c-tree connection tests: a failed test restarts the workers too.
    if (cfg->enable_cttest && ctree_tests()) restart = true;
    return restart;
}

bool ChangeWatcher::ctree_tests() {
    bool failed = false;
    ResourceDb db = server_.resources().resources();
    for (const auto& tenant : *db) {
        const json::object* environments = tenant.value().if_object();
        if (!environments) continue;
        for (const auto& ambiente : *environments) {
            if (!ambiente.key().starts_with(kEnvPrefix)) continue;
            // A shutdown does not wait for the remaining tests.
            if (!loop_.do_run()) return false;
            const json::object* env = ambiente.value().if_object();
            if (!env)
                throw ResourceError("Invalid environment map '" + std::string(ambiente.key()) +
                                    "': must be a map");
            const json::value* base = env->if_contains(kBaseStart);
            if (base && !base->is_object())
                throw ResourceError("Invalid start map 'start:*' of '" + std::string(ambiente.key()) +
                                    "': must be a map");
            const json::value* resource = base ? base->get_object().if_contains(kCtreeResource) : nullptr;
            // An absent resource resolves as an empty one, which fails with the class error.
            json::object resolved = server_.resources().handle_resource(
                kCtreeResource, resource ? *resource : json::value(json::object{}));
            const json::value* host = resolved.if_contains("DEFAULT_HOST");
            if (!host)
                throw KeyError("'DEFAULT_HOST' missing from resource 'urn:fsamb1' of '" +
                               std::string(tenant.key()) + "/" + std::string(ambiente.key()) + "'");
            if (!host->is_string())
                throw TypeError("Invalid 'DEFAULT_HOST' type '" + std::string(json_type_name(*host)) + "'");
            if (lower(host->get_string()) != "ctree") continue;
            if (ctree_check_.server_test_ctree(resolved)) {
                server_.log({ctree_failed(tenant.key(), ambiente.key())});
                failed = true;
            }
        }
    }
    return failed;
}

}  // namespace korvel
