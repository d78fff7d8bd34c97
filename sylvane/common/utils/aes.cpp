/*
 * Encrypts text to base64 and back with AES-CBC through OpenSSL's EVP calls. AesEncrypt pads, runs
 * Crypt and encodes; AesDecrypt decodes, runs Crypt and then checks and strips the padding itself.
 * Failures along the way come back as error values with one of two codes, one for the key size and
 * one for everything else. No state is kept between calls.
 */
#include "sylvane/common/utils/aes.h"

#include <openssl/evp.h>

#include <limits>
#include <memory>

#include <fmt/format.h>

namespace sylvane::utils {
namespace {

constexpr std::size_t kBlock = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

clienterror::Result<const EVP_CIPHER*> CipherFor(std::string_view key) {
  switch (key.size()) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      return std::unexpected(
          clienterror::New(ErrAesKeySize, fmt::format("invalid key size {}", key.size()), "KeySize", key.size()));
  }
}

// Runs the raw block transform; padding is handled by the callers.
clienterror::Result<std::string> Crypt(std::string_view in, std::string_view key, bool encrypt) {
  auto cipher = CipherFor(key);
  if (!cipher) return std::unexpected(cipher.error());
  // The owner frees the context on every return path, including the early errors below.
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // The key pointer is also passed as the IV. CBC reads 16 IV bytes, and CipherFor has already
  // refused any shorter key, so the read stays in bounds. With padding switched off, OpenSSL
  // neither adds nor strips bytes, and the input must be whole blocks.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), *cipher, nullptr, k, k, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return std::unexpected(clienterror::New(ErrAesCipherText, "cipher init failed"));
  }
  // The cipher calls count in int; larger inputs are refused, not truncated.
  if (in.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) - kBlock) {
    return std::unexpected(clienterror::New(ErrAesCipherText, "input too large", "Length", in.size()));
  }
  // The spare block is room for what the cipher calls may write beyond the input length; the
  // resize at the end trims it.
  std::string out(in.size() + kBlock, '\0');
  int n = 0;
  int tail = 0;
  // The final call writes after the n bytes already produced. With padding off it adds nothing for
  // whole blocks and fails if a partial block is left over.
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1) {
    return std::unexpected(clienterror::New(ErrAesCipherText, "cipher failed"));
  }
  // The signed counts are tested before the casts, since a negative one would turn into a huge
  // size.
  if (n < 0 || tail < 0 || static_cast<std::size_t>(n) + static_cast<std::size_t>(tail) > out.size()) {
    return std::unexpected(clienterror::New(ErrAesCipherText, "cipher failed"));
  }
  out.resize(static_cast<std::size_t>(n) + static_cast<std::size_t>(tail));
  return out;
}

}  // namespace

std::string PKCS7Padding(std::string_view data, std::size_t block_size) {
  // A zero block size has no padding (and must not divide by zero).
  if (block_size == 0) return std::string(data);
  // The result runs from 1 to block_size and is never 0, so the last byte always tells how much to
  // strip: 10 bytes with a block of 16 get six bytes of value 6.
  const std::size_t pad = block_size - data.size() % block_size;
  std::string out(data);
  out.append(pad, static_cast<char>(pad));
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  // Each started group of 3 bytes takes 4 characters, so 4 bytes need 8. EVP_EncodeBlock also
  // writes a closing NUL, which lands on the string's own terminator and is not counted in n.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

clienterror::Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::unexpected(clienterror::New(ErrAesCipherText, "illegal base64 data: length is not a multiple of 4"));
  }
  // The block decoder takes "=" anywhere and skips blanks; standard base64
  // allows only its alphabet, with at most two "=" at the very end.
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  // Counted even when the last character is not "=". For "AB=C" pad is 1, so the loop still
  // reaches the "=" at index 2 and refuses it; for "A===" it stops at index 1.
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  for (std::size_t i = 0; i + pad < text.size(); ++i) {
    const char c = text[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) {
      return std::unexpected(
          clienterror::New(ErrAesCipherText, fmt::format("illegal base64 data at input byte {}", i)));
    }
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::unexpected(clienterror::New(ErrAesCipherText, "illegal base64 data"));
  // The block decoder keeps the bytes that "=" stands for; drop them.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

clienterror::Result<std::string> AesEncrypt(std::string_view plain, std::string_view key) {
  // Crypt checks the key again; checking here first fails before the text is copied and padded.
  auto cipher = CipherFor(key);
  if (!cipher) return std::unexpected(cipher.error());
  auto sealed = Crypt(PKCS7Padding(plain, kBlock), key, true);
  if (!sealed) return std::unexpected(sealed.error());
  return Base64Encode(*sealed);
}

clienterror::Result<std::string> AesDecrypt(std::string_view base64_text, std::string_view key) {
  // The key is checked before the text, so a bad key size is reported as such even when the text
  // is damaged too.
  auto cipher = CipherFor(key);
  if (!cipher) return std::unexpected(cipher.error());
  auto raw = Base64Decode(base64_text);
  if (!raw) return std::unexpected(raw.error());
  // Empty input is refused here because reading the last byte below needs at least one block.
  if (raw->empty() || raw->size() % kBlock != 0) {
    return std::unexpected(
        clienterror::New(ErrAesCipherText, "cipher text is not a whole number of blocks", "Length", raw->size()));
  }
  auto plain = Crypt(*raw, key, false);
  if (!plain) return std::unexpected(plain.error());
  // Every pad byte is checked: a wrong key or damaged text must not come
  // back as plausible plain text.
  const auto pad = static_cast<unsigned char>(plain->back());
  if (pad == 0 || pad > kBlock || pad > plain->size()) {
    return std::unexpected(clienterror::New(ErrAesCipherText, "invalid padding", "Pad", static_cast<int>(pad)));
  }
  // A block ending in 02 01 03 claims 3 pad bytes; the first one checked is 02, so it is refused.
  for (std::size_t i = plain->size() - pad; i < plain->size(); ++i) {
    if (static_cast<unsigned char>((*plain)[i]) != pad) {
      return std::unexpected(clienterror::New(ErrAesCipherText, "invalid padding", "Pad", static_cast<int>(pad)));
    }
  }
  plain->erase(plain->size() - pad);  // erase, not resize: g++ 12 misreads a shrinking resize
  // The string sits inside the Result, so it would be copied without the explicit move.
  return std::move(*plain);
}

}  // namespace sylvane::utils
