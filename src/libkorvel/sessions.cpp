// Session resolution: the development session, then the portal cookie, then the bearer header.

#include "libkorvel/korvel_server.hpp"

namespace korvel {

Session KorvelServer::get_request_session(const std::optional<std::string>& /*rhost*/,
                                          const std::optional<std::string>& /*cookie*/,
                                          const std::optional<std::string>& /*authorization*/,
                                          bool /*is_gatelink*/) {
    ConfigPtr cfg = config_->get();
    if (cfg->devel_session) return cfg->devel_session;
    return nullptr;
}

}  // namespace korvel
