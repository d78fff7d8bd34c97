// The keyring half of the key stores, kept apart so that only this file sees
// the GLib headers.
#include <libsecret/secret.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <span>

#include "sylvane/common/datatransfer/sharetokenprovider/key_store.h"
#include "sylvane/common/runtime/thread.h"

namespace sylvane::datatransfer::sharetokenprovider {

namespace {

// A std::string rather than the constant itself, because Version() returns a reference that must
// outlive the call.
const std::string kSecretVersion = kSealedVersionKeyring;
constexpr const char* kPurpose = "share-link-password-key";

// The attribute list ends at the entry with a null name. With SECRET_SCHEMA_NONE the schema name
// takes part in matching too, so changing either the name or the purpose value would leave an
// existing key unfound and a new one would be made.
const SecretSchema* KeySchema() {
  static const SecretSchema schema = {
      "org.sylvane.ShareLinkKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

// Cancels `c` unless Done() comes first or `timeout` passes; joins in the
// destructor, so a bus call never outlives its caller's wait.
class CancelAfter {
 public:
  CancelAfter(GCancellable* c, runtime::Duration timeout)
      : thread_("keyring-timeout", [this, c, timeout] {
          std::unique_lock lock(mu_);
          // wait_for returns the predicate's value, so it is false only when the time ran out
          // before the destructor set done_.
          if (!cv_.wait_for(lock, timeout, [this] { return done_; })) g_cancellable_cancel(c);
        }) {}
  ~CancelAfter() {
    {
      // The flag is set under the lock so the thread cannot miss the wake-up between testing it
      // and going to sleep. The lock is released before Join, since the thread needs it to return
      // from its wait.
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.Join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  runtime::Thread thread_;  // last: it uses the members above
};

// The keyring call takes a C string, and a raw key may contain zero bytes that would cut it short.
// Byte 0xa7 becomes "a7", so 32 bytes give 64 digits.
std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Accepts just what ToHex writes: an odd length, an upper-case digit or another character yields
// nullopt. "4f" gives 4 * 16 + 15 = 79.
std::optional<std::string> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Takes ownership of `err`: the message is copied first, then the GError is freed, so callers must
// not touch it afterwards.
clienterror::Error Unavailable(const char* what, GError* err) {
  std::string reason = err != nullptr && err->message != nullptr ? err->message : "no answer";
  if (err != nullptr) g_error_free(err);
  return clienterror::New(ErrKeyStoreUnavailable, what, "Reason", reason);
}

}  // namespace

SecretServiceKeyStore::SecretServiceKeyStore(runtime::Duration timeout, std::shared_ptr<runtime::RandomSource> random)
    : timeout_(timeout), random_(std::move(random)) {}

const std::string& SecretServiceKeyStore::Version() const { return kSecretVersion; }

bool SecretServiceKeyStore::BusAddressSet() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return addr != nullptr && addr[0] != '\0';
}

clienterror::Result<std::string> SecretServiceKeyStore::Key() {
  // Held during the bus calls as well, so concurrent callers wait for the first one and then share
  // its key or its failure.
  std::lock_guard lock(mu_);
  if (key_) return *key_;
  if (failed_) return std::unexpected(failed_);
  // Without an address libsecret would try to launch a bus of its own.
  if (!BusAddressSet()) {
    failed_ = clienterror::New(ErrKeyStoreUnavailable, "no session bus");
    return std::unexpected(failed_);
  }
  GCancellable* cancel = g_cancellable_new();
  // The lambda's scope ends the guard, and so joins its thread, before the cancellable is released
  // below. One timeout covers lookup and store together.
  auto result = [&]() -> clienterror::Result<std::string> {
    CancelAfter guard(cancel, timeout_);
    GError* err = nullptr;
    gchar* found = secret_password_lookup_sync(KeySchema(), cancel, &err, "purpose", kPurpose, nullptr);
    if (err != nullptr) return std::unexpected(Unavailable("keyring lookup failed", err));
    // A null result without an error means no such item exists, and the code goes on to make a
    // key. A damaged item returns an error instead, so it is not overwritten.
    if (found != nullptr) {
      auto key = FromHex(found);
      secret_password_free(found);
      if (key && key->size() == kShareKeySize) return *key;
      return std::unexpected(clienterror::New(ErrKeyStoreUnavailable, "keyring holds a damaged key"));
    }
    std::string key(kShareKeySize, '\0');
    random_->Fill(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(key.data()), key.size()));
    const std::string hex = ToHex(key);
    // The new key is handed out only after the keyring accepted it; rows sealed with an unsaved
    // key could not be opened after a restart.
    if (!secret_password_store_sync(KeySchema(), SECRET_COLLECTION_DEFAULT, "Share link password key", hex.c_str(),
                                    cancel, &err, "purpose", kPurpose, nullptr))
      return std::unexpected(Unavailable("keyring store failed", err));
    return key;
  }();
  g_object_unref(cancel);
  if (!result) {
    failed_ = result.error();
    return result;
  }
  key_ = *result;
  return *key_;
}

}  // namespace sylvane::datatransfer::sharetokenprovider
