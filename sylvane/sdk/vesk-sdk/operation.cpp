#include "sylvane/sdk/vesk-sdk/operation.h"

#include <string_view>
#include <utility>

#include "sylvane/sdk/kettu/errors.h"
#include "sylvane/sdk/kettu/record_kind.h"
#include "sylvane/sdk/openapi-util/openapi_util.h"

namespace sylvane::sdk::vesk {

namespace {

using kettu::Json;

const kettu::FieldInfo* OpField(const kettu::RecordInfo& info, std::string_view key) {
  for (const auto& f : info.fields) {
    if (std::string_view(f.key) == key) return &f;
  }
  return nullptr;
}

// The set fields of the request as they travel, copied first into the twin
// where the operation has one: a list the twin holds as text travels as its
// entries joined by ",".
clienterror::Result<Json> OpFields(const OperationInfo& op, const void* request, std::shared_ptr<void>& twin) {
  SYLVANE_TRY(Json fields, kettu::RecordBodyOrError(op.request(), request));
  if (op.twin == nullptr) return fields;
  const kettu::RecordInfo& info = op.twin();
  Json::Object copied;
  for (auto& [key, value] : *fields.AsObject()) {
    const kettu::FieldInfo* f = OpField(info, key);
    if (f == nullptr) continue;
    if (f->kind == kettu::FieldKind::kText && value.AsArray() != nullptr) {
      copied.emplace(key, Json(openapi_util::ArrayToStringWithSpecifiedStyle(value, key, "simple")));
    } else {
      copied.emplace(key, std::move(value));
    }
  }
  twin = op.make_twin();
  if (auto err = kettu::RecordDecode(info, Json(std::move(copied)), twin.get())) return std::unexpected(err);
  return kettu::RecordBodyOrError(info, twin.get());
}

// Builds what the request carries; fails (nothing sent) when it cannot be
// written.
clienterror::Error OpBuild(const OperationInfo& op, const void* request, openapi::OpenApiRequest& req) {
  if (op.request == nullptr || request == nullptr) return {};
  if (auto err = kettu::RecordValidate(op.request(), request)) return err;
  std::shared_ptr<void> twin;
  SYLVANE_TRY(Json fields, OpFields(op, request, twin));
  switch (op.travel) {
    case OperationTravel::kJson:
    case OperationTravel::kForm:
      req.Body = std::move(fields);
      break;
    case OperationTravel::kQuery:
      req.Query = std::make_shared<kettu::StringMap>(openapi_util::Query(fields));
      break;
    case OperationTravel::kText: {
      Json::Object& obj = *fields.AsObject();
      if (auto it = obj.find("body"); it != obj.end()) {
        // A bytes field travels as its Base64 text everywhere else; as the
        // body itself it goes out as the bytes.
        const kettu::FieldInfo* f = OpField(op.request(), "body");
        if (f != nullptr && f->kind == kettu::FieldKind::kBytes && op.twin == nullptr) {
          req.Body = Json(*kettu::SlotOf<kettu::FieldKind::kBytes>(*f, request));
        } else {
          req.Body = std::move(it->second);
        }
        obj.erase(it);
      }
      if (!obj.empty()) req.Query = std::make_shared<kettu::StringMap>(openapi_util::Query(fields));
      break;
    }
    case OperationTravel::kNone:
      break;
  }
  return {};
}

openapi::Params OpParams(const OperationInfo& op) {
  static constexpr const char* kBodyTypes[] = {"json", "array", "string", "binary", "none"};
  openapi::Params p;
  p.SetAction(op.name)
      .SetVersion(kApiVersion)
      .SetProtocol("HTTPS")
      .SetPathname(op.path)
      .SetMethod(op.method)
      .SetAuthType(op.auth)
      .SetBodyType(kBodyTypes[static_cast<int>(op.answer)])
      .SetReqBodyType(op.travel == OperationTravel::kForm ? "formData" : "json")
      .SetStyle("ROA");
  return p;
}

clienterror::Error OpFillHead(const kettu::RecordInfo& info, const openapi::AnswerHead& head, void* response) {
  Json::Object fields;
  Json::Object header_map;
  for (const auto& [k, v] : head.headers) header_map.emplace_hint(header_map.end(), k, v ? Json(*v) : Json());
  fields.emplace("headers", Json(std::move(header_map)));
  fields.emplace("statusCode", Json(head.statusCode));
  Json source(std::move(fields));
  return kettu::RecordDecodeMove(info, source, response);
}

}  // namespace

clienterror::Error RunOperationInto(openapi::Client& client, const OperationInfo& op, const void* request,
                                    const std::shared_ptr<kettu::StringMap>& headers,
                                    const kettu_utils::RuntimeOptions& runtime, void* response,
                                    const kettu::ObjectKind& kind) {
  auto reset = [&kind](void* r) {
    kind.destroy(r);
    kind.construct(r);
  };
  openapi::OpenApiRequest req;
  req.Headers = headers;
  if (auto err = OpBuild(op, request, req)) return err;
  const openapi::Params params = OpParams(op);
  const kettu::RecordInfo& info = op.response();
  const kettu::FieldInfo* body_field = OpField(info, "body");

  if (op.answer == OperationAnswer::kBinary) {
    const bool handed_on = body_field != nullptr && body_field->kind == kettu::FieldKind::kOpaque;
    std::shared_ptr<kettu::Stream> body;
    std::optional<std::int64_t> keep;
    if (!handed_on) keep = kUnreadAnswerBytes;
    SYLVANE_TRY(openapi::AnswerHead head, client.ExecuteStream(params, req, runtime, keep, &body));
    reset(response);
    if (handed_on) {
      *static_cast<std::shared_ptr<kettu::Stream>*>(body_field->access(response)) = std::move(body);
    } else if (body) {
      body->Close();
    }
    return OpFillHead(info, head, response);
  }

  auto decode = [&](const std::optional<std::string>& text) {
    openapi::BodyDecodeOutcome out;
    reset(response);
    if (!text || text->empty() || op.answer == OperationAnswer::kNone) return out;
    if (body_field == nullptr) {
      // No record to fill, but a JSON answer must still be JSON.
      if (op.answer != OperationAnswer::kText) {
        if (auto parsed = kettu::ParseJson(*text); !parsed) out.text_error = parsed.error();
      }
      return out;
    }
    if (op.answer == OperationAnswer::kText && body_field->kind == kettu::FieldKind::kText) {
      *static_cast<std::optional<std::string>*>(body_field->access(response)) = *text;
      return out;
    }
    bool syntax = false;
    clienterror::Error err = kettu::FieldDecodeText(*body_field, *text, response, &syntax);
    (syntax ? out.text_error : out.decode_error) = std::move(err);
    return out;
  };
  SYLVANE_TRY(openapi::AnswerHead head, client.ExecuteDecode(params, req, runtime, decode));
  return OpFillHead(info, head, response);
}

DefaultCallOptions::DefaultCallOptions() : headers(std::make_shared<kettu::StringMap>()) {}
DefaultCallOptions::~DefaultCallOptions() = default;

}  // namespace sylvane::sdk::vesk
