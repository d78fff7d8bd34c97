#include "sylvane/sdk/morvellan-signature-util/signature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace sylvane::sdk::morvellan_signature_util {

std::string HmacSHA1SignByBytes(std::string_view text, std::string_view key_bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key_bytes.data(), static_cast<int>(key_bytes.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

}  // namespace sylvane::sdk::morvellan_signature_util
