#pragma once
// Metrics for Prometheus: counts taken where requests end and connections open and close (one
// call each), and a collector that reads the rest at scrape time from the parts that keep them
// (worker pools, the batch queue, the event counts of the layers below). The exposition is
// prometheus-cpp's: its registry, its text serializer and, on `metrics_listen`, its exposer.
// Threads: any thread counts; the exposer's threads collect. Locks: prometheus-cpp's own.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace korvel {

class KorvelServer;

namespace metrics {

/// Why `text` ("host:port", an IPv4 or bracketed IPv6 address or a name) is no listen address;
/// empty when it is one.
std::string check_listen_address(const std::string& text);

/// The group of a request path: "palvows", "korvelws/<utility>", "kwsadmin", "websocket" or
/// "other", so that callers' paths never become label values.
std::string path_group(std::string_view path);

/// One answered HTTP request.
void request_done(std::string_view path, int status, std::chrono::steady_clock::time_point started) noexcept;

/// One WebSocket message ("<path> <body>"): answered, closing the connection (an expired
/// session), or left without an answer.
void websocket_message(std::string_view payload, bool answered, bool closed) noexcept;

/// A session cache lookup of `cache` ("portal", "bearer").
void session_cache(const char* cache, bool hit) noexcept;
/// A remote session check of `source` ("portal", "veruzo") sent, and one that failed (no answer,
/// or an answer that is not JSON).
void remote_session_check(const char* source) noexcept;
void remote_session_check_failed(const char* source) noexcept;

/// An open connection while it lives (HTTP, or WebSocket once upgraded).
class OpenConnection {
  public:
    explicit OpenConnection(bool websocket) noexcept;
    ~OpenConnection();
    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;

  private:
    bool websocket_;
};

/// The text exposition of every metric of `server`.
std::string exposition(KorvelServer& server);

/// Serves the exposition over plain HTTP on `metrics_listen` at /metrics, without a session.
class Exporter {
  public:
    Exporter(KorvelServer& server, const std::string& address);
    ~Exporter();
    Exporter(const Exporter&) = delete;
    Exporter& operator=(const Exporter&) = delete;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// The exporter of the configuration in force, or null when `metrics_listen` is not set. Throws
/// when the address cannot be bound.
std::unique_ptr<Exporter> start_exporter(KorvelServer& server);

}  // namespace metrics
}  // namespace korvel
