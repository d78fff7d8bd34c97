#pragma once

// HMAC-SHA1 signing for the drive gateway's key-mode signature. Pure, any
// thread.

#include <string>
#include <string_view>

namespace sylvane::sdk::morvellan_signature_util {

// The 20-byte HMAC-SHA1 of text under the key bytes.
std::string HmacSHA1SignByBytes(std::string_view text, std::string_view key_bytes);
// The same with a key text.
inline std::string HmacSHA1Sign(std::string_view text, std::string_view key) { return HmacSHA1SignByBytes(text, key); }

}  // namespace sylvane::sdk::morvellan_signature_util
