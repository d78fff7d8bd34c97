#pragma once

// The gateway interface of the drive API client. Every attempt of a call
// passes one gateway three times with the same context: ModifyConfiguration
// (resolve the endpoint), ModifyRequest (standard headers, body encoding,
// authorisation) and, after the HTTP exchange, ModifyResponse (an SDKError for
// status 400-599, else the decoded body). One gateway object serves every
// call of its client at once: implementations must be thread-safe and keep
// per-attempt state only in the context.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/sdk/credentials/credential.h"
#include "sylvane/sdk/kettu/json.h"
#include "sylvane/sdk/kettu/stream.h"

namespace sylvane::sdk::gateway_spi {

using kettu::Json;
using kettu::StringMap;

struct InterceptorContextRequest {
  std::optional<StringMap> Headers;
  std::optional<StringMap> Query;
  // The body before encoding (the operations pass an object). A JSON text
  // value is sent as that text, unchanged.
  std::optional<Json> Body;
  std::shared_ptr<kettu::Stream> Stream;  // the body as sent; null: none
  std::optional<StringMap> HostMap;
  std::optional<std::string> Pathname;
  std::optional<std::string> ProductId;
  std::optional<std::string> Action;
  std::optional<std::string> Version;
  std::optional<std::string> Protocol;
  std::optional<std::string> Method;
  std::optional<std::string> AuthType;     // "Anonymous" or "AK"
  std::optional<std::string> BodyType;     // response decoding
  std::optional<std::string> ReqBodyType;  // request encoding
  std::optional<std::string> Style;
  std::shared_ptr<credentials::Credential> Credential;  // null: none
  std::optional<std::string> SignatureVersion;
  std::optional<std::string> SignatureAlgorithm;
  std::optional<std::string> UserAgent;

  // JSON indented by three blanks, absent fields left out; never the
  // credential nor credential header values.
  std::string String() const;
  std::string GoString() const { return String(); }
};

struct InterceptorContextConfiguration {
  std::optional<std::string> RegionId;
  std::optional<std::string> Endpoint;
  std::optional<std::string> EndpointRule;
  std::optional<StringMap> EndpointMap;
  std::optional<std::string> EndpointType;
  std::optional<std::string> Network;
  std::optional<std::string> Suffix;

  std::string String() const;
  std::string GoString() const { return String(); }
};

// The decoded response body, by BodyType: "binary" the unread stream,
// "byte" the bytes, "string" (and unknown types) the text, "json"/"array"
// the JSON value.
struct Bytes {
  std::string data;
};
using DecodedBody = std::variant<std::monostate, std::shared_ptr<kettu::Stream>, Bytes, std::string, Json>;

struct InterceptorContextResponse {
  std::optional<int> StatusCode;
  std::optional<StringMap> Headers;  // lower-case names
  std::shared_ptr<kettu::Stream> Body;
  DecodedBody DeserializedBody;

  std::string String() const;
  std::string GoString() const { return String(); }
};

struct InterceptorContext {
  InterceptorContextRequest Request;
  InterceptorContextConfiguration Configuration;
  std::optional<InterceptorContextResponse> Response;  // set after the exchange

  std::string String() const;
  std::string GoString() const { return String(); }
};

struct AttributeMap {
  std::map<std::string, Json> Attributes;
  StringMap Key;

  std::string String() const;
  std::string GoString() const { return String(); }
};

class ClientInterface {
 public:
  virtual ~ClientInterface() = default;
  virtual clienterror::Error ModifyConfiguration(InterceptorContext& context, AttributeMap& attributes) = 0;
  virtual clienterror::Error ModifyRequest(InterceptorContext& context, AttributeMap& attributes) = 0;
  virtual clienterror::Error ModifyResponse(InterceptorContext& context, AttributeMap& attributes) = 0;
};

// The base gateway: supports nothing; each step fails with "No Support!".
class Client : public ClientInterface {
 public:
  clienterror::Error Init() { return {}; }
  clienterror::Error ModifyConfiguration(InterceptorContext& context, AttributeMap& attributes) override;
  clienterror::Error ModifyRequest(InterceptorContext& context, AttributeMap& attributes) override;
  clienterror::Error ModifyResponse(InterceptorContext& context, AttributeMap& attributes) override;
};

}  // namespace sylvane::sdk::gateway_spi
