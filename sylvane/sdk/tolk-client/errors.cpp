#include "sylvane/sdk/tolk-client/errors.h"

#include <memory>
#include <string>
#include <utility>

namespace sylvane::sdk::tolk {

void AppendJson(std::string& out, std::string_view text) { clienterror::AppendJsonString(out, text, true, true); }

std::string Error::Text() const {
  std::string out = "{\n    \"httpCode\": " + std::to_string(HTTPCode) + ",\n    \"errorCode\": ";
  AppendJson(out, Code);
  out += ",\n    \"errorMessage\": ";
  AppendJson(out, Message);
  out += ",\n    \"requestID\": ";
  AppendJson(out, RequestID);
  out += "\n}";
  return out;
}

std::string BadResponseError::Text() const {
  std::string out = "{\n    \"RespBody\": ";
  AppendJson(out, RespBody);
  out += ",\n    \"RespHeader\": {";
  bool first = true;
  for (const auto& [name, values] : RespHeader) {
    out += first ? "\n        " : ",\n        ";
    first = false;
    AppendJson(out, name);
    out += ": [";
    for (std::size_t i = 0; i < values.size(); ++i) {
      out += i == 0 ? "\n            " : ",\n            ";
      AppendJson(out, values[i]);
    }
    out += values.empty() ? "]" : "\n        ]";
  }
  out += first ? "}" : "\n    }";
  out += ",\n    \"HTTPCode\": " + std::to_string(HTTPCode) + "\n}";
  return out;
}

clienterror::Error MakeError(int http_code, std::string code, std::string message, std::string request_id) {
  auto e = std::make_shared<Error>();
  e->HTTPCode = http_code;
  e->Code = std::move(code);
  e->Message = std::move(message);
  e->RequestID = std::move(request_id);
  return clienterror::Error(std::move(e));
}

clienterror::Error MakeBadResponse(std::string body, std::map<std::string, std::vector<std::string>> headers,
                                   int http_code) {
  auto e = std::make_shared<BadResponseError>();
  e->RespBody = std::move(body);
  e->RespHeader = std::move(headers);
  e->HTTPCode = http_code;
  return clienterror::Error(std::move(e));
}

const Error* AsServiceError(const clienterror::Error& err) { return dynamic_cast<const Error*>(err.Node()); }

const BadResponseError* AsBadResponse(const clienterror::Error& err) {
  return dynamic_cast<const BadResponseError*>(err.Node());
}

clienterror::Error NewClientError(const clienterror::Error& err) {
  if (!err) return {};
  if (AsServiceError(err) != nullptr) return err;
  auto e = std::make_shared<Error>();
  e->HTTPCode = -1;
  e->Code = "ClientError";
  e->Message = err.Text();
  e->Wrapped = err;
  return clienterror::Error(std::move(e));
}

clienterror::Error NewClientError(std::string message) { return MakeError(-1, "ClientError", std::move(message)); }

}  // namespace sylvane::sdk::tolk
