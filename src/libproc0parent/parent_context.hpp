#pragma once
// The server's end of one worker channel: a libzmq PAIR socket bound as PLAIN server on a random
// loopback port (handshakes judged by the credentials' ZAP handler), a monitor of that socket,
// and the worker process started with the channel's address and password. libzmq's I/O thread
// does the protocol (handshakes side by side, heartbeats answered, a reconnecting worker taken
// back, ZMQ_MAXMSGSIZE); what it leaves to us is done here: the monitor's refusals are logged
// with their reason, a drop of the worker's connection ends the call it carried, and an idle
// channel is looked at by the pool's watcher (tend) so that libzmq lets go of a lost connection
// and takes the next one.
// A call's waits are one plain poll of the socket's and the monitor's ZMQ_FD and the worker's
// pidfd, entered only after a receive found nothing (which leaves the socket's descriptor to
// signal the next message); the monitor is read when its descriptor has news. A frame already
// queued is taken without a poll, and the process's end is learnt from the poll set, not by a
// waitpid.
// Owns: the socket, the monitor socket, the child process, the channel lock and a receive buffer.
// Threads: the thread that runs a call on the channel; the pool's watcher (tend, which never
// waits for the lock); any thread that terminates the worker. Locks: lock_ around every use of
// the sockets (held for the whole wait); the notice callback is called under it; the child
// process's own mutex is taken under it when the worker's end is seen.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <zmq.hpp>

#include "libcommon/child_process.hpp"
#include "libkwsproto/channel_words.hpp"
#include "libproc0parent/channel_credentials.hpp"

namespace korvel {

inline constexpr int TCP_PORT_START = 49152;
inline constexpr int TCP_PORT_STOP = 65536;  // exclusive
inline constexpr int TCP_BIND_RETRY = 512;
/// What one worker message may hold when nothing else is said (the `worker_max_message_size`
/// setting's default).
inline constexpr std::int64_t DEFAULT_MAX_MESSAGE_SIZE = 64 << 20;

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
    /// Binds the socket, then starts `cmd` with `env` plus KWS_0MQ_SOCKET and KWS_0MQ_UUID (the
    /// password of `credentials`; these two replace any given ones). A frame of more than
    /// `max_message` bytes (ZMQ_MAXMSGSIZE; below 0: no bound) drops the worker's connection
    /// before anything is allocated for it. Throws OSError when no port can be bound or the
    /// program cannot be started; nothing is started in the first case.
    ParentContext(std::shared_ptr<const ChannelCredentials> credentials, std::vector<std::string> cmd,
                  std::map<std::string, std::string> env, const PortRange& ports = {},
                  std::int64_t max_message = DEFAULT_MAX_MESSAGE_SIZE);
    ParentContext(const ParentContext&) = delete;
    ParentContext& operator=(const ParentContext&) = delete;
    /// Closes the sockets; the process object kills whatever is left of the worker.
    ~ParentContext();

    /// Told, once each, of a handshake that the channel refused (with its reason) and of a drop
    /// of the worker's connection: the owner logs them. Set before the channel is shared.
    void on_notice(std::function<void(const std::string&)> notice) { notice_ = std::move(notice); }

    // A time limit of 0 waits as long as it takes.

    /// One frame, or none when nothing arrived within `timeout` seconds.
    std::optional<std::string> recv(double timeout = 1.0);
    /// One frame if one is there already, else none; never waits.
    std::optional<std::string> recv_nowait();
    /// Sends one frame; none when the channel could not take it within `timeout` seconds (no
    /// worker connected: a PAIR socket then takes nothing).
    std::optional<std::size_t> send(std::string_view frame, double timeout = 1.0,
                                    SendFlags flags = SendFlags::none);
    /// Every frame of one message, or none.
    std::optional<std::vector<std::string>> recv_multipart(double timeout = 1.0);
    /// Sends the frames as one message: the number of frames handed to libzmq (which has copied
    /// them by then), or none when the channel could not take the first in time.
    std::optional<std::size_t> send_multipart(const std::vector<std::string>& frames, double timeout = 1.0);
    std::optional<std::size_t> send_multipart(std::initializer_list<std::string_view> frames,
                                              double timeout = 1.0);

    /// What `recv_watching` found.
    struct Watched {
        /// The frame, valid until the next receive on this channel.
        std::optional<std::string_view> frame;
        /// More frames of the same message follow.
        bool more = false;
        /// No frame, and the worker process has ended (it has been reaped).
        bool process_ended = false;
        /// No frame, and the connection the last message was sent on has dropped (the worker
        /// closed it, or libzmq dropped it for a frame over the bound): what was sent on it may
        /// be lost.
        bool dropped = false;
        /// No frame, and the authentication handler refused a peer: why.
        std::optional<std::string> refused;
        /// No frame, and a whole message was over the bound on what one message may hold.
        std::optional<std::string> too_large;
    };
    /// Receives within `timeout` seconds (0: no limit), watching the worker process and the
    /// connection meanwhile. With `whole`, every frame up to the end of the message is taken and
    /// joined into one (a body sent as several frames); the whole is bounded like one frame.
    /// When the process ends, what it sent before is still delivered: the wait goes on until
    /// its connection is closed with nothing left to read (or the time is up), and then says so.
    /// With `stop_on_refusal`, a refused handshake ends the wait (a worker's start).
    Watched recv_watching(double timeout, bool whole = false, bool stop_on_refusal = false);

    /// Looks at an idle channel: lets libzmq handle what its I/O thread has queued for the socket
    /// (a dropped connection, a new one) and reads the monitor. Never waits: when a call holds
    /// the channel, it does nothing (the call does this itself).
    void tend();
    /// Signals news for tend: libzmq's ZMQ_FD of the monitor (readable while an event is queued).
    int monitor_fd() const { return monitor_fd_; }
    /// A worker's connection has done its handshake but is not the socket's peer yet: tend must
    /// look again soon (a connection the socket turned away is closed by listening again).
    bool attach_pending() const { return attach_pending_.load(); }

    /// Handshakes that succeeded on this channel so far (connections a worker opened).
    std::uint64_t connections() const { return connections_.load(); }
    /// Whether a worker's connection is attached to the socket now.
    bool has_peer();

    int tcpport() const { return tcpport_; }
    const std::string& endpoint() const { return endpoint_; }
    const std::vector<std::string>& cmd() const { return cmd_; }
    const std::map<std::string, std::string>& env() const { return env_; }
    const ChildProcess& proc() const { return proc_; }

  private:
    template <class Frames>
    std::optional<std::size_t> send_frames(const Frames& frames, double timeout);
    bool try_recv();
    bool take_rest(std::string& out);
    void read_monitor();
    void check_attach();
    bool wait_for_output(double timeout);
    void notice(const std::string& text);

    const std::shared_ptr<const ChannelCredentials> credentials_;
    const std::int64_t max_message_;
    std::string domain_;  // the ZAP domain: names this channel to the handler
    zmq::socket_t zsocket_;
    zmq::socket_t monitor_;
    int monitor_fd_ = -1;
    int socket_fd_ = -1;  // the socket's ZMQ_FD
    zmq::message_t msg_;
    std::string joined_;  // a message of several frames, joined; reused
    std::function<void(const std::string&)> notice_;
    std::map<std::string, std::uint64_t> told_;  // how often each notice came

    // From the monitor (under lock_): a message went out and its answer may still come; a
    // connection closed since, and until when the socket is watched for having lost its peer.
    bool awaiting_answer_ = false;
    bool disconnect_seen_ = false;
    std::chrono::steady_clock::time_point disconnect_check_end_{};
    // A handshake succeeded: until when its connection must have become the socket's peer.
    std::atomic<bool> attach_pending_{false};
    std::chrono::steady_clock::time_point attach_end_{};
    std::optional<std::string> refused_;
    std::atomic<std::uint64_t> connections_{0};

    int tcpport_ = 0;
    std::string endpoint_;
    std::vector<std::string> cmd_;
    std::map<std::string, std::string> env_;
    ChildProcess proc_;
    std::mutex lock_;
};

}  // namespace korvel
