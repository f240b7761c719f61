#include "libkwschannel/zmtp.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace korvel::zmtp {
namespace {

std::string greeting_text(bool as_server) {
    auto g = greeting(as_server);
    return {g.data(), g.size()};
}

TEST(ZmtpGreeting, IsZmtp31PlainWithTheRole) {
    std::string g = greeting_text(true);
    ASSERT_EQ(g.size(), kGreetingSize);
    EXPECT_EQ(static_cast<unsigned char>(g[0]), 0xFF);
    EXPECT_EQ(g[9], 0x7F);
    EXPECT_EQ(g[10], 3);
    EXPECT_EQ(g[11], 1);
    EXPECT_EQ(g.substr(12, 6), std::string("PLAIN\0", 6));
    EXPECT_EQ(g[32], 1);
    EXPECT_EQ(greeting_text(false)[32], 0);
    EXPECT_EQ(g.substr(33), std::string(31, '\0'));
}

TEST(ZmtpGreeting, ThePeersGreetingIsChecked) {
    std::string client = greeting_text(false);
    auto changed = [&](std::size_t at, char c) {
        std::string g = client;
        g[at] = c;
        return g;
    };
    std::string curve = client;
    std::memcpy(curve.data() + 12, "CURVE", 5);
    std::string version4 = changed(10, 4);
    version4[11] = 0;
    struct Case {
        const char* what;
        std::string peer;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"a client's greeting", client, nullptr},
        {"a later ZMTP", version4, nullptr},
        {"ZMTP 3.0", changed(11, 0), nullptr},
        {"no signature", changed(0, 'G'), "no signature"},
        {"a broken signature end", changed(9, 0x7E), "no signature"},
        {"ZMTP 2", changed(10, 1), "older ZMTP"},
        {"another mechanism", curve, "'CURVE'"},
        {"any as-server byte (libzmq writes 0 in either role)", changed(32, 1), nullptr},
        {"short", client.substr(0, 63), "incomplete"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.error) {
            EXPECT_NO_THROW(check_greeting(c.peer));
            continue;
        }
        try {
            check_greeting(c.peer);
            ADD_FAILURE() << "accepted";
        } catch (const ChannelError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

TEST(ZmtpFrames, HeadersTakeTheShortFormUpTo255Bytes) {
    struct Case {
        std::uint64_t size;
        unsigned char flags;
        std::string header;
    } cases[] = {
        {0, 0, std::string("\x00\x00", 2)},
        {255, kMore, std::string("\x01\xff", 2)},
        {256, 0, std::string("\x02\x00\x00\x00\x00\x00\x00\x01\x00", 9)},
        {4u << 20, kMore, std::string("\x03\x00\x00\x00\x00\x00\x40\x00\x00", 9)},
        {10, kCommand, std::string("\x04\x0a", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        unsigned char out[kMaxHeader];
        std::size_t n = write_header(out, c.size, c.flags);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.header);
        auto h = read_header(c.header);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->size, c.size);
        EXPECT_EQ(h->header_size, n);
        EXPECT_EQ(h->more(), (c.flags & kMore) != 0);
        EXPECT_EQ(h->command(), (c.flags & kCommand) != 0);
        // Every shorter piece is incomplete, not wrong.
        for (std::size_t i = 0; i < n; ++i) EXPECT_FALSE(read_header(c.header.substr(0, i)));
    }
}

TEST(ZmtpFrames, MalformedHeadersAreRefused) {
    const std::string cases[] = {
        std::string("\x08\x00", 2),                              // a reserved bit
        std::string("\x80\x00", 2),                              // another one
        std::string("\x05\x04", 2),                              // a command with MORE
        std::string("\x02\x80\x00\x00\x00\x00\x00\x00\x00", 9),  // 2^63
    };
    for (const auto& c : cases) EXPECT_THROW(read_header(c), ChannelError);
}

TEST(ZmtpCommands, HelloMetadataAndErrorRoundTrip) {
    std::string frame = command_frame(kHello, hello_data("zeroro", "pw|x"));
    auto h = read_header(frame);
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->command());
    auto cmd = read_command(std::string_view(frame).substr(h->header_size));
    EXPECT_EQ(cmd.name, kHello);
    auto [user, password] = read_hello(cmd.data);
    EXPECT_EQ(user, "zeroro");
    EXPECT_EQ(password, "pw|x");
    EXPECT_THROW(hello_data(std::string(256, 'u'), "p"), ChannelError);

    std::string md = metadata({{"Socket-Type", "PAIR"}, {"Identity", ""}, {"X-Long", std::string(300, 'v')}});
    EXPECT_EQ(metadata_value(md, "socket-type"), "PAIR");
    EXPECT_EQ(metadata_value(md, "Identity"), "");
    EXPECT_EQ(metadata_value(md, "X-Long"), std::string(300, 'v'));
    EXPECT_FALSE(metadata_value(md, "Resource"));

    EXPECT_EQ(read_error(error_data("400")), "400");
    EXPECT_EQ(read_error(error_data(std::string(300, 'e'))), std::string(255, 'e'));
    // libzmq's spelling of ERROR reads as ERROR.
    // The command's views point into the frame, which must outlive them.
    const std::string zmq_frame("\x5eRROR\x03"
                                "400",
                                9);
    auto zmq_error = read_command(zmq_frame);
    EXPECT_EQ(zmq_error.name, kError);
    EXPECT_EQ(read_error(zmq_error.data), "400");

    EXPECT_EQ(pong_context(std::string("\x00\x0a"
                                       "abc",
                                       5)),
              "abc");
    EXPECT_EQ(pong_context(std::string("\x00\x0a", 2)), "");
}

TEST(ZmtpCommands, MalformedCommandsAreRefused) {
    EXPECT_THROW(read_command(""), ChannelError);
    EXPECT_THROW(read_command(std::string_view("\x00", 1)), ChannelError);
    EXPECT_THROW(read_command("\x09HELLO"), ChannelError);
    const std::string hellos[] = {"", std::string("\x06zeroro", 7), std::string("\x06zeroro\x03pw", 10),
                                  std::string("\x06zeroro\x02pwx", 11), std::string("\x09zeroro", 7)};
    for (const auto& h : hellos) EXPECT_THROW(read_hello(h), ChannelError) << h.size();
    const std::string metadatas[] = {std::string("\x00", 1), std::string("\x04Name\x00\x00\x00", 8),
                                     std::string("\x04Name\x00\x00\x00\x05"
                                                 "abc",
                                                 12),
                                     std::string("\x09Name", 5)};
    for (const auto& m : metadatas) EXPECT_THROW(metadata_value(m, "Name"), ChannelError) << m.size();
}

}  // namespace
}  // namespace korvel::zmtp
