#pragma once
// The service-call endpoint and its two helpers.

#include <boost/json/object.hpp>
#include <string>
#include <utility>

#include "korvelWS/handlers.hpp"
#include "libconfig/korvel_config.hpp"

namespace korvel {

/// Runs the call on a pooled worker of the descriptor's language: (status, body). Never throws.
std::pair<int, std::string> palvows_worker(KorvelServer& server, const boost::json::object& service,
                                           const boost::json::object& session, const std::string& body,
                                           const boost::json::object& resenv);

/// The error body of a failed call (compact JSON). "Traceback" (the failure being handled) is
/// added in debug mode for "UNHANDLED_EXCEPTION" when `with_trace`.
std::string get_error_message(const ConfigData& cfg, const std::string& exception, const std::string& message,
                              const boost::json::value& lang, const boost::json::value& program,
                              bool with_trace = true);

/// The audience check: empty when admitted, else the refusal's details.
std::optional<std::string> check_audience(const boost::json::object& session,
                                          const boost::json::object& service, const Selector& selector,
                                          const std::string& path_json);

}  // namespace korvel
