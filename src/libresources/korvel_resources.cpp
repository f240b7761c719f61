#include "libresources/korvel_resources.hpp"

#include <iostream>

#include "libcommon/errors.hpp"
#include "libcommon/file_io.hpp"
#include "libcommon/json_text.hpp"
#include "libcommon/paths.hpp"
#include "libcommon/scope_guard.hpp"
#include "libresources/resource_file.hpp"
#include "libresources/resource_messages.hpp"

namespace korvel {
namespace json = boost::json;
namespace msg = resource_messages;

namespace {

constexpr std::string_view kTenantPrefix = "tid:";
constexpr std::string_view kEnvPrefix = "env:";
constexpr std::string_view kStartPrefix = "start:";
constexpr std::string_view kBaseStart = "start:*";

std::string text_form(const json::value& v) {
    return v.is_string() ? std::string(v.get_string()) : to_json(v);
}

std::string tenant_key(std::string_view tenant) { return std::string(kTenantPrefix) + std::string(tenant); }

// Removes `key` keeping the order of the other members (object::erase moves the last member
// into the gap, and stored order is visible: environments are walked in it).
bool erase_stable(json::object& o, std::string_view key) {
    if (!o.contains(key)) return false;
    json::object kept(o.storage());
    kept.reserve(o.size());
    for (auto& kv : o)
        if (kv.key() != key) kept.emplace(kv.key(), std::move(kv.value()));
    o = std::move(kept);
    return true;
}

// The "toenv" mapping of a resource. "@<member>" takes that member's value; for a "file"
// resource "@name" takes the written file's full path.
json::object toenv_mapping(std::string_view urn, const json::object& res,
                           const std::optional<std::string>& file_path) {
    json::object out;
    const json::value* toenv = res.if_contains("toenv");
    if (!toenv) return out;
    if (!toenv->is_object())
        throw ResourceError("Invalid toenv in resource (urn=" + std::string(urn) + "): must be a map");
    for (const auto& kv : toenv->get_object()) {
        if (!kv.value().is_string())
            throw ResourceError("Invalid toenv value for '" + std::string(kv.key()) +
                                "' in resource (urn=" + std::string(urn) + "): must be a text");
        std::string_view text = kv.value().get_string();
        if (!text.empty() && text.front() == '@') {
            std::string_view member = text.substr(1);
            if (file_path && member == "name") {
                out.insert_or_assign(kv.key(), *file_path);
                continue;
            }
            if (const json::value* v = res.if_contains(member)) {
                out.insert_or_assign(kv.key(), *v);
                continue;
            }
        }
        out.insert_or_assign(kv.key(), text);
    }
    return out;
}

const json::object* as_map(const json::value* v, const std::string& what) {
    if (!v) return nullptr;
    if (!v->is_object()) throw ResourceError("Invalid " + what + ": must be a map");
    return &v->get_object();
}

}  // namespace

// ---- AmbientiSequence ----------------------------------------------------------------------

std::optional<json::object> AmbientiSequence::next() {
    if (next_ >= items_.size()) return std::nullopt;
    const Item& item = items_[next_++];
    if (!item.error.empty()) throw ResourceError(item.error);
    return owner_->handle_resource(item.urn, *item.resource);
}

// ---- KorvelResources -----------------------------------------------------------------------

KorvelResources::KorvelResources(KorvelConfig& config)
    : config_(config), resources_(std::make_shared<const json::object>()) {
    reload_all();
}

void KorvelResources::set_logger(Logger logger) {
    logger_.store(std::make_shared<const Logger>(std::move(logger)));
}

void KorvelResources::log(const std::vector<std::string>& messages, const LogOpts& opts) const {
    if (auto l = logger_.load(); l && *l) (*l)(messages, opts);
}

double KorvelResources::lifetime(const ConfigData& cfg) { return static_cast<double>(cfg.res_timeout); }

ResourceDb KorvelResources::resources() const {
    std::lock_guard lk(mutex_);
    return resources_;
}

double KorvelResources::mtime(const std::string& path) const {
    std::lock_guard lk(mutex_);
    auto it = mtimes_.find(path);
    return it == mtimes_.end() ? 0 : it->second;
}

void KorvelResources::reload_all() {
    ConfigPtr cfg = config_.get();
    const json::object* db = cfg->resources_db.map;
    if (!db) return;
    for (const auto& kv : *db) reload_one(std::string(kv.key()));
}

void KorvelResources::reload_one(const std::string& rhost) {
    ConfigPtr cfg = config_.get();
    const json::object* db = cfg->resources_db.map;
    const json::value* path = db ? db->if_contains(rhost) : nullptr;
    if (!path) throw KeyError(msg::quoted(rhost));
    if (!path->is_string())
        throw ResourceError("Invalid resources_db entry for '" + rhost + "': must be a text");
    std::string file(path->get_string());
    if (!is_regular_file(file)) return;
    apply_db_file(rhost, file, read_db_file(file));
}

KorvelResources::LoadedFile KorvelResources::read_db_file(const std::string& path) {
    // The time is taken before the read: a change made during the read then shows as a later
    // time and the change watcher loads the file again, instead of missing it.
    double mt = file_mtime(path);
    json::value v = parse_json(read_file(path));
    if (!v.is_object()) throw ResourceError("Invalid resource database '" + path + "': must be a map");
    for (const auto& kv : v.get_object())
        if (!kv.value().is_object())
            throw ResourceError("Invalid resource database '" + path + "': '" + std::string(kv.key()) +
                                "' must be a map");
    return {mt, std::move(v.get_object())};
}

void KorvelResources::apply_db_file(const std::string& rhost, const std::string& path, LoadedFile file) {
    const bool own = rhost == config_.get()->node_url;
    std::lock_guard lk(mutex_);
    json::object db = *resources_;
    if (own) {
        // Tenants that the node's own file no longer holds stay until the server restarts.
        for (auto& kv : file.data) db.insert_or_assign(kv.key(), std::move(kv.value()));
    } else {
        // Every entry replaces the host's tenant whole, so the file's last entry stays.
        std::string key = tenant_key(rhost);
        for (auto& kv : file.data) db.insert_or_assign(key, std::move(kv.value()));
    }
    resources_ = std::make_shared<const json::object>(std::move(db));
    mtimes_[path] = file.mtime;
    ++generation_;
    rescache_.clear();
}

json::object KorvelResources::handle_resource(std::string_view urn, const json::value& resource) const {
    if (!resource.is_object())
        throw ResourceError("Invalid resource (urn=" + std::string(urn) + "): must be a map");
    const json::object& res = resource.get_object();
    const json::value* cls_v = res.if_contains("cls");
    const std::string cls = cls_v ? text_form(*cls_v) : "undefined";
    const bool known = cls_v && cls_v->is_string();

    if (known && cls == "env") {
        const json::value* data = res.if_contains("data");
        if (!data) throw ResourceError(msg::missing_data(urn));
        if (!data->is_object())
            throw ResourceError("Invalid data in resource (urn=" + std::string(urn) + "): must be a map");
        return data->get_object();
    }
    if (known && cls == "fs-local") {
        const json::value* lpth = res.if_contains("lpth");
        if (!lpth) throw KeyError(msg::missing_member("lpth"));
        if (!lpth->is_string() || !is_directory(std::string(lpth->get_string())))
            throw ResourceError(msg::lpth_not_found(text_form(*lpth)));
        return toenv_mapping(urn, res, std::nullopt);
    }
    if (known && (cls == "fs-nfs" || cls == "fs-cifs")) throw ResourceError(msg::unimplemented(cls));
    if (known && cls == "file") {
        const json::value* name = res.if_contains("name");
        if (!name) throw KeyError(msg::missing_member("name"));
        if (!name->is_string())
            throw ResourceError("Invalid file name in resource (urn=" + std::string(urn) +
                                "): " + to_json(*name));
        ConfigPtr cfg = config_.get();
        std::string data_dir = path_join(cfg->path_temp, "data");
        std::string full = resource_file_path(data_dir, name->get_string(), urn);
        const json::value* data = res.if_contains("data");
        // On disk before the call that it configures runs, and with the bits that the umask
        // gives any file of this program: the deployment decides who else may read it.
        auto write = [&](std::string_view text) { replace_file(full, text, Durability::durable); };
        if (!data || !data->is_string()) {
            // As with a plain rewrite, the file exists (empty) when the content is unusable.
            write("");
            if (!data) throw KeyError(msg::missing_member("data"));
            throw TypeError("Invalid data in resource (urn=" + std::string(urn) + "): must be a text");
        }
        write(data->get_string());
        return toenv_mapping(urn, res, full);
    }

    if (config_.get()->kws_debug) {
        std::string lines;
        if (!res.empty()) {
            lines = std::string(msg::kInvalidResourceDetected) + "\n" + msg::urn_line(urn) + "\n" +
                    msg::data_line(to_json(res)) + "\n";
        } else {
            lines = std::string(msg::kEmptyResourceDetected) + "\n" + msg::urn_line(urn) + "\n";
        }
        std::cout << lines << std::flush;
    }
    throw ResourceError(msg::unknown_class(cls));
}

ResourceEnv KorvelResources::get_resources(const std::string& tenant, const std::string& ambiente,
                                           const std::string& start, double now) {
    ResourceKey key{tenant, ambiente, start};
    if (auto hit = rescache_.get_fresh(key, lifetime(*config_.get()), now)) return *hit;

    ResourceDb db;
    std::uint64_t generation;
    {
        std::lock_guard lk(mutex_);
        db = resources_;
        generation = generation_;
    }
    const json::value* tenant_map = db->if_contains(tenant_key(tenant));
    if (!tenant_map) throw InvalidResourceKey(msg::tenant_not_found(tenant));
    const json::value* env_v = tenant_map->get_object().if_contains(std::string(kEnvPrefix) + ambiente);
    if (!env_v) throw InvalidResourceKey(msg::environment_not_found(ambiente));
    const json::object* env = as_map(env_v, "environment map 'env:" + ambiente + "'");

    // URN to resource, in ascending URN order; the stored maps are never changed.
    std::map<std::string_view, const json::value*> chosen;
    if (const json::object* base = as_map(env->if_contains(kBaseStart), "start map 'start:*'"))
        for (const auto& kv : *base) chosen[kv.key()] = &kv.value();
    if (start != "*") {
        std::string start_key = std::string(kStartPrefix) + start;
        const json::object* over = as_map(env->if_contains(start_key), "start map '" + start_key + "'");
        if (!over) throw InvalidResourceKey(msg::start_not_found(start));
        for (const auto& kv : *over) chosen[kv.key()] = &kv.value();
    }

    auto resolved = std::make_shared<json::object>();
    for (const auto& [urn, res] : chosen)
        for (auto& kv : handle_resource(urn, *res))
            resolved->insert_or_assign(kv.key(), std::move(kv.value()));
    ResourceEnv out = std::move(resolved);

    // A load that happened meanwhile emptied the cache; an environment resolved from the
    // database before it must not refill it.
    std::lock_guard lk(mutex_);
    if (generation == generation_) rescache_.store(key, out, now);
    return out;
}

AmbientiSequence KorvelResources::get_resources_all_ambienti(const std::string& tenant) const {
    ResourceDb db = resources();
    const json::value* tenant_map = db->if_contains(tenant_key(tenant));
    return ambienti(db, tenant_map ? tenant_map->if_object() : nullptr);
}

AmbientiSequence KorvelResources::ambienti_of(json::object tenant_map) const {
    auto holder = std::make_shared<const json::object>(std::move(tenant_map));
    return ambienti(holder, holder.get());
}

// `holder` keeps `tenant_map` alive for as long as the sequence is taken.
AmbientiSequence KorvelResources::ambienti(ResourceDb holder, const json::object* tenant_map) const {
    std::vector<AmbientiSequence::Item> items;
    if (tenant_map) {
        for (const auto& env : *tenant_map) {
            if (!env.key().starts_with(kEnvPrefix)) continue;
            if (!env.value().is_object()) {
                items.push_back(
                    {"", nullptr, "Invalid environment map '" + std::string(env.key()) + "': must be a map"});
                continue;
            }
            const json::value* base = env.value().get_object().if_contains(kBaseStart);
            if (!base) continue;
            if (!base->is_object()) {
                items.push_back({"", nullptr, "Invalid start map 'start:*': must be a map"});
                continue;
            }
            std::map<std::string_view, const json::value*> sorted;
            for (const auto& kv : base->get_object()) sorted[kv.key()] = &kv.value();
            for (const auto& [urn, res] : sorted) items.push_back({std::string(urn), res, ""});
        }
    }
    return AmbientiSequence(this, std::move(holder), std::move(items));
}

std::optional<json::object> KorvelResources::read_tenant_file(const std::string& path) {
    LoadedFile file = read_db_file(path);
    if (file.data.empty()) return std::nullopt;
    // Registered under another host key than the node's, the file's last entry is what stays.
    return std::move((file.data.end() - 1)->value().get_object());
}

void KorvelResources::add_resource_db(const std::string& rhost, const std::string& path) {
    {
        json::object raw = config_.source_config();
        json::value* registry = raw.if_contains("resources_db");
        if (!registry || !registry->is_object())
            throw ConfigError("Invalid 'resources_db' in '" + config_.config_file() + "': must be a map");
    }
    // Read and checked before anything changes, so that a bad file leaves no trace.
    LoadedFile file = read_db_file(path);

    // Recorded before the write-back, so that the change watcher finds nothing new in the file.
    std::optional<double> previous;
    {
        std::lock_guard lk(mutex_);
        if (auto it = mtimes_.find(path); it != mtimes_.end()) previous = it->second;
        mtimes_[path] = file.mtime;
    }
    ScopeGuard restore([&] {
        std::lock_guard lk(mutex_);
        if (previous)
            mtimes_[path] = *previous;
        else
            mtimes_.erase(path);
    });
    config_.edit_file([&](json::object& raw) {
        json::value* registry = raw.if_contains("resources_db");
        if (!registry || !registry->is_object())
            throw ConfigError("Invalid 'resources_db' in '" + config_.config_file() + "': must be a map");
        registry->get_object().insert_or_assign(rhost, path);
    });
    config_.reload();
    apply_db_file(rhost, path, std::move(file));
    restore.dismiss();
}

void KorvelResources::remove_resource_db(const std::string& rhost) {
    std::optional<std::string> removed;
    config_.edit_file([&](json::object& raw) {
        if (json::value* registry = raw.if_contains("resources_db"); registry && registry->is_object()) {
            if (const json::value* p = registry->get_object().if_contains(rhost); p && p->is_string())
                removed = std::string(p->get_string());
            erase_stable(registry->get_object(), rhost);
        }
    });
    {
        std::lock_guard lk(mutex_);
        if (removed) mtimes_.erase(*removed);
        json::object db = *resources_;
        // The result cache stays: environments of the tenant already resolved serve until they expire.
        if (erase_stable(db, tenant_key(rhost)))
            resources_ = std::make_shared<const json::object>(std::move(db));
    }
    if (config_.get()->config_autoreload == 0) config_.reload();
}

}  // namespace korvel
