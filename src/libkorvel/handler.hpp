#pragma once
// The handler contract: every endpoint is an ordinary function of the server object and the
// request (session, host key, path, query, selector and body).

#include <boost/json/object.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libcommon/body.hpp"

namespace korvel {

class KorvelServer;

/// A resolved session record, shared and read-only once handed out.
using Session = std::shared_ptr<const boost::json::object>;
/// At most 16 path segments after the web path prefix.
using Selector = std::vector<std::string>;

struct HandlerResult {
    int status = 200;
    Body body;
    std::string content_type = "application/json";
    std::string encoding = "utf-8";
};

/// A request as a handler sees it: the caller's session, the host key, the path, the query, the
/// selector and the body. It refers to the caller's values and lives for the call only.
struct HandlerRequest {
    const Session& session;
    const std::optional<std::string>& rhost;
    std::string_view path;
    const std::optional<std::string>& query;
    const Selector& selector;
    const std::string& body;
};

/// Every endpoint has this type.
using Handler = HandlerResult (*)(KorvelServer& server, const HandlerRequest& request);

/// What dispatch returns: the handler's answer with its body as bytes.
struct DispatchResult {
    int status = 200;
    std::string body;
    std::string content_type;
    std::string encoding;
};

/// Answers 503 with an empty body; replaces every handler at shutdown.
HandlerResult do_503(KorvelServer& server, const HandlerRequest& request);

}  // namespace korvel
