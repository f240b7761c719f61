#pragma once

#include <utility>

namespace korvel {

/// Runs a callable when the scope ends, also on an exception; `dismiss` cancels it.
template <class F>
class ScopeGuard {
  public:
    explicit ScopeGuard(F f) : f_(std::move(f)) {}
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    ~ScopeGuard() {
        if (active_) f_();
    }
    void dismiss() noexcept { active_ = false; }

  private:
    F f_;
    bool active_ = true;
};

}  // namespace korvel
