/*
 * Converts share links to database rows and back, keeping the password sealed in the row. On the
 * way in, ConvertToShareInfoModel gets the key from the store, seals the password with AES-256-GCM
 * bound to the row's domain and share ids, and records the store's version. On the way out,
 * ConvertToShareLink lets that version choose the legacy decryption, the sealed form or plain
 * text. Both directions must build the same key and bound ids, or the password does not open.
 */
#include "sylvane/common/datatransfer/sharetokenprovider/share_link.h"

#include <openssl/evp.h>
#include <openssl/md5.h>

#include <memory>
#include <span>

#include "sylvane/common/utils/aes.h"

namespace sylvane::datatransfer::sharetokenprovider {

namespace {

// 12 bytes is the default GCM nonce length in OpenSSL, so neither direction sets a length on the
// context.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Traced, the first pair gives "2:a##b" and the second "1:a##b"; without the length both would be
// "a##b". Changing this format makes existing sealed rows unreadable.
std::string RowAad(const std::string& domain_id, const std::string& share_id) {
  // Lengths first, so ("a#", "b") and ("a", "#b") bind differently.
  return std::to_string(domain_id.size()) + ":" + domain_id + "#" + share_id;
}

clienterror::Error Unreadable(std::string_view why) { return clienterror::New(ErrSharePwdUnreadable, why); }

}  // namespace

const sqlite::Model<ShareLinkModel>& ShareLinkModelTable() {
  using M = ShareLinkModel;
  static const auto m = sqlite::Model<M>("ShareLinkModel")
                            .Table(M::TableName())
                            .Field("DomainID", &M::DomainID, sqlite::kNotNull)
                            .Field("ShareID", &M::ShareID, sqlite::kNotNull)
                            .Field("SharePwd", &M::SharePwd)
                            .Field("SharePwdVersion", &M::SharePwdVersion)
                            .Field("EnableQuorv", &M::EnableQuorv)
                            .Field("CreatedAt", &M::CreatedAt)
                            .Field("UpdatedAt", &M::UpdatedAt)
                            .Index("idx_share_link_updated_at", {"UpdatedAt"});
  return m;
}

// Derives the key of v1 rows from the share id alone: 16 digest bytes followed by 16 zero bytes,
// 32 in total. Stored v1 passwords depend on this exact layout.
std::string CalMD5(const std::string& share_id) {
  unsigned char digest[MD5_DIGEST_LENGTH];
  unsigned int len = 0;
  EVP_Digest(share_id.data(), share_id.size(), digest, &len, EVP_md5(), nullptr);
  std::string key(reinterpret_cast<const char*>(digest), len);
  key.append(16, '\0');
  return key;
}

// The result is base64 of nonce, ciphertext and tag in that order. GCM adds no padding, so a
// 5-byte password takes 12 + 5 + 16 = 33 bytes, or 44 base64 characters.
clienterror::Result<std::string> SealSharePwd(const std::string& plain, const std::string& key, const std::string& aad,
                                              runtime::RandomSource& random) {
  if (key.size() != kShareKeySize) return std::unexpected(clienterror::New(ErrKeyStoreUnavailable, "wrong key size"));
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  // Drawn anew for every sealing, because GCM loses its protection when a nonce repeats under the
  // same key. It is stored in front, as opening needs it.
  random.Fill(std::span<std::uint8_t>(bytes, kNonceSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // The order is fixed by GCM: key and nonce, then the bound data (a null output marks it as
  // such), then the text, and the tag can be read only after the final step. `n` first receives
  // the bound data's length and is overwritten with the ciphertext's before it serves as an
  // offset.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, bytes) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), bytes + kNonceSize, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), bytes + kNonceSize + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                                bytes + kNonceSize + plain.size()) == 1;
  if (!ok) return std::unexpected(clienterror::Plain("share password sealing failed"));
  return utils::Base64Encode(out);
}

clienterror::Result<std::string> OpenSharePwd(const std::string& sealed, const std::string& key,
                                              const std::string& aad) {
  if (key.size() != kShareKeySize) return std::unexpected(Unreadable("wrong key size"));
  auto raw = utils::Base64Decode(sealed);
  if (!raw) return std::unexpected(Unreadable("sealed password is not base64"));
  // Keeps the subtraction below from wrapping around. Exactly 28 bytes is valid and stands for an
  // empty password.
  if (raw->size() < kNonceSize + kTagSize) return std::unexpected(Unreadable("sealed password too short"));
  auto* bytes = reinterpret_cast<unsigned char*>(raw->data());
  const std::size_t len = raw->size() - kNonceSize - kTagSize;
  std::string plain(len, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // The tag must be set before the final step, which compares it. Until that step returns 1 the
  // decrypted bytes are unverified, so `plain` is returned only after the whole chain succeeded.
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, bytes) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n, bytes + kNonceSize,
                        static_cast<int>(len)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), bytes + kNonceSize + len) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &n) == 1;
  // A different key, other ids or altered bytes all end here; GCM cannot tell them apart.
  if (!ok) return std::unexpected(Unreadable("sealed password does not open with the key"));
  return plain;
}

clienterror::Result<ShareLinkModel> ConvertToShareInfoModel(const ShareLink& link, KeyStore& keys,
                                                            runtime::RandomSource& random) {
  auto key = keys.Key();
  if (!key) return std::unexpected(key.error());
  ShareLinkModel row;
  row.DomainID = link.DomainID;
  row.ShareID = link.ShareID;
  // Binding the ids means a sealed password copied into another share's row will not open there.
  auto sealed = SealSharePwd(link.SharePwd, *key, RowAad(link.DomainID, link.ShareID), random);
  if (!sealed) return std::unexpected(sealed.error());
  row.SharePwd = std::move(*sealed);
  // Read after Key() succeeded, so the row names the form that belongs to the key just used.
  row.SharePwdVersion = keys.Version();
  row.EnableQuorv = link.EnableQuorv;
  row.CreatedAt.value = link.CreatedAt;
  row.UpdatedAt.value = link.UpdatedAt;
  return row;
}

// The row's version decides how the password is read, and a password that cannot be recovered
// comes back as ErrSharePwdUnreadable, even when the cause was a key store without a key.
clienterror::Result<ShareLink> ConvertToShareLink(const ShareLinkModel& row, KeyStore& keys) {
  ShareLink link;
  link.DomainID = row.DomainID;
  link.ShareID = row.ShareID;
  link.EnableQuorv = row.EnableQuorv;
  link.CreatedAt = row.CreatedAt.value;
  link.UpdatedAt = row.UpdatedAt.value;
  if (row.SharePwdVersion == kSharePwdVersionV1) {
    // Damaged legacy text is an error for this row alone.
    auto plain = utils::AesDecrypt(row.SharePwd, CalMD5(row.ShareID));
    if (!plain) return std::unexpected(clienterror::Wrap(ErrSharePwdUnreadable, plain.error(), "v1 password"));
    link.SharePwd = std::move(*plain);
  } else if (IsSealedVersion(row.SharePwdVersion)) {
    // The row's own form picks the store, not the one now used for sealing, so "kf1" and "ks1"
    // rows can be read side by side.
    KeyStore* store = keys.ForVersion(row.SharePwdVersion);
    if (store == nullptr) return std::unexpected(Unreadable("no key store for the row's form"));
    auto key = store->Key();
    if (!key) return std::unexpected(clienterror::Wrap(ErrSharePwdUnreadable, key.error(), "no key for the row"));
    auto plain = OpenSharePwd(row.SharePwd, *key, RowAad(row.DomainID, row.ShareID));
    if (!plain) return std::unexpected(plain.error());
    link.SharePwd = std::move(*plain);
  } else {
    // Any other version, an empty one included, means the stored text is the password itself and
    // is passed on unchanged.
    link.SharePwd = row.SharePwd;
  }
  return link;
}

}  // namespace sylvane::datatransfer::sharetokenprovider
