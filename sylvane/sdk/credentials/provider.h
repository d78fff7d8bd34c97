#pragma once

// The default credential chain: looks for a credentials Config in the
// environment (access key), an OIDC set-up named by the environment, the
// profile file ("~/.corvanecloud/credentials" or CORVANE_CLOUD_CREDENTIALS_FILE,
// section [default]) and an instance-role marker, in that order. Providers
// keep no state and read the environment and the file on every call; any
// thread.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/sdk/credentials/config.h"

namespace sylvane::sdk::credentials {

class Provider {
 public:
  virtual ~Provider() = default;
  // A Config (found), nullopt (ask the next provider), or an error (stop).
  virtual clienterror::Result<std::optional<Config>> Resolve() const = 0;
};

class EnvProvider final : public Provider {
 public:
  clienterror::Result<std::optional<Config>> Resolve() const override;
};

class OidcCredentialsProvider final : public Provider {
 public:
  clienterror::Result<std::optional<Config>> Resolve() const override;
};

class ProfileProvider final : public Provider {
 public:
  explicit ProfileProvider(std::string profile) : profile_(std::move(profile)) {}
  clienterror::Result<std::optional<Config>> Resolve() const override;

 private:
  std::string profile_;
};

class InstanceCredentialsProvider final : public Provider {
 public:
  clienterror::Result<std::optional<Config>> Resolve() const override;
};

class ProviderChain {
 public:
  explicit ProviderChain(std::vector<std::shared_ptr<const Provider>> providers) : providers_(std::move(providers)) {}
  // The first Config found or the first error; "No credential found" when
  // every provider passes.
  clienterror::Result<Config> Resolve() const;

 private:
  std::vector<std::shared_ptr<const Provider>> providers_;
};

// env, OIDC, profile "default", instance.
const ProviderChain& DefaultChain();

}  // namespace sylvane::sdk::credentials
