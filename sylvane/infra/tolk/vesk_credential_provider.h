#pragma once

// Log-service credentials fetched through a signed-in user's drive facade:
// the facade set last (the per-user service factory sets the user it built)
// is asked for the log-service connection whenever telemetry wants a
// credential. Thread-safe: the facade is exchanged atomically and each call
// works on the facade it read at its start.

#include <memory>
#include <optional>

#include "sylvane/common/tolk/credential.h"
#include "sylvane/common/vesk/facade.h"

namespace sylvane::infratolk {

class VeskTolkCredentialProvider final : public tolk::CredentialProvider {
 public:
  // `clock`: what "expired" is measured against; empty: the system's.
  explicit VeskTolkCredentialProvider(std::shared_ptr<runtime::Clock> clock = {});

  void SetVesk(std::shared_ptr<vesk::v2::Vesk> vesk);
  // None without a facade, with an expired access token, a failed or empty
  // log-info answer, or an expiration that is not RFC 3339.
  std::optional<tolk::TOLKCredential> GetCredential() override;

 private:
  std::shared_ptr<runtime::Clock> clock_;
  std::atomic<std::shared_ptr<vesk::v2::Vesk>> vesk_;
};

// The process's provider (no facade at start).
VeskTolkCredentialProvider& DefaultProvider();

}  // namespace sylvane::infratolk
