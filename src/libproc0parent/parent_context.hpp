#pragma once
// The server's end of one worker channel: a PAIR socket bound as PLAIN server on a random
// loopback port, and the worker process started with the channel's address and password.
// Waits are polls of the socket's own descriptor (beside the worker's pidfd when asked for):
// a frame that is already there is taken without one, and the process's end is learnt from the
// poll set, not by a waitpid per call.
// Owns: the socket, the child process, the channel lock and a receive buffer. Threads: the
// thread that runs a call on the channel, and any thread that terminates the worker. Locks: lock_
// around every poll, receive and send (held for the whole wait); the child process's own mutex
// is taken under it when the worker's end is seen.

#include <cstddef>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <zmq.hpp>

#include "libcommon/child_process.hpp"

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

class ParentContext {
  public:
    /// Binds the socket, then starts `cmd` with `env` plus KWS_0MQ_SOCKET and KWS_0MQ_UUID
    /// (these two replace any given ones). Throws OSError when no port can be bound or the
    /// program cannot be started; nothing is started in the first case. `context` must outlive
    /// the channel.
    ParentContext(zmq::context_t& context, const std::string& password, std::vector<std::string> cmd,
                  std::map<std::string, std::string> env, const PortRange& ports = {});
    ParentContext(const ParentContext&) = delete;
    ParentContext& operator=(const ParentContext&) = delete;
    /// Closes the socket; the process object kills whatever is left of the worker.
    ~ParentContext() = default;

    /// One frame, or none when nothing arrived within `timeout` seconds (0: wait as long as it
    /// takes).
    std::optional<std::string> recv(double timeout = 1.0);
    /// One frame if one is there already, else none; never waits.
    std::optional<std::string> recv_nowait();
    /// Sends one frame; none when the socket could not take it within `timeout` seconds.
    std::optional<std::size_t> send(std::string_view frame, double timeout = 1.0,
                                    zmq::send_flags flags = zmq::send_flags::none);
    /// Every frame of one message, or none.
    std::optional<std::vector<std::string>> recv_multipart(double timeout = 1.0);
    /// Sends the frames as one message; the number of frames handed to ZeroMQ (which has copied
    /// them by then), or none when the socket was not ready in time.
    std::optional<std::size_t> send_multipart(const std::vector<std::string>& frames, double timeout = 1.0,
                                              zmq::send_flags flags = zmq::send_flags::none);
    std::optional<std::size_t> send_multipart(std::initializer_list<std::string_view> frames,
                                              double timeout = 1.0,
                                              zmq::send_flags flags = zmq::send_flags::none);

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

    int tcpport() const { return tcpport_; }
    const std::string& endpoint() const { return endpoint_; }
    const std::vector<std::string>& cmd() const { return cmd_; }
    const std::map<std::string, std::string>& env() const { return env_; }
    const ChildProcess& proc() const { return proc_; }

  private:
    template <class Frames>
    std::optional<std::size_t> send_frames(const Frames& frames, double timeout, zmq::send_flags flags);
    bool try_recv();
    bool wait_for_input(double timeout);
    bool wait_for_output(double timeout);

    zmq::socket_t zsocket_;
    int zfd_ = -1;  // signals the socket's mailbox; edge-triggered: poll only after an EAGAIN
    zmq::message_t msg_;
    int tcpport_ = 0;
    std::string endpoint_;
    std::vector<std::string> cmd_;
    std::map<std::string, std::string> env_;
    ChildProcess proc_;
    std::mutex lock_;
};

}  // namespace korvel
