#pragma once

// Signing and parameter encoding of the drive API client: the ROA and RPC
// signatures, the generic "VORN3-*" authorisation (HMAC-SHA256, RSA-SHA256,
// HMAC-SM3), flattening of nested parameters, form and list encodings, and
// the copying of one record into another.
// Pure functions (GetTimestamp reads the clock, RSA signing the system's
// random source); any thread.
//
//   std::string s = GetStringToSign(request);
//   std::string sig = GetROASignature(s, secret);

#include <optional>
#include <string>
#include <string_view>

#include "sylvane/common/runtime/clock.h"
#include "sylvane/sdk/kettu/json.h"
#include "sylvane/sdk/kettu/record.h"
#include "sylvane/sdk/kettu/stream.h"
#include "sylvane/sdk/kettu/transport.h"

namespace sylvane::sdk::openapi_util {

using kettu::Json;
using kettu::StringMap;

// ROA: METHOD, accept, content-md5, content-type, date (one line each), the
// "x-vorn-*" headers lower-cased and sorted ("name:value", values as given),
// then the resource (path and the sorted query, unescaped).
std::string GetStringToSign(const kettu::Request& request);
// Base64 of HMAC-SHA1 keyed with the secret.
std::string GetROASignature(std::string_view string_to_sign, std::string_view secret);

// RPC: Base64 of HMAC-SHA1 keyed with secret + "&" over
// METHOD "&%2F&" formEscape(canonical query).
std::string GetRPCSignature(const StringMap& signed_params, std::string_view method, std::string_view secret);
// The RPC string to sign (exposed for tests).
std::string BuildRpcStringToSign(const StringMap& signed_params, std::string_view method);

// The generic signed style's "Authorization" value.
std::string GetAuthorization(const kettu::Request& request, std::string_view algorithm, std::string_view hashed_payload,
                             std::string_view access_key_id, std::string_view access_key_secret);
// The canonical request (exposed for tests).
std::string BuildCanonicalRequest(const kettu::Request& request, std::string_view hashed_payload,
                                  std::string* signed_headers);

// SHA-256 or SM3 by algorithm name; empty for any other name.
std::string Hash(std::string_view bytes, std::string_view algorithm);
std::string HexEncode(std::string_view bytes);
// HMAC-SHA256, RSA PKCS#1 v1.5 over SHA-256 (the secret holds the private
// key) or HMAC-SM3; empty for any other name.
std::string SignatureMethod(std::string_view secret, std::string_view string_to_sign, std::string_view algorithm);
// RSA PKCS#1 v1.5 SHA-256 signature with a PKCS#8 key (PEM, or its Base64
// body alone); empty on any failure.
std::string RsaSign(std::string_view text, std::string_view private_key);

// "YYYY-MM-DDThh:mm:ssZ", UTC.
std::string GetTimestamp(const runtime::Clock& clock);
std::string GetTimestamp();

// Standard Base64 with "=" fill, and its decoding (nullopt when invalid).
std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);

// Flattening: an object's members under their names, lists as "k.1",
// "k.2", nested objects as "k.name"; null writes nothing; other values in
// their default text form. A value that is not an object gives an empty map.
StringMap Query(const Json& value);
// Form encoding of the flattened map (sorted, escaped, "&"-joined).
std::string ToForm(const Json& value);

// List parameter styles: "repeatList" (p.1=x&&p.2=y, unescaped), "simple"
// (","), "spaceDelimited" (" "), "pipeDelimited" ("|"), "json"; unset value
// or another style: "".
std::string ArrayToStringWithSpecifiedStyle(const std::optional<Json>& value, std::string_view prefix,
                                            std::string_view style);

// The value as a map: an object stays, anything else (unset included) gives
// nullopt. Records reach it as kettu::BodyOf(record).
std::optional<Json> ParseToMap(const std::optional<Json>& value);

// Whether a one-member object decodes cleanly into a fresh record of the
// target's type (the target itself is not touched).
using ConvertProbe = bool (*)(const kettu::RecordInfo& target_info, const Json& member);

// The type-erased form of Convert below.
void ConvertRecord(const kettu::RecordInfo& source_info, const void* source, const kettu::RecordInfo& target_info,
                   void* target, ConvertProbe fits);

// Copies a record into another by JSON key: every field of the source, in
// declared order, goes under its key into one object (an absent field as
// null, a later field of the same key replacing an earlier one; opaque
// fields such as streams are left out); that object is written as JSON, read
// back, and each member decoded into the target on its own (lenient kinds,
// record.h). A member that does not fit its field (a list for a text) leaves
// that field exactly as it was while the others still apply; keys without a
// field are ignored. A source that cannot be written as JSON (a non-finite
// number) leaves the whole target unchanged. Nothing is reported.
template <class S, class T>
void Convert(const S& source, T& target) {
  ConvertRecord(kettu::RecordInfoOf<S>(), &source, kettu::RecordInfoOf<T>(), &target,
                [](const kettu::RecordInfo& info, const Json& member) {
                  T probe{};
                  return !kettu::RecordDecode(info, member, &probe);
                });
}

}  // namespace sylvane::sdk::openapi_util
