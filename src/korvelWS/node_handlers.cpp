// Node endpoints: which node answered.

#include <boost/json/object.hpp>

#include "korvelWS/handlers.hpp"
#include "libcommon/json_text.hpp"
#include "libkorvel/korvel_server.hpp"

namespace korvel {

HandlerResult do_node_ping(KorvelServer& server, const HandlerRequest&) {
    boost::json::object o;
    o["uuid"] = server.config().get()->node_uuid;
    return {200, Bytes{to_json(o)}, "application/json", "utf-8"};
}

}  // namespace korvel
