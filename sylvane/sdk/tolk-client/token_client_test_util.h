#pragma once

// Doubles for the token-refreshing client's tests: an inner client whose
// puts answer from a function, and a counting token function. Thread-safe.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "sylvane/sdk/tolk-client/client_alert.h"
#include "sylvane/sdk/tolk-client/client_consumer.h"
#include "sylvane/sdk/tolk-client/client_dashboard.h"
#include "sylvane/sdk/tolk-client/client_etl.h"
#include "sylvane/sdk/tolk-client/client_etl_meta.h"
#include "sylvane/sdk/tolk-client/client_interface.h"
#include "sylvane/sdk/tolk-client/client_machine.h"
#include "sylvane/sdk/tolk-client/client_project.h"
#include "sylvane/sdk/tolk-client/client_resource.h"
#include "sylvane/sdk/tolk-client/client_saved_search.h"
#include "sylvane/sdk/tolk-client/client_shard.h"
#include "sylvane/sdk/tolk-client/client_store.h"
#include "sylvane/sdk/tolk-client/client_tag.h"
#include "sylvane/sdk/tolk-client/client_telemetry_store.h"
#include "sylvane/sdk/tolk-client/log_store_index.h"
#include "sylvane/sdk/tolk-client/log_store_pull.h"
#include "sylvane/sdk/tolk-client/log_store_query.h"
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
  // Every interface row answers from `answer`, counting the call.
#define TOLK_FAKE_OPERATION(name, route, kind, method, path, query, body, result, R, params, args) \
  TOLK_FAKE_##kind(R, name, params, args)
#define TOLK_FAKE_Forward(R, name, params, args) \
  R name params override { return Answer<R> args; }
#define TOLK_FAKE_ForwardAny TOLK_FAKE_Forward
#define TOLK_FAKE_ForwardV2 TOLK_FAKE_Forward
#define TOLK_FAKE_ClientOnly(R, name, params, args)
  TOLK_CLIENT_OPERATIONS(TOLK_FAKE_OPERATION)
#undef TOLK_FAKE_OPERATION

 private:
  template <class R, class... Args>
  R Answer(const Args&...) {
    ++calls;
    auto err = answer();
    if constexpr (std::is_same_v<R, clienterror::Error>) {
      return err;
    } else {
      if (err) return std::unexpected(err);
      return typename R::value_type{};
    }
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
