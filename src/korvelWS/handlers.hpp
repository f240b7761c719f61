#pragma once
// The request handlers of the route table, grouped by area in the table's order.

#include "libkorvel/handler.hpp"

namespace korvel {

// Service calls.
HandlerResult do_palvows(KorvelServer& server, const HandlerRequest& request);

// Nodes of the cluster.
HandlerResult do_node_version(KorvelServer& server, const HandlerRequest& request);
HandlerResult do_node_list(KorvelServer& server, const HandlerRequest& request);
HandlerResult do_node_ping(KorvelServer& server, const HandlerRequest& request);

// Identity, environment and proxy.
HandlerResult do_whoami(KorvelServer& server, const HandlerRequest& request);
HandlerResult do_readenv(KorvelServer& server, const HandlerRequest& request);
HandlerResult do_proxy(KorvelServer& server, const HandlerRequest& request);

// Administration: the shared folder, this node, worker control.
/// True when the session's "aud" is the administrators' audience; the tenant endpoints use it too.
bool is_admin_session(const Session& session);
HandlerResult do_kwsadmin_read_shared(KorvelServer& server, const HandlerRequest& request);
HandlerResult do_kwsadmin_read_thisnode(KorvelServer& server, const HandlerRequest& request);
HandlerResult do_kwsadmin_read_allnodes(KorvelServer& server, const HandlerRequest& request);
HandlerResult do_kwsadmin_worker_restart(KorvelServer& server, const HandlerRequest& request);
HandlerResult do_kwsadmin_worker_graceful(KorvelServer& server, const HandlerRequest& request);

// Tenant provisioning (tenant_handlers.cpp), behind the same admin test.
HandlerResult do_kwsadmin_tenant_upsert(KorvelServer& server, const HandlerRequest& request);
HandlerResult do_kwsadmin_tenant_delete(KorvelServer& server, const HandlerRequest& request);

// Batch endpoints (batch_handlers.cpp).
HandlerResult do_batch_list(KorvelServer& server, const HandlerRequest& request);
HandlerResult do_batch_status(KorvelServer& server, const HandlerRequest& request);
HandlerResult do_batch_response(KorvelServer& server, const HandlerRequest& request);
HandlerResult do_batch_cancel(KorvelServer& server, const HandlerRequest& request);

}  // namespace korvel
