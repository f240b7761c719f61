#pragma once
// The server's end of one worker channel: a listening socket on a random loopback port, the
// worker process started with the channel's address and password, and the one connection the
// worker opens, spoken to in ZMTP (as a PAIR socket and PLAIN server) directly in the calling
// thread, without an I/O thread: a call crosses no thread here.
// The connection is accepted and authenticated inside the first receive or send that finds it
// (the wait for the worker's online word); a peer that fails the handshake is dropped and the
// channel listens again; once a worker is in, the listening socket is closed. Waits are polls of
// the connection (beside the worker's pidfd when asked for): a frame that is already buffered
// is taken without one, and the process's end is learnt from the poll set, not by a waitpid.
// Owns: the listening socket, the connection and its buffer, the child process, the channel
// lock. Threads: the thread that runs a call on the channel, and any thread that terminates the
// worker. Locks: lock_ around every poll, receive and send (held for the whole wait); the child
// process's own mutex is taken under it when the worker's end is seen.

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libcommon/child_process.hpp"
#include "libcommon/file_io.hpp"
#include "libkwschannel/zmtp_stream.hpp"
#include "libproc0parent/channel_credentials.hpp"

namespace korvel {

inline constexpr int TCP_PORT_START = 49152;
inline constexpr int TCP_PORT_STOP = 65536;  // exclusive
inline constexpr int TCP_BIND_RETRY = 512;

/// Where the channel looks for a port: [start, stop), `tries` random draws.
struct PortRange {
    int start = TCP_PORT_START;
    int stop = TCP_PORT_STOP;
    int tries = TCP_BIND_RETRY;
};

/// How a frame is sent: `more` when further frames of the same message follow.
enum class SendFlags { none = 0, more = 1 };

class ParentContext {
  public:
    /// Binds the listening socket, then starts `cmd` with `env` plus KWS_0MQ_SOCKET and
    /// KWS_0MQ_UUID (the password of `credentials`; these two replace any given ones). Throws
    /// OSError when no port can be bound or the program cannot be started; nothing is started
    /// in the first case.
    ParentContext(std::shared_ptr<const ChannelCredentials> credentials, std::vector<std::string> cmd,
                  std::map<std::string, std::string> env, const PortRange& ports = {});
    ParentContext(const ParentContext&) = delete;
    ParentContext& operator=(const ParentContext&) = delete;
    /// Closes the sockets; the process object kills whatever is left of the worker.
    ~ParentContext() = default;

    // Receives throw ChannelError once the channel is broken (see broken()); sends then return
    // none. A time limit of 0 waits as long as it takes.

    /// One frame, or none when nothing arrived within `timeout` seconds.
    std::optional<std::string> recv(double timeout = 1.0);
    /// One frame if one is there already, else none; never waits.
    std::optional<std::string> recv_nowait();
    /// Sends one frame; none when the channel could not take it within `timeout` seconds.
    std::optional<std::size_t> send(std::string_view frame, double timeout = 1.0,
                                    SendFlags flags = SendFlags::none);
    /// Every frame of one message, or none.
    std::optional<std::vector<std::string>> recv_multipart(double timeout = 1.0);
    /// Sends the frames as one message, written whole: the number of frames, or none when the
    /// channel could not take them in time. A message that could go out only in part breaks
    /// the channel.
    std::optional<std::size_t> send_multipart(const std::vector<std::string>& frames, double timeout = 1.0);
    std::optional<std::size_t> send_multipart(std::initializer_list<std::string_view> frames,
                                              double timeout = 1.0);

    /// What `recv_watching` found.
    struct Watched {
        /// The frame, valid until the next receive on this channel.
        std::optional<std::string_view> frame;
        /// No frame, and the worker process has ended (it has been reaped).
        bool process_ended = false;
    };
    /// One frame within `timeout` seconds (0: no limit), watching the worker process meanwhile.
    /// When it ends, what it sent before is still delivered: the wait goes on until its
    /// connection is closed with nothing left to read (or the time is up), and then says so.
    /// The frame is a view into the channel's buffer: read it before the next receive.
    Watched recv_watching(double timeout);

    /// The channel cannot be used any more: its worker broke the protocol or gave up with an
    /// ERROR, or a message went out only in part. The connection is closed; the worker has to
    /// be restarted.
    bool broken() const { return broken_flag_.load(); }

    int tcpport() const { return tcpport_; }
    const std::string& endpoint() const { return endpoint_; }
    const std::vector<std::string>& cmd() const { return cmd_; }
    const std::map<std::string, std::string>& env() const { return env_; }
    const ChildProcess& proc() const { return proc_; }

  private:
    using Clock = ZmtpStream::Clock;

    bool ready() const { return stream_ && stream_->ready(); }
    template <class Have>
    bool wait_until(Have have, Clock::time_point end, bool* ended);
    bool establish_step();
    bool drained() const;
    bool take_frame();
    std::optional<std::size_t> send_frames(std::span<const ZmtpStream::OutFrame> frames, double timeout);
    void check_usable() const;
    void break_channel(const std::string& reason);

    const std::shared_ptr<const ChannelCredentials> credentials_;
    UniqueFd listener_;
    std::optional<ZmtpStream> stream_;
    Clock::time_point handshake_end_{};
    ZmtpStream::Frame frame_;  // the last frame taken, a view into the stream's buffer
    std::vector<ZmtpStream::OutFrame> out_;
    std::string broken_;
    std::atomic<bool> broken_flag_{false};
    int tcpport_ = 0;
    std::string endpoint_;
    std::vector<std::string> cmd_;
    std::map<std::string, std::string> env_;
    ChildProcess proc_;
    std::mutex lock_;
};

}  // namespace korvel
