#pragma once

// Stateless utility services of the drive API client: stream readers, JSON
// text of any value (second version: no HTML escaping; first version in
// namespace v1: "<", ">", "&" escaped), unset tests, map and byte-list
// assertions, form encoding, status classes and the user agent. Any thread.
//
//   SYLVANE_TRY(std::optional<Json> body, kettu_utils::ReadAsJSON(*resp.Body));
//   std::string ua = kettu_utils::GetUserAgent(config_user_agent);

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/sdk/kettu/json.h"
#include "sylvane/sdk/kettu/stream.h"

namespace sylvane::sdk::kettu_utils {

using kettu::Json;
using kettu::StringMap;

// Reads the stream to its end and closes it. On a read failure the stream is
// left open and the error is returned (ReadAsString's text is then empty).
clienterror::Result<std::string> ReadAsString(kettu::Stream& stream);
clienterror::Result<std::string> ReadAsBytes(kettu::Stream& stream);
// The stream's bytes as one JSON value (numbers keep their literal text);
// nullopt for an empty stream (left unclosed). A bad body is a decode error.
clienterror::Result<std::optional<Json>> ReadAsJSON(kettu::Stream& stream);

// JSON text of a value, compact, maps with sorted keys; nullopt when it
// cannot be written (a number that is not finite). No value gives "null".
std::optional<std::string> ToJSONString(const std::optional<Json>& value);
// A text is its own JSON text: a new copy.
std::string ToJSONString(std::string_view text);
// A shared text is returned itself, not copied.
std::shared_ptr<std::string> ToJSONString(std::shared_ptr<std::string> text);
// A stream: everything read from it; nullopt when reading fails.
std::optional<std::string> ToJSONString(kettu::Stream& stream);

namespace v1 {
// The first version: "<", ">" and "&" inside JSON strings are escaped.
std::optional<std::string> ToJSONString(const std::optional<Json>& value);
std::string ToJSONString(std::string_view text);
std::shared_ptr<std::string> ToJSONString(std::shared_ptr<std::string> text);
}  // namespace v1

// Unset: no value, a null reference, a null map or list.
template <class T>
bool IsUnset(const std::optional<T>& v) {
  return !v.has_value();
}
template <class T>
bool IsUnset(const std::shared_ptr<T>& v) {
  return v == nullptr;
}
template <class T>
bool IsUnset(const T* v) {
  return v == nullptr;
}
inline bool IsUnset(std::nullptr_t) { return true; }

// The value as a map (a JSON object); otherwise fails with
// "<value> is not a map[string]interface{}" (the value in its default text).
clienterror::Result<Json::Object> AssertAsMap(const Json& value);
// A byte list. JSON values are never byte lists: fails with
// "<value> is not a []byte".
clienterror::Result<std::string> AssertAsBytes(const Json& value);

// Form encoding of a map: every entry by its default text ("%v"), pairs
// sorted by name, "+" for a blank, "%XX" for other bytes; "" for no map.
std::string ToFormString(const Json::Object* map);
std::string ToFormString(const StringMap* map);

bool Is4xx(std::optional<int> status);
bool Is5xx(std::optional<int> status);

// "CorvaneCloud (linux; amd64) gcc/12.2.0 Core/0.01 KettuDSL/1": the
// operating system, the processor architecture and the compiler run time.
const std::string& DefaultUserAgent();
// The default user agent, then one blank and the caller's text when it is
// not empty.
std::string GetUserAgent(const std::optional<std::string>& user_agent);

}  // namespace sylvane::sdk::kettu_utils
