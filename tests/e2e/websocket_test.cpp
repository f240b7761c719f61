// The WebSocket endpoint end to end: a Beast WebSocket client over real TLS against the real
// server, with the test worker program in a pool of two.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <optional>

#include "libcommon/json_text.hpp"
#include "support/https_stub.hpp"
#include "support/jwt_signer.hpp"
#include "support/korvel_process.hpp"
#include "support/test_config.hpp"
#include "support/tls_client.hpp"

namespace korvel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using namespace korvel::testing;
using Clock = std::chrono::steady_clock;

struct Message {
    std::string data;
    bool binary = false;
};

// A WebSocket client whose every wait has a deadline: one read is always outstanding, so that
// answers, pings and the server's close are seen whenever the test waits.
class WsClient {
  public:
    /// Connects and asks for the upgrade on `target`; `status()` tells the server's answer.
    WsClient(int port, const std::string& target = "/websocket",
             std::vector<std::pair<std::string, std::string>> headers = {}) {
        tls_.set_verify_mode(asio::ssl::verify_none);
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
        beast::get_lowest_layer(ws_).connect(ep);
        ws_.next_layer().handshake(asio::ssl::stream_base::client);
        ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
            for (const auto& [k, v] : headers) req.set(k, v);
        }));
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping) ++pings_;
        });
        bool done = false;
        beast::error_code ec;
        ws_.async_handshake(response_, "127.0.0.1", target, [&](beast::error_code e) {
            ec = e;
            done = true;
        });
        run_until([&] { return done; }, 10);
        if (!done) throw std::runtime_error("no answer to the upgrade");
        if (!ec) read();
    }

    int status() const { return static_cast<int>(response_.result_int()); }

    void send(const std::string& data, bool binary = false) {
        bool done = false;
        ws_.binary(binary);
        ws_.async_write(asio::buffer(data), [&](beast::error_code ec, std::size_t) {
            if (ec) throw beast::system_error(ec);
            done = true;
        });
        run_until([&] { return done; }, 10);
    }

    /// The next message, or none when nothing came within `seconds` or the connection closed.
    std::optional<Message> receive(double seconds = 10) {
        run_until([&] { return !messages_.empty() || closed_; }, seconds);
        if (messages_.empty()) return std::nullopt;
        Message m = std::move(messages_.front());
        messages_.pop_front();
        return m;
    }

    /// Runs the client until `cond` holds or `seconds` pass; tells whether it held.
    template <class F>
    bool run_until(F cond, double seconds) {
        auto deadline = Clock::now() +
                        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        while (!cond()) {
            auto now = Clock::now();
            if (now >= deadline) return false;
            ioc_.restart();
            ioc_.run_one_for(deadline - now);
        }
        return true;
    }

    /// Handles whatever has arrived so far without waiting.
    void poll() {
        ioc_.restart();
        ioc_.poll();
    }

    /// One frame of a message sent in pieces; `last` ends the message.
    void send_piece(const std::string& data, bool last) {
        bool done = false;
        beast::error_code ec;
        ws_.async_write_some(last, asio::buffer(data), [&](beast::error_code e, std::size_t) {
            ec = e;
            done = true;
        });
        run_until([&] { return done || closed_; }, 10);
    }

    bool closed() const { return closed_; }
    int pings() const { return pings_; }
    websocket::close_reason close_reason() const { return ws_.reason(); }

  private:
    void read() {
        ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
            if (ec) {
                closed_ = true;
                return;
            }
            messages_.push_back({beast::buffers_to_string(buffer_.data()), ws_.got_binary()});
            buffer_.consume(buffer_.size());
            read();
        });
    }

    asio::io_context ioc_;
    asio::ssl::context tls_{asio::ssl::context::tls_client};
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_{ioc_, tls_};
    websocket::response_type response_;
    beast::flat_buffer buffer_;
    std::deque<Message> messages_;
    bool closed_ = false;
    int pings_ = 0;
};

// One installation: a tenant "https://tenant" with the echo, body and slow services and a public
// echo, and a development session that expires `exp` seconds since the epoch (0: never);
// `adjust` edits the configuration last.
struct Installation {
    explicit Installation(double exp = 0, double ping_interval = 30, std::int64_t max_size = 1 << 20,
                          const std::function<void(json::object&)>& adjust = {})
        : port(free_port()) {
        std::string env = dir.path() + "/env/prod";
        auto svc = [&](const std::string& name, const std::string& program, double timeout) {
            json::object d{{"program", program}, {"encoding", "utf-8"},          {"lang", "cobol"},
                           {"wait", true},       {"content-type", "text/plain"}, {"worker-timeout", timeout}};
            dir.write("env/prod/" + name + ".json", to_json(d));
        };
        svc("echo", "echo", 1);
        svc("body", "body", 1);
        svc("slow", "sleep:3;reply:slow", 10);
        svc("service_public_kws/echo", "echo", 1);
        json::object tenant = json::parse(R"({"env:prod": {
            "start:*": {"urn:fsamb1": {"cls": "env", "data": {"PATH_AMBIENTE": ")" +
                                          env + R"("}}},
            "start:s1": {}}})")
                                  .as_object();
        dir.write("resources.json", to_json(json::object{{"tid:https://tenant", tenant}}));

        auto cfg = minimal_config(dir.path(), port);
        cfg["resources_db"] = dir.file("resources.json");
        cfg["batch_latency"] = 0;
        cfg["websocket_ping_interval"] = ping_interval;
        cfg["max_request_size"] = max_size;
        cfg["max_http_request_size"] = max_size;
        std::string worker = binary_dir() + "/bin/kws_test_worker";
        cfg["kws_workers"] = json::object{{"cobol", worker_entry({worker}, {}, true, 2)}};
        json::object session = json::parse(R"({"iss": "https://tenant", "aud": "urn:palvows",
            "ses": {"tenantid": "t1", "userid": 7, "azieid": 1, "sessuuid": "s-1"}})")
                                   .as_object();
        if (exp != 0) session["exp"] = exp;
        cfg["devel_session"] = session;
        if (adjust) adjust(cfg);
        server = std::make_unique<KorvelProcess>(dir, cfg);
    }

    TempDir dir{true};
    int port;
    std::unique_ptr<KorvelProcess> server;
};

double epoch_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(WebSocket, MessagesReachTheRegisteredPaths) {
    Installation inst;
    ASSERT_TRUE(inst.server->wait_ready()) << inst.server->output();
    WsClient ws(inst.port);
    ASSERT_EQ(ws.status(), 101);
    // The first ping comes with the opening, not one interval (30 s here) after it.
    EXPECT_TRUE(ws.run_until([&] { return ws.pings() >= 1; }, 5));

    // A service call by text and by binary message: the answer is the body alone, in kind.
    ws.send(R"(/www/palvows/prod/s1/echo {"q": 1})");
    auto m = ws.receive();
    ASSERT_TRUE(m) << inst.server->output();
    EXPECT_FALSE(m->binary);
    auto echo = json::parse(m->data).as_object();
    EXPECT_EQ(echo.at("body"), R"({"q": 1})");
    EXPECT_EQ(echo.at("SES").at("ses").at("tenantid"), "t1");

    std::string bytes("\x00\xff binary \x80", 12);
    ws.send("/www/palvows/prod/s1/body " + bytes, true);
    m = ws.receive();
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->binary);
    EXPECT_EQ(m->data, bytes);

    // The empty body still needs its blank.
    ws.send("/www/korvelws/whoami ");
    m = ws.receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(json::parse(m->data).at("ses").at("userid"), 7);
    ws.send("/www/korvelws/node/ping {}", true);
    m = ws.receive();
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->binary);
    EXPECT_TRUE(json::parse(m->data).as_object().contains("uuid")) << m->data;

    // Messages that carry no request get no answer and leave the connection open (no blank, one
    // selector element, nothing, a path that is not UTF-8, a handler that fails: the environment
    // is unknown); a handler's error answer comes back as its body alone.
    for (const std::string& quiet :
         std::vector<std::string>{"/www/korvelws/whoami", "/www/x {}", "", std::string("\xff\xfe {}", 5),
                                  "/www/palvows/nope/s1/echo {}"}) {
        SCOPED_TRACE(quiet);
        ws.send(quiet, true);
    }
    ws.send("/www/no/such/path {}");
    m = ws.receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "");
    ws.send("/www/korvelws/whoami ");
    m = ws.receive();
    ASSERT_TRUE(m);
    EXPECT_NE(m->data.find("sessuuid"), std::string::npos);
    EXPECT_FALSE(ws.closed());
}

TEST(WebSocket, PublicPathsOnACookieConnectionTakeOnlyTheBearer) {
    // The portal cookie opens a connection, but a public path (second-to-last element
    // "service_public_kws") never looks at the cookie: a message for it is answered only when the
    // handshake also carried an Authorization header, and then with that bearer's session.
    TempDir stub_dir(true);
    HttpsStub stub(stub_dir);
    ::setenv("SSL_CERT_FILE", stub.ca_file().c_str(), 1);
    stub.set_routes(json::parse(R"({"/portal": {"by": "cookie", "answers": {"glsid_x": {"body":
        "{\"iss\": \"https://tenant\", \"aud\": \"urn:palvows\", \"ses\": {\"tenantid\": \"portal\"}}"}}}})")
                        .as_object());
    JwtSigner signer;
    auto now = static_cast<std::int64_t>(epoch_now());
    json::object claims{{"iat", now},
                        {"exp", now + 600},
                        {"iss", "https://tenant"},
                        {"aud", "urn:palvows"},
                        {"ses", json::object{{"tenantid", "jwt"}}}};
    const std::string cookie = "glsid_x=7:abc";
    const std::string bearer = "Bearer " + signer.sign(claims);
    Installation inst(0, 30, 1 << 20, [&](json::object& cfg) {
        cfg.erase("devel_session");
        cfg["kws_auth_glsid"] = stub.url("/portal");
        cfg["jwt_public_key_data"] = signer.public_pem();
        cfg["max_http_bearer_size"] = 2048;
    });
    ASSERT_TRUE(inst.server->wait_ready()) << inst.server->output();

    // Without a session the upgrade is refused with 401, not dropped.
    for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {}, {{"Cookie", "glsid_y=1:unknown"}}, {{"Authorization", "Bearer x.y.z"}}}) {
        WsClient refused(inst.port, "/websocket", headers);
        EXPECT_EQ(refused.status(), 401) << (headers.empty() ? "no credentials" : headers[0].second);
    }

    auto tenant_of = [](const Message& m) { return json::parse(m.data).at("SES").at("ses").at("tenantid"); };
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        const char* public_tenant;  ///< whose session answers the public path; null: no answer
    };
    const Case cases[] = {
        {"cookie alone", {{"Cookie", cookie}}, nullptr},
        {"cookie and a bearer", {{"Cookie", cookie}, {"Authorization", bearer}}, "jwt"},
        // A bearer that fails its verification is like any failing message.
        {"cookie and a forged bearer",
         {{"Cookie", cookie}, {"Authorization", "Bearer " + signer.sign(claims, "none")}},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WsClient ws(inst.port, "/websocket", c.headers);
        ASSERT_EQ(ws.status(), 101) << inst.server->output();
        ws.send(R"(/www/palvows/prod/s1/service_public_kws/echo {"n": 1})");
        ws.send(R"(/www/palvows/prod/s1/echo {"n": 2})");
        auto m = ws.receive();
        ASSERT_TRUE(m) << inst.server->output();
        if (c.public_tenant) {
            EXPECT_EQ(json::parse(m->data).at("body"), R"({"n": 1})");
            EXPECT_EQ(tenant_of(*m), c.public_tenant);
            m = ws.receive();
            ASSERT_TRUE(m);
        }
        // Answers keep the order of the messages: when the public one got none, the next answer
        // is the other path's, served with the portal's session.
        EXPECT_EQ(json::parse(m->data).at("body"), R"({"n": 2})");
        EXPECT_EQ(tenant_of(*m), "portal");
        EXPECT_FALSE(ws.closed());
    }
}

TEST(WebSocket, RefusedUpgradesAreAnswered) {
    // The development session expires a few seconds after the start: a connection opened before
    // goes on with pings, its first message after the expiry closes it, and a new upgrade is
    // refused with 401.
    double exp = epoch_now() + 8;
    Installation inst(exp, /*ping_interval=*/0.2, /*max_size=*/4096);
    ASSERT_TRUE(inst.server->wait_ready()) << inst.server->output();
    ASSERT_LT(epoch_now(), exp) << "the server took too long to start";

    WsClient ws(inst.port);
    ASSERT_EQ(ws.status(), 101);
    // Pings come at the configured interval, whether or not anything else happens.
    EXPECT_TRUE(ws.run_until([&] { return ws.pings() >= 2; }, 5));

    // A message over max_http_request_size closes with "message too big".
    {
        WsClient big(inst.port);
        ASSERT_EQ(big.status(), 101);
        big.send("/www/korvelws/whoami " + std::string(5000, 'x'));
        EXPECT_TRUE(big.run_until([&] { return big.closed(); }, 10));
        EXPECT_EQ(big.close_reason().code, websocket::close_code::too_big);
    }

    // Only an upgrade is served at the mount point; other paths are ordinary requests.
    TlsClient plain(inst.port);
    EXPECT_EQ(plain.request("GET", "/websocket", {}).status, 426);

    int pings = ws.pings();
    ASSERT_TRUE(ws.run_until([&] { return epoch_now() > exp + 0.5; }, 15));
    EXPECT_GT(ws.pings(), pings) << "pings go on while the session expires";
    ws.send("/www/korvelws/whoami ");
    EXPECT_FALSE(ws.receive());
    EXPECT_TRUE(ws.closed());

    WsClient late(inst.port);
    EXPECT_EQ(late.status(), 401);
}

TEST(WebSocket, ALongCallStopsNeitherOtherConnectionsNorItsOrder) {
    Installation inst;
    ASSERT_TRUE(inst.server->wait_ready()) << inst.server->output();
    WsClient first(inst.port), fourth(inst.port);
    ASSERT_EQ(first.status(), 101);
    ASSERT_EQ(fourth.status(), 101);
    TlsClient third(inst.port);

    first.send("/www/palvows/prod/s1/slow {}");
    first.send("/www/palvows/prod/s1/body second");
    // While the first connection's 3-second call runs, another connection's HTTPS request and a
    // fourth connection's message are answered.
    EXPECT_EQ(third.post("/www/korvelws/node/ping").status, 200);
    fourth.send("/www/palvows/prod/s1/body fourth");
    auto m = fourth.receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "fourth");
    first.poll();
    EXPECT_FALSE(first.receive(0)) << "the slow call answered before the others";

    m = first.receive();
    ASSERT_TRUE(m) << inst.server->output();
    EXPECT_EQ(m->data, "slow");
    m = first.receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "second");
}

// A client frame written by hand (masked, as a client's must be): a piece of a text message, or
// its continuation.
std::string client_frame(bool fin, bool continuation, const std::string& payload) {
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | (continuation ? 0x0 : 0x1));
    if (payload.size() < 126) {
        f += static_cast<char>(0x80 | payload.size());
    } else {
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>(payload.size() >> 8);
        f += static_cast<char>(payload.size() & 0xFF);
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    return f;
}

// A peer that asked for the upgrade by hand and then never answers a ping: what the server
// sends it is read and dropped until the server closes, or `seconds` pass (then false).
bool closed_while_silent(TlsClient& c, double seconds) {
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline)
        if (c.closed_by_peer()) return Clock::now() < deadline;
    return false;
}

void upgrade_by_hand(TlsClient& c) {
    c.send(
        "GET /websocket HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    c.expect_no_body();
    auto r = c.read_response();
    if (r.status != 101) throw std::runtime_error("upgrade answered " + std::to_string(r.status));
}

// Pings every half second: a peer that answers them stays, one that does not is closed within
// two intervals (and a tick), an unfinished message no exception.
TEST(WebSocket, PeersThatStopAnsweringAreClosed) {
    Installation inst(0, 0.5);
    ASSERT_TRUE(inst.server->wait_ready()) << inst.server->output();

    WsClient lively(inst.port);
    ASSERT_EQ(lively.status(), 101);
    TlsClient silent(inst.port, 60), unfinished(inst.port, 60);
    upgrade_by_hand(silent);
    upgrade_by_hand(unfinished);
    unfinished.send(client_frame(false, false, "/www/palvows/prod/s1/body " + std::string(1000, 'x')));

    auto begun = Clock::now();

    // The lively one answers every ping as it runs (as the client library does) and is kept.
    lively.run_until([] { return false; }, 3);
    EXPECT_FALSE(lively.closed());
    EXPECT_GE(lively.pings(), 4);
    lively.send("/www/palvows/prod/s1/body still here");
    auto m = lively.receive();
    ASSERT_TRUE(m) << inst.server->output();
    EXPECT_EQ(m->data, "still here");

    EXPECT_TRUE(closed_while_silent(silent, 20)) << "a peer that answers no ping is kept";
    EXPECT_TRUE(closed_while_silent(unfinished, 20)) << "a peer silent within a message is kept";
    // Generous against a busy machine; without the bound neither closes at all.
    EXPECT_LT(Clock::now() - begun, std::chrono::seconds(15));
}

// A message sent in pieces is bounded as a whole by the request size: pieces under the bound
// that add up to more end the connection with "too big" (1009); within the bound they are one
// message.
TEST(WebSocket, AMessageInPiecesIsBoundedAsAWhole) {
    Installation inst(0, 30, 100 * 1024);
    ASSERT_TRUE(inst.server->wait_ready()) << inst.server->output();

    WsClient within(inst.port);
    within.send_piece("/www/palvows/prod/s1/body ", false);
    within.send_piece(std::string(40 * 1024, 'a'), false);
    within.send_piece(std::string(40 * 1024, 'b'), true);
    auto m = within.receive();
    ASSERT_TRUE(m) << inst.server->output();
    EXPECT_EQ(m->data, std::string(40 * 1024, 'a') + std::string(40 * 1024, 'b'));

    WsClient over(inst.port);
    over.send_piece("/www/palvows/prod/s1/body ", false);
    for (int i = 0; i < 4 && !over.closed(); ++i) over.send_piece(std::string(40 * 1024, 'c'), false);
    EXPECT_TRUE(over.run_until([&] { return over.closed(); }, 20));
    EXPECT_EQ(over.close_reason().code, websocket::close_code::too_big);
}

}  // namespace
}  // namespace korvel
