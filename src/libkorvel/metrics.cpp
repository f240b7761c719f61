/*
 * Exposes the server's metrics in the Prometheus text format from two sources. Counters and a
 * histogram are updated where events happen (requests, WebSocket messages, session cache lookups,
 * remote session checks, open connections) in one process-wide Counted registry. ServerCollector
 * reads gauges at scrape time from the worker pools, the worker event counts and the shared batch
 * queue, and its Collect merges both sources into one list of families. start_exporter serves that
 * list over HTTP when metrics_listen is set, and exposition renders it as text. The recording
 * functions are noexcept and swallow every failure.
 */
#include "libkorvel/metrics.hpp"

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include "libcommon/event_counts.hpp"
#include "libkorvel/korvel_server.hpp"
#include "libkorvel/worker_pools.hpp"
#include "libproc0pool/pool_executor.hpp"
#include "libproc0pool/process_executor.hpp"

namespace korvel::metrics {

namespace {

namespace pm = prometheus;
using Labels = std::vector<pm::ClientMetric::Label>;

// What is counted where it happens, in one registry for the process.
struct Counted {
    // Members are initialised in declaration order, so registry must stay first: each family below
    // registers into it.
    std::shared_ptr<pm::Registry> registry = std::make_shared<pm::Registry>();
    pm::Family<pm::Counter>& requests = pm::BuildCounter()
                                            .Name("korvelws_http_requests_total")
                                            .Help("HTTP requests answered, by path group and status code")
                                            .Register(*registry);
    // No buckets are fixed here; request_done passes duration_buckets each time it adds a series.
    pm::Family<pm::Histogram>& durations =
        pm::BuildHistogram()
            .Name("korvelws_http_request_duration_seconds")
            .Help("Time from a request's header to its answer, by path group")
            .Register(*registry);
    pm::Family<pm::Counter>& websocket_messages =
        pm::BuildCounter()
            .Name("korvelws_websocket_messages_total")
            .Help("WebSocket messages, by path group and result (answered, unanswered, closed)")
            .Register(*registry);
    pm::Family<pm::Counter>& cache_lookups =
        pm::BuildCounter()
            .Name("korvelws_session_cache_lookups_total")
            .Help("Session cache lookups, by cache and result (hit or miss)")
            .Register(*registry);
    pm::Family<pm::Counter>& remote_checks = pm::BuildCounter()
                                                 .Name("korvelws_remote_session_checks_total")
                                                 .Help("Session checks sent to a remote service, by source")
                                                 .Register(*registry);
    pm::Family<pm::Counter>& remote_failures =
        pm::BuildCounter()
            .Name("korvelws_remote_session_check_failures_total")
            .Help(
                "Remote session checks without a usable answer (failed call, time-out, not JSON), by source")
            .Register(*registry);
    // These are plain atomics rather than registry gauges: OpenConnection changes them and
    // collect_connections reads them at scrape time.
    std::atomic<std::int64_t> http_connections{0};
    std::atomic<std::int64_t> websocket_connections{0};
};

// The function-local static is built on first use, with initialisation thread-safe under the
// language rules, and is shared by every recording call and every collector.
Counted& counted() {
    static Counted c;
    return c;
}

// Bounds are in seconds, from 1 ms to 30 s; slower requests land only in the +Inf bucket.
const pm::Histogram::BucketBoundaries& duration_buckets() {
    static const pm::Histogram::BucketBoundaries b{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                   0.25,  0.5,    1,     2.5,  5,     10,   30};
    return b;
}

// Builds an empty family; gauge and counter then append one labelled sample each.
pm::MetricFamily family(std::string name, std::string help, pm::MetricType type) {
    pm::MetricFamily f;
    f.name = std::move(name);
    f.help = std::move(help);
    f.type = type;
    return f;
}

void gauge(pm::MetricFamily& f, Labels labels, double value) {
    pm::ClientMetric m;
    m.label = std::move(labels);
    m.gauge.value = value;
    f.metric.push_back(std::move(m));
}

void counter(pm::MetricFamily& f, Labels labels, double value) {
    pm::ClientMetric m;
    m.label = std::move(labels);
    m.counter.value = value;
    f.metric.push_back(std::move(m));
}

// What is read at scrape time from the parts that keep it.
class ServerCollector : public pm::Collectable {
  public:
    explicit ServerCollector(KorvelServer& server) : server_(server) {}

    // Starts from the registry's families and appends the scrape-time ones, so the exporter and
    // exposition produce the same set of families.
    std::vector<pm::MetricFamily> Collect() const override {
        std::vector<pm::MetricFamily> out = counted().registry->Collect();
        collect_connections(out);
        collect_pools(out);
        collect_worker_events(out);
        collect_queue(out);
        return out;
    }

  private:
    static void collect_connections(std::vector<pm::MetricFamily>& out) {
        auto f = family("korvelws_open_connections", "Open client connections, by protocol",
                        pm::MetricType::Gauge);
        gauge(f, {{"protocol", "http"}}, static_cast<double>(counted().http_connections.load()));
        gauge(f, {{"protocol", "websocket"}}, static_cast<double>(counted().websocket_connections.load()));
        out.push_back(std::move(f));
    }

    void collect_pools(std::vector<pm::MetricFamily>& out) const {
        auto workers =
            family("korvelws_pool_workers", "Pooled workers, by language and state", pm::MetricType::Gauge);
        auto size = family("korvelws_pool_size", "Workers configured per pool", pm::MetricType::Gauge);
        for (const auto& [lang, pool] : server_.workers().pools()) {
            double busy = 0, idle = 0, starting = 0;
            // Each executor counts once: one that is not online counts as starting whatever its
            // lock, otherwise as busy when run_locked, else as idle. For example, 4 executors with
            // one offline and one locked give busy 1, idle 2, starting 1.
            for (const auto& ex : pool->executors()) {
                if (!ex->online())
                    starting += 1;
                else if (ex->run_locked())
                    busy += 1;
                else
                    idle += 1;
            }
            gauge(workers, {{"lang", lang}, {"state", "busy"}}, busy);
            gauge(workers, {{"lang", lang}, {"state", "idle"}}, idle);
            gauge(workers, {{"lang", lang}, {"state", "starting"}}, starting);
            gauge(size, {{"lang", lang}}, static_cast<double>(pool->max_workers()));
        }
        out.push_back(std::move(workers));
        out.push_back(std::move(size));
    }

    static void collect_worker_events(std::vector<pm::MetricFamily>& out) {
        event_counts::Snapshot s = event_counts::snapshot();
        // Names and help texts are indexed by the event number e, so their order must match the
        // order of events in event_counts.
        static constexpr std::array<const char*, event_counts::kWorkerEvents> kNames{
            "korvelws_worker_starts_total", "korvelws_worker_crashes_total", "korvelws_worker_restarts_total",
            "korvelws_worker_timeouts_total"};
        static constexpr std::array<const char*, event_counts::kWorkerEvents> kHelp{
            "Worker processes started, by language and class (pooled or batch)",
            "Worker processes that ended without being asked to, by language and class",
            "Worker processes restarted on request (graceful restarts, a reload, the admin paths)",
            "Pooled calls that outlived their worker-timeout (answered 408)"};
        for (std::size_t e = 0; e < event_counts::kWorkerEvents; ++e) {
            auto f = family(kNames[e], kHelp[e], pm::MetricType::Counter);
            // Each (language, class) key in the snapshot gives one series, valued with its count
            // for event e.
            for (const auto& [key, counts] : s.workers)
                counter(f, {{"lang", key.first}, {"class", key.second}}, static_cast<double>(counts[e]));
            out.push_back(std::move(f));
        }
        auto waiting = family("korvelws_pool_waiting_callers", "Callers waiting for a free pooled worker",
                              pm::MetricType::Gauge);
        auto waits = family("korvelws_pool_wait_seconds", "Time callers looked for a free pooled worker",
                            pm::MetricType::Histogram);
        // Each language in the snapshot gives one waiting gauge and one histogram series.
        for (const auto& [lang, w] : s.waits) {
            gauge(waiting, {{"lang", lang}}, static_cast<double>(w.waiting));
            pm::ClientMetric m;
            m.label = {{"lang", lang}};
            m.histogram.sample_count = w.count;
            m.histogram.sample_sum = w.sum;
            // Prometheus histogram buckets are cumulative, so each bound adds the counts of those
            // below it. For example, per-bucket counts 2, 3, 1 become 2, 5, 6, and the +Inf bucket
            // carries the total count.
            std::uint64_t cumulative = 0;
            for (std::size_t i = 0; i < event_counts::kWaitBuckets.size(); ++i) {
                cumulative += w.buckets[i];
                m.histogram.bucket.push_back({cumulative, event_counts::kWaitBuckets[i]});
            }
            m.histogram.bucket.push_back({w.count, std::numeric_limits<double>::infinity()});
            waits.metric.push_back(std::move(m));
        }
        out.push_back(std::move(waiting));
        out.push_back(std::move(waits));
    }

    // One read of the shared queue per scrape: its batches by state, and how long the read took
    // (the queue's operations all read and rewrite the same file under its lock).
    void collect_queue(std::vector<pm::MetricFamily>& out) const {
        auto batches =
            family("korvelws_batches", "Batches in the shared queue, by state", pm::MetricType::Gauge);
        auto read = family("korvelws_batch_queue_read_seconds",
                           "Time the last scrape took to read the shared queue under its lock",
                           pm::MetricType::Gauge);
        // Each known state is seeded with 0 so it is reported even when no batch has it; a status
        // not in this list adds a series of its own.
        std::map<std::string, double> by_state{{"scheduled", 0}, {"running", 0},   {"finished", 0},
                                               {"error", 0},     {"cancelled", 0}, {"killed", 0}};
        // The timer spans both the read and the tally, and a failed read still reports how long it
        // took.
        auto start = std::chrono::steady_clock::now();
        try {
            boost::json::array all = server_.shared_storage().batch_queue_readall();
            for (const auto& b : all) {
                const boost::json::object* o = b.if_object();
                const boost::json::value* st = o ? o->if_contains("status") : nullptr;
                // Entries that are not objects, or that lack a string status, are not counted.
                if (st && st->is_string()) by_state[std::string(st->get_string())] += 1;
            }
        } catch (...) {
            // A queue that cannot be read now shows as no batches; the server logs its own errors.
        }
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        for (const auto& [state, n] : by_state) gauge(batches, {{"state", state}}, n);
        gauge(read, {}, took.count());
        out.push_back(std::move(batches));
        out.push_back(std::move(read));
    }

    KorvelServer& server_;
};

}  // namespace

// Returns an empty string when text is host:port with a port in 1..65535, else a message. The
// split is at the last colon, so "[::1]:8080" gives host "[::1]", ":80" is refused, and "::1:8080"
// is refused as an IPv6 address outside brackets.
std::string check_listen_address(const std::string& text) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return "'" + text + "' is not host:port";
    std::string host = text.substr(0, colon), port = text.substr(colon + 1);
    if (host.front() == '[' && host.back() != ']') return "'" + text + "': an IPv6 address goes in brackets";
    if (host.front() != '[' && host.find(':') != std::string::npos)
        return "'" + text + "': an IPv6 address goes in brackets";
    char* end = nullptr;
    // Checking *end rejects trailing text such as "80x"; an empty port, which leaves end at its
    // terminator, fails on port.empty().
    long p = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || p < 1 || p > 65535)
        return "'" + text + "': '" + port + "' is not a port";
    return {};
}

// Maps a path to one of a few fixed label values, which keeps the label set bounded. segment(n)
// collapses runs of slashes and counts non-empty segments from 0, and gives an empty view past the
// last one. For example, "/x/korvelws/node/s" gives "korvelws/node", "/x/palvows/y" gives
// "palvows", and "/palvows" gives "other".
std::string path_group(std::string_view path) {
    auto segment = [&](std::size_t n) -> std::string_view {
        std::size_t pos = 0;
        for (std::size_t i = 0;; ++i) {
            while (pos < path.size() && path[pos] == '/') ++pos;
            std::size_t end = path.find('/', pos);
            if (end == std::string_view::npos) end = path.size();
            if (i == n) return path.substr(pos, end - pos);
            if (end == path.size()) return {};
            pos = end;
        }
    };
    std::string_view first = segment(1);
    if (first == "palvows" || first == "kwsadmin") return std::string(first);
    if (first == "korvelws") {
        std::string_view second = segment(2);
        for (std::string_view known : {"batch", "node", "whoami", "readenv", "proxy"})
            if (second == known) return "korvelws/" + std::string(second);
    }
    return "other";
}

// Counts the request under its path group and status code, and observes its duration in the
// group's histogram.
void request_done(std::string_view path, int status, std::chrono::steady_clock::time_point started) noexcept {
    try {
        std::string group = path_group(path);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        Counted& c = counted();
        c.requests.Add({{"path_group", group}, {"code", std::to_string(status)}}).Increment();
        c.durations.Add({{"path_group", group}}, duration_buckets()).Observe(took.count());
    } catch (...) {
        // A request is not failed for its count.
    }
}

void websocket_message(std::string_view payload, bool answered, bool closed) noexcept {
    try {
        // answered takes precedence over closed, so a message both answered and closed counts as
        // answered. The group comes from the text before the first space, or from the whole
        // payload when it has none.
        const char* result = answered ? "answered" : closed ? "closed" : "unanswered";
        counted()
            .websocket_messages
            .Add({{"path_group", path_group(payload.substr(0, payload.find(' ')))}, {"result", result}})
            .Increment();
    } catch (...) {
    }
}

void session_cache(const char* cache, bool hit) noexcept {
    try {
        counted().cache_lookups.Add({{"cache", cache}, {"result", hit ? "hit" : "miss"}}).Increment();
    } catch (...) {
    }
}

void remote_session_check(const char* source) noexcept {
    try {
        counted().remote_checks.Add({{"source", source}}).Increment();
    } catch (...) {
    }
}

void remote_session_check_failed(const char* source) noexcept {
    try {
        counted().remote_failures.Add({{"source", source}}).Increment();
    } catch (...) {
    }
}

// The counter is incremented on construction and decremented in the destructor, so each gauge
// equals the number of live OpenConnection objects of its kind.
OpenConnection::OpenConnection(bool websocket) noexcept : websocket_(websocket) {
    (websocket_ ? counted().websocket_connections : counted().http_connections)++;
}

OpenConnection::~OpenConnection() {
    (websocket_ ? counted().websocket_connections : counted().http_connections)--;
}

// Builds a temporary collector over the same registry and server parts that the exporter reads.
std::string exposition(KorvelServer& server) {
    return pm::TextSerializer().Serialize(ServerCollector(server).Collect());
}

struct Exporter::Impl {
    std::shared_ptr<ServerCollector> collector;
    pm::Exposer exposer;
    Impl(KorvelServer& server, const std::string& address)
        : collector(std::make_shared<ServerCollector>(server)), exposer(address, 1) {
        exposer.RegisterCollectable(collector);
    }
};

// Failures to bind the address are rethrown as runtime_error naming metrics_listen.
Exporter::Exporter(KorvelServer& server, const std::string& address) {
    try {
        impl_ = std::make_unique<Impl>(server, address);
    } catch (const std::exception& e) {
        throw std::runtime_error("Cannot serve metrics on metrics_listen '" + address + "': " + e.what());
    }
}

Exporter::~Exporter() = default;

std::unique_ptr<Exporter> start_exporter(KorvelServer& server) {
    std::string address = server.config().get()->metrics_listen;
    // An empty metrics_listen disables the exporter, and the caller receives a null pointer.
    if (address.empty()) return nullptr;
    return std::make_unique<Exporter>(server, address);
}

}  // namespace korvel::metrics
