#include "sylvane/sdk/vesk-sdk/client.h"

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

// Runs one operation: body of the set fields, Execute, lenient decoding.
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
  SYLVANE_TRY(kettu::Json result, client.Execute(params, req, runtime));
  auto response = std::make_shared<Resp>();
  if (auto err = kettu::Convert(std::move(result), *response)) return std::unexpected(err);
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
