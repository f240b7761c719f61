#pragma once
// One ZMTP connection over a connected TCP socket, in the calling thread: the greeting and the
// PLAIN handshake in either role, frames read from a buffer of its own, and messages written
// whole or not at all. Nothing here waits for input: each call does what the socket allows
// now, and the owner polls fd() with whatever else it watches (a listener, a pidfd) and its
// own deadline. Only writes wait, for room in the socket, up to the deadline they are given.
// Owns: the socket, the receive buffer. Threads: one at a time (the owner serialises).
// Locks: none.

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libcommon/file_io.hpp"
#include "libkwschannel/zmtp.hpp"

namespace korvel {

class ZmtpStream {
  public:
    using Clock = std::chrono::steady_clock;
    /// Decides on a client's PLAIN credentials (server role).
    using Admit = std::function<bool(std::string_view user, std::string_view password)>;

    /// The server's end of an accepted connection; `admit` judges the credentials. Sends the
    /// greeting at once. Throws ChannelError when even that cannot be written.
    static ZmtpStream server(UniqueFd fd, Admit admit);
    /// The client's end of a connected socket, presenting `user` and `password`. Sends the
    /// greeting at once. Throws ChannelError as above.
    static ZmtpStream client(UniqueFd fd, std::string user, std::string password);

    ZmtpStream(ZmtpStream&&) noexcept;
    ZmtpStream& operator=(ZmtpStream&&) noexcept;
    ~ZmtpStream();

    int fd() const { return fd_.get(); }
    /// The handshake is done: frames can be read and written.
    bool ready() const { return state_ == State::ready; }
    /// The peer has closed its end (or reset it): what is buffered is still delivered, nothing
    /// more comes and nothing can be sent.
    bool peer_closed() const { return peer_closed_; }
    /// The peer refused the handshake with an ERROR (our credentials, or our socket type).
    bool refused() const { return refused_; }

    /// Reads what the socket holds now into the buffer (one read); true when bytes came or the
    /// peer's end was seen to close, false when there was nothing. Then advances the handshake
    /// when it is not done. Throws ChannelError when the handshake fails or cannot go on (the
    /// peer refused us, or closed during it), after sending the peer an ERROR where one is due.
    bool fill();

    /// One frame. `data` points into the buffer: valid until the next fill().
    struct Frame {
        std::string_view data;
        bool more = false;
    };
    /// The next frame that is whole in the buffer, or none. Commands met on the way are handled
    /// (PING is answered, others that need nothing are dropped). Throws ChannelError for an
    /// ERROR command or a malformed frame. Call only once ready().
    std::optional<Frame> next_frame();
    /// Handles the commands at the front of the buffer as next_frame() does, then tells whether
    /// the buffer holds a whole message (every frame up to one without MORE), so that
    /// next_frame() returns all of it without a fill() between (the views stay valid together).
    /// Throws ChannelError as next_frame() does.
    bool message_buffered();

    /// One frame to write: its bytes and whether more frames of the same message follow.
    struct OutFrame {
        std::string_view data;
        bool more = false;
    };
    /// Writes `frames` in one go, waiting for room in the socket up to `deadline` (and while
    /// `stop`, when given, says false; it is asked every 100 ms). True when all went out; false
    /// when nothing could be written (no room in time, `stop`, or the peer closed its end). A
    /// write that could go out only in part leaves the stream broken: it throws ChannelError,
    /// and so does every later use. Call only once ready().
    bool write(std::span<const OutFrame> frames, Clock::time_point deadline,
               const std::function<bool()>& stop = {});

  private:
    enum class State { greeting, hello, initiate, welcome, ready_wait, ready };
    ZmtpStream(UniqueFd fd, bool server);

    std::string_view buffered() const { return {buf_.get() + head_, tail_ - head_}; }
    void make_room();
    void step_handshake();
    void on_command(std::string_view name, std::string_view data);
    void write_control(std::string_view bytes);
    [[noreturn]] void fail(const std::string& reason);
    [[noreturn]] void too_large(std::uint64_t size);
    void check_usable() const;

    UniqueFd fd_;
    bool server_ = false;
    State state_ = State::greeting;
    Admit admit_;
    std::string user_, password_;
    bool peer_closed_ = false;
    bool refused_ = false;
    std::string broken_;  // why the stream cannot be used any more; empty while it can

    std::unique_ptr<char[]> buf_;
    std::size_t cap_ = 0, head_ = 0, tail_ = 0;
    // Reused by write(): one header and up to two pieces (header, data) per frame.
    std::vector<unsigned char> heads_;
    std::vector<::iovec> iov_;
};

/// Milliseconds left until `end` for a poll: at least 1 while time is left, so that a short
/// remainder is not spun away; -1 (no limit) for a time-point of max.
int poll_ms(ZmtpStream::Clock::time_point end);

}  // namespace korvel
