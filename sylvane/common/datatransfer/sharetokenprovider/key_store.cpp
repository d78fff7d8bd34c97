/*
 * Provides the 32-byte key from a private file and chooses between that file and a second kind of
 * store. FileKeyStore::Key reads the file or, if there is none, creates it and reads it back, then
 * keeps the key in memory. FallbackKeyStore settles on the first store that can deliver a key and
 * stays with it, while ForVersion still reaches either store for data sealed earlier.
 * DefaultKeyStore joins both into one object for the whole process.
 */
#include "sylvane/common/datatransfer/sharetokenprovider/key_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>

namespace sylvane::datatransfer::sharetokenprovider {

namespace {

// A lasting string object, because Version() returns a reference.
const std::string kFileVersion = kSealedVersionFile;

std::string ErrnoText(int err) { return std::strerror(err); }

// Closes a descriptor on every way out.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Stops at the end of the file or once more than limit bytes are in, so the result may exceed the
// limit. With a limit of 32, a 40-byte file yields 40 bytes, and the caller's size check sees that
// it is too long.
clienterror::Error ReadAll(int fd, std::string& out, std::size_t limit) {
  char buf[64];
  while (out.size() <= limit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing is lost by trying again.
      if (errno == EINTR) continue;
      return clienterror::Plain("read key file: " + ErrnoText(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// An empty dir leaves the path empty too, and Key() then reports the store as unavailable. The
// path is built from dir_, since the parameter has been moved from by then.
FileKeyStore::FileKeyStore(std::string dir, std::shared_ptr<runtime::RandomSource> random)
    : dir_(std::move(dir)), path_(dir_.empty() ? std::string() : dir_ + "/" + kFileName), random_(std::move(random)) {}

const std::string& FileKeyStore::Version() const { return kFileVersion; }

// The lock covers reading and creating, so threads sharing this object create the file at most
// once. Only success is remembered; after an error the next call tries again.
clienterror::Result<std::string> FileKeyStore::Key() {
  std::lock_guard lock(mu_);
  if (key_) return *key_;
  if (dir_.empty()) return std::unexpected(clienterror::New(ErrKeyStoreUnavailable, "no folder for the key file"));
  auto existing = ReadExisting();
  // A file that exists but fails the checks is reported, never replaced: a new key could not open
  // what was sealed with the old one.
  if (!existing && existing.error().Is(ErrKeyFileUnsafe)) return existing;
  if (!existing) {
    existing = Create();
    if (!existing) return existing;
  }
  key_ = *existing;
  return *key_;
}

// Missing file: an error without ErrKeyFileUnsafe, so the caller creates it.
clienterror::Result<std::string> FileKeyStore::ReadExisting() {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps a FIFO
  // of that name from blocking the open. The checks below use this descriptor, so they apply to
  // the very file that is read.
  FdCloser f{::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::unexpected(clienterror::Plain("no key file"));
    return std::unexpected(
        clienterror::New(ErrKeyFileUnsafe, "key file cannot be opened", "Path", path_, "Reason", ErrnoText(err)));
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0)
    return std::unexpected(clienterror::New(ErrKeyFileUnsafe, "key file cannot be examined", "Path", path_));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(clienterror::New(ErrKeyFileUnsafe, "key file is not a regular file", "Path", path_));
  if (st.st_uid != ::geteuid())
    return std::unexpected(clienterror::New(ErrKeyFileUnsafe, "key file belongs to another user", "Path", path_));
  // Any group or other bit is refused: 0640 & 077 leaves 040, while 0600 and 0400 leave 0.
  if ((st.st_mode & 077) != 0)
    return std::unexpected(
        clienterror::New(ErrKeyFileUnsafe, "key file may be read by others (mode must be 0600)", "Path", path_));
  if (st.st_size != static_cast<off_t>(kShareKeySize))
    return std::unexpected(clienterror::New(ErrKeyFileUnsafe, "key file does not hold a 32-byte key", "Path", path_,
                                            "Size", static_cast<std::int64_t>(st.st_size)));
  std::string key;
  if (auto err = ReadAll(f.fd, key, kShareKeySize); err) return std::unexpected(err);
  // Checked again after reading, as the file may have changed size since fstat.
  if (key.size() != kShareKeySize)
    return std::unexpected(clienterror::New(ErrKeyFileUnsafe, "key file does not hold a 32-byte key", "Path", path_));
  return key;
}

clienterror::Result<std::string> FileKeyStore::Create() {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec)
    return std::unexpected(
        clienterror::New(ErrKeyStoreUnavailable, "cannot create the key folder", "Path", dir_, "Reason", ec.message()));
  ::chmod(dir_.c_str(), 0700);  // best effort: the file's own mode is what is checked

  std::string key(kShareKeySize, '\0');
  random_->Fill(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(key.data()), key.size()));

  // Written whole under a private name, then linked into place: the final
  // name never shows a partial key, and a racing process's link fails with
  // EEXIST, after which both use the one that won.
  const std::string tmp = path_ + ".tmp." + std::to_string(::getpid()) + "." +
                          std::to_string(reinterpret_cast<std::uintptr_t>(this) & 0xffffff);
  ::unlink(tmp.c_str());
  {
    // O_EXCL makes the open fail if the name has reappeared since the unlink, so the key goes only
    // into a file created here.
    FdCloser f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (f.fd < 0)
      return std::unexpected(clienterror::New(ErrKeyStoreUnavailable, "cannot create the key file", "Path", tmp,
                                              "Reason", ErrnoText(errno)));
    std::size_t done = 0;
    while (done < key.size()) {
      const ssize_t n = ::write(f.fd, key.data() + done, key.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // Zero counts as a failure too; otherwise a write that makes no progress would loop forever.
      if (n <= 0) {
        // Saved first, because unlink may overwrite errno.
        const int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(
            clienterror::New(ErrKeyStoreUnavailable, "cannot write the key file", "Reason", ErrnoText(err)));
      }
      done += static_cast<std::size_t>(n);
    }
    // umask may have taken bits away, never added: 0600 is what was asked.
    if (::fsync(f.fd) != 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      return std::unexpected(
          clienterror::New(ErrKeyStoreUnavailable, "cannot sync the key file", "Reason", ErrnoText(err)));
    }
  }
  // link fails when the final name exists, whereas rename would silently replace another process's
  // key.
  const int linked = ::link(tmp.c_str(), path_.c_str());
  const int linkErr = errno;
  ::unlink(tmp.c_str());
  if (linked != 0 && linkErr != EEXIST)
    return std::unexpected(clienterror::New(ErrKeyStoreUnavailable, "cannot publish the key file", "Path", path_,
                                            "Reason", ErrnoText(linkErr)));
  // Syncing the folder makes the new name itself survive a crash; a failure here is ignored.
  if (FdCloser d{::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}; d.fd >= 0) ::fsync(d.fd);
  // Read back what is there now: ours, or the key of a process that won.
  auto back = ReadExisting();
  if (!back && !back.error().Is(ErrKeyFileUnsafe))
    return std::unexpected(clienterror::New(ErrKeyStoreUnavailable, "key file vanished after creation", "Path", path_));
  return back;
}

FallbackKeyStore::FallbackKeyStore(std::shared_ptr<KeyStore> first, std::shared_ptr<KeyStore> second)
    : first_(std::move(first)), second_(std::move(second)) {}

// Decided at the first call and then kept: if the first store fails once, the second is used from
// then on, even if the first would work later. Null only when there is no second store to fall
// back on.
KeyStore* FallbackKeyStore::Chosen() {
  std::lock_guard lock(mu_);
  if (chosen_ == nullptr) chosen_ = (first_ && first_->Key()) ? first_.get() : second_.get();
  return chosen_;
}

clienterror::Result<std::string> FallbackKeyStore::Key() {
  KeyStore* s = Chosen();
  if (s == nullptr) return std::unexpected(clienterror::New(ErrKeyStoreUnavailable, "no key store"));
  return s->Key();
}

const std::string& FallbackKeyStore::Version() const {
  // Before the first Key() the version of the preferred store; callers read
  // it after Key() succeeded.
  std::lock_guard lock(mu_);
  if (chosen_ != nullptr) return chosen_->Version();
  // Needs at least one of the two stores to be set.
  return first_ ? first_->Version() : second_->Version();
}

// Ignores which store was chosen, so a value sealed with the other one can still be opened. The
// pointer stays owned by this object; an unknown version gives null.
KeyStore* FallbackKeyStore::ForVersion(const std::string& version) {
  if (first_ && first_->Version() == version) return first_.get();
  if (second_ && second_->Version() == version) return second_.get();
  return nullptr;
}

// XDG_CONFIG_HOME=/cfg gives /cfg/sylvane; without it HOME=/home/u gives /home/u/.config/sylvane.
// If neither is absolute the result is empty, and the file store refuses to work.
std::string DefaultKeyDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative value is to be ignored, as if unset.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/sylvane";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config/sylvane";
  return {};
}

std::shared_ptr<KeyStore> DefaultKeyStore() {
  // Initialised once, even with several threads calling, so all callers share one choice of store
  // and one cached key.
  static const std::shared_ptr<KeyStore> store = [] {
    // Both always: rows sealed in a session with a keyring stay readable
    // when one without (the keyring store then fails at once).
    return std::shared_ptr<KeyStore>(std::make_shared<FallbackKeyStore>(
        std::make_shared<SecretServiceKeyStore>(), std::make_shared<FileKeyStore>(DefaultKeyDir())));
  }();
  return store;
}

}  // namespace sylvane::datatransfer::sharetokenprovider
