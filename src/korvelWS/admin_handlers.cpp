// Admin endpoints: the shared folder and this node seen whole, and the restart of this node's
// workers. Open only to sessions of the administrators' audience.

#include <boost/json/object.hpp>
#include <string>

#include "korvelWS/handlers.hpp"
#include "libcommon/json_text.hpp"
#include "libkorvel/korvel_server.hpp"
#include "libkorvel/worker_pools.hpp"
#include "libproc0pool/pool_executor.hpp"

namespace korvel {

namespace json = boost::json;

bool is_admin_session(const Session& session) {
    if (!session) return false;
    const json::value* aud = session->if_contains("aud");
    return aud && aud->is_string() && aud->get_string() == "urn:kwsadmin";
}

namespace {

HandlerResult invalid_session() {
    return {500, Bytes{R"({"Exception": "INVALID_SESSION"})"}, "application/json", "utf-8"};
}

HandlerResult read_answer(KorvelServer& server, const json::object& content) {
    return {200, Bytes{to_json(content, server.config().get()->json_indent)}, "application/json", "utf-8"};
}

HandlerResult operation_answer(const char* operation) {
    json::object o;
    o["Response"] = "OK";
    o["Operation"] = operation;
    return {200, Bytes{to_json(o)}, "application/json", "utf-8"};
}

}  // namespace

HandlerResult do_kwsadmin_read_shared(KorvelServer& server, const HandlerRequest& request) {
    if (!is_admin_session(request.session)) return invalid_session();
    return read_answer(server, server.shared_storage().read_shared());
}

HandlerResult do_kwsadmin_read_thisnode(KorvelServer& server, const HandlerRequest& request) {
    if (!is_admin_session(request.session)) return invalid_session();
    return read_answer(server, server.shared_storage().read_thisnode());
}

HandlerResult do_kwsadmin_read_allnodes(KorvelServer& server, const HandlerRequest& request) {
    if (!is_admin_session(request.session)) return invalid_session();
    return read_answer(server, server.shared_storage().read_allnodes());
}

HandlerResult do_kwsadmin_worker_restart(KorvelServer& server, const HandlerRequest& request) {
    if (!is_admin_session(request.session)) return invalid_session();
    for (const auto& [lang, pool] : server.workers().pools()) pool->restart();
    return operation_answer("WORKER_RESTART");
}

HandlerResult do_kwsadmin_worker_graceful(KorvelServer& server, const HandlerRequest& request) {
    if (!is_admin_session(request.session)) return invalid_session();
    for (const auto& [lang, pool] : server.workers().pools()) pool->graceful();
    return operation_answer("WORKER_GRACEFUL");
}

}  // namespace korvel
