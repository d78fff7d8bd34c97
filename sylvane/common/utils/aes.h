#pragma once

// AES-CBC with PKCS#7 padding and base64 text, used for share-link
// passwords. A wrong key size or damaged input is an error value, never a
// crash. Pure functions; any thread.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::utils {

SYLVANE_ERROR_CODE(ErrAesKeySize);
SYLVANE_ERROR_CODE(ErrAesCipherText);

// Appends block_size - len % block_size bytes of that value (a whole block
// when the length is already a multiple).
std::string PKCS7Padding(std::string_view data, std::size_t block_size);

// AES-128/192/256 by key length (16, 24 or 32 bytes), CBC with the first 16
// key bytes as IV; the result is standard base64 with "=" padding.
clienterror::Result<std::string> AesEncrypt(std::string_view plain, std::string_view key);

// Inverse of AesEncrypt. Text that is not base64, not a non-empty whole
// number of blocks, or whose padding is not valid PKCS#7 is refused.
clienterror::Result<std::string> AesDecrypt(std::string_view base64_text, std::string_view key);

std::string Base64Encode(std::string_view bytes);
clienterror::Result<std::string> Base64Decode(std::string_view text);

}  // namespace sylvane::utils
