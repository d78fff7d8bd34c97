#pragma once

// The OpenAPI client: holds the configuration of one drive API client
// (endpoint, credential, time-outs, proxies, TLS material, user agent,
// client-wide headers and queries) and runs one operation through the
// gateway and the HTTP layer with attempts and back-off (Execute), or builds,
// signs and maps a request itself in one of the direct styles (CallApi).
//
// Init once, then any number of calls from any threads: a call only reads
// the configuration, except the one-shot headers, which are taken and
// cleared under a lock. Every call runs on the caller's thread and sleeps
// there between attempts.
//
//   openapi::Client client;
//   SYLVANE_TRY_ERR(client.Init(&config));
//   SYLVANE_TRY(Json result, client.Execute(params, request, runtime));

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/sdk/credentials/credential.h"
#include "sylvane/sdk/gateway-spi/client.h"
#include "sylvane/sdk/kettu-utils/runtime_options.h"
#include "sylvane/sdk/kettu-utils/services.h"
#include "sylvane/sdk/kettu/json.h"
#include "sylvane/sdk/kettu/pem_text.h"
#include "sylvane/sdk/kettu/stream.h"
#include "sylvane/sdk/kettu/transport.h"
#include "sylvane/sdk/morvellan-openapi/openapi_models.h"

namespace sylvane::sdk::openapi {

using kettu::Json;
using kettu::StringMap;
using kettu_utils::RuntimeOptions;

// The result of a direct-style call: the map ("headers", "statusCode",
// "body") and, for the body type "binary", the unread body stream (the map
// then holds no "body").
struct DirectResult {
  Json map;
  std::shared_ptr<kettu::Stream> body;
};

// What ExecuteDecode hands back besides the body its decoder took.
struct AnswerHead {
  StringMap headers;  // lower-case names
  int statusCode = 0;
};
// The outcome of decoding one answer's body: a failure of the text itself
// (not JSON: the attempt failed, as for Execute) or of its decoding into
// the caller's record (the call failed).
struct BodyDecodeOutcome {
  clienterror::Error text_error;
  clienterror::Error decode_error;
};
// Takes the body text of an answer (nullopt: the answer had none); called
// once per attempt that got one.
using BodyDecoder = std::function<BodyDecodeOutcome(const std::optional<std::string>& body)>;

class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  virtual ~Client() = default;

  // Takes over the configuration; a key pair, a bearer token or a ready
  // credential object gives the credential (in that order of preference).
  // Writes "access_key" or "sts" into config->Type for a key pair. Fails with
  // an SDKError "ParameterMissing" for a null config.
  clienterror::Error Init(Config* config);

  // Runs one operation: validation, the runtime settings map, then attempts
  // through the gateway until one succeeds or the retry rules stop. The
  // result map holds "headers", "statusCode" and "body". Service failures
  // are SDKError values, other failures the transport's or decoder's errors.
  clienterror::Result<Json> Execute(const Params& params, const OpenApiRequest& request, const RuntimeOptions& runtime);

  // Execute for an operation whose answer is JSON, with the body handed to
  // `decode` as text inside the attempt instead of read into a JSON value,
  // so the caller fills its record straight from it. The gateway is asked
  // for the body as text (BodyType "string"); errors and retries are as for
  // Execute.
  clienterror::Result<AnswerHead> ExecuteDecode(const Params& params, const OpenApiRequest& request,
                                                const RuntimeOptions& runtime, const BodyDecoder& decode);

  // Execute for an answer whose body is a byte stream (BodyType "binary"):
  // the body comes back unread as the HTTP layer gave it (null for a 204).
  // With `keep`, at most that many bytes of a success body are read, then
  // the transfer ends (and the connection with it when more was coming).
  clienterror::Result<AnswerHead> ExecuteStream(const Params& params, const OpenApiRequest& request,
                                                const RuntimeOptions& runtime, std::optional<std::int64_t> keep,
                                                std::shared_ptr<kettu::Stream>* body);

  // The runtime settings map of one call (exposed for tests).
  kettu::RuntimeSettingsMap BuildRuntimeSettings(const RuntimeOptions& runtime) const;

  std::string GetUserAgent() const;
  clienterror::Result<std::optional<std::string>> GetAccessKeyId() const;
  clienterror::Result<std::optional<std::string>> GetAccessKeySecret() const;
  clienterror::Result<std::optional<std::string>> GetSecurityToken() const;
  std::optional<std::string> GetBearerToken() const;
  std::optional<std::string> GetType() const;

  // Fails when neither an endpoint rule nor an endpoint is given.
  clienterror::Error CheckConfig(const Config* config) const;
  clienterror::Error SetGatewayClient(std::shared_ptr<gateway_spi::ClientInterface> spi);
  clienterror::Error SetRpcHeaders(StringMap headers);
  // Takes the one-shot headers and clears them.
  std::optional<StringMap> GetRpcHeaders();

  // Direct request styles, chosen by CallApi from the signature algorithm
  // and the operation's style; they do not pass the gateway.
  clienterror::Result<DirectResult> CallApi(const Params* params, const OpenApiRequest& request,
                                            const RuntimeOptions& runtime);
  clienterror::Result<DirectResult> DoRPCRequest(const std::optional<std::string>& action,
                                                 const std::optional<std::string>& version,
                                                 const std::optional<std::string>& protocol,
                                                 const std::optional<std::string>& method,
                                                 const std::optional<std::string>& auth_type,
                                                 const std::optional<std::string>& body_type,
                                                 const OpenApiRequest& request, const RuntimeOptions& runtime);
  clienterror::Result<DirectResult> DoROARequest(
      const std::optional<std::string>& action, const std::optional<std::string>& version,
      const std::optional<std::string>& protocol, const std::optional<std::string>& method,
      const std::optional<std::string>& auth_type, const std::optional<std::string>& pathname,
      const std::optional<std::string>& body_type, const OpenApiRequest& request, const RuntimeOptions& runtime);
  clienterror::Result<DirectResult> DoROARequestWithForm(
      const std::optional<std::string>& action, const std::optional<std::string>& version,
      const std::optional<std::string>& protocol, const std::optional<std::string>& method,
      const std::optional<std::string>& auth_type, const std::optional<std::string>& pathname,
      const std::optional<std::string>& body_type, const OpenApiRequest& request, const RuntimeOptions& runtime);
  clienterror::Result<DirectResult> DoRequest(const Params& params, const OpenApiRequest& request,
                                              const RuntimeOptions& runtime);

  // The configuration as Init left it; read-only afterwards (set them only
  // before calls start).
  std::optional<std::string> Endpoint;
  std::optional<std::string> RegionId;
  std::optional<std::string> Protocol;
  std::optional<std::string> Method;
  std::optional<std::string> UserAgent;
  std::optional<std::string> EndpointRule;
  std::shared_ptr<StringMap> EndpointMap;
  std::optional<std::string> Suffix;
  std::optional<std::int64_t> ReadTimeout;
  std::optional<std::int64_t> ConnectTimeout;
  std::optional<std::string> HttpProxy;
  std::optional<std::string> HttpsProxy;
  std::optional<std::string> Socks5Proxy;
  std::optional<std::string> Socks5NetWork;
  std::optional<std::string> NoProxy;
  std::optional<std::string> Network;
  std::optional<std::string> ProductId;
  std::optional<std::int64_t> MaxIdleConns;
  std::optional<std::string> EndpointType;
  std::optional<std::string> OpenPlatformEndpoint;
  std::shared_ptr<credentials::Credential> Credential;
  std::optional<std::string> SignatureVersion;
  std::optional<std::string> SignatureAlgorithm;
  std::shared_ptr<gateway_spi::ClientInterface> Spi;
  std::shared_ptr<::sylvane::sdk::openapi::GlobalParameters> GlobalParameters;
  // Shared with every request's settings, not copied into each.
  std::optional<kettu::PemText> Key;
  std::optional<kettu::PemText> Cert;
  std::optional<kettu::PemText> Ca;
  std::optional<bool> DisableHttp2;

 private:
  enum class Style { kRpc, kRoaJson, kRoaForm, kGeneric };
  clienterror::Result<Json> ExecuteAttempt(const Params& params, const OpenApiRequest& request,
                                           const RuntimeOptions& runtime, const kettu::RuntimeSettingsMap& settings);
  // One attempt through the gateway up to its decoded response; with
  // `body_type`, the gateway is asked for that body type.
  clienterror::Result<gateway_spi::InterceptorContextResponse> Exchange(const Params& params,
                                                                        const OpenApiRequest& request,
                                                                        const RuntimeOptions& runtime,
                                                                        const kettu::RuntimeSettingsMap& settings,
                                                                        const std::optional<std::string>& body_type);
  // The attempt loop shared by Execute and the direct styles.
  template <class Attempt>
  auto RunAttempts(const kettu::RuntimeSettingsMap& settings, Attempt&& attempt) -> decltype(attempt());
  clienterror::Result<DirectResult> DirectAttempt(Style style, const Params& params, const OpenApiRequest& request,
                                                  const RuntimeOptions& runtime,
                                                  const kettu::RuntimeSettingsMap& settings);
  clienterror::Result<DirectResult> RunDirect(Style style, const Params& params, const OpenApiRequest& request,
                                              const RuntimeOptions& runtime, bool validate_params);

  std::mutex one_shot_mu_;
  std::optional<StringMap> one_shot_headers_;  // the one-shot headers ("Headers")
};

// The first argument unless it is unset, else the second.
template <class T>
T DefaultAny(const T& value, const T& fallback) {
  return kettu_utils::IsUnset(value) ? fallback : value;
}

}  // namespace sylvane::sdk::openapi
