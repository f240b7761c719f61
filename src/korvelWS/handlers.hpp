#pragma once
// The request handlers of the route table.

#include "libkorvel/handler.hpp"

namespace korvel {

HandlerResult do_palvows(KorvelServer& server, const HandlerRequest& request);
HandlerResult do_node_ping(KorvelServer& server, const HandlerRequest& request);
HandlerResult do_whoami(KorvelServer& server, const HandlerRequest& request);

}  // namespace korvel
