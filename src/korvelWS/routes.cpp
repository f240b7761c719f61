#include "korvelWS/routes.hpp"

#include "korvelWS/handlers.hpp"
#include "libkorvel/korvel_server.hpp"

namespace korvel {

// The handler names are part of the node status record: spelled as the functions.
#define KWS_ROUTE(path, handler) server.register_path(path, &handler, #handler)

// One line per path, in the order of the route table; the first match wins at dispatch.
void register_routes(KorvelServer& server) {
    KWS_ROUTE("/palvows", do_palvows);
    KWS_ROUTE("/korvelws/node/version", do_node_version);
    KWS_ROUTE("/korvelws/node/list", do_node_list);
    KWS_ROUTE("/korvelws/node/ping", do_node_ping);
    KWS_ROUTE("/korvelws/batch/list", do_batch_list);
    KWS_ROUTE("/korvelws/batch/status", do_batch_status);
    KWS_ROUTE("/korvelws/batch/response", do_batch_response);
    KWS_ROUTE("/korvelws/batch/cancel", do_batch_cancel);
    KWS_ROUTE("/korvelws/whoami", do_whoami);
    KWS_ROUTE("/korvelws/readenv", do_readenv);
    KWS_ROUTE("/korvelws/proxy", do_proxy);
    // Administration exists only on nodes that enable it.
    if (server.config().get()->enable_kwsadmin) {
        KWS_ROUTE("/kwsadmin/read/shared", do_kwsadmin_read_shared);
        KWS_ROUTE("/kwsadmin/read/thisnode", do_kwsadmin_read_thisnode);
        KWS_ROUTE("/kwsadmin/read/allnodes", do_kwsadmin_read_allnodes);
        KWS_ROUTE("/kwsadmin/worker/restart", do_kwsadmin_worker_restart);
        KWS_ROUTE("/kwsadmin/worker/graceful", do_kwsadmin_worker_graceful);
        KWS_ROUTE("/kwsadmin/tenant/upsert", do_kwsadmin_tenant_upsert);
        KWS_ROUTE("/kwsadmin/tenant/delete", do_kwsadmin_tenant_delete);
    }
}

}  // namespace korvel
