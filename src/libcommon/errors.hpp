#pragma once
// Error kinds. Every failure of the server is an exception that carries its kind's name; the
// error text (trace lines, then "Kind: message") fills "Details"/"Traceback" of debug answers,
// the "traceback" of failed batches and the log lines written "with the trace".

#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

class KorvelError : public std::runtime_error {
  public:
    KorvelError(std::string kind, const std::string& message,
                std::source_location where = std::source_location::current());

    /// The error kind's name, as it appears in error texts and debug answers.
    const std::string& kind() const noexcept { return kind_; }
    /// Where the error arose, then every place it passed through (oldest first).
    const std::vector<std::string>& trace() const noexcept { return trace_; }
    /// Adds a place the error passed through; callers that rethrow use it to leave a trail.
    void add_trace(std::string line) { trace_.push_back(std::move(line)); }

  private:
    std::string kind_;
    std::vector<std::string> trace_;
};

#define KORVEL_ERROR_KIND_OF(Name, Base)                                            \
    class Name : public Base {                                                      \
      public:                                                                       \
        explicit Name(const std::string& message,                                   \
                      std::source_location where = std::source_location::current()) \
            : Base(#Name, message, where) {}                                        \
    }
#define KORVEL_ERROR_KIND(Name) KORVEL_ERROR_KIND_OF(Name, KorvelError)

/// The refusals of a caller's credentials: the HTTP entry answers them 401 instead of 500.
class AuthorizationError : public KorvelError {
  public:
    using KorvelError::KorvelError;
};

KORVEL_ERROR_KIND_OF(InvalidAuthorization, AuthorizationError);
KORVEL_ERROR_KIND_OF(DecodeError, AuthorizationError);
KORVEL_ERROR_KIND_OF(ExpiredSignatureError, AuthorizationError);
KORVEL_ERROR_KIND_OF(InvalidAudienceError, AuthorizationError);
KORVEL_ERROR_KIND(ConfigError);
KORVEL_ERROR_KIND(InvalidServiceDescriptor);
KORVEL_ERROR_KIND(ResourceError);
KORVEL_ERROR_KIND(InvalidResourceKey);
KORVEL_ERROR_KIND(LockError);
KORVEL_ERROR_KIND(StorageIOError);
KORVEL_ERROR_KIND(JsonParseError);
KORVEL_ERROR_KIND(ValueError);
KORVEL_ERROR_KIND(TypeError);
KORVEL_ERROR_KIND(KeyError);
KORVEL_ERROR_KIND(OSError);
/// A call that cannot be served now for want of a shared resource (the remote checks' share of
/// the request threads, say) and may be made again a moment later: answered 503.
KORVEL_ERROR_KIND(ServiceUnavailable);
/// An OSError for want of descriptors (EMFILE, ENFILE): the same call may succeed a moment later,
/// so callers answer 503 rather than treat the file as missing or bad.
class OutOfDescriptors : public OSError {
  public:
    using OSError::OSError;
};
KORVEL_ERROR_KIND(RuntimeError);
/// A worker's start called off by its owner before the worker came online.
KORVEL_ERROR_KIND(StartCancelled);

/// The kind's name of any exception: a KorvelError's own, otherwise a name for the standard type.
std::string error_kind(const std::exception& e);

/// The error text of `e`: "Traceback:" and the trace lines, then "Kind: message".
std::string error_text(const std::exception& e);

/// The error text of the exception being handled (inside a catch block); empty when none.
std::string current_error_text();

/// Kind and message of the exception being handled (inside a catch block).
std::string current_error_kind();

}  // namespace korvel
