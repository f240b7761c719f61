#pragma once
// The request handlers of the route table.

#include "libkorvel/handler.hpp"

namespace korvel {

#define KWS_HANDLER(name)                                                                              \
    HandlerResult name(KorvelServer& server, const Session& session, const std::optional<std::string>& rhost, \
                       std::string_view path, const std::optional<std::string>& query,                 \
                       const Selector& selector, const std::string& body)

KWS_HANDLER(do_palvows);
KWS_HANDLER(do_node_ping);
KWS_HANDLER(do_whoami);

}  // namespace korvel
