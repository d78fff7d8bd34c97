#include <sched.h>
#include <signal.h>

#include <array>
#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "sylvane/common/log/logger.h"

namespace sylvane::log {

namespace {

// A fixed table of atomics: usable from a signal handler (no allocation, no
// lock) and never destroyed, so exit-time flushing finds it intact.
struct OpenSinkSlot {
  std::atomic<Sink*> sink{nullptr};
  std::atomic<int> users{0};  // flushes running on this slot's sink
};
constexpr std::size_t kOpenSinkSlots = 1024;
std::array<OpenSinkSlot, kOpenSinkSlots> g_open_sink_slots;

constexpr std::array<int, 5> kFlushOnSignals = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction g_previous_actions[kFlushOnSignals.size()];
std::atomic<bool> g_in_signal_flush{false};

// Calls fn on each registered sink; the users count keeps the sink alive
// (its registration's destructor waits) while fn runs.
template <class Fn>
void ForEachOpenSink(Fn&& fn) {
  for (auto& slot : g_open_sink_slots) {
    if (slot.sink.load() == nullptr) continue;
    slot.users.fetch_add(1);
    if (Sink* s = slot.sink.load()) fn(*s);
    slot.users.fetch_sub(1);
  }
}

void FlushOpenSinksAtExit() { (void)FlushOpenSinks(); }

void FlushOpenSinksOnSignal(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  // A second fault while flushing must not loop: go straight on.
  if (!g_in_signal_flush.exchange(true)) FlushOpenSinksFromSignal();
  for (std::size_t i = 0; i < kFlushOnSignals.size(); ++i) {
    if (kFlushOnSignals[i] == sig) ::sigaction(sig, &g_previous_actions[i], nullptr);
  }
  // A sent signal (kill, raise, abort) is sent again to the previous
  // disposition; a fault repeats by itself when the instruction runs again.
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
  errno = saved_errno;
}

void InstallOpenSinkHooks() {
  std::atexit(FlushOpenSinksAtExit);
  for (std::size_t i = 0; i < kFlushOnSignals.size(); ++i) {
    struct sigaction sa {};
    sa.sa_sigaction = FlushOpenSinksOnSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ::sigaction(kFlushOnSignals[i], &sa, &g_previous_actions[i]);
  }
}

}  // namespace

OpenSinkRegistration::OpenSinkRegistration(Sink* sink) noexcept {
  static std::once_flag hooks;
  std::call_once(hooks, InstallOpenSinkHooks);
  for (std::size_t i = 0; i < kOpenSinkSlots; ++i) {
    Sink* expected = nullptr;
    // A slot still being flushed for its previous sink is skipped.
    if (g_open_sink_slots[i].users.load() != 0) continue;
    if (g_open_sink_slots[i].sink.compare_exchange_strong(expected, sink)) {
      slot_ = static_cast<int>(i);
      return;
    }
  }
}

OpenSinkRegistration::~OpenSinkRegistration() {
  if (slot_ < 0) return;
  auto& slot = g_open_sink_slots[static_cast<std::size_t>(slot_)];
  slot.sink.store(nullptr);
  // Sequentially consistent with the flushers' increment-then-load: after
  // this no flush can start on the sink, and one under way is waited for.
  while (slot.users.load() != 0) sched_yield();
}

clienterror::Error FlushOpenSinks() {
  clienterror::Error first;
  ForEachOpenSink([&](Sink& s) {
    auto err = s.Flush();
    if (err && !first) first = err;
  });
  return first;
}

void FlushOpenSinksFromSignal() noexcept {
  ForEachOpenSink([](Sink& s) { s.FlushFromSignal(); });
}

}  // namespace sylvane::log
