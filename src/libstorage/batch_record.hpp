#pragma once
// The batch record: what an asynchronous service call puts in the queue.

#include <boost/json/object.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

/// A new batch record, state "scheduled", with every key in its order: a new time-based
/// "uuid", the caller's whole `session`, the `service` descriptor as loaded, the request
/// `path` and `selector`, the request `body` as base64 MIME lines, the resource environment
/// `resenv`, "progress" up to the descriptor's "batch-maxvalue", and null for what the node
/// that runs it fills in.
boost::json::object make_batch_record(const boost::json::object& service, const boost::json::object& session,
                                      std::string_view path, const std::vector<std::string>& selector,
                                      std::string_view body, const boost::json::object& resenv);

/// Whether a batch in `status` has ended ("finished", "error", "cancelled", "killed").
bool is_ended_status(std::string_view status);
/// An ended batch keeps what its status and response need: its request body, its resource
/// environment and the caller's credentials ("session" → "auth") are dropped, so that the
/// records that wait to age out neither hold secrets nor grow the queue. Whether it changed.
bool drop_run_payload(boost::json::object& batch);

}  // namespace korvel
