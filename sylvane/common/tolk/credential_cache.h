#pragma once

// A credential provider that keeps what its source answered: a credential
// until a margin (5 min) before it expires, "none" for a short while (30 s)
// so that a sign-in is picked up soon. Callers that need a fetch at the same
// time share one source call. Time comes from the injected clock.
// Thread-safe; the source may be exchanged at any time.
//
//   auto cache = std::make_shared<tolk::CachedCredentialProvider>(clock);
//   cache->SetExternalProvider(source);
//   if (auto c = cache->GetCredential()) { ... }

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/tolk/credential.h"

namespace sylvane::tolk {

struct CredentialCacheOptions {
  runtime::Duration refresh_margin = std::chrono::minutes(5);
  runtime::Duration none_ttl = std::chrono::seconds(30);
};

class CachedCredentialProvider final : public CredentialProvider {
 public:
  explicit CachedCredentialProvider(std::shared_ptr<runtime::Clock> clock = runtime::SystemClock(),
                                    CredentialCacheOptions options = {});

  // Makes `source` the one asked from now on and forgets what was kept.
  void SetExternalProvider(std::shared_ptr<CredentialProvider> source);

  // The kept credential while it is fresh, else the answer of one source
  // call (shared with every caller waiting at the same time). An already
  // expired answer counts as none.
  std::optional<TOLKCredential> GetCredential() override;
  // Asks the source again whatever is kept (joining a call under way): for
  // a caller whose keys the service has just refused.
  std::optional<TOLKCredential> Refresh();

 private:
  std::optional<TOLKCredential> Fetch(std::unique_lock<std::mutex>& lock, bool force);

  const std::shared_ptr<runtime::Clock> clock_;
  const CredentialCacheOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<CredentialProvider> source_;
  std::optional<TOLKCredential> kept_;
  runtime::SysTime kept_until_{};  // wall time: expirations are wall times
  bool have_answer_ = false;
  bool fetching_ = false;
  std::uint64_t generation_ = 0;  // bumped by every finished fetch and by SetExternalProvider
};

// The process's shared log-service credential provider (no source until the
// engine sets one); traces and metrics use it too.
std::shared_ptr<CachedCredentialProvider> DefaultCredentialProvider();

}  // namespace sylvane::tolk
