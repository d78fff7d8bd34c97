/*
 * Keeps an inner client supplied with short-lived credentials. A refresh thread sleeps for part of
 * the remaining lifetime and then calls Fetch, and ProcessError calls the same Fetch after a 401,
 * so both share one gate and one back-off. The thread and the wrapper share a State. Its
 * credential timing is guarded by its own lock, while the stop conditions are tied to the mutex of
 * the shutdown signal, on which sleeps wait. Close and the signal end the thread early, and the
 * destructor joins it.
 */
#include "sylvane/sdk/tolk-client/token_auto_update_client.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "sylvane/sdk/tolk-client/errors.h"

namespace sylvane::sdk::tolk {

// The flag changes under the mutex, so a waiter that has just tested its condition cannot miss the
// wake-up that follows.
void ShutdownSignal::Close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

const clienterror::Error& ErrSTSFetchHighFrequency() {
  static const clienterror::Error err = clienterror::Plain("sts token fetch frequency is too high");
  return err;
}

// A value on a bound falls into the longer band: 60 s gives 6 s * 7 = 42 s, and 3600 s gives 360 s
// * 5 = 30 min. An expiry already past is negative and also gives 30 s.
runtime::Duration RefreshSleep(runtime::Duration remaining) {
  using std::chrono::seconds;
  if (remaining < seconds(60)) return seconds(30);
  const runtime::Duration tenth = remaining / 10;
  if (remaining < seconds(600)) return tenth * 7;
  if (remaining < seconds(3600)) return tenth * 6;
  return tenth * 5;
}

// Splits the nanosecond count into hours, minutes and seconds. For example, 419.3 s is 6 minutes
// and a rest of "59.300000000", which is trimmed to give "6m59.3s".
std::string DurationText(runtime::Duration d) {
  const std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out = ns < 0 ? "-" : "";
  std::int64_t rest = ns < 0 ? -ns : ns;
  const std::int64_t hours = rest / 3600000000000LL;
  rest %= 3600000000000LL;
  const std::int64_t minutes = rest / 60000000000LL;
  rest %= 60000000000LL;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Zero minutes are still written after hours, so one hour reads "1h0m0s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%lld.%09lld", static_cast<long long>(rest / 1000000000LL),
                static_cast<long long>(rest % 1000000000LL));
  // Trimming zeros stops at the decimal point, so "30.000000000" becomes "30." and then "30", not
  // "3".
  std::string secs = buf;
  while (secs.back() == '0') secs.pop_back();
  if (secs.back() == '.') secs.pop_back();
  return out + secs + "s";
}

// Owned jointly by the wrapper and the refresh thread.
struct TokenAutoUpdateClient::State {
  std::shared_ptr<ClientInterface> inner;
  UpdateTokenFunction fn;
  std::shared_ptr<ShutdownSignal> shutdown;
  std::shared_ptr<runtime::Clock> clock;
  Options options;
  std::atomic<bool> close_flag{false};
  // Kept here and not in the signal, because several wrappers may share one signal and destroying
  // one must not stop the others.
  bool stopping = false;  // under shutdown->mu_: the wrapper is going away

  std::mutex lock;  // the four below
  runtime::SysTime next_expire;
  // Empty until the first Fetch, which therefore passes the gate at any time.
  std::optional<runtime::SteadyTime> last_fetch;
  int last_retry_fail_count = 0;
  runtime::Duration last_retry_interval{0};

  // Waits until `when` on the clock; false when shutdown, Close or the
  // destructor came first.
  bool WaitUntil(runtime::SteadyTime when) {
    // The timer callback shares this flag and holds the signal only weakly, so it touches no part
    // of State or of this stack frame, even if it runs late.
    auto fired = std::make_shared<bool>(false);
    std::weak_ptr<ShutdownSignal> weak = shutdown;
    const runtime::TimerId id = clock->ScheduleAt(when, [weak, fired] {
      if (auto sig = weak.lock()) {
        {
          std::lock_guard l(sig->mu_);
          *fired = true;
        }
        sig->cv_.notify_all();
      }
    });
    std::unique_lock l(shutdown->mu_);
    // One condition covers the timer and the three ways to stop. A stop set before the wait began
    // is seen at once, without sleeping.
    shutdown->cv_.wait(l, [&] { return *fired || shutdown->closed_ || stopping || close_flag.load(); });
    const bool slept = *fired;
    // The timer callback takes the same mutex, so it is released before Cancel is called.
    l.unlock();
    if (!slept) clock->Cancel(id);
    return slept;
  }
};

TokenAutoUpdateClient::TokenAutoUpdateClient(std::shared_ptr<ClientInterface> inner, UpdateTokenFunction fn,
                                             std::shared_ptr<ShutdownSignal> shutdown, runtime::SysTime next_expire,
                                             std::shared_ptr<runtime::Clock> clock, Options options)
    : state_(std::make_shared<State>()) {
  state_->inner = std::move(inner);
  state_->fn = std::move(fn);
  // Without a signal from the caller the wrapper makes its own, so the waiting code never meets a
  // null one.
  state_->shutdown = shutdown ? std::move(shutdown) : std::make_shared<ShutdownSignal>();
  state_->clock = std::move(clock);
  state_->options = options;
  state_->next_expire = next_expire;
  // Started last, once State is filled in, since the thread reads it straight away.
  refresh_ = std::thread([state = state_] {
    pthread_setname_np(pthread_self(), "tolk-sts-flush");
    // An exception leaving a thread's function would end the process. Here it ends the refresh
    // loop with a warning, and later fetches come only through FetchSTSToken.
    try {
      FlushSTSToken(state);
    } catch (const std::exception& e) {
      LogKV("warn", {"msg", "sts token refresh failed", "error", e.what()});
    }
  });
}

// Wakes the thread from a refresh sleep or a back-off pause. If it is inside the token function,
// the join waits until that returns, and the next WaitUntil then sees the flag.
TokenAutoUpdateClient::~TokenAutoUpdateClient() {
  {
    std::lock_guard l(state_->shutdown->mu_);
    state_->stopping = true;
  }
  state_->shutdown->cv_.notify_all();
  if (refresh_.joinable()) refresh_.join();
}

// The sleep is worked out anew each round. After a failed fetch next_expire is unchanged, so the
// waits shrink: a one-hour token is first tried at 30 min, and if that fails, again 18 min later
// (60 % of the 30 min left).
void TokenAutoUpdateClient::FlushSTSToken(const std::shared_ptr<State>& state) {
  State& s = *state;
  for (;;) {
    runtime::Duration sleep;
    {
      std::lock_guard l(s.lock);
      sleep = RefreshSleep(s.next_expire - s.clock->Now());
    }
    if (GlobalDebugLevel.load() > 0) LogKV("info", {"msg", "next fetch sleep interval : ", DurationText(sleep)});
    if (!s.WaitUntil(runtime::AddSaturating(s.clock->SteadyNow(), sleep))) {
      if (GlobalDebugLevel.load() > 0) LogKV("info", {"msg", "receive shutdown signal, exit flushSTSToken"});
      return;
    }
    const clienterror::Error err = Fetch(s);
    if (GlobalDebugLevel.load() > 0) {
      LogKV("info", {"msg", "fetch sts token done, error : ", err ? err.Text() : std::string("<nil>")});
    }
    if (s.close_flag.load()) {
      if (GlobalDebugLevel.load() > 0) LogKV("info", {"msg", "close flag is true, exit flushSTSToken"});
      return;
    }
  }
}

// The lock is released during the pause and the token function, so a slow fetch does not hold up
// callers that the gate will refuse.
clienterror::Error TokenAutoUpdateClient::Fetch(State& s) {
  std::optional<runtime::Duration> pause;
  {
    std::lock_guard l(s.lock);
    const runtime::SteadyTime now = s.clock->SteadyNow();
    if (s.last_fetch && now - *s.last_fetch < s.options.update_token_interval_min) return ErrSTSFetchHighFrequency();
    // Noted before the outcome is known, so failed attempts count for the gate too, and of several
    // threads meeting a 401 together one goes on to fetch.
    s.last_fetch = now;
    // Doubling starts from zero and is then raised to the minimum. With the default options the
    // pauses run 1, 2, 4, 8, 16, 32 s, and 64 is cut to 60.
    if (s.last_retry_fail_count != 0) {
      s.last_retry_interval *= 2;
      if (s.last_retry_interval < s.options.wait_interval_min) s.last_retry_interval = s.options.wait_interval_min;
      if (s.last_retry_interval >= s.options.wait_interval_max) s.last_retry_interval = s.options.wait_interval_max;
      pause = s.last_retry_interval;
    }
  }
  // A stop during the pause leaves the failure count as it was and does not call the token
  // function.
  if (pause && !s.WaitUntil(runtime::AddSaturating(s.clock->SteadyNow(), *pause))) {
    return clienterror::Plain("sts token fetch stopped by shutdown");
  }
  auto got = s.fn();
  if (!got) {
    {
      std::lock_guard l(s.lock);
      ++s.last_retry_fail_count;
    }
    LogKV("warn", {"msg", "fetch sts token error : ", got.error().Text()});
    return got.error();
  }
  {
    std::lock_guard l(s.lock);
    // Clearing both lets the next run of failures start again from the shortest pause.
    s.last_retry_fail_count = 0;
    s.last_retry_interval = runtime::Duration::zero();
    s.next_expire = got->expire;
  }
  s.inner->ResetAccessKeyToken(got->access_key_id, got->access_key_secret, got->security_token);
  // Only the key id is logged, never the secret or the token.
  if (GlobalDebugLevel.load() > 0) LogKV("info", {"msg", "fetch sts token success id : ", got->access_key_id});
  return {};
}

clienterror::Error TokenAutoUpdateClient::FetchSTSToken() { return Fetch(*state_); }

// A fetch refused by the gate counts as failed, so the caller gets its 401 back without another
// try. Forward calls this before it checks the number of tries, so a 401 on the last try still
// fetches, which serves later calls.
bool TokenAutoUpdateClient::ProcessError(const clienterror::Error& err) {
  const Error* e = AsServiceError(err);
  if (e == nullptr || e->HTTPCode != 401) return false;
  const clienterror::Error fetch = FetchSTSToken();
  if (!fetch) return true;
  LogKV("warn", {"msg", "operation error : ", err.Text(), "fetch sts token error : ", fetch.Text()});
  return false;
}

void TokenAutoUpdateClient::SetUserAgent(std::string ua) { state_->inner->SetUserAgent(std::move(ua)); }
void TokenAutoUpdateClient::SetHTTPClient(std::shared_ptr<const HttpClient> client) {
  state_->inner->SetHTTPClient(std::move(client));
}
void TokenAutoUpdateClient::SetAuthVersion(std::string version) { state_->inner->SetAuthVersion(std::move(version)); }
void TokenAutoUpdateClient::SetRegion(std::string region) { state_->inner->SetRegion(std::move(region)); }
void TokenAutoUpdateClient::ResetAccessKeyToken(std::string id, std::string secret, std::string token) {
  state_->inner->ResetAccessKeyToken(std::move(id), std::move(secret), std::move(token));
}

// Stops this wrapper's thread without closing the signal, which others may share. It does not wait
// for the thread; the destructor does.
clienterror::Error TokenAutoUpdateClient::Close() {
  {
    std::lock_guard l(state_->shutdown->mu_);
    state_->close_flag = true;
  }
  state_->shutdown->cv_.notify_all();
  return state_->inner->Close();
}

ClientInterface& TokenAutoUpdateClient::Inner() const { return *state_->inner; }
int TokenAutoUpdateClient::MaxTryTimes() const { return state_->options.max_try_times; }

clienterror::Result<std::shared_ptr<ClientInterface>> CreateTokenAutoUpdateClient(
    const std::string& endpoint, UpdateTokenFunction fn, std::shared_ptr<ShutdownSignal> shutdown,
    std::shared_ptr<runtime::Clock> clock) {
  // This call goes round Fetch and leaves last_fetch empty, so a 401 right after creation may
  // fetch at once.
  auto first = fn();
  if (!first) return std::unexpected(first.error());
  auto inner = std::make_shared<Client>();
  inner->Endpoint = endpoint;
  inner->AccessKeyID = first->access_key_id;
  inner->AccessKeySecret = first->access_key_secret;
  inner->SecurityToken = first->security_token;
  inner->clock = clock;
  return std::shared_ptr<ClientInterface>(
      std::make_shared<TokenAutoUpdateClient>(std::move(inner), std::move(fn), std::move(shutdown), first->expire,
                                              std::move(clock), TokenAutoUpdateClient::Options{}));
}

}  // namespace sylvane::sdk::tolk
