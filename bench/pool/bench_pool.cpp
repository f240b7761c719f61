// Calls per second through a worker pool (1 and 2 workers, 1, 2 and 8 calling threads) beside
// two round trips of the same frames between two processes: raw libzmq PAIR sockets, and the
// worker channel's two ends (ParentContext and the workers' channel, both on libzmq). Run by
// hand; prints figures, asserts nothing.
//
//   bench_pool [--seconds S] [--rounds N] [--worker PATH]
//   bench_pool --pool-only S     (one worker, one calling thread, S seconds: for a profiler)
//   bench_pool --raw-peer        (internal: the far end of the libzmq round trip)
//   bench_pool --channel-peer    (internal: the far end of the channel round trip)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "libcommon/child_process.hpp"
#include "libcommon/json_text.hpp"
#include "libcommon/paths.hpp"
#include "libcommon/uuid.hpp"
#include "libconfig/korvel_config.hpp"
#include "libkwsproto/kwsproto.hpp"
#include "libproc0parent/channel_credentials.hpp"
#include "libproc0parent/parent_context.hpp"
#include "libproc0pool/pool_executor.hpp"
#include "support/temp_dir.hpp"
#include "support/test_config.hpp"
#include "worker_channel.hpp"

namespace json = boost::json;
using namespace korvel;
using clk = std::chrono::steady_clock;

namespace {

// The call every round trip carries: a small descriptor, session and environment, as a
// service call would.
json::object bench_service() {
    return json::parse(R"({"_path_ambiente": "/srv/env", "_path_json": "/bench.json", "program": "reply:ok",
        "encoding": "utf-8", "lang": "bench", "wait": true, "request-size": 1024, "response-size": 2048,
        "content-type": "application/json", "worker-timeout": 30, "batch-maxvalue": 100,
        "audience": ["urn:palvows"]})")
        .as_object();
}
json::object bench_session() {
    return json::parse(R"({"iss": "bench", "iat": 0.0, "exp": 0, "aud": "urn:palvows",
        "ses": {"tenantid": "t1", "sessuuid": "s1", "userid": 1, "username": "bench", "azieid": 1,
        "aziename": "bench", "environ": {"ID_USER": "bench"}}})")
        .as_object();
}
json::object bench_resenv() {
    return json::parse(R"({"PATH_AMBIENTE": "/srv/env", "DEFAULT_HOST": "local"})").as_object();
}
const std::string kBody = R"({"request": "ping"})";

void send_frames(zmq::socket_t& s, const std::vector<std::string>& frames) {
    for (size_t i = 0; i < frames.size(); ++i)
        s.send(zmq::buffer(frames[i]),
               i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
}

// The far end of the raw round trip: takes each submit message and answers with a retcode word
// and a body, as a worker does, without running anything.
int raw_peer() {
    zmq::context_t ctx;
    zmq::socket_t s(ctx, zmq::socket_type::pair);
    s.set(zmq::sockopt::linger, 0);
    s.set(zmq::sockopt::plain_username, "zeroro");
    s.set(zmq::sockopt::plain_password, std::getenv("KWS_0MQ_UUID"));
    s.connect(std::getenv("KWS_0MQ_SOCKET"));
    std::string retcode = create_retcode(200);
    zmq::message_t m;
    while (true) {
        do {
            if (!s.recv(m)) return 1;
        } while (m.more());
        s.send(zmq::buffer(retcode), zmq::send_flags::none);
        s.send(zmq::str_buffer("ok"), zmq::send_flags::none);
    }
}

// The far end of the channel round trip: the worker end of the channel, answering each submit
// message with a retcode word and a body in one write, as the test worker does.
int channel_peer() {
    auto address = channel_from_environment(false);
    if (!address) return 2;
    WorkerChannel ch(*address, {});
    ch.send(ONLINE);
    std::string retcode = create_retcode(200);
    while (!ch.closed()) {
        if (ch.recv(1000)) ch.send_messages({retcode, "ok"});
    }
    return 0;
}

struct RawPair {
    zmq::socket_t socket;
    ChildProcess peer;
};

RawPair start_raw_pair(zmq::context_t& ctx, const std::string& password, const std::string& self) {
    zmq::socket_t s(ctx, zmq::socket_type::pair);
    s.set(zmq::sockopt::linger, 0);
    s.set(zmq::sockopt::plain_server, 1);
    s.bind("tcp://127.0.0.1:*");
    std::string ep = s.get(zmq::sockopt::last_endpoint);
    auto peer =
        ChildProcess::spawn({self, "--raw-peer"}, {{"KWS_0MQ_SOCKET", ep}, {"KWS_0MQ_UUID", password}});
    return {std::move(s), std::move(peer)};
}

// The server end of the channel, started with its peer and waited for.
std::unique_ptr<ParentContext> start_channel_pair(const std::shared_ptr<ChannelCredentials>& creds,
                                                  const std::string& self) {
    auto pc = std::make_unique<ParentContext>(creds, std::vector<std::string>{self, "--channel-peer"},
                                              std::map<std::string, std::string>{});
    auto online = pc->recv(5);
    if (!online || !is_online(*online)) {
        std::fprintf(stderr, "bench_pool: the channel peer did not come online\n");
        std::exit(1);
    }
    return pc;
}

// User+system CPU seconds of this process (every thread) and of another one.
double cpu_seconds_self() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    auto tv = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return tv(ru.ru_utime) + tv(ru.ru_stime);
}
double cpu_seconds_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs `threads` loops of `one_call` for `seconds` after a short warm-up; calls per second.
template <class F>
double measure(int threads, double seconds, F one_call) {
    std::atomic<bool> counting{false}, stop{false};
    std::vector<long> counts(static_cast<size_t>(threads), 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            long n = 0;
            bool was_counting = false;
            while (!stop) {
                one_call(t);
                if (counting) {
                    if (!was_counting) {
                        was_counting = true;
                        n = 0;
                    }
                    ++n;
                }
            }
            counts[static_cast<size_t>(t)] = n;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    counting = true;
    auto t0 = clk::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    double elapsed = std::chrono::duration<double>(clk::now() - t0).count();
    for (auto& th : pool) th.join();
    long total = 0;
    for (long c : counts) total += c;
    return static_cast<double>(total) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--raw-peer") == 0) return raw_peer();
    if (argc > 1 && std::strcmp(argv[1], "--channel-peer") == 0) return channel_peer();
    double seconds = 1;
    int rounds = 5;
    std::string worker = KWS_TEST_WORKER;
    double pool_only = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--worker") == 0)
            worker = argv[++i];
        else if (std::strcmp(argv[i], "--pool-only") == 0)
            pool_only = std::atof(argv[++i]);
    }

    korvel::testing::TempDir dir;
    json::object cfg = korvel::testing::unit_config(dir.file("temp"));
    cfg["kws_workers"] = json::object{{"bench", korvel::testing::worker_entry({worker})}};
    KorvelConfig config(dir.write("config.json", to_json(cfg, 4)));

    std::string password = uuid4();
    auto credentials = std::make_shared<ChannelCredentials>(password);
    // The raw round trip authenticates as the channel does: PLAIN through the channels' ZAP
    // handler, on their context.
    zmq::context_t& ctx = credentials->context();
    Logger quiet = [](const std::vector<std::string>&, const LogOpts&) {};

    auto svc = bench_service();
    auto ses = bench_session();
    auto res = bench_resenv();
    std::vector<std::string> frames = create_submit(svc, ses, res, kBody);

    // CPU of one call through a pool of one worker, on this side and on both, for `seconds`.
    auto pool_cpu = [&](double secs) {
        PoolExecutor pool(credentials, config, "bench", 1, quiet);
        pid_t wpid = pool.executors()[0]->childpid();
        long calls = 0, bad = 0;
        double self0 = cpu_seconds_self(), w0 = cpu_seconds_of(wpid);
        auto t0 = clk::now();
        double elapsed = 0;
        while ((elapsed = std::chrono::duration<double>(clk::now() - t0).count()) < secs) {
            auto r = pool.submit(svc, ses, kBody, res).result();
            const auto* ok = std::get_if<PXResult>(&r);
            if (!ok || ok->status != 200 || ok->body != "ok") ++bad;
            ++calls;
        }
        double self = cpu_seconds_self() - self0, w = cpu_seconds_of(wpid) - w0;
        std::printf("pool call CPU per call: %.1f us this side, %.1f us both sides (%ld calls, %.0f/s%s)\n",
                    self / static_cast<double>(calls) * 1e6, (self + w) / static_cast<double>(calls) * 1e6,
                    calls, static_cast<double>(calls) / elapsed, bad ? ", some failed" : "");
        pool.shutdown();
        return bad == 0;
    };
    if (pool_only > 0) return pool_cpu(pool_only) ? 0 : 1;

    std::printf("bench_pool: submit message %zu + %zu + %zu bytes, answer retcode word + 2 bytes\n",
                frames[0].size(), frames[1].size(), frames[2].size());
    std::printf(
        "each figure: median of %d rounds of %.1f s; raw and pool rounds alternate, so that the load of\n"
        "the machine weighs on both alike\n\n",
        rounds, seconds);

    // Raw round trips: the same frames over a PAIR socket to a peer process, one pair per thread.
    std::vector<RawPair> rp;
    for (int i = 0; i < 2; ++i) rp.push_back(start_raw_pair(ctx, password, executable_path()));
    auto raw_call = [&](int t) {
        auto& s = rp[static_cast<size_t>(t)].socket;
        send_frames(s, frames);
        zmq::message_t m;
        (void)s.recv(m);
        (void)s.recv(m);
    };

    // The same over the channel's own ends: ParentContext here, the worker end in the peer.
    std::vector<std::unique_ptr<ParentContext>> cp;
    for (int i = 0; i < 2; ++i) cp.push_back(start_channel_pair(credentials, executable_path()));
    std::atomic<long> channel_failures{0};
    auto channel_call = [&](int t) {
        auto& pc = *cp[static_cast<size_t>(t)];
        pc.send_multipart({frames[0], frames[1], frames[2]}, 0);
        auto code = pc.recv_watching(0);
        auto body = pc.recv_watching(0);
        if (!code.frame || !body.frame || *body.frame != "ok") ++channel_failures;
    };

    // CPU of one raw round trip, on this side (with the ZeroMQ I/O thread, if any) and on both.
    auto raw_cpu = [&](const char* what, pid_t peer_pid, auto one_call) {
        long calls = 0;
        double self0 = cpu_seconds_self(), peer0 = cpu_seconds_of(peer_pid);
        auto t0 = clk::now();
        double elapsed = 0;
        while ((elapsed = std::chrono::duration<double>(clk::now() - t0).count()) < seconds * 2) {
            one_call(0);
            ++calls;
        }
        double self = cpu_seconds_self() - self0, peer = cpu_seconds_of(peer_pid) - peer0;
        std::printf("%s round trip CPU per call: %.1f us this side, %.1f us both sides (%ld calls, %.0f/s)\n",
                    what, self / static_cast<double>(calls) * 1e6,
                    (self + peer) / static_cast<double>(calls) * 1e6, calls,
                    static_cast<double>(calls) / elapsed);
    };
    raw_cpu("raw libzmq PAIR", rp[0].peer.pid(), raw_call);
    raw_cpu("channel ends (no pool)", cp[0]->proc().pid(), channel_call);
    std::printf("\n");

    pool_cpu(seconds * 2);
    std::printf("\n");

    // The same call through a pool: JSON written per call, channel lock and polls, a worker that
    // reads the descriptor and answers.
    std::atomic<long> failures{0};
    std::printf("%-42s %12s %12s %8s %14s\n", "", "pool calls/s", "raw calls/s", "ratio", "chan calls/s");
    for (int workers : {1, 2}) {
        PoolExecutor pool(credentials, config, "bench", workers, quiet);
        auto pool_call = [&](int) {
            auto r = pool.submit(svc, ses, kBody, res).result();
            const auto* ok = std::get_if<PXResult>(&r);
            if (!ok || ok->status != 200 || ok->body != "ok") ++failures;
        };
        for (int threads : {1, 2, 8}) {
            // Raw pairs as many as the pool can use at once.
            int pairs = std::min(workers, threads);
            std::vector<double> raw_rates, pool_rates, channel_rates;
            for (int r = 0; r < rounds; ++r) {
                raw_rates.push_back(measure(pairs, seconds, raw_call));
                pool_rates.push_back(measure(threads, seconds, pool_call));
                channel_rates.push_back(measure(pairs, seconds, channel_call));
            }
            double raw = median(raw_rates), pooled = median(pool_rates), chan = median(channel_rates);
            char label[96];
            std::snprintf(label, sizeof label, "pool of %d worker(s), %d calling thread(s)", workers,
                          threads);
            std::printf("%-42s %12.0f %12.0f %8.2f %14.0f   (raw: %d pair%s)\n", label, pooled, raw,
                        pooled / raw, chan, pairs, pairs > 1 ? "s" : "");
        }
        pool.shutdown();
    }
    std::printf(
        "\nratio: pool against the raw libzmq round trip; chan: the raw round trip of the channel's\n"
        "own ends, the floor under the pool's figure\n");
    if (failures) std::printf("\n%ld calls through the pool did not answer (200, \"ok\")\n", failures.load());
    if (channel_failures)
        std::printf("%ld raw channel round trips did not answer \"ok\"\n", channel_failures.load());
    return failures || channel_failures ? 1 : 0;
}
