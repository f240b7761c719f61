#include "libkorvel/http_entry.hpp"

#include <boost/json/object.hpp>
#include <charconv>
#include <cstdio>

#include "libcommon/errors.hpp"
#include "libcommon/http_status.hpp"
#include "libcommon/json_text.hpp"
#include "libcommon/timed_cache.hpp"
#include "libkorvel/korvel_server.hpp"

namespace korvel {
namespace json = boost::json;

Selector make_selector(std::string_view path, std::string_view prefix) {
    std::string_view rest = path.size() > prefix.size() ? path.substr(prefix.size()) : std::string_view{};
    Selector out;
    // Split at "/" at most 16 times, the last piece keeping any further "/", then drop the
    // first piece.
    size_t i = 0;
    int splits = 0;
    bool first = true;
    while (true) {
        size_t j = splits < 16 ? rest.find('/', i) : std::string_view::npos;
        std::string_view piece = rest.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
        if (!first) out.emplace_back(piece);
        first = false;
        if (j == std::string_view::npos) break;
        ++splits;
        i = j + 1;
    }
    return out;
}

std::optional<std::string> make_host_key(const std::optional<std::string>& host,
                                         const std::optional<std::string>& x_forward_https) {
    if (!host) return std::nullopt;
    bool https = !x_forward_https || *x_forward_https == "on";
    return (https ? "https://" : "http://") + *host;
}

DispatchResult handle_registered_path(KorvelServer& server, const Session& session,
                                      const std::optional<std::string>& rhost, std::string_view path,
                                      const std::optional<std::string>& query, const Selector& selector,
                                      const std::string& body) {
    const RouteRegistry::Entry* e = server.registered_path().match(selector);
    if (!e) {
        if (server.config().get()->kws_debug) {
            json::object o;
            o["Exception"] = "PathNotFound";
            o["Session"] = session ? json::value(*session) : json::value(nullptr);
            o["Path"] = path;
            json::array sel;
            for (const auto& s : selector) sel.emplace_back(s);
            o["Selector"] = std::move(sel);
            return {404, to_json(o), "application/json", "utf-8"};
        }
        return {404, "", "text/html", "utf-8"};
    }
    Handler h = e->handler.load();
    HandlerResult r = h(server, HandlerRequest{session, rhost, path, query, selector, body});
    return {r.status, bytes_warning(std::move(r.body), "handle_registered_path"), std::move(r.content_type),
            std::move(r.encoding)};
}

namespace {

bool is_unavailable(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const OutOfDescriptors&) {
        return true;
    } catch (const ServiceUnavailable&) {
        return true;
    } catch (...) {
        return false;
    }
}

bool is_authorization_error(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const AuthorizationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

HttpAnswer bodiless(KorvelServer& server, int status, std::string reason, const std::string& ctype) {
    HttpAnswer a;
    a.status = status;
    a.reason = std::move(reason);
    a.headers = server.header_cache().get_response_header(ctype, "utf-8");
    return a;
}

// The decimal value of "0" followed by the text: absent or empty gives 0.
std::size_t parse_length(const std::optional<std::string>& text) {
    std::string digits = "0" + text.value_or("");
    std::size_t n = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size())
        throw ValueError("invalid literal for Content-Length: '" + text.value_or("") + "'");
    return n;
}

// The entry's error answer for the failure being handled: 401 for authorization errors, 503 for
// a lack of descriptors or of remote-check room (the call may be made again), 500 otherwise, with the kind
// and trace in debug mode only.
HttpAnswer error_answer(KorvelServer& server, const ConfigData& cfg) {
    if (is_unavailable(std::current_exception()))
        return bodiless(server, 503, "Service Unavailable", "application/json");
    std::string kind = current_error_kind();
    bool auth = is_authorization_error(std::current_exception());
    HttpAnswer a = auth ? bodiless(server, 401, "Unauthorized", "application/json")
                        : bodiless(server, 500, "Internal server error", "application/json");
    json::object o;
    if (cfg.kws_debug) {
        std::string trace = current_error_text();
        server.server_log().log_noexcept({auth ? "Authorization error" : "Unexpected error"},
                                         {.tracedata = {trace}});
        o["Exception"] = kind;
        o["Traceback"] = trace;
    } else {
        o["Exception"] = auth ? "InvalidAuthorization" : "UnhandledException";
    }
    a.body = to_json(o);
    return a;
}

HttpAnswer too_large(KorvelServer& server, const std::string& path, std::uint64_t size, double start) {
    server.log({"Too large request:\n  Path: " + path + "\n  Size: " + std::to_string(size) +
                "\n  Time: " + float_repr(start) + "\n"},
               {.debugonly = true});
    return bodiless(server, 413, "Payload Too Large", "text/html");
}

}  // namespace

EntryCheck check_request(KorvelServer& server, const GatewayRequest& req) {
    PendingRequest p;
    p.start = now_seconds();
    p.config = server.config().get();
    const ConfigData& cfg = *p.config;
    try {
        if (req.REQUEST_METHOD == "OPTIONS") return bodiless(server, 200, "OK", "application/json");

        std::string_view ctype = req.CONTENT_TYPE ? std::string_view(*req.CONTENT_TYPE) : std::string_view();
        ctype = ctype.substr(0, ctype.find(';'));
        if (!req.CONTENT_TYPE || ctype != "application/json") {
            return bodiless(server, 400, "Bad Request", "text/html");
        }

        const std::string& path = req.PATH_INFO;
        p.selector = make_selector(path, cfg.path_www);
        p.rhost = make_host_key(req.HTTP_HOST, req.HTTP_X_FORWARD_HTTPS);
        if (p.selector.size() < 2) throw KeyError("selector has no second-to-last element: '" + path + "'");
        bool is_gatelink = p.selector[p.selector.size() - 2] != "service_public_kws";

        p.session = server.sessions().get_request_session(p.rhost, req.HTTP_COOKIE, req.HTTP_AUTHORIZATION,
                                                          is_gatelink);
        if (!p.session) throw InvalidAuthorization("Session is none");
        if (const json::value* exp = p.session->if_contains("exp")) {
            // An "exp" that is not a number cannot be checked: such a session is refused.
            if (!exp->is_number()) throw InvalidAuthorization("Session is expired");
            double e = exp->to_number<double>();
            if (e != 0 && e < now_seconds()) throw InvalidAuthorization("Session is expired");
        }

        if (cfg.max_http_request_size < 0)
            return too_large(server, path, parse_length(req.CONTENT_LENGTH), p.start);
        p.body_limit = static_cast<std::size_t>(cfg.max_http_request_size);
        if (!req.HTTP_TRANSFER_ENCODING) {
            std::size_t length = parse_length(req.CONTENT_LENGTH);
            if (length > p.body_limit) return too_large(server, path, length, p.start);
            p.body_length = length;
        }
        return p;
    } catch (...) {
        return error_answer(server, cfg);
    }
}

HttpAnswer serve_request(KorvelServer& server, const GatewayRequest& req, const PendingRequest& p,
                         const std::string& body) {
    const ConfigData& cfg = *p.config;
    try {
        const std::string& path = req.PATH_INFO;
        std::optional<std::string> query = req.QUERY_STRING;
        DispatchResult r = handle_registered_path(server, p.session, p.rhost, path, query, p.selector, body);
        auto phrase = reason_phrase(r.status);
        if (!phrase) throw ValueError("no standard reason phrase for status " + std::to_string(r.status));
        // An interim (1xx) status cannot end a request: the client would wait for the real answer.
        if (r.status < 200) throw ValueError("status " + std::to_string(r.status) + " cannot end a request");
        HttpAnswer a;
        a.status = r.status;
        a.reason = std::string(*phrase);
        a.headers = server.header_cache().get_response_header(r.content_type, r.encoding);
        a.body = std::move(r.body);

        if (cfg.kws_debug) {
            double elapsed = now_seconds() - p.start;
            if (elapsed > 1.0) {
                json::array pair{r.status, json::string(a.body)};
                // The handler has run: a log that cannot be written must not turn its answer into a 500.
                server.server_log().log_noexcept({"Slow request:\n  Path: " + path + "\n  Request: " + body +
                                                  "\n  Response: " + to_json(pair) +
                                                  "\n  Time: " + float_repr(p.start) +
                                                  "\n  Elapsed: " + float_repr(elapsed) + "\n"});
            }
        }
        return a;
    } catch (...) {
        return error_answer(server, cfg);
    }
}

HttpAnswer body_too_large(KorvelServer& server, const GatewayRequest& req, const PendingRequest& p,
                          std::uint64_t size) {
    return too_large(server, req.PATH_INFO, size, p.start);
}

HttpAnswer refusal(KorvelServer& server, int status) {
    return bodiless(server, status, std::string(reason_phrase(status).value_or("")), "text/html");
}

HttpAnswer common_web_application(KorvelServer& server, const GatewayRequest& req,
                                  const BodyReader& read_body) {
    EntryCheck check = check_request(server, req);
    if (auto* answer = std::get_if<HttpAnswer>(&check)) return std::move(*answer);
    const auto& pending = std::get<PendingRequest>(check);
    std::string body;
    try {
        std::size_t n = pending.body_length.value_or(pending.body_limit);
        if (n) body = read_body(n);
    } catch (...) {
        return error_answer(server, *pending.config);
    }
    return serve_request(server, req, pending, body);
}

}  // namespace korvel
