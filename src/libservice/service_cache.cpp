#include "libservice/service_cache.hpp"

#include "libcommon/errors.hpp"
#include "libservice/service_descriptor.hpp"
#include "libservice/service_messages.hpp"

namespace korvel {

double ServiceCache::lifetime(const ConfigData& cfg) { return static_cast<double>(cfg.res_timeout); }

ServiceLookup ServiceCache::get(const ConfigData& cfg, std::string_view path_ambiente,
                                std::string_view path_json, double now) {
    // Keyed by the normalised path: equivalent spellings chosen by a caller share one entry.
    ServiceKey key{std::string(path_ambiente), normalised_service_path(path_ambiente, path_json)};
    if (auto hit = cached_service_.get_fresh(key, lifetime(cfg), now)) return {std::move(*hit), std::nullopt};
    try {
        auto record =
            std::make_shared<const boost::json::object>(get_service_from_file(cfg, path_ambiente, path_json));
        cached_service_.store(key, record, now);
        return {std::move(record), std::nullopt};
    } catch (const OutOfDescriptors&) {
        return {nullptr, current_error_text(), true};
    } catch (...) {
        return {nullptr, current_error_text()};
    }
}

ServiceLookup ServiceCache::get_by_values(const ConfigData& cfg, const boost::json::value& path_ambiente,
                                          const boost::json::value& path_json, double now) {
    // Only text pairs are ever stored, so checking the types first cannot skip a cache hit.
    if (!path_ambiente.is_string()) return {nullptr, std::string(service_messages::kInvalidPathAmbiente)};
    if (!path_json.is_string()) return {nullptr, std::string(service_messages::kInvalidPathJson)};
    return get(cfg, path_ambiente.get_string(), path_json.get_string(), now);
}

}  // namespace korvel
