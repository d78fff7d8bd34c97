#pragma once

// Where the key that seals stored share-link passwords lives: the desktop
// keyring (Secret Service over the session bus) when one answers, otherwise
// a 32-byte file only the user may read. The key never goes to a database or
// a log. Each store names the password form its rows carry, so a row always
// says which store holds its key. Implementations are thread-safe and keep
// the key in memory once it was read.
//
//   auto store = DefaultKeyStore();           // keyring, else the key file
//   SYLVANE_TRY(auto key, store->Key());       // 32 bytes

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/uuid.h"

namespace sylvane::datatransfer::sharetokenprovider {

// The key file exists but is not one this user alone owns and reads, or it
// does not hold exactly one key.
SYLVANE_ERROR_CODE(ErrKeyFileUnsafe);
// Neither store could give a key.
SYLVANE_ERROR_CODE(ErrKeyStoreUnavailable);

inline constexpr std::size_t kShareKeySize = 32;

// Password forms of sealed rows: the key in the keyring, or in the key file.
inline constexpr const char* kSealedVersionKeyring = "ks1";
inline constexpr const char* kSealedVersionFile = "kf1";
inline bool IsSealedVersion(std::string_view v) { return v == kSealedVersionKeyring || v == kSealedVersionFile; }

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The key, made and kept on first use.
  virtual clienterror::Result<std::string> Key() = 0;
  // The password form of rows sealed with this store's key.
  virtual const std::string& Version() const = 0;
  // The store whose key opens rows of `version`, or null.
  virtual KeyStore* ForVersion(const std::string& version) { return version == Version() ? this : nullptr; }
};

// A key file "share-link.key" in `dir`, created with mode 0600 (the folder
// with 0700) and published with one atomic link, so racing processes agree
// on one key. A file of another owner, with any group or other permission,
// not a regular file, or not 32 bytes long is refused, never repaired.
class FileKeyStore final : public KeyStore {
 public:
  explicit FileKeyStore(std::string dir, std::shared_ptr<runtime::RandomSource> random = runtime::SystemRandom());
  clienterror::Result<std::string> Key() override;
  const std::string& Version() const override;
  const std::string& Path() const { return path_; }

  static constexpr const char* kFileName = "share-link.key";

 private:
  clienterror::Result<std::string> ReadExisting();
  clienterror::Result<std::string> Create();

  std::string dir_;
  std::string path_;
  std::shared_ptr<runtime::RandomSource> random_;
  std::mutex mu_;
  std::optional<std::string> key_;
};

// The user's keyring through libsecret. Every bus call is cancelled after
// `timeout`, so a bus without a keyring service cannot hang a caller. Without
// a session bus address in the environment it does not try at all; after
// one failure it fails at once for the rest of its life.
class SecretServiceKeyStore final : public KeyStore {
 public:
  explicit SecretServiceKeyStore(runtime::Duration timeout = std::chrono::seconds(3),
                                 std::shared_ptr<runtime::RandomSource> random = runtime::SystemRandom());
  clienterror::Result<std::string> Key() override;
  const std::string& Version() const override;

  // True when the environment names a session bus.
  static bool BusAddressSet();

 private:
  runtime::Duration timeout_;
  std::shared_ptr<runtime::RandomSource> random_;
  std::mutex mu_;
  std::optional<std::string> key_;
  clienterror::Error failed_;
};

// Tries the keyring once; when it cannot give a key, uses the key file from
// then on. A second, later keyring would otherwise strand rows sealed with
// the file's key, so the choice is kept for the store's life.
class FallbackKeyStore final : public KeyStore {
 public:
  FallbackKeyStore(std::shared_ptr<KeyStore> first, std::shared_ptr<KeyStore> second);
  clienterror::Result<std::string> Key() override;
  const std::string& Version() const override;
  KeyStore* ForVersion(const std::string& version) override;

 private:
  KeyStore* Chosen();
  std::shared_ptr<KeyStore> first_, second_;
  mutable std::mutex mu_;
  KeyStore* chosen_ = nullptr;
};

// The folder of the key file: $XDG_CONFIG_HOME/sylvane, else
// $HOME/.config/sylvane; empty when neither is set.
std::string DefaultKeyDir();

// The process's store: the keyring, falling back to the key file in
// DefaultKeyDir(). Made once.
std::shared_ptr<KeyStore> DefaultKeyStore();

}  // namespace sylvane::datatransfer::sharetokenprovider
