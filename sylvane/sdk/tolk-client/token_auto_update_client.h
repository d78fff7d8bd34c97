#pragma once

// The token-refreshing client: forwards operations to an inner client and,
// when the service answers 401, fetches new short-lived credentials and tries
// again (3 tries at most). A refresh thread fetches ahead of expiry. It holds
// shared ownership of the state it uses; the shutdown signal, Close and the
// destructor wake it, and the destructor joins it, so nothing outlives the
// wrapper. Thread-safe.
//
//   auto shutdown = std::make_shared<tolk::ShutdownSignal>();
//   auto c = tolk::CreateTokenAutoUpdateClient(endpoint, fetch, shutdown);
//   if (c) (*c)->PutLogs("proj", "store", group);
//   shutdown->Close();   // ends the refresh thread

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sylvane/sdk/tolk-client/client.h"
#include "sylvane/sdk/tolk-client/client_interface.h"

namespace sylvane::sdk::tolk {

// Closable, shared; closing it ends every refresh thread that listens to it.
class ShutdownSignal {
 public:
  void Close();

 private:
  friend class TokenAutoUpdateClient;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

struct TokenResult {
  std::string access_key_id;
  std::string access_key_secret;
  std::string security_token;
  runtime::SysTime expire;
};
using UpdateTokenFunction = std::function<clienterror::Result<TokenResult>()>;

// The error of a fetch refused for coming too soon after the last one.
const clienterror::Error& ErrSTSFetchHighFrequency();

// The refresh thread's sleep for this remaining lifetime: 30 s below 60 s,
// else 70 %, 60 % or 50 % of it (below 600 s, below 3600 s, from then on).
runtime::Duration RefreshSleep(runtime::Duration remaining);

// A duration written as "1h0m0s", "42s", "1.5s".
std::string DurationText(runtime::Duration d);

// The error of an operation's result.
inline clienterror::Error ErrorOf(const clienterror::Error& err) { return err; }
template <class T>
clienterror::Error ErrorOf(const Result<T>& r) {
  return r ? clienterror::Error() : r.error();
}

class TokenAutoUpdateClient final : public ClientInterface {
 public:
  struct Options {
    int max_try_times = 3;
    runtime::Duration wait_interval_min = std::chrono::seconds(1);
    runtime::Duration wait_interval_max = std::chrono::seconds(60);
    runtime::Duration update_token_interval_min = std::chrono::seconds(1);
  };
  // Tests hand in their own inner client and clock.
  TokenAutoUpdateClient(std::shared_ptr<ClientInterface> inner, UpdateTokenFunction fn,
                        std::shared_ptr<ShutdownSignal> shutdown, runtime::SysTime next_expire,
                        std::shared_ptr<runtime::Clock> clock, Options options);
  ~TokenAutoUpdateClient() override;
  TokenAutoUpdateClient(const TokenAutoUpdateClient&) = delete;
  TokenAutoUpdateClient& operator=(const TokenAutoUpdateClient&) = delete;

  void SetUserAgent(std::string ua) override;
  void SetHTTPClient(std::shared_ptr<const HttpClient> client) override;
  void SetAuthVersion(std::string version) override;
  void SetRegion(std::string region) override;
  void ResetAccessKeyToken(std::string id, std::string secret, std::string token) override;
  // Sets the close flag and wakes the refresh thread.
  clienterror::Error Close() override;

  // Every interface row of the operation table (token_forward_*.cpp).
#define TOLK_DECLARE_OPERATION(name, route, kind, method, path, query, body, result, R, params, args) \
  TOLK_FORWARD_DECL_##kind(R, name, params)
#define TOLK_FORWARD_DECL_Forward(R, name, params) [[nodiscard]] R name params override;
#define TOLK_FORWARD_DECL_ForwardAny(R, name, params) [[nodiscard]] R name params override;
#define TOLK_FORWARD_DECL_ForwardV2(R, name, params) [[nodiscard]] R name params override;
#define TOLK_FORWARD_DECL_ClientOnly(R, name, params)
#define TOLK_FORWARD_DECL_HandleOnly(R, name, params)
  TOLK_CLIENT_OPERATIONS(TOLK_DECLARE_OPERATION)
#undef TOLK_DECLARE_OPERATION

  // One credential fetch (gate, back-off, token function, key reset).
  clienterror::Error FetchSTSToken();
  // Whether an operation's error earns another try (a 401 and a good fetch).
  bool ProcessError(const clienterror::Error& err);

 private:
  // The forwarding rule: up to max_try_times tries with ProcessError after
  // each; a try follows only when it allows one.
  template <class Call>
  auto Forward(Call&& call) -> decltype(call()) {
    auto r = call();
    for (int i = 1; ProcessError(ErrorOf(r)) && i < MaxTryTimes(); ++i) r = call();
    return r;
  }
  // Tries again on any error, with no fetch (the alert event post).
  template <class Call>
  auto ForwardAny(Call&& call) -> decltype(call()) {
    auto r = call();
    for (int i = 1; ErrorOf(r) && i < MaxTryTimes(); ++i) r = call();
    return r;
  }
  ClientInterface& Inner() const;
  int MaxTryTimes() const;

  struct State;
  static void FlushSTSToken(const std::shared_ptr<State>& state);
  static clienterror::Error Fetch(State& s);
  std::shared_ptr<State> state_;
  std::thread refresh_;  // last: runs on state_
};

// Calls the token function once; on success makes the inner Client with its
// credentials and starts the wrapper's refresh thread.
clienterror::Result<std::shared_ptr<ClientInterface>> CreateTokenAutoUpdateClient(
    const std::string& endpoint, UpdateTokenFunction fn, std::shared_ptr<ShutdownSignal> shutdown,
    std::shared_ptr<runtime::Clock> clock = runtime::SystemClock());

}  // namespace sylvane::sdk::tolk
