#include "sylvane/sdk/kettu-utils/services.h"

#include <fmt/format.h>

#include <vector>

#include "sylvane/sdk/kettu/errors.h"

namespace sylvane::sdk::kettu_utils {

namespace {

// Reads everything; the stream is closed only after a complete read.
clienterror::Result<std::string> ServicesReadAll(kettu::Stream& stream) {
  std::string out;
  std::vector<char> buf(16 * 1024);
  for (;;) {
    SYLVANE_TRY(std::size_t n, stream.Read(buf));
    if (n == 0) break;
    out.append(buf.data(), n);
  }
  return out;
}

std::optional<std::string> ServicesJsonText(const std::optional<Json>& value, bool escape_html) {
  if (!value) return std::string("null");
  return kettu::WriteJson(*value, {.escape_html = escape_html, .indent = 0});
}

constexpr const char* ServicesArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

std::string ServicesFormValue(const Json& v) { return v.DefaultText(); }

}  // namespace

clienterror::Result<std::string> ReadAsString(kettu::Stream& stream) {
  SYLVANE_TRY(std::string text, ServicesReadAll(stream));
  stream.Close();
  return text;
}

clienterror::Result<std::string> ReadAsBytes(kettu::Stream& stream) { return ReadAsString(stream); }

clienterror::Result<std::optional<Json>> ReadAsJSON(kettu::Stream& stream) {
  SYLVANE_TRY(std::string text, ServicesReadAll(stream));
  if (text.empty()) return std::optional<Json>();
  stream.Close();
  SYLVANE_TRY(Json value, kettu::ParseJson(text));
  return std::optional<Json>(std::move(value));
}

std::optional<std::string> ToJSONString(const std::optional<Json>& value) { return ServicesJsonText(value, false); }
std::string ToJSONString(std::string_view text) { return std::string(text); }
std::shared_ptr<std::string> ToJSONString(std::shared_ptr<std::string> text) { return text; }
std::optional<std::string> ToJSONString(kettu::Stream& stream) {
  auto text = ServicesReadAll(stream);
  if (!text) return std::nullopt;
  stream.Close();
  return std::move(*text);
}

namespace v1 {
std::optional<std::string> ToJSONString(const std::optional<Json>& value) { return ServicesJsonText(value, true); }
std::string ToJSONString(std::string_view text) { return std::string(text); }
std::shared_ptr<std::string> ToJSONString(std::shared_ptr<std::string> text) { return text; }
}  // namespace v1

clienterror::Result<Json::Object> AssertAsMap(const Json& value) {
  if (const auto* obj = value.AsObject()) return *obj;
  return std::unexpected(kettu::MakeDecodeError(value.DefaultText() + " is not a map[string]interface{}"));
}

clienterror::Result<std::string> AssertAsBytes(const Json& value) {
  return std::unexpected(kettu::MakeDecodeError(value.DefaultText() + " is not a []byte"));
}

std::string ToFormString(const Json::Object* map) {
  if (map == nullptr) return {};
  StringMap pairs;
  for (const auto& [k, v] : *map) pairs.emplace(k, ServicesFormValue(v));
  return kettu::FormEncode(pairs);
}

std::string ToFormString(const StringMap* map) {
  if (map == nullptr) return {};
  StringMap pairs;
  // An absent value prints as "<nil>" in the default text form.
  for (const auto& [k, v] : *map) pairs.emplace(k, v ? *v : std::string("<nil>"));
  return kettu::FormEncode(pairs);
}

bool Is4xx(std::optional<int> status) { return status && *status >= 400 && *status < 500; }
bool Is5xx(std::optional<int> status) { return status && *status >= 500 && *status < 600; }

const std::string& DefaultUserAgent() {
  static const std::string ua = fmt::format("CorvaneCloud (linux; {}) gcc/{}.{}.{} Core/0.01 KettuDSL/1",
                                            ServicesArch(), __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
  return ua;
}

std::string GetUserAgent(const std::optional<std::string>& user_agent) {
  if (!user_agent || user_agent->empty()) return DefaultUserAgent();
  return DefaultUserAgent() + " " + *user_agent;
}

}  // namespace sylvane::sdk::kettu_utils
