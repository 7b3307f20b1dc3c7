/*
 * Lets long work ask, through check, whether it should stop. A Scope marks its thread as owner,
 * and Adopt lends that scope to another thread, which then shares the stop flag but does not run
 * the probe. Both restore the previous state on destruction, so they must end in reverse order.
 */
#include "zembrel/types/interrupt.h"

namespace zembrel::interrupt {
namespace {

constexpr std::chrono::milliseconds kProbeInterval{20};

std::atomic<Probe> g_probe{nullptr};
thread_local Scope* t_scope = nullptr;
// Only the thread that opened the scope asks the probe.
thread_local bool t_owner = false;

}  // namespace

void install(Probe probe) noexcept { g_probe.store(probe, std::memory_order_release); }

Scope::Scope() noexcept
    : next_probe_(std::chrono::steady_clock::now() + kProbeInterval), previous_(t_scope), previous_owner_(t_owner) {
  t_scope = this;
  t_owner = true;
}

Scope::~Scope() {
  t_scope = previous_;
  t_owner = previous_owner_;
}

Scope* current() noexcept { return t_scope; }

Adopt::Adopt(Scope* scope) noexcept : previous_(t_scope), previous_owner_(t_owner) {
  t_scope = scope;
  t_owner = false;
}

Adopt::~Adopt() {
  t_scope = previous_;
  t_owner = previous_owner_;
}

Result<void> check() {
  Scope* scope = t_scope;
  if (scope == nullptr) return Ok{};
  if (scope->interrupted()) return Error::of(ErrorKind::Interrupted);
  if (!t_owner) return Ok{};
  const auto now = std::chrono::steady_clock::now();
  if (now < scope->next_probe_) return Ok{};
  // Only the owner gets this far, so next_probe_ needs no lock, and the probe runs at most once
  // per 20 ms.
  scope->next_probe_ = now + kProbeInterval;
  const Probe probe = g_probe.load(std::memory_order_acquire);
  if (probe == nullptr || !probe()) return Ok{};
  scope->stop_.store(true, std::memory_order_relaxed);
  return Error::of(ErrorKind::Interrupted);
}

}  // namespace zembrel::interrupt
