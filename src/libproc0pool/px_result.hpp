#pragma once
// The results of a worker call. Worker failures travel as these values, never as exceptions.

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvel {

/// The call ended with a status code and a response body.
struct PXResult {
    std::int64_t status = 0;
    std::string body;
    bool operator==(const PXResult&) const = default;
};

/// The call failed: `name` is the failure's class; `traceback` its trace, a text, or for
/// "BrokenProcess" an array holding one line.
struct PXError {
    std::string name;
    boost::json::value traceback;

    /// The trace as texts, for a log call's trace data.
    std::vector<std::string> traceback_lines() const;
};

/// The call ran out of time.
struct PXTimedout {
    bool operator==(const PXTimedout&) const = default;
};

/// Progress reported by the worker during a call.
struct PXProgress {
    std::int64_t value = 0;
    bool operator==(const PXProgress&) const = default;
};

using PXAny = std::variant<PXResult, PXError, PXTimedout, PXProgress>;
using PXCallback = std::function<void(const PXAny&)>;

/// "PXResult", "PXError", "PXTimedout" or "PXProgress".
std::string_view px_kind_name(const PXAny& r);

/// What a stopping pool hands out instead of a worker: its only result is (503, response).
class PXServerShutdown {
  public:
    explicit PXServerShutdown(std::string response = {}) : response_(std::move(response)) {}
    const std::string& response() const { return response_; }
    /// Delivers the single result PXResult(503, response).
    void progressive(const PXCallback& on_result) const { on_result(result()); }
    PXAny result() const { return PXResult{503, response_}; }

  private:
    std::string response_;
};

}  // namespace korvel
