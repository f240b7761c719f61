#include "korvelWS/routes.hpp"

#include "korvelWS/handlers.hpp"
#include "libkorvel/korvel_server.hpp"

namespace korvel {

// The handler names are part of the node status record: spelled as the functions.
#define KWS_ROUTE(path, handler) server.register_path(path, &handler, #handler)

void register_routes(KorvelServer& server) {
    KWS_ROUTE("/palvows", do_palvows);
    KWS_ROUTE("/korvelws/node/ping", do_node_ping);
    KWS_ROUTE("/korvelws/batch/list", do_batch_list);
    KWS_ROUTE("/korvelws/batch/status", do_batch_status);
    KWS_ROUTE("/korvelws/batch/response", do_batch_response);
    KWS_ROUTE("/korvelws/batch/cancel", do_batch_cancel);
    KWS_ROUTE("/korvelws/whoami", do_whoami);
}

}  // namespace korvel
