#include "sylvane/sdk/kettu/value_helpers.h"

#include <array>

#include "sylvane/sdk/kettu/errors.h"

namespace sylvane::sdk::kettu {

namespace {

// Whether every number of the value can be written (is finite).
bool HelpersWritable(const Json& v) {
  switch (v.kind()) {
    case Json::Kind::kNumber:
      return IsJsonNumberLiteral(*v.NumberLiteral());
    case Json::Kind::kArray:
      for (const auto& e : *v.AsArray()) {
        if (!HelpersWritable(e)) return false;
      }
      return true;
    case Json::Kind::kObject:
      for (const auto& [k, e] : *v.AsObject()) {
        if (!HelpersWritable(e)) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

clienterror::Error Convert(const Json& source, Json& target) {
  if (!HelpersWritable(source)) return MakeDecodeError("json: unsupported value: a number that is not finite");
  target = source;
  return {};
}

clienterror::Error Convert(Json&& source, Json& target) {
  if (!HelpersWritable(source)) return MakeDecodeError("json: unsupported value: a number that is not finite");
  target = std::move(source);
  return {};
}

clienterror::Result<std::string> ReadBody(Response& response) {
  if (!response.Body) return std::string();
  std::string out;
  std::array<char, 512> chunk;
  for (;;) {
    auto n = response.Body->Read(chunk);
    if (!n) {
      response.Body->Close();
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    out.append(chunk.data(), *n);
  }
  response.Body->Close();
  return out;
}

}  // namespace sylvane::sdk::kettu
