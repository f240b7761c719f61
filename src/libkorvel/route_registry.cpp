#include "libkorvel/route_registry.hpp"

namespace korvel {

HandlerResult do_503(KorvelServer&, const HandlerRequest&) {
    return {503, Bytes{}, "application/json", "utf-8"};
}

std::string RouteRegistry::register_path(std::string_view path, Handler handler, const char* name) {
    std::string_view registered = path.substr(0, path.find("/*"));
    auto& e = entries_.emplace_back();
    size_t i = 0;
    bool first = true;
    while (true) {
        size_t j = registered.find('/', i);
        std::string_view piece = registered.substr(i, j == std::string_view::npos ? j : j - i);
        if (!first) e.segments.emplace_back(piece);
        first = false;
        if (j == std::string_view::npos) break;
        i = j + 1;
    }
    e.handler.store(handler);
    e.name.store(name);
    return std::string(registered);
}

const RouteRegistry::Entry* RouteRegistry::match(const Selector& selector) const {
    for (const auto& e : entries_) {
        if (selector.size() < e.segments.size()) continue;
        bool ok = true;
        for (size_t k = 0; k < e.segments.size() && ok; ++k) ok = selector[k] == e.segments[k];
        if (ok) return &e;
    }
    return nullptr;
}

void RouteRegistry::replace_all_with_503() {
    for (auto& e : entries_) {
        e.handler.store(&do_503);
        e.name.store("do_503");
    }
}

boost::json::object RouteRegistry::serialize() const {
    boost::json::object out;
    for (const auto& e : entries_) {
        std::string key(1, '/');
        for (size_t k = 0; k < e.segments.size(); ++k) {
            if (k) key += '/';
            key += e.segments[k];
        }
        out[key] = e.name.load();
    }
    return out;
}

}  // namespace korvel
