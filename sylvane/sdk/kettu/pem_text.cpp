#include "sylvane/sdk/kettu/pem_text.h"

#include <openssl/evp.h>

#include <mutex>
#include <utility>

namespace sylvane::sdk::kettu {

struct PemText::Shared {
  explicit Shared(std::string t) : text(std::move(t)) {}
  const std::string text;
  mutable std::once_flag hashed;
  mutable std::string digest;  // set once, under `hashed`
};

namespace {

std::string PemTextSha256Hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

}  // namespace

std::shared_ptr<const PemText::Shared> PemText::Empty() {
  // Outlives every static that may hold a copy.
  static const auto* empty = new std::shared_ptr<const Shared>(std::make_shared<const Shared>(""));
  return *empty;
}

PemText::PemText() : shared_(Empty()) {}
PemText::PemText(std::string text)
    : shared_(text.empty() ? Empty() : std::make_shared<const Shared>(std::move(text))) {}
PemText::PemText(const char* text) : PemText(std::string(text == nullptr ? "" : text)) {}

const std::string& PemText::str() const { return shared_->text; }

const std::string& PemText::Digest() const {
  std::call_once(shared_->hashed, [this] { shared_->digest = PemTextSha256Hex(shared_->text); });
  return shared_->digest;
}

}  // namespace sylvane::sdk::kettu
