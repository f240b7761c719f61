#pragma once
// The worker's end of its channel to the server, on libzmq as any user's worker is: a PAIR
// socket, PLAIN client, connected to KWS_0MQ_SOCKET (libzmq connects, reconnects and answers
// heartbeats in its I/O thread), and the start and call loop that every worker program shares.
// Owns: the ZeroMQ context and socket. Threads: the worker's main thread; a crash handler or the
// COBOL runtime's exit procedure may send a last word and close while the main thread is inside
// a call (never inside a send or receive). Locks: none.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libkwsproto/channel_words.hpp"

namespace korvel {

/// Where a worker's channel goes and the password it presents.
struct ChannelAddress {
    std::string endpoint;
    std::string password;
};

/// The channel's endpoint and password from KWS_0MQ_SOCKET and KWS_0MQ_UUID; none when either
/// is missing. With `scrub`, both variables leave the environment and the password's bytes in
/// the process's original environment block are overwritten, so that programs running as the
/// same user cannot read it from /proc/<pid>/environ.
std::optional<ChannelAddress> channel_from_environment(bool scrub);

class WorkerChannel {
  public:
    struct Options {
        std::string user = std::string(CHANNEL_USER);
        /// Asked while a wait goes on (every 100 ms): true ends it, the worker has to stop.
        std::function<bool()> stop;
        /// Told why the channel is not open yet (once per different reason: libzmq tries again).
        std::function<void(const std::string&)> warn;
        /// How long close(true) waits for what was sent to reach the server.
        std::chrono::milliseconds linger{5000};
    };

    /// Connects to `address` and waits until the handshake has succeeded (libzmq tries again
    /// while the server is not there), or `stop` says so. Throws ChannelError when the server
    /// refuses the credentials or the socket (trying again would not help), when stopped
    /// first, or when libzmq does not take the endpoint.
    WorkerChannel(const ChannelAddress& address, Options options);
    WorkerChannel(WorkerChannel&&) noexcept;
    WorkerChannel& operator=(WorkerChannel&&) noexcept;
    /// Closes without waiting for what is still on its way (close(true) first for that).
    ~WorkerChannel();

    /// Sends `frame` as a message of its own, waiting while the server does not take it; false
    /// when the worker has to stop meanwhile or the channel is closed. Never throws.
    bool send(std::string_view frame);
    /// Sends the frames as one message.
    bool send_message(std::initializer_list<std::string_view> frames);
    /// Sends each frame as a message of its own (a retcode word and its body).
    bool send_messages(std::initializer_list<std::string_view> messages);

    /// The frames of the next message, as views valid until the next recv; none when nothing
    /// came within `timeout_ms` (a signal ends the wait early) or the channel is closed.
    std::optional<std::span<const std::string_view>> recv(int timeout_ms);

    /// Closed by close(): nothing more comes, nothing can be sent.
    bool closed() const { return !state_; }

    /// Closes the socket; with `flush`, first lets libzmq deliver what was sent (up to the linger
    /// time). Safe to call more than once.
    void close(bool flush);

  private:
    struct State;
    bool send_frames(std::span<const std::string_view> frames, bool one_message);

    Options options_;
    std::unique_ptr<State> state_;
    std::vector<std::string_view> frames_;
};

/// Opens the channel named by the environment (scrubbed from it afterwards) as a worker
/// program starts. On failure, says why on standard error as "<program>[<pid>]: ..." and
/// returns none; the program then ends with status 2.
std::optional<WorkerChannel> open_worker_channel(std::string_view program, WorkerChannel::Options options);

/// How `serve_calls` ends.
struct ServeOptions {
    /// After the first call (a batch worker).
    bool one_call = false;
    /// After a call that was not answered 200: the server restarts a pooled worker then in any
    /// case, and finds it gone instead of waiting for it to end.
    bool stop_unless_200 = false;
    /// Asked before each wait: true ends the loop.
    std::function<bool()> stop;
    /// How long one wait for a message lasts.
    int poll_ms = 500;
};
/// Receives the submit messages (other messages are dropped) and hands each call's JSON and
/// body to `call`, which returns the status it answered (0 when it ended the call otherwise).
/// Returns as `options` says, or when the channel closes.
void serve_calls(WorkerChannel& channel, const ServeOptions& options,
                 const std::function<int(std::string_view payload, std::string_view body)>& call);

}  // namespace korvel
