#pragma once
// The service manager's readiness protocol (sd_notify): a no-op when the process was not started
// with NOTIFY_SOCKET, as from a shell or a test.

namespace korvel::service_notify {

/// The node listens and its pools are up.
void ready() noexcept;
/// Shutdown has begun.
void stopping() noexcept;

/// RELOADING=1 while it lives, READY=1 when it ends (also when the reload throws).
class Reloading {
  public:
    Reloading() noexcept;
    ~Reloading();
    Reloading(const Reloading&) = delete;
    Reloading& operator=(const Reloading&) = delete;
};

}  // namespace korvel::service_notify
