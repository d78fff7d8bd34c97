#include "sylvane/sdk/morvellan-openapi/client.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sylvane/sdk/kettu/header_names.h"
#include "sylvane/sdk/credentials/credentials.h"
#include "sylvane/sdk/kettu-utils/utils.h"
#include "sylvane/sdk/kettu-xml/xml.h"
#include "sylvane/sdk/kettu/errors.h"
#include "sylvane/sdk/kettu/retry.h"
#include "sylvane/sdk/kettu/sdk_error.h"
#include "sylvane/sdk/kettu/validate.h"
#include "sylvane/sdk/kettu/value_helpers.h"
#include "sylvane/sdk/openapi-util/openapi_util.h"

namespace sylvane::sdk::openapi {

namespace {

const StringMap kOpenApiEmptyMap;

bool OpenApiNonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

template <class T>
const T& OpenApiPick(const std::optional<T>& option, const std::optional<T>& client, const T& fallback) {
  if (option) return *option;
  if (client) return *client;
  return fallback;
}

// A call's own TLS text wins over the client's, which is shared, not copied.
kettu::PemText OpenApiPickPem(const std::optional<std::string>& option, const std::optional<kettu::PemText>& client) {
  if (option) return kettu::PemText(*option);
  if (client) return *client;
  return kettu::PemText();
}

Json OpenApiHeadersJson(const StringMap& headers) {
  Json::Object obj;
  for (const auto& [k, v] : headers) obj.emplace_hint(obj.end(), k, v ? Json(*v) : Json());
  return Json(std::move(obj));
}

// The gateway's decoded body as the result map holds it: JSON values as
// they are, texts as texts, bytes as their Base64 text, a stream as an empty
// object (an unread stream has no JSON form).
Json OpenApiBodyJson(gateway_spi::DecodedBody&& body) {
  struct Visitor {
    Json operator()(std::monostate) const { return Json(); }
    Json operator()(std::shared_ptr<kettu::Stream>&) const { return Json(Json::Object{}); }
    Json operator()(gateway_spi::Bytes& b) const { return Json(openapi_util::Base64Encode(b.data)); }
    Json operator()(std::string& s) const { return Json(std::move(s)); }
    Json operator()(Json& j) const { return std::move(j); }
  };
  return std::visit(Visitor{}, body);
}

const StringMap* OpenApiGlobalHeaders(const std::shared_ptr<GlobalParameters>& g) {
  return g && g->Headers ? g->Headers.get() : &kOpenApiEmptyMap;
}
const StringMap* OpenApiGlobalQueries(const std::shared_ptr<GlobalParameters>& g) {
  return g && g->Queries ? g->Queries.get() : &kOpenApiEmptyMap;
}
const StringMap* OpenApiExtendsHeaders(const RuntimeOptions& runtime) {
  return runtime.ExtendsParameters && runtime.ExtendsParameters->Headers ? runtime.ExtendsParameters->Headers.get()
                                                                         : &kOpenApiEmptyMap;
}

// Flattened body pairs with absent values as empty texts.
StringMap OpenApiFlatten(const Json& body) {
  StringMap pairs = openapi_util::Query(body);
  for (auto& [k, v] : pairs) {
    if (!v) v = std::string();
  }
  return pairs;
}

std::string OpenApiText(const Json* v) { return v ? v->DefaultText() : std::string("<nil>"); }

// The first of two keys that is present (and not null).
const Json* OpenApiEither(const Json::Object& map, const char* a, const char* b) {
  auto it = map.find(a);
  if (it != map.end() && !it->second.IsNull()) return &it->second;
  it = map.find(b);
  if (it != map.end() && !it->second.IsNull()) return &it->second;
  return nullptr;
}

// Answers read whole are held to the package limit; a "binary" body is the
// caller's stream, read as it needs, and is not.
void OpenApiLimitAnswer(kettu::RuntimeSettingsMap& settings, const Params& params) {
  if (params.BodyType && *params.BodyType == "binary") settings.maxResponseBytes = 0;
}

}  // namespace

clienterror::Error Client::Init(Config* config) {
  if (config == nullptr) return kettu::NewParameterError("ParameterMissing", "'config' can not be unset");
  if (OpenApiNonEmpty(config->AccessKeyId) && OpenApiNonEmpty(config->AccessKeySecret)) {
    config->Type = OpenApiNonEmpty(config->SecurityToken) ? "sts" : "access_key";
    credentials::Config cc;
    cc.AccessKeyId = config->AccessKeyId;
    cc.Type = config->Type;
    cc.AccessKeySecret = config->AccessKeySecret;
    cc.SecurityToken = config->SecurityToken;
    auto cred = credentials::NewCredential(cc);
    if (!cred) return cred.error();
    Credential = *cred;
  } else if (OpenApiNonEmpty(config->BearerToken)) {
    credentials::Config cc;
    cc.Type = "bearer";
    cc.BearerToken = config->BearerToken;
    auto cred = credentials::NewCredential(cc);
    if (!cred) return cred.error();
    Credential = *cred;
  } else if (config->Credential) {
    Credential = config->Credential;
  }
  Endpoint = config->Endpoint;
  EndpointType = config->EndpointType;
  Network = config->Network;
  Suffix = config->Suffix;
  Protocol = config->Protocol;
  Method = config->Method;
  RegionId = config->RegionId;
  UserAgent = config->UserAgent;
  ReadTimeout = config->ReadTimeout;
  ConnectTimeout = config->ConnectTimeout;
  HttpProxy = config->HttpProxy;
  HttpsProxy = config->HttpsProxy;
  NoProxy = config->NoProxy;
  Socks5Proxy = config->Socks5Proxy;
  Socks5NetWork = config->Socks5NetWork;
  MaxIdleConns = config->MaxIdleConns;
  SignatureVersion = config->SignatureVersion;
  SignatureAlgorithm = config->SignatureAlgorithm;
  GlobalParameters = config->GlobalParameters;
  Key = config->Key;
  Cert = config->Cert;
  Ca = config->Ca;
  DisableHttp2 = config->DisableHttp2;
  return {};
}

kettu::RuntimeSettingsMap Client::BuildRuntimeSettings(const RuntimeOptions& runtime) const {
  static const std::string kEmpty;
  static const std::int64_t kZero = 0;
  kettu::RuntimeSettingsMap m;
  m.key = OpenApiPickPem(runtime.Key, Key);
  m.cert = OpenApiPickPem(runtime.Cert, Cert);
  m.ca = OpenApiPickPem(runtime.Ca, Ca);
  m.readTimeout = OpenApiPick(runtime.ReadTimeout, ReadTimeout, kZero);
  m.connectTimeout = OpenApiPick(runtime.ConnectTimeout, ConnectTimeout, kZero);
  m.httpProxy = OpenApiPick(runtime.HttpProxy, HttpProxy, kEmpty);
  m.httpsProxy = OpenApiPick(runtime.HttpsProxy, HttpsProxy, kEmpty);
  m.noProxy = OpenApiPick(runtime.NoProxy, NoProxy, kEmpty);
  m.socks5Proxy = OpenApiPick(runtime.Socks5Proxy, Socks5Proxy, kEmpty);
  m.socks5NetWork = OpenApiPick(runtime.Socks5NetWork, Socks5NetWork, kEmpty);
  m.maxIdleConns = OpenApiPick(runtime.MaxIdleConns, MaxIdleConns, kZero);
  m.retry = kettu::RetrySettings{runtime.Autoretry.value_or(false), runtime.MaxAttempts.value_or(3)};
  m.backoff = kettu::BackoffSettings{runtime.BackoffPolicy.value_or("no"), runtime.BackoffPeriod.value_or(1)};
  m.ignoreSSL = runtime.IgnoreSSL.value_or(false);
  return m;
}

template <class Attempt>
auto Client::RunAttempts(const kettu::RuntimeSettingsMap& settings, Attempt&& attempt) -> decltype(attempt()) {
  clienterror::Error last;
  for (std::int64_t n = 0;; ++n) {
    if (!kettu::AllowRetry(settings.retry, n)) break;
    if (n > 0) {
      const std::int64_t pause = kettu::GetBackoffTime(settings.backoff, n);
      if (pause > 0) kettu::Sleep(pause);
    }
    auto result = attempt();
    if (result) return result;
    last = result.error();
    if (!kettu::Retryable(last)) break;
  }
  return std::unexpected(last);
}

clienterror::Result<Json> Client::Execute(const Params& params, const OpenApiRequest& request,
                                          const RuntimeOptions& runtime) {
  if (auto err = kettu::Validate(&params)) return std::unexpected(err);
  if (auto err = kettu::Validate(&request)) return std::unexpected(err);
  if (auto err = kettu::Validate(&runtime)) return std::unexpected(err);
  kettu::RuntimeSettingsMap settings = BuildRuntimeSettings(runtime);
  OpenApiLimitAnswer(settings, params);
  return RunAttempts(settings, [&] { return ExecuteAttempt(params, request, runtime, settings); });
}

clienterror::Result<gateway_spi::InterceptorContextResponse> Client::Exchange(
    const Params& params, const OpenApiRequest& request, const RuntimeOptions& runtime,
    const kettu::RuntimeSettingsMap& settings, const std::optional<std::string>& body_type) {
  if (!Spi) return std::unexpected(clienterror::Plain("the client has no gateway: Init was not called"));
  const std::optional<StringMap> one_shot = GetRpcHeaders();
  const StringMap* request_headers = request.Headers ? request.Headers.get() : &kOpenApiEmptyMap;
  StringMap headers = kettu::Merge({OpenApiGlobalHeaders(GlobalParameters), OpenApiExtendsHeaders(runtime),
                                    request_headers, one_shot ? &*one_shot : &kOpenApiEmptyMap});
  StringMap query =
      kettu::Merge({OpenApiGlobalQueries(GlobalParameters), request.Query ? request.Query.get() : &kOpenApiEmptyMap});

  gateway_spi::InterceptorContext context;
  auto& creq = context.Request;
  creq.Headers = std::move(headers);
  creq.Query = std::move(query);
  creq.Body = request.Body;
  creq.Stream = request.Stream;
  if (request.HostMap) creq.HostMap = *request.HostMap;
  creq.Pathname = params.Pathname;
  creq.ProductId = ProductId;
  creq.Action = params.Action;
  creq.Version = params.Version;
  creq.Protocol = Protocol ? Protocol : params.Protocol;
  creq.Method = Method ? Method : params.Method;
  creq.AuthType = params.AuthType;
  creq.BodyType = body_type ? body_type : params.BodyType;
  creq.ReqBodyType = params.ReqBodyType;
  creq.Style = params.Style;
  creq.Credential = Credential;
  creq.SignatureVersion = SignatureVersion;
  creq.SignatureAlgorithm = SignatureAlgorithm;
  creq.UserAgent = GetUserAgent();
  auto& cfg = context.Configuration;
  cfg.RegionId = RegionId;
  cfg.EndpointRule = EndpointRule;
  if (EndpointMap) cfg.EndpointMap = *EndpointMap;
  cfg.EndpointType = EndpointType;
  cfg.Network = Network;
  cfg.Suffix = Suffix;
  cfg.Endpoint = request.EndpointOverride ? request.EndpointOverride : Endpoint;

  gateway_spi::AttributeMap attributes;
  if (auto err = Spi->ModifyConfiguration(context, attributes)) return std::unexpected(err);
  if (auto err = Spi->ModifyRequest(context, attributes)) return std::unexpected(err);

  kettu::Request http;
  http.Protocol = creq.Protocol;
  http.Method = creq.Method;
  http.Pathname = creq.Pathname;
  if (creq.Query) http.Query = *creq.Query;
  if (creq.Headers) http.Headers = *creq.Headers;
  http.Body = creq.Stream;
  SYLVANE_TRY(kettu::Response response, kettu::DoRequest(http, &settings));

  gateway_spi::InterceptorContextResponse cresp;
  cresp.StatusCode = response.StatusCode;
  cresp.Headers = response.Headers;
  cresp.Body = response.Body;
  context.Response = std::move(cresp);
  if (auto err = Spi->ModifyResponse(context, attributes)) return std::unexpected(err);
  return std::move(*context.Response);
}

clienterror::Result<Json> Client::ExecuteAttempt(const Params& params, const OpenApiRequest& request,
                                                 const RuntimeOptions& runtime,
                                                 const kettu::RuntimeSettingsMap& settings) {
  SYLVANE_TRY(gateway_spi::InterceptorContextResponse done, Exchange(params, request, runtime, settings, std::nullopt));
  Json::Object map;
  map.emplace("body", OpenApiBodyJson(std::move(done.DeserializedBody)));
  map.emplace("headers", OpenApiHeadersJson(done.Headers.value_or(StringMap())));
  map.emplace("statusCode", Json(done.StatusCode.value_or(0)));
  Json result;
  if (auto err = kettu::Convert(Json(std::move(map)), result)) return std::unexpected(err);
  return result;
}

clienterror::Result<AnswerHead> Client::ExecuteDecode(const Params& params, const OpenApiRequest& request,
                                                      const RuntimeOptions& runtime, const BodyDecoder& decode) {
  if (auto err = kettu::Validate(&params)) return std::unexpected(err);
  if (auto err = kettu::Validate(&request)) return std::unexpected(err);
  if (auto err = kettu::Validate(&runtime)) return std::unexpected(err);
  kettu::RuntimeSettingsMap settings = BuildRuntimeSettings(runtime);
  OpenApiLimitAnswer(settings, params);
  clienterror::Error decode_error;
  auto head = RunAttempts(settings, [&]() -> clienterror::Result<AnswerHead> {
    SYLVANE_TRY(gateway_spi::InterceptorContextResponse done,
                Exchange(params, request, runtime, settings, std::string("string")));
    std::optional<std::string> body;
    if (auto* text = std::get_if<std::string>(&done.DeserializedBody)) body = std::move(*text);
    BodyDecodeOutcome outcome = decode(body);
    if (outcome.text_error) return std::unexpected(outcome.text_error);
    decode_error = outcome.decode_error;
    return AnswerHead{done.Headers.value_or(StringMap()), done.StatusCode.value_or(0)};
  });
  if (head && decode_error) return std::unexpected(decode_error);
  return head;
}

clienterror::Result<AnswerHead> Client::ExecuteStream(const Params& params, const OpenApiRequest& request,
                                                      const RuntimeOptions& runtime, std::optional<std::int64_t> keep,
                                                      std::shared_ptr<kettu::Stream>* body) {
  if (auto err = kettu::Validate(&params)) return std::unexpected(err);
  if (auto err = kettu::Validate(&request)) return std::unexpected(err);
  if (auto err = kettu::Validate(&runtime)) return std::unexpected(err);
  kettu::RuntimeSettingsMap settings = BuildRuntimeSettings(runtime);
  OpenApiLimitAnswer(settings, params);
  if (keep) {
    settings.maxResponseBytes = *keep;
    settings.cutResponseBody = true;
  }
  return RunAttempts(settings, [&]() -> clienterror::Result<AnswerHead> {
    SYLVANE_TRY(gateway_spi::InterceptorContextResponse done,
                Exchange(params, request, runtime, settings, std::string("binary")));
    auto* stream = std::get_if<std::shared_ptr<kettu::Stream>>(&done.DeserializedBody);
    if (body != nullptr) *body = stream != nullptr ? *stream : nullptr;
    return AnswerHead{done.Headers.value_or(StringMap()), done.StatusCode.value_or(0)};
  });
}

std::string Client::GetUserAgent() const { return kettu_utils::GetUserAgent(UserAgent); }

clienterror::Result<std::optional<std::string>> Client::GetAccessKeyId() const {
  if (!Credential) return std::optional<std::string>(std::string());
  return Credential->GetAccessKeyId();
}

clienterror::Result<std::optional<std::string>> Client::GetAccessKeySecret() const {
  if (!Credential) return std::optional<std::string>(std::string());
  return Credential->GetAccessKeySecret();
}

clienterror::Result<std::optional<std::string>> Client::GetSecurityToken() const {
  if (!Credential) return std::optional<std::string>(std::string());
  return Credential->GetSecurityToken();
}

std::optional<std::string> Client::GetBearerToken() const {
  if (!Credential) return std::string();
  return Credential->GetBearerToken();
}

std::optional<std::string> Client::GetType() const {
  if (!Credential) return std::string();
  return Credential->GetType();
}

clienterror::Error Client::CheckConfig(const Config* config) const {
  const bool has_endpoint = config != nullptr && OpenApiNonEmpty(config->Endpoint);
  if (!OpenApiNonEmpty(EndpointRule) && !has_endpoint) {
    return kettu::NewParameterError("ParameterMissing", "'config.endpoint' can not be empty");
  }
  return {};
}

clienterror::Error Client::SetGatewayClient(std::shared_ptr<gateway_spi::ClientInterface> spi) {
  Spi = std::move(spi);
  return {};
}

clienterror::Error Client::SetRpcHeaders(StringMap headers) {
  std::lock_guard lock(one_shot_mu_);
  one_shot_headers_ = std::move(headers);
  return {};
}

std::optional<StringMap> Client::GetRpcHeaders() {
  std::lock_guard lock(one_shot_mu_);
  return std::exchange(one_shot_headers_, std::nullopt);
}

// ---------------------------------------------------------------- direct styles

clienterror::Result<DirectResult> Client::CallApi(const Params* params, const OpenApiRequest& request,
                                                  const RuntimeOptions& runtime) {
  if (params == nullptr) {
    return std::unexpected(kettu::NewParameterError("ParameterMissing", "'params' can not be unset"));
  }
  clienterror::Result<DirectResult> r;
  if (!SignatureAlgorithm || *SignatureAlgorithm != "v2") {
    r = DoRequest(*params, request, runtime);
  } else if (params->Style == "ROA" && params->ReqBodyType == "json") {
    r = DoROARequest(params->Action, params->Version, params->Protocol, params->Method, params->AuthType,
                     params->Pathname, params->BodyType, request, runtime);
  } else if (params->Style == "ROA") {
    r = DoROARequestWithForm(params->Action, params->Version, params->Protocol, params->Method, params->AuthType,
                             params->Pathname, params->BodyType, request, runtime);
  } else {
    r = DoRPCRequest(params->Action, params->Version, params->Protocol, params->Method, params->AuthType,
                     params->BodyType, request, runtime);
  }
  if (!r) return std::unexpected(r.error());
  return r;
}

clienterror::Result<DirectResult> Client::DoRPCRequest(const std::optional<std::string>& action,
                                                       const std::optional<std::string>& version,
                                                       const std::optional<std::string>& protocol,
                                                       const std::optional<std::string>& method,
                                                       const std::optional<std::string>& auth_type,
                                                       const std::optional<std::string>& body_type,
                                                       const OpenApiRequest& request, const RuntimeOptions& runtime) {
  Params p;
  p.Action = action;
  p.Version = version;
  p.Protocol = protocol;
  p.Method = method;
  p.AuthType = auth_type;
  p.BodyType = body_type;
  return RunDirect(Style::kRpc, p, request, runtime, false);
}

clienterror::Result<DirectResult> Client::DoROARequest(
    const std::optional<std::string>& action, const std::optional<std::string>& version,
    const std::optional<std::string>& protocol, const std::optional<std::string>& method,
    const std::optional<std::string>& auth_type, const std::optional<std::string>& pathname,
    const std::optional<std::string>& body_type, const OpenApiRequest& request, const RuntimeOptions& runtime) {
  Params p;
  p.Action = action;
  p.Version = version;
  p.Protocol = protocol;
  p.Method = method;
  p.AuthType = auth_type;
  p.Pathname = pathname;
  p.BodyType = body_type;
  return RunDirect(Style::kRoaJson, p, request, runtime, false);
}

clienterror::Result<DirectResult> Client::DoROARequestWithForm(
    const std::optional<std::string>& action, const std::optional<std::string>& version,
    const std::optional<std::string>& protocol, const std::optional<std::string>& method,
    const std::optional<std::string>& auth_type, const std::optional<std::string>& pathname,
    const std::optional<std::string>& body_type, const OpenApiRequest& request, const RuntimeOptions& runtime) {
  Params p;
  p.Action = action;
  p.Version = version;
  p.Protocol = protocol;
  p.Method = method;
  p.AuthType = auth_type;
  p.Pathname = pathname;
  p.BodyType = body_type;
  return RunDirect(Style::kRoaForm, p, request, runtime, false);
}

clienterror::Result<DirectResult> Client::DoRequest(const Params& params, const OpenApiRequest& request,
                                                    const RuntimeOptions& runtime) {
  return RunDirect(Style::kGeneric, params, request, runtime, true);
}

clienterror::Result<DirectResult> Client::RunDirect(Style style, const Params& params, const OpenApiRequest& request,
                                                    const RuntimeOptions& runtime, bool validate_params) {
  if (validate_params) {
    if (auto err = kettu::Validate(&params)) return std::unexpected(err);
  }
  if (auto err = kettu::Validate(&request)) return std::unexpected(err);
  if (auto err = kettu::Validate(&runtime)) return std::unexpected(err);
  kettu::RuntimeSettingsMap settings = BuildRuntimeSettings(runtime);
  OpenApiLimitAnswer(settings, params);
  return RunAttempts(settings, [&] { return DirectAttempt(style, params, request, runtime, settings); });
}

clienterror::Result<DirectResult> Client::DirectAttempt(Style style, const Params& params,
                                                        const OpenApiRequest& request, const RuntimeOptions& runtime,
                                                        const kettu::RuntimeSettingsMap& settings) {
  const bool anonymous = params.AuthType && *params.AuthType == "Anonymous";
  const std::string method = params.Method.value_or("");
  kettu::Request http;
  http.Protocol = Protocol ? Protocol : params.Protocol;
  http.Method = params.Method;
  const StringMap* global_queries = OpenApiGlobalQueries(GlobalParameters);
  const StringMap* global_headers = OpenApiGlobalHeaders(GlobalParameters);
  const StringMap* extends_headers = OpenApiExtendsHeaders(runtime);
  const StringMap* request_query = request.Query ? request.Query.get() : &kOpenApiEmptyMap;
  const std::string host = Endpoint.value_or("");
  std::string hashed_payload;
  std::string algorithm;

  if (style == Style::kRpc) {
    http.Pathname = "/";
    const StringMap base_query{{"Action", params.Action.value_or("")},
                               {"Format", std::string("json")},
                               {"Version", params.Version.value_or("")},
                               {"Timestamp", openapi_util::GetTimestamp()},
                               {"SignatureNonce", kettu_utils::GetNonce()}};
    http.Query = kettu::Merge({&base_query, global_queries, request_query});
    const std::optional<StringMap> one_shot = GetRpcHeaders();
    const StringMap base_headers{{"host", host},
                                 {"x-vorn-version", params.Version.value_or("")},
                                 {"x-vorn-action", params.Action.value_or("")},
                                 {"user-agent", GetUserAgent()}};
    http.Headers =
        kettu::Merge({&base_headers, global_headers, extends_headers, one_shot ? &*one_shot : &kOpenApiEmptyMap});
    StringMap flat_body;
    if (request.Body && !request.Body->IsNull()) {
      SYLVANE_TRY(Json::Object body_map, kettu_utils::AssertAsMap(*request.Body));
      flat_body = OpenApiFlatten(Json(std::move(body_map)));
      http.Body = kettu::StreamOf(kettu_utils::ToFormString(&flat_body));
      kettu::SetHeaderAnyCase(http.Headers, "content-type", "application/x-www-form-urlencoded");
    }
    if (!anonymous) {
      if (GetType() == "bearer") {
        http.Query["BearerToken"] = GetBearerToken().value_or("");
        http.Query["SignatureType"] = "BEARERTOKEN";
      } else {
        SYLVANE_TRY(auto id, GetAccessKeyId());
        SYLVANE_TRY(auto secret, GetAccessKeySecret());
        SYLVANE_TRY(auto token, GetSecurityToken());
        if (OpenApiNonEmpty(token)) http.Query["SecurityToken"] = *token;
        http.Query["SignatureMethod"] = "HMAC-SHA1";
        http.Query["SignatureVersion"] = "1.0";
        http.Query["AccessKeyId"] = id.value_or("");
        const StringMap signed_params = kettu::Merge({&http.Query, &flat_body});
        http.Query["Signature"] = openapi_util::GetRPCSignature(signed_params, method, secret.value_or(""));
      }
    }
  } else if (style == Style::kRoaJson || style == Style::kRoaForm) {
    http.Pathname = params.Pathname;
    const StringMap standard{{"date", kettu_utils::GetDateUTCString()},
                             {"host", host},
                             {"accept", std::string("application/json")},
                             {"x-vorn-signature-nonce", kettu_utils::GetNonce()},
                             {"x-vorn-signature-method", std::string("HMAC-SHA1")},
                             {"x-vorn-signature-version", std::string("1.0")},
                             {"x-vorn-version", params.Version.value_or("")},
                             {"x-vorn-action", params.Action.value_or("")},
                             {"user-agent", GetUserAgent()}};
    const StringMap* request_headers = request.Headers ? request.Headers.get() : &kOpenApiEmptyMap;
    http.Headers = kettu::Merge({&standard, global_headers, extends_headers, request_headers});
    if (request.Body && !request.Body->IsNull()) {
      if (style == Style::kRoaJson) {
        std::optional<std::string> text;
        if (const std::string* s = request.Body->AsString()) {
          text = *s;
        } else {
          text = kettu_utils::ToJSONString(*request.Body);
        }
        http.Body = kettu::StreamOf(text.value_or(""));
        kettu::SetHeaderAnyCase(http.Headers, "content-type", "application/json; charset=utf-8");
      } else {
        SYLVANE_TRY(Json::Object body_map, kettu_utils::AssertAsMap(*request.Body));
        http.Body = kettu::StreamOf(openapi_util::ToForm(Json(std::move(body_map))));
        kettu::SetHeaderAnyCase(http.Headers, "content-type", "application/x-www-form-urlencoded");
      }
    }
    http.Query = request.Query ? kettu::Merge({global_queries, request_query}) : *global_queries;
    if (!anonymous) {
      if (GetType() == "bearer") {
        kettu::SetHeaderAnyCase(http.Headers, "x-vorn-bearer-token", GetBearerToken());
        kettu::SetHeaderAnyCase(http.Headers, "x-vorn-signature-type", "BEARERTOKEN");
      } else {
        SYLVANE_TRY(auto id, GetAccessKeyId());
        SYLVANE_TRY(auto secret, GetAccessKeySecret());
        SYLVANE_TRY(auto token, GetSecurityToken());
        if (OpenApiNonEmpty(token)) {
          kettu::SetHeaderAnyCase(http.Headers, "x-vorn-accesskey-id", id);
          kettu::SetHeaderAnyCase(http.Headers, "x-vorn-security-token", *token);
        }
        std::erase_if(http.Headers, [](const auto& h) { return kettu::SameHeaderName(h.first, "authorization"); });
        const std::string to_sign = openapi_util::GetStringToSign(http);
        kettu::SetHeaderAnyCase(
            http.Headers, "authorization",
            "vorn " + id.value_or("") + ":" + openapi_util::GetROASignature(to_sign, secret.value_or("")));
      }
    }
  } else {
    http.Pathname = params.Pathname;
    http.Query = kettu::Merge({global_queries, request_query});
    const StringMap base_headers{{"host", host},
                                 {"x-vorn-version", params.Version.value_or("")},
                                 {"x-vorn-action", params.Action.value_or("")},
                                 {"user-agent", GetUserAgent()},
                                 {"x-vorn-date", openapi_util::GetTimestamp()},
                                 {"x-vorn-signature-nonce", kettu_utils::GetNonce()},
                                 {"accept", std::string("application/json")}};
    const StringMap* request_headers = request.Headers ? request.Headers.get() : &kOpenApiEmptyMap;
    http.Headers = kettu::Merge({&base_headers, global_headers, extends_headers, request_headers});
    const bool rpc = params.Style && *params.Style == "RPC";
    if (rpc) {
      if (auto one_shot = GetRpcHeaders()) http.Headers = kettu::Merge({&http.Headers, &*one_shot});
    }
    algorithm = SignatureAlgorithm.value_or("VORN3-HMAC-SHA256");
    hashed_payload = openapi_util::HexEncode(openapi_util::Hash("", algorithm));
    if (request.Stream) {
      SYLVANE_TRY(std::string bytes, kettu_utils::ReadAsBytes(*request.Stream));
      hashed_payload = openapi_util::HexEncode(openapi_util::Hash(bytes, algorithm));
      http.Body = kettu::StreamOf(std::move(bytes));
      kettu::SetHeaderAnyCase(http.Headers, "content-type", "application/octet-stream");
    } else if (request.Body && !request.Body->IsNull()) {
      std::string bytes;
      if (params.ReqBodyType == "byte") {
        SYLVANE_TRY(bytes, kettu_utils::AssertAsBytes(*request.Body));
      } else if (params.ReqBodyType == "json") {
        if (const std::string* s = request.Body->AsString()) {
          bytes = *s;
        } else {
          bytes = kettu_utils::ToJSONString(*request.Body).value_or("");
        }
        kettu::SetHeaderAnyCase(http.Headers, "content-type", "application/json; charset=utf-8");
      } else {
        SYLVANE_TRY(Json::Object body_map, kettu_utils::AssertAsMap(*request.Body));
        bytes = openapi_util::ToForm(Json(std::move(body_map)));
        kettu::SetHeaderAnyCase(http.Headers, "content-type", "application/x-www-form-urlencoded");
      }
      hashed_payload = openapi_util::HexEncode(openapi_util::Hash(bytes, algorithm));
      http.Body = kettu::StreamOf(std::move(bytes));
    }
    kettu::SetHeaderAnyCase(http.Headers, "x-vorn-content-sha256", hashed_payload);
    if (!anonymous) {
      if (!Credential) return std::unexpected(clienterror::Plain("the client has no credential"));
      SYLVANE_TRY(credentials::CredentialModel model, Credential->GetCredential());
      if (model.Type == "bearer") {
        kettu::SetHeaderAnyCase(http.Headers, "x-vorn-bearer-token", model.BearerToken);
        if (rpc) {
          http.Query["SignatureType"] = "BEARERTOKEN";
        } else {
          kettu::SetHeaderAnyCase(http.Headers, "x-vorn-signature-type", "BEARERTOKEN");
        }
      } else {
        if (OpenApiNonEmpty(model.SecurityToken)) {
          kettu::SetHeaderAnyCase(http.Headers, "x-vorn-accesskey-id", model.AccessKeyId);
          kettu::SetHeaderAnyCase(http.Headers, "x-vorn-security-token", model.SecurityToken);
        }
        std::erase_if(http.Headers, [](const auto& h) { return kettu::SameHeaderName(h.first, "authorization"); });
        kettu::SetHeaderAnyCase(
            http.Headers, "Authorization",
            openapi_util::GetAuthorization(http, algorithm, hashed_payload, model.AccessKeyId.value_or(""),
                                           model.AccessKeySecret.value_or("")));
      }
    }
  }

  SYLVANE_TRY(kettu::Response response, kettu::DoRequest(http, &settings));

  if (kettu_utils::Is4xx(response.StatusCode) || kettu_utils::Is5xx(response.StatusCode)) {
    Json::Object err_map;
    auto ct = response.Headers.find("content-type");
    if (style == Style::kGeneric && ct != response.Headers.end() && ct->second == "text/xml;charset=utf-8") {
      SYLVANE_TRY(std::string text, kettu_utils::ReadAsString(*response.Body));
      auto parsed = kettu_xml::ParseXml(std::optional<std::string>(text));
      const Json* error_elem = parsed ? parsed->Find("Error") : nullptr;
      SYLVANE_TRY(err_map, kettu_utils::AssertAsMap(error_elem ? *error_elem : Json()));
    } else {
      SYLVANE_TRY(std::optional<Json> body, kettu_utils::ReadAsJSON(*response.Body));
      if (!body) {
        return std::unexpected(kettu::MakeDecodeError("status " + std::to_string(response.StatusCode.value_or(0)) +
                                                      " with an empty body"));
      }
      SYLVANE_TRY(err_map, kettu_utils::AssertAsMap(*body));
    }
    const int status = response.StatusCode.value_or(0);
    err_map["statusCode"] = Json(status);
    const Json* request_id = OpenApiEither(err_map, "RequestId", "requestId");
    if (request_id == nullptr && style == Style::kRoaJson) {
      auto it = err_map.find("requestid");
      if (it != err_map.end() && !it->second.IsNull()) request_id = &it->second;
    }
    Json::Object sdk;
    sdk.emplace("code", Json(OpenApiText(OpenApiEither(err_map, "Code", "code"))));
    sdk.emplace("message", Json("code: " + std::to_string(status) + ", " +
                                OpenApiText(OpenApiEither(err_map, "Message", "message")) +
                                " request id: " + OpenApiText(request_id)));
    sdk.emplace("description", Json(OpenApiText(OpenApiEither(err_map, "Description", "description"))));
    if (const Json* detail = OpenApiEither(err_map, "AccessDeniedDetail", "accessDeniedDetail")) {
      sdk.emplace("accessDeniedDetail", *detail);
    }
    sdk.emplace("data", Json(std::move(err_map)));
    return std::unexpected(kettu::ToError(kettu::NewSDKError(Json(std::move(sdk)))));
  }

  if (style == Style::kRoaJson && response.StatusCode == 204) {
    Json result;
    if (auto err = kettu::Convert(Json(Json::Object{{"headers", OpenApiHeadersJson(response.Headers)}}), result)) {
      return std::unexpected(err);
    }
    return DirectResult{std::move(result), nullptr};
  }

  const std::string body_type = params.BodyType.value_or("");
  Json::Object map;
  map.emplace("headers", OpenApiHeadersJson(response.Headers));
  map.emplace("statusCode", Json(response.StatusCode.value_or(0)));
  if (body_type == "binary") return DirectResult{Json(std::move(map)), response.Body};
  if (body_type == "byte") {
    SYLVANE_TRY(std::string bytes, kettu_utils::ReadAsBytes(*response.Body));
    map.emplace("body", Json(openapi_util::Base64Encode(bytes)));
  } else if (body_type == "string") {
    SYLVANE_TRY(std::string text, kettu_utils::ReadAsString(*response.Body));
    map.emplace("body", Json(std::move(text)));
  } else if (body_type == "json") {
    SYLVANE_TRY(std::optional<Json> body, kettu_utils::ReadAsJSON(*response.Body));
    SYLVANE_TRY(Json::Object obj, kettu_utils::AssertAsMap(body.value_or(Json())));
    map.emplace("body", Json(std::move(obj)));
  } else if (body_type == "array") {
    SYLVANE_TRY(std::optional<Json> body, kettu_utils::ReadAsJSON(*response.Body));
    map.emplace("body", body.value_or(Json()));
  } else if (style == Style::kGeneric) {
    SYLVANE_TRY(std::string text, kettu_utils::ReadAsString(*response.Body));
    map.emplace("body", Json(std::move(text)));
  }
  Json result;
  if (auto err = kettu::Convert(Json(std::move(map)), result)) return std::unexpected(err);
  return DirectResult{std::move(result), nullptr};
}

}  // namespace sylvane::sdk::openapi
