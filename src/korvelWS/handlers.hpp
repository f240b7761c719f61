#pragma once
// The request handlers of the route table.

#include "libkorvel/handler.hpp"

namespace korvel {

HandlerResult do_palvows(KorvelServer& server, const HandlerRequest& request);
HandlerResult do_node_ping(KorvelServer& server, const HandlerRequest& request);
HandlerResult do_whoami(KorvelServer& server, const HandlerRequest& request);

// Batch endpoints (batch_handlers.cpp).
HandlerResult do_batch_list(KorvelServer& server, const HandlerRequest& request);
HandlerResult do_batch_status(KorvelServer& server, const HandlerRequest& request);
HandlerResult do_batch_response(KorvelServer& server, const HandlerRequest& request);
HandlerResult do_batch_cancel(KorvelServer& server, const HandlerRequest& request);

}  // namespace korvel
