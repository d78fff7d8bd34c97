#pragma once

// Test helper: a key store with a fixed key (or none at all), so tests can
// open what the store sealed and see a missing key fail. Thread-safe; tests
// of this package only.

#include <string>
#include <string_view>

#include "sylvane/common/datatransfer/sharetokenprovider/key_store.h"

namespace sylvane::sharetokentest {

class FixedKeyStore final : public datatransfer::sharetokenprovider::KeyStore {
 public:
  // An empty key: every Key() fails.
  explicit FixedKeyStore(std::string key, std::string version = datatransfer::sharetokenprovider::kSealedVersionFile)
      : key_(std::move(key)), version_(std::move(version)) {}
  clienterror::Result<std::string> Key() override {
    if (key_.empty())
      return std::unexpected(clienterror::New(datatransfer::sharetokenprovider::ErrKeyStoreUnavailable, "no key"));
    return key_;
  }
  const std::string& Version() const override { return version_; }

 private:
  std::string key_;
  std::string version_;
};

// Lower-case hex of bytes, as the openssl tool takes keys.
inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

inline std::string TestKey() { return std::string("0123456789abcdef0123456789ABCDEF"); }

}  // namespace sylvane::sharetokentest
