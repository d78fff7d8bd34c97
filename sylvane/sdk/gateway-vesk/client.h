#pragma once

// The drive service's gateway: resolves the endpoint (api. or api-vpc. of the
// service domain), sets the nine standard headers, encodes the body, and
// authorises with a bearer token or an HMAC-SHA1 key signature; maps status
// 400-599 to SDKError and decodes other bodies by BodyType. Stateless: one
// object serves all calls of a client from any thread.

#include <optional>
#include <string>
#include <vector>

#include "sylvane/sdk/gateway-spi/client.h"

namespace sylvane::sdk::gateway_vesk {

using gateway_spi::AttributeMap;
using gateway_spi::InterceptorContext;
using kettu::StringMap;

// The service's domain D: hosts are api.D, admin.D, api-vpc.D, admin-vpc.D.
inline constexpr const char* kServiceDomain = "corvanecloud.test";

class Client final : public gateway_spi::ClientInterface {
 public:
  clienterror::Error Init() { return {}; }
  clienterror::Error ModifyConfiguration(InterceptorContext& context, AttributeMap& attributes) override;
  clienterror::Error ModifyRequest(InterceptorContext& context, AttributeMap& attributes) override;
  clienterror::Error ModifyResponse(InterceptorContext& context, AttributeMap& attributes) override;

  // The endpoint rule: endpoint (or api.D) with api./admin. of D turned into
  // their VPC hosts when network is exactly "vpc".
  static std::string GetEndpoint(const std::optional<std::string>& network, const std::optional<std::string>& endpoint);

  // Key-mode signature pieces.
  static std::string GetAuthorization(const std::optional<std::string>& pathname,
                                      const std::optional<std::string>& method, const std::optional<StringMap>& query,
                                      const StringMap& headers, const std::optional<std::string>& access_key_id,
                                      const std::optional<std::string>& access_key_secret);
  static std::string GetSignature(const std::optional<std::string>& pathname, const std::optional<std::string>& method,
                                  const std::optional<StringMap>& query, const StringMap& headers,
                                  const std::optional<std::string>& access_key_secret);
  static std::string BuildCanonicalizedResource(const std::optional<std::string>& pathname,
                                                const std::optional<StringMap>& query);
  static std::string BuildCanonicalizedHeaders(const StringMap& headers);
  static std::vector<std::string> GetSignedHeaders(const StringMap& headers);
};

}  // namespace sylvane::sdk::gateway_vesk
