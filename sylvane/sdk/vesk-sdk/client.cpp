#include "sylvane/sdk/vesk-sdk/client.h"

#include <optional>
#include <string>
#include <string_view>

#include "sylvane/sdk/gateway-vesk/client.h"
#include "sylvane/sdk/kettu/record.h"

namespace sylvane::sdk::vesk {

namespace {

openapi::Params VeskParams(const char* action, const char* path, const char* auth, const char* req_body_type) {
  openapi::Params p;
  p.SetAction(action)
      .SetVersion(kApiVersion)
      .SetProtocol("HTTPS")
      .SetPathname(path)
      .SetMethod("POST")
      .SetAuthType(auth)
      .SetBodyType("json")
      .SetReqBodyType(req_body_type)
      .SetStyle("ROA");
  return p;
}

// The field of a response record that holds the decoded body, if any.
const kettu::FieldInfo* VeskBodyField(const kettu::RecordInfo& info) {
  for (const auto& f : info.fields) {
    if (std::string_view(f.key) == "body") return &f;
  }
  return nullptr;
}

// Runs one operation: body of the set fields, the call, and the answer
// decoded leniently straight from its text into the response record.
template <class Req, class Resp>
clienterror::Result<std::shared_ptr<Resp>> VeskCall(Client& client, const Req* request, const char* action,
                                                    const char* path, const char* auth,
                                                    const std::shared_ptr<StringMap>& headers,
                                                    const RuntimeOptions& runtime) {
  openapi::OpenApiRequest req;
  req.Headers = headers;
  if (request != nullptr) {
    if (auto err = kettu::Validate(request)) return std::unexpected(err);
    // A body that cannot be written (a float that is not finite) stays
    // unset: the request then goes without a body.
    req.Body = kettu::BodyOf(*request);
  }
  const openapi::Params params = VeskParams(action, path, auth, request != nullptr ? "json" : "none");
  auto response = std::make_shared<Resp>();
  const kettu::RecordInfo& info = kettu::RecordInfoOf<Resp>();
  const kettu::FieldInfo* body_field = VeskBodyField(info);
  auto decode = [&](const std::optional<std::string>& text) {
    openapi::BodyDecodeOutcome out;
    *response = Resp();
    if (!text || text->empty()) return out;
    if (body_field == nullptr) {
      // No record to fill, but the answer must still be JSON.
      if (auto parsed = kettu::ParseJson(*text); !parsed) out.text_error = parsed.error();
      return out;
    }
    bool syntax = false;
    clienterror::Error err = kettu::FieldDecodeText(*body_field, *text, response.get(), &syntax);
    (syntax ? out.text_error : out.decode_error) = std::move(err);
    return out;
  };
  SYLVANE_TRY(openapi::AnswerHead head, client.ExecuteDecode(params, req, runtime, decode));
  using kettu::Json;
  Json::Object fields;
  Json::Object header_map;
  for (const auto& [k, v] : head.headers) header_map.emplace_hint(header_map.end(), k, v ? Json(*v) : Json());
  fields.emplace("headers", Json(std::move(header_map)));
  fields.emplace("statusCode", Json(head.statusCode));
  if (auto err = kettu::Convert(Json(std::move(fields)), *response)) return std::unexpected(err);
  return response;
}

}  // namespace

clienterror::Error Client::Init(openapi::Config* config) {
  if (auto err = openapi::Client::Init(config)) return err;
  Spi = std::make_shared<gateway_vesk::Client>();
  SignatureAlgorithm = "v2";
  EndpointRule = "";
  return {};
}

#define SYLVANE_VESK_DEFINE(Name, Path, Auth)                                                                   \
  clienterror::Result<std::shared_ptr<Name##Response>> Client::Name##WithOptions(                               \
      const Name##Request& request, const std::shared_ptr<StringMap>& headers, const RuntimeOptions& runtime) { \
    return VeskCall<Name##Request, Name##Response>(*this, &request, #Name, Path, Auth, headers, runtime);       \
  }                                                                                                             \
  clienterror::Result<std::shared_ptr<Name##Response>> Client::Name(const Name##Request& request) {             \
    return Name##WithOptions(request, std::make_shared<StringMap>(), RuntimeOptions{});                         \
  }
SYLVANE_VESK_OPERATIONS(SYLVANE_VESK_DEFINE)
#undef SYLVANE_VESK_DEFINE

clienterror::Result<std::shared_ptr<GetAppLoggingInfoResponse>> Client::GetAppLoggingInfoWithOptions(
    const std::shared_ptr<StringMap>& headers, const RuntimeOptions& runtime) {
  return VeskCall<GetAppLoggingInfoResponse, GetAppLoggingInfoResponse>(
      *this, nullptr, "GetAppLoggingInfo", "/v2/app/get_logging_info", "AK", headers, runtime);
}

clienterror::Result<std::shared_ptr<GetAppLoggingInfoResponse>> Client::GetAppLoggingInfo() {
  return GetAppLoggingInfoWithOptions(std::make_shared<StringMap>(), RuntimeOptions{});
}

}  // namespace sylvane::sdk::vesk
