// Identity endpoints: the caller's own session.

#include "korvelWS/handlers.hpp"
#include "libcommon/json_text.hpp"
#include "libkorvel/korvel_server.hpp"

namespace korvel {

KWS_HANDLER(do_whoami) {
    (void)server, (void)rhost, (void)path, (void)query, (void)selector, (void)body;
    // Always compact, whatever the debug mode says.
    return {200, Bytes{to_json(*session)}, "application/json", "utf-8"};
}

}  // namespace korvel
