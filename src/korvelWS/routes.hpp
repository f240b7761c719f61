#pragma once

namespace korvel {

class KorvelServer;

/// Registers the route table, in its order; the admin paths only when enabled.
void register_routes(KorvelServer& server);

}  // namespace korvel
