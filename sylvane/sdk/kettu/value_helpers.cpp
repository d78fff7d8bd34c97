#include "sylvane/sdk/kettu/value_helpers.h"

#include <array>

#include "sylvane/sdk/kettu/errors.h"

namespace sylvane::sdk::kettu {

clienterror::Error Convert(const Json& source, Json& target) {
  if (!WriteJson(source).has_value()) return MakeDecodeError("json: unsupported value: a number that is not finite");
  target = source;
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
