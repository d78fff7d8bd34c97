#pragma once

// The operations a log-service client offers, held by callers (the log
// producer) so that a plain Client and the token-refreshing client stand in
// for each other: six settings and the service operations of the table in
// operation_table.h. Implementations must be thread-safe.

#include <memory>
#include <optional>
#include <string>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/sdk/tolk-client/model.h"
#include "sylvane/sdk/tolk-client/operation_table.h"

namespace sylvane::sdk::tolk {

using clienterror::Result;

// How requests go out: whole-request time-out and an optional HTTP proxy.
struct HttpClient {
  runtime::Duration timeout = std::chrono::seconds(60);
  std::optional<std::string> proxy;
};

class ClientInterface {
 public:
  virtual ~ClientInterface() = default;

  virtual void SetUserAgent(std::string ua) = 0;
  virtual void SetHTTPClient(std::shared_ptr<const HttpClient> client) = 0;
  virtual void SetAuthVersion(std::string version) = 0;
  virtual void SetRegion(std::string region) = 0;
  virtual void ResetAccessKeyToken(std::string id, std::string secret, std::string token) = 0;
  [[nodiscard]] virtual clienterror::Error Close() = 0;

#define TOLK_DECLARE_OPERATION(name, route, kind, method, path, query, body, result, R, params, args) \
  TOLK_IFACE_DECL_##kind(R, name, params)
  TOLK_CLIENT_OPERATIONS(TOLK_DECLARE_OPERATION)
#undef TOLK_DECLARE_OPERATION
};

}  // namespace sylvane::sdk::tolk
