#pragma once

// Doubles for the token-refreshing client's tests: an inner client whose
// puts answer from a function, and a counting token function. Thread-safe.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "sylvane/sdk/tolk-client/client_interface.h"
#include "sylvane/sdk/tolk-client/token_auto_update_client.h"

namespace sylvane::sdk::tolk::tokentest {

class FakeInner final : public ClientInterface {
 public:
  std::function<clienterror::Error()> answer = [] { return clienterror::Error(); };
  std::atomic<int> calls{0};
  std::mutex mu;
  std::string last_id, last_secret, last_token;

  void SetUserAgent(std::string) override {}
  void SetHTTPClient(std::shared_ptr<const HttpClient>) override {}
  void SetAuthVersion(std::string) override {}
  void SetRegion(std::string) override {}
  void ResetAccessKeyToken(std::string id, std::string secret, std::string token) override {
    std::lock_guard l(mu);
    last_id = std::move(id);
    last_secret = std::move(secret);
    last_token = std::move(token);
  }
  clienterror::Error Close() override { return {}; }
  clienterror::Error PutLogs(const std::string&, const std::string&, const LogGroup&) override {
    ++calls;
    return answer();
  }
  clienterror::Error PostLogStoreLogs(const std::string&, const std::string&, const LogGroup&,
                                      const std::optional<std::string>&) override {
    ++calls;
    return answer();
  }
};

// A token function that counts its calls and hands out numbered keys
// expiring `life` after the clock's now.
struct CountingTokens {
  std::shared_ptr<runtime::Clock> clock;
  runtime::Duration life = std::chrono::hours(1);
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> fail = std::make_shared<std::atomic<bool>>(false);

  UpdateTokenFunction Function() const {
    return [clock = clock, life = life, calls = calls, fail = fail]() -> clienterror::Result<TokenResult> {
      const int n = ++*calls;
      if (fail->load()) return std::unexpected(clienterror::Plain("token source down"));
      return TokenResult{"id-" + std::to_string(n), "secret-" + std::to_string(n), "token-" + std::to_string(n),
                         clock->Now() + life};
    };
  }
};

}  // namespace sylvane::sdk::tolk::tokentest
