// Node endpoints: the cluster's lowest version, the list of nodes, and which node answered.

#include <algorithm>
#include <boost/json/object.hpp>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "korvelWS/handlers.hpp"
#include "libcommon/errors.hpp"
#include "libcommon/json_text.hpp"
#include "libkorvel/korvel_server.hpp"

namespace korvel {

namespace json = boost::json;

namespace {

/// The only error of the node endpoints; always one line.
HandlerResult invalid_session() {
    return {500, Bytes{R"({"Exception": "INVALID_SESSION"})"}, "application/json", "utf-8"};
}

/// The node version and list show cluster data to tenant sessions only.
bool has_tenant(const Session& session) {
    if (!session) return false;
    const json::value* ses = session->if_contains("ses");
    if (!ses || !ses->is_object()) return false;
    const json::value* tid = ses->as_object().if_contains("tenantid");
    return tid && !tid->is_null();
}

/// A text that spells a whole number: blanks around, an optional sign, digits.
std::int64_t parse_whole_number(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n\f\v");
    size_t e = s.find_last_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) throw ValueError("invalid version text '" + s + "'");
    std::string t = s.substr(b, e - b + 1);
    size_t digits = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (digits == t.size() || !std::all_of(t.begin() + static_cast<long>(digits), t.end(),
                                           [](unsigned char c) { return std::isdigit(c); }))
        throw ValueError("invalid version text '" + s + "'");
    try {
        return std::stoll(t);
    } catch (const std::out_of_range&) {
        throw ValueError("version out of range '" + s + "'");
    }
}

/// A record's "version" as an integer: a number loses its fraction, a text must spell a whole
/// number; anything else fails.
std::int64_t version_of(const json::value& v) {
    switch (v.kind()) {
        case json::kind::int64:
            return v.get_int64();
        case json::kind::uint64:
            if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                throw ValueError("version out of range");
            return static_cast<std::int64_t>(v.get_uint64());
        case json::kind::double_: {
            double d = std::trunc(v.get_double());
            if (!(d >= -9.2e18 && d <= 9.2e18)) throw ValueError("version out of range");
            return static_cast<std::int64_t>(d);
        }
        case json::kind::string:
            return parse_whole_number(std::string(v.get_string()));
        default:
            throw TypeError("a version must be a number or a text, not " + std::string(json_type_name(v)));
    }
}

}  // namespace

HandlerResult do_node_version(KorvelServer& server, const HandlerRequest& request) {
    if (!has_tenant(request.session)) return invalid_session();
    json::object nodes = server.shared_storage().read_allnodes();
    std::optional<std::int64_t> lowest;
    for (const auto& node : nodes) {
        const json::object* record = node.value().if_object();
        const json::value* version = record ? record->if_contains("version") : nullptr;
        if (!version) continue;  // written by some other writer of the shared folder
        std::int64_t v = version_of(*version);
        if (!lowest || v < *lowest) lowest = v;
    }
    if (!lowest) throw ValueError("no node status record holds a version");
    json::object answer;
    answer["version"] = *lowest;
    return {200, Bytes{to_json(answer, server.config().get()->json_indent)}, "application/json", "utf-8"};
}

HandlerResult do_node_list(KorvelServer& server, const HandlerRequest& request) {
    if (!has_tenant(request.session)) return invalid_session();
    json::object nodes = server.shared_storage().read_allnodes();
    for (auto& node : nodes) {
        const json::object* record = node.value().if_object();
        if (!record) continue;
        // Rebuilt rather than erased in place: erase would move the last member into the gap.
        json::object kept;
        for (const auto& kv : *record)
            if (kv.key() != "batches" && kv.key() != "node_url") kept.emplace(kv.key(), kv.value());
        node.value() = std::move(kept);
    }
    return {200, Bytes{to_json(nodes, server.config().get()->json_indent)}, "application/json", "utf-8"};
}

HandlerResult do_node_ping(KorvelServer& server, const HandlerRequest&) {
    json::object o;
    o["uuid"] = server.config().get()->node_uuid;
    return {200, Bytes{to_json(o)}, "application/json", "utf-8"};
}

}  // namespace korvel
