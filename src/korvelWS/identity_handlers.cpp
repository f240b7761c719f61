// Identity endpoints: the caller's own session.

#include "korvelWS/handlers.hpp"
#include "libcommon/json_text.hpp"
#include "libkorvel/korvel_server.hpp"

namespace korvel {

HandlerResult do_whoami(KorvelServer&, const HandlerRequest& request) {
    // Always compact, whatever the debug mode says.
    return {200, Bytes{to_json(*request.session)}, "application/json", "utf-8"};
}

}  // namespace korvel
