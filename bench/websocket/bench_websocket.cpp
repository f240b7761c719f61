// A WebSocket load client for bench/websocket/run.sh: N connections over TLS, each sending one
// text message and waiting for its answer, in a loop, for D seconds. Prints one line of
// key=value figures: calls, calls per second, latency percentiles, errors and the client's own
// CPU time per call.
//   bench_websocket --port P --message TEXT [--expect TEXT] [--connections N] [--seconds D]
//                   [--threads T] [--target /websocket] [--host 127.0.0.1]
// Certificates are not verified: the benchmarks' servers use throw-away self-signed ones.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kGrace = std::chrono::seconds(10);

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string target = "/websocket";
    std::string message;
    std::optional<std::string> expect;
    int connections = 8;
    int threads = 2;
    double seconds = 10;
};

// One connection's loop: send, wait for the answer, note the latency, again until the deadline.
class Connection {
  public:
    Connection(asio::io_context& ioc, asio::ssl::context& tls, const Options& opt)
        : ws_(ioc, tls), opt_(opt) {}

    /// Connects and opens the WebSocket synchronously, before the clock starts.
    void open() {
        tcp::resolver resolver(ws_.get_executor());
        auto& tcp_layer = beast::get_lowest_layer(ws_);
        tcp_layer.connect(resolver.resolve(opt_.host, std::to_string(opt_.port)));
        tcp_layer.socket().set_option(tcp::no_delay(true));
        ws_.next_layer().handshake(asio::ssl::stream_base::client);
        // Client frames are masked; the mask needs no cryptographic strength here.
        ws_.secure_prng(false);
        ws_.handshake(opt_.host + ":" + std::to_string(opt_.port), opt_.target);
        ws_.text(true);
        // The closing handshake has a deadline of its own; a call has the run's grace (main).
        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = std::chrono::seconds(5);
        timeout.idle_timeout = websocket::stream_base::none();
        timeout.keep_alive_pings = false;
        ws_.set_option(timeout);
    }

    void start(Clock::time_point deadline) {
        deadline_ = deadline;
        send();
    }

    const std::vector<std::uint32_t>& latencies_us() const { return latencies_; }
    std::uint64_t errors() const { return errors_; }

  private:
    void send() {
        sent_at_ = Clock::now();
        ws_.async_write(asio::buffer(opt_.message), [this](beast::error_code ec, std::size_t) {
            if (ec) return fail();
            receive();
        });
    }

    void receive() {
        ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
            if (ec) return fail();
            auto now = Clock::now();
            if (now > deadline_) return finish();
            if (opt_.expect && beast::buffers_to_string(buffer_.data()) != *opt_.expect) ++errors_;
            buffer_.consume(buffer_.size());
            latencies_.push_back(static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(now - sent_at_).count()));
            send();
        });
    }

    void fail() { ++errors_; }

    void finish() {
        ws_.async_close(websocket::close_code::normal, [](beast::error_code) {});
    }

    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
    const Options& opt_;
    beast::flat_buffer buffer_;
    Clock::time_point deadline_;
    Clock::time_point sent_at_;
    std::vector<std::uint32_t> latencies_;
    std::uint64_t errors_ = 0;
};

double cpu_seconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    auto s = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return s(ru.ru_utime) + s(ru.ru_stime);
}

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "bench_websocket: %s\nusage: bench_websocket --port P --message TEXT [--expect TEXT] "
                 "[--connections N] [--seconds D] [--threads T] [--target PATH] [--host HOST]\n",
                 why);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) usage(("no value for " + a).c_str());
        std::string v = argv[++i];
        if (a == "--port")
            o.port = std::stoi(v);
        else if (a == "--message")
            o.message = v;
        else if (a == "--expect")
            o.expect = v;
        else if (a == "--connections")
            o.connections = std::stoi(v);
        else if (a == "--seconds")
            o.seconds = std::stod(v);
        else if (a == "--threads")
            o.threads = std::stoi(v);
        else if (a == "--target")
            o.target = v;
        else if (a == "--host")
            o.host = v;
        else
            usage(("unknown option " + a).c_str());
    }
    if (o.port <= 0) usage("--port is needed");
    if (o.connections < 1 || o.threads < 1 || o.seconds <= 0) usage("counts and seconds must be positive");
    o.threads = std::min(o.threads, o.connections);
    return o;
}

// The value at fraction q of the sorted latencies, in milliseconds.
double percentile_ms(const std::vector<std::uint32_t>& sorted, double q) {
    if (sorted.empty()) return 0;
    auto k = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[k] / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt = parse(argc, argv);
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_verify_mode(asio::ssl::verify_none);

    // One event loop per thread, the connections dealt out among them.
    std::vector<std::unique_ptr<asio::io_context>> loops;
    for (int t = 0; t < opt.threads; ++t) loops.push_back(std::make_unique<asio::io_context>(1));
    std::vector<std::unique_ptr<Connection>> conns;
    try {
        for (int c = 0; c < opt.connections; ++c) {
            conns.push_back(std::make_unique<Connection>(*loops[c % opt.threads], tls, opt));
            conns.back()->open();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_websocket: cannot open connection %zu: %s\n", conns.size(), e.what());
        return 1;
    }

    double cpu0 = cpu_seconds();
    auto start = Clock::now();
    auto deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.seconds));
    for (auto& c : conns) c->start(deadline);
    std::atomic<int> running{opt.threads};
    std::vector<std::thread> threads;
    for (auto& loop : loops)
        threads.emplace_back([&loop, &running] {
            loop->run();
            --running;
        });
    // A call still unanswered well after the deadline is given up with its connection.
    while (running > 0 && Clock::now() < deadline + kGrace)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (auto& loop : loops) loop->stop();
    for (auto& t : threads) t.join();
    double cpu = cpu_seconds() - cpu0;

    std::vector<std::uint32_t> all;
    std::uint64_t errors = 0;
    for (const auto& c : conns) {
        all.insert(all.end(), c->latencies_us().begin(), c->latencies_us().end());
        errors += c->errors();
    }
    std::sort(all.begin(), all.end());
    double calls_per_s = static_cast<double>(all.size()) / opt.seconds;
    std::printf(
        "calls=%zu seconds=%.2f calls_per_s=%.2f p50=%.2fms p99=%.2fms errors=%llu client_us_per_call=%.1f\n",
        all.size(), opt.seconds, calls_per_s, percentile_ms(all, 0.50), percentile_ms(all, 0.99),
        static_cast<unsigned long long>(errors),
        all.empty() ? 0.0 : cpu / static_cast<double>(all.size()) * 1e6);
    return all.empty() ? 1 : 0;
}
