// The server's end of a worker channel reading what a peer sends: a peer is outside input until
// it has authenticated, and a worker program after. The bytes go through a real socket pair into
// a ZmtpStream in the server's role; it either reads frames or breaks with a ChannelError, and
// every frame it hands out lies inside what was sent.

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "fuzz/fuzz_target.hpp"
#include "libkwschannel/zmtp_stream.hpp"

KWS_FUZZ_TARGET(zmtp) {
    using namespace korvel;
    std::string_view input = fuzz::as_text(data, std::min<std::size_t>(size, 64 * 1024));
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    UniqueFd peer(sv[1]);
    auto drain = [&] {
        char buf[4096];
        while (::recv(peer.get(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    };
    try {
        auto stream =
            ZmtpStream::server(UniqueFd(sv[0]), [](std::string_view user, std::string_view password) {
                return user == "zeroro" && password == "pw";
            });
        std::size_t sent = 0, delivered = 0;
        bool closed = false;
        for (int round = 0; round < 100000; ++round) {
            drain();
            if (sent < input.size()) {
                ssize_t n =
                    ::send(peer.get(), input.data() + sent, input.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) sent += static_cast<std::size_t>(n);
            } else if (!closed) {
                ::shutdown(peer.get(), SHUT_WR);
                closed = true;
            }
            bool progress = stream.fill();
            if (stream.ready()) {
                while (auto f = stream.next_frame()) {
                    delivered += f->data.size();
                    KWS_FUZZ_CHECK(delivered <= sent);
                    progress = true;
                }
            }
            if (!progress && closed && stream.peer_closed()) break;
        }
    } catch (const ChannelError&) {
    }
    return 0;
}
