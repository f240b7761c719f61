#include "libconfig/korvel_config.hpp"

#include <cmath>
#include <filesystem>

#include "libcommon/errors.hpp"
#include "libcommon/file_io.hpp"
#include "libcommon/json_text.hpp"
#include "libcommon/paths.hpp"
#include "libcommon/uuid.hpp"

namespace korvel {
namespace json = boost::json;

namespace {

bool has_type(const json::value& v, unsigned types) {
    switch (v.kind()) {
        case json::kind::int64:
        case json::kind::uint64:
            return (types & (kInteger | kNumber)) != 0;
        case json::kind::double_:
            return (types & kNumber) != 0;
        case json::kind::string:
            return (types & kText) != 0;
        case json::kind::bool_:
            return (types & kBoolean) != 0;
        case json::kind::object:
            return (types & kMap) != 0;
        case json::kind::array:
            return (types & kList) != 0;
        case json::kind::null:
            return false;
    }
    return false;
}

// Every integer setting is read as a signed 64-bit value; one beyond that range (which the reader
// keeps unsigned) would otherwise wrap or fail later without naming the key.
bool out_of_integer_range(const json::value& v, unsigned types) {
    return v.is_uint64() && (types & kInteger) != 0;
}

std::string type_names(unsigned types) {
    static constexpr std::pair<unsigned, const char*> kNames[] = {
        {kInteger, "integer"}, {kNumber, "number"}, {kText, "text"},
        {kBoolean, "boolean"}, {kMap, "map"},       {kList, "list"}};
    std::string out;
    for (auto [bit, name] : kNames) {
        if (types & bit) {
            if (!out.empty()) out += " or ";
            out += name;
        }
    }
    return out;
}

// The %s form of a value in messages: texts as they are, anything else as JSON.
std::string text_form(const json::value& v) {
    if (v.is_string()) return std::string(v.get_string());
    return to_json(v);
}

// The number form of a bound in messages: whole numbers without a fraction.
std::string bound_text(double d) {
    if (d == std::trunc(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<std::int64_t>(d));
    return to_json(json::value(d));
}

// A setting outside its row's range is refused naming the key; null keeps the default.
void check_range(const ParamSpec& spec, const json::value& v) {
    if (!v.is_number()) return;
    const double d = v.to_number<double>();
    if (d >= spec.range.min && d <= spec.range.max) return;
    const std::string key(spec.key);
    if (d < 0 && spec.range.min >= 0) throw ConfigError("Invalid negative value for variable " + key);
    throw ConfigError("Invalid value for variable " + key + ": " + to_json(v) + " is not between " +
                      bound_text(spec.range.min) + " and " + bound_text(spec.range.max));
}

// A per-host setting given as text becomes a map with that text under `host`.
void text_to_map(json::object& cfg, std::string_view key, std::string_view host) {
    json::value& v = cfg[key];
    if (v.is_string()) {
        json::object m;
        m[host] = v;
        v = std::move(m);
    }
}

// Key files: a text `file_key` becomes a map under "*"; every host whose path names a file has
// the file's text put into `data_key` under the same host.
void load_key_files(json::object& cfg, std::string_view data_key, std::string_view file_key,
                    std::map<std::string, std::string>& texts) {
    json::value& data = cfg[data_key];
    if (data.is_null()) data = json::object{};
    text_to_map(cfg, data_key, "*");
    json::value& files = cfg[file_key];
    if (files.is_null()) return;
    text_to_map(cfg, file_key, "*");
    if (!files.is_object() || !cfg[data_key].is_object()) return;
    for (const auto& kv : files.get_object()) {
        if (!kv.value().is_string()) continue;
        std::string path(kv.value().get_string());
        if (!is_regular_file(path)) continue;
        std::string text = read_file(path);
        cfg[data_key].get_object()[kv.key()] = text;
        texts[std::string(kv.key())] = std::move(text);
    }
}

void check_workers(const json::object& cfg) {
    const auto& workers = cfg.at("kws_workers").get_object();
    for (const auto& w : workers) {
        const json::object* entry = w.value().if_object();
        for (const auto& spec : WORKER_KEYS) {
            const json::value* v = entry ? entry->if_contains(spec.key) : nullptr;
            if (!v)
                throw ConfigError("Invalid worker '" + std::string(w.key()) + "', missing key '" +
                                  std::string(spec.key) + "'");
            if (!has_type(*v, spec.types) || out_of_integer_range(*v, spec.types))
                throw ConfigError("Invalid type for worker key '" + std::string(spec.key) + "'");
        }
    }
}

void check_batch_limits(json::object& cfg) {
    json::value& bl = cfg["batch_limits"];
    // A null group map would leave every limit undefined; it takes the defaults like an empty one.
    if (bl.is_null()) bl = json::object{};
    auto& limits = bl.get_object();
    for (const auto& g : limits) {
        if (!g.value().is_object())
            throw ConfigError("Invalid value in batch_limits." + std::string(g.key()));
        for (const auto& k : g.value().get_object()) {
            if (!k.value().is_int64())
                throw ConfigError("Invalid value for batch_limits." + std::string(g.key()) + "." +
                                  std::string(k.key()));
        }
    }
    static constexpr std::pair<const char*, std::array<std::int64_t, 3>> kDefaults[] = {
        {"scheduled", {16, 64, 0}}, {"running", {6, 12, 36}}};
    static constexpr const char* kLevels[] = {"user", "tenant", "server"};
    for (const auto& [group, values] : kDefaults) {
        if (!limits.contains(group)) limits[group] = json::object{};
        auto& g = limits[group].get_object();
        for (int i = 0; i < 3; ++i)
            if (!g.contains(kLevels[i])) g[kLevels[i]] = values[static_cast<size_t>(i)];
    }
}

}  // namespace

LoadedConfig json_config_from_file(const std::string& path) {
    return json_config_from_json(parse_json(read_file(path)));
}

LoadedConfig json_config_from_json(json::value root) {
    LoadedConfig out;
    if (!root.is_object()) throw ConfigError("Invalid configuration: the file must hold a JSON object");
    json::object& cfg = root.get_object();

    for (const auto& spec : MANDATORY_PARAMETERS) {
        if (const json::value* v = cfg.if_contains(spec.key)) {
            if ((spec.mandatory || !v->is_null()) && !has_type(*v, spec.types))
                throw ConfigError("Invalid parameter '" + std::string(spec.key) + "': must be '" +
                                  type_names(spec.types) + "', not '" + std::string(json_type_name(*v)) +
                                  "'");
            if (out_of_integer_range(*v, spec.types))
                throw ConfigError("Invalid parameter '" + std::string(spec.key) +
                                  "': " + std::to_string(v->get_uint64()) + " is out of range");
        } else if (spec.mandatory) {
            throw ConfigError("Missing parameter: '" + std::string(spec.key) + "'");
        } else {
            cfg[spec.key] = parse_json(spec.default_json);
        }
    }

    check_workers(cfg);

    std::string path_temp(cfg.at("path_temp").get_string());
    if (!is_directory(path_temp)) {
        std::error_code ec;
        std::filesystem::create_directories(path_temp, ec);
        if (ec) throw OSError("Cannot create path_temp '" + path_temp + "': " + ec.message());
    }

    load_key_files(cfg, "jwt_public_key_data", "jwt_public_key_file", out.public_key_file_texts);
    load_key_files(cfg, "jwt_private_key_data", "jwt_private_key_file", out.private_key_file_texts);

    if (!cfg.at("devel_session").is_null() && !cfg.at("devel_session").get_object().contains("ses"))
        throw ConfigError("Invalid devel_session parameter");

    if (cfg.at("node_url").is_null())
        cfg["node_url"] = "https://127.0.0.1:" + std::to_string(cfg.at("listen_port").as_int64()) + "/";
    if (cfg.at("node_uuid").is_null()) cfg["node_uuid"] = uuid5_url(cfg.at("node_url").get_string());

    if (cfg.at("shared_storage").is_null()) {
        auto k = path_temp.rfind('/');
        json::object ss;
        ss["path"] = k == std::string::npos ? std::string() : path_temp.substr(0, k);
        ss["cls"] = "files";
        cfg["shared_storage"] = std::move(ss);
    }
    auto& ss = cfg["shared_storage"].get_object();
    if (!ss.contains("cls")) throw ConfigError("Invalid shared_storage parameter");
    const bool postgres = ss.at("cls").is_string() && ss.at("cls").get_string() == "postgres";
    if (!(ss.at("cls").is_string() && (ss.at("cls").get_string() == "files" || postgres)))
        throw ConfigError("Invalid shared_storage class '" + text_form(ss.at("cls")) + "'");
    if (postgres && !(ss.contains("dsn") && ss.at("dsn").is_string()))
        throw ConfigError("Invalid shared_storage parameter 'dsn': a PostgreSQL connection string is needed");
    if (!ss.contains("maxdelay")) ss["maxdelay"] = 30;

    json::value legacy = nullptr;
    if (auto it = cfg.find("vantor_auth"); it != cfg.end()) {
        legacy = it->value();
        cfg.stable_erase(it);  // plain erase would move the last member into the gap
    }
    if (cfg.at("kws_auth_glsid").is_null()) cfg["kws_auth_glsid"] = legacy;
    text_to_map(cfg, "kws_auth_glsid", "*");
    text_to_map(cfg, "kws_auth_pgsec", "*");
    text_to_map(cfg, "resources_db", cfg.at("node_url").is_string() ? cfg.at("node_url").get_string() : "*");

    check_batch_limits(cfg);

    // A request body must bring http_body_min_rate bytes per second, measured over windows of
    // http_body_rate_window seconds; a window of no length would cut every body.
    if (const json::value& w = cfg.at("http_body_rate_window"); !w.is_null() && !(w.to_number<double>() > 0))
        throw ConfigError("Invalid value for variable http_body_rate_window: must be positive");
    // Seconds between the pings of a WebSocket; none at all would ping without pause.
    if (const json::value& p = cfg.at("websocket_ping_interval");
        !p.is_null() && !(p.to_number<double>() > 0))
        throw ConfigError("Invalid value for variable websocket_ping_interval: must be positive");

    const json::value& mrs = cfg.at("max_request_size");
    json::value& mhrs = cfg["max_http_request_size"];
    if (mhrs.is_null() || mrs.as_int64() > mhrs.as_int64()) mhrs = mrs;

    for (const auto& spec : MANDATORY_PARAMETERS) check_range(spec, cfg.at(spec.key));

    out.json = std::move(cfg);
    return out;
}

std::optional<std::string> config_path_from_args(const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-c" || args[i] == "--config") {
            if (i + 1 >= args.size()) throw ConfigError("Missing config file name");
            return args[i + 1];
        }
    }
    return std::nullopt;
}

// ---- ConfigData --------------------------------------------------------------------------

const json::value& ConfigData::at(std::string_view key) const {
    static const json::value kNull;
    const json::value* v = json.if_contains(key);
    return v ? *v : kNull;
}

const json::value* PerHost::lookup(const std::optional<std::string>& rhost) const {
    if (!map) return nullptr;
    if (rhost) {
        if (const json::value* v = map->if_contains(*rhost)) return v;
    }
    return map->if_contains("*");
}

const json::value* PerHost::exact(std::string_view host) const {
    return map ? map->if_contains(host) : nullptr;
}

namespace {

// The parsed default of every key, in table order.
const std::vector<json::value>& table_defaults() {
    static const std::vector<json::value> defaults = [] {
        std::vector<json::value> out;
        for (const auto& spec : MANDATORY_PARAMETERS)
            out.push_back(spec.default_json.empty() ? json::value() : parse_json(spec.default_json));
        return out;
    }();
    return defaults;
}

// A setting from its value in the map; a value of another kind (null) reads as the default.
void read_setting(const json::value& v, const json::value& dflt, std::string& out) {
    const json::value& src = v.is_string() ? v : dflt;
    out = src.is_string() ? std::string(src.get_string()) : std::string();
}

std::optional<std::int64_t> int_of(const json::value& v) {
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64())
        return v.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)
                   ? INT64_MAX
                   : static_cast<std::int64_t>(v.get_uint64());
    return std::nullopt;
}

void read_setting(const json::value& v, const json::value& dflt, std::int64_t& out) {
    out = int_of(v).value_or(int_of(dflt).value_or(0));
}

void read_setting(const json::value& v, const json::value&, std::optional<std::int64_t>& out) {
    out = int_of(v);
}

void read_setting(const json::value& v, const json::value& dflt, double& out) {
    const json::value& src = v.is_number() ? v : dflt;
    out = src.is_number() ? src.to_number<double>() : 0.0;
}

void read_setting(const json::value& v, const json::value& dflt, bool& out) {
    const json::value& src = v.is_bool() ? v : dflt;
    out = src.is_bool() && src.get_bool();
}

void read_setting(const json::value& v, const json::value& dflt, JsonMap& out) {
    out.map = v.is_object() ? &v.get_object() : dflt.if_object();
}

// A null per-host setting stays null: for the portal check that switches it off.
void read_setting(const json::value& v, const json::value&, PerHost& out) { out.map = v.if_object(); }

void read_setting(const json::value& v, const json::value&, SessionRecord& out) {
    out = v.is_object() ? std::make_shared<const json::object>(v.get_object()) : nullptr;
}

}  // namespace

std::shared_ptr<ConfigData> make_config_data(LoadedConfig loaded) {
    auto d = std::make_shared<ConfigData>();
    d->json = std::move(loaded.json);
    d->public_key_file_texts = std::move(loaded.public_key_file_texts);
    d->private_key_file_texts = std::move(loaded.private_key_file_texts);
    const auto& defaults = table_defaults();
    std::size_t row = 0;
#define KWS_READ_SETTING(name, ...) read_setting(d->at(#name), defaults[row++], d->name);
    KWS_CONFIG_KEYS(KWS_READ_SETTING)
#undef KWS_READ_SETTING
    if (d->kws_debug) d->json_indent = 4;
    if (d->kws_workers) {
        if (const auto* cobol = d->kws_workers->if_contains("cobol"); cobol && cobol->is_object()) {
            if (const auto* env = cobol->get_object().if_contains("environ"); env && env->is_object()) {
                if (const auto* cc = env->get_object().if_contains("CTREE_CONF"); cc && !cc->is_null())
                    d->ctree_conf = cc->is_string() ? std::string(cc->get_string()) : to_json(*cc);
            }
        }
    }
    return d;
}

// ---- KorvelConfig ------------------------------------------------------------------------

KorvelConfig::KorvelConfig(std::optional<std::string> path, const std::vector<std::string>& args) {
    install_path_ = korvel::install_path();
    std::string file;
    if (path) {
        file = *path;
    } else if (auto p = config_path_from_args(args)) {
        file = *p;
    } else {
        file = path_join(path_join(install_path_, "etc"), "config.json");
    }
    if (!is_regular_file(file)) throw ConfigError("Missing config file '" + file + "'");
    config_file_ = abspath(file);
    conf_mtime_ = file_mtime(config_file_);
    reload();
}

void KorvelConfig::reload() {
    log({"Reloading configuration from '" + config_file_ + "'"});
    // Serialised with update(), so that a reload and an edit never overwrite each other's result.
    std::lock_guard lk(write_mutex_);
    auto data = make_config_data(json_config_from_file(config_file_));
    ConfigPtr previous = current_.load();
    if (!data->ctree_conf) {
        data->ctree_mtime = 0;
        current_.store(std::move(data));
        return;
    }
    std::string ctree = *data->ctree_conf;
    if (is_regular_file(ctree) || is_directory(ctree)) {
        data->ctree_mtime = file_mtime(ctree);
        current_.store(std::move(data));
        return;
    }
    // The new settings are in force even though the c-tree file is missing; only its time
    // keeps the previous value.
    data->ctree_mtime = previous ? previous->ctree_mtime : 0;
    current_.store(std::move(data));
    file_mtime(ctree);  // throws OSError naming the file
}

void KorvelConfig::update(const std::function<void(json::object&)>& edit) {
    std::lock_guard lk(write_mutex_);
    update_locked(edit);
}

void KorvelConfig::update_locked(const std::function<void(json::object&)>& edit) {
    ConfigPtr cur = current_.load();
    LoadedConfig copy{cur->json, cur->public_key_file_texts, cur->private_key_file_texts};
    edit(copy.json);
    auto data = make_config_data(std::move(copy));
    data->ctree_mtime = cur->ctree_mtime;
    current_.store(std::move(data));
}

json::object KorvelConfig::source_config() const {
    json::value v = parse_json(read_file(config_file_));
    if (!v.is_object()) throw ConfigError("Invalid configuration: the file must hold a JSON object");
    return std::move(v.get_object());
}

void KorvelConfig::write_config(const json::object& map) {
    std::lock_guard lk(write_mutex_);
    write_config_locked(map);
}

void KorvelConfig::edit_file(const std::function<void(json::object&)>& edit) {
    std::lock_guard lk(write_mutex_);
    json::object raw = source_config();
    edit(raw);
    write_file_locked(raw);
}

void KorvelConfig::edit_file_in_force(const std::function<void(json::object&)>& edit) {
    std::lock_guard lk(write_mutex_);
    json::object raw = source_config();
    edit(raw);
    // Loaded before it is written: a result that fails the checks leaves the file as it was.
    auto data = make_config_data(json_config_from_json(json::value(raw)));
    write_file_locked(raw);
    ConfigPtr cur = current_.load();
    data->ctree_mtime = cur ? cur->ctree_mtime : 0;
    current_.store(std::move(data));
}

void KorvelConfig::write_file_locked(const json::object& raw) {
    // The file may hold key material: a new one is private, and an existing one keeps what its
    // owner set.
    replace_file(config_file_, to_json(raw, 4), Durability::durable, {.create = 0600, .keep_existing = true});
}

void KorvelConfig::write_config_locked(const json::object& map) {
    ConfigPtr cur = current_.load();
    // A null is left out only where leaving the key out reads the same. A null per-host setting
    // (the portal check switched off, say) would come back as its non-null default.
    auto null_differs_from_absent = [](std::string_view key) {
        for (const auto& spec : MANDATORY_PARAMETERS)
            if (spec.key == key) return !spec.mandatory && spec.default_json != "null";
        return false;
    };
    json::object copy;
    for (const auto& kv : map)
        if (!kv.value().is_null() || null_differs_from_absent(kv.key())) copy[kv.key()] = kv.value();
    auto strip = [&](std::string_view key, const std::map<std::string, std::string>& texts) {
        auto* v = copy.if_contains(key);
        if (!v || !v->is_object()) return;
        auto& m = v->get_object();
        for (const auto& [host, text] : texts) {
            auto it = m.find(host);
            if (it != m.end() && it->value().is_string() && it->value().get_string() == text)
                m.stable_erase(it);
        }
    };
    strip("jwt_public_key_data", cur->public_key_file_texts);
    strip("jwt_private_key_data", cur->private_key_file_texts);

    write_file_locked(copy);
}

void KorvelConfig::log(const std::vector<std::string>& messages, const LogOpts& opts) const {
    std::shared_ptr<const Logger> l;
    {
        std::lock_guard lk(logger_mutex_);
        l = logger_;
    }
    if (l && *l) (*l)(messages, opts);
}

void KorvelConfig::set_logger(Logger logger) {
    std::lock_guard lk(logger_mutex_);
    logger_ = std::make_shared<const Logger>(std::move(logger));
}

}  // namespace korvel
