/*
 * Exercises the key stores against a temporary folder, real environment variables and, in one
 * test, a private session bus started by the test. The key file tests check what lands on disk and
 * then ask a fresh store object to read it, since a store that has already given its key may
 * answer from memory. The keyring tests make the keyring fail first and then check that the
 * fallback seals with the file's key. ScopedEnv restores variables at the end of its scope,
 * because the environment belongs to the whole test process.
 */
#include "sylvane/common/datatransfer/sharetokenprovider/key_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "sylvane/common/testing/temp_dir.h"
#include "tests/support/command_output.h"

namespace sylvane::datatransfer::sharetokenprovider {
namespace {

// Sets or clears an environment variable for one test, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before setenv runs, since the pointer from getenv may dangle once
    // the variable changes.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty means the variable was unset before, which is restored with unsetenv rather than as an
  // empty value.
  std::optional<std::string> old_;
};

class KeyStoreTest : public testutil::TempDirTest {
 protected:
  KeyStoreTest() : TempDirTest("keystore") {}
  // Neither folder exists when a test starts, so a store that writes a key here has to create the
  // path itself.
  std::string KeyDir() const { return (dir_ / "cfg" / "sylvane").string(); }
  std::string KeyPath() const { return KeyDir() + "/" + FileKeyStore::kFileName; }
  void WriteKeyFile(const std::string& bytes, mode_t mode) {
    std::filesystem::create_directories(KeyDir());
    std::ofstream(KeyPath(), std::ios::binary) << bytes;
    // Set explicitly because the mode a new file gets from ofstream depends on the umask of
    // whoever runs the tests.
    ASSERT_EQ(::chmod(KeyPath().c_str(), mode), 0);
  }
};

TEST_F(KeyStoreTest, CreatesAPrivateKeyFileOnceAndReadsItBack) {
  FileKeyStore first(KeyDir());
  auto key = first.Key();
  ASSERT_TRUE(key) << key.error().Verbose();
  EXPECT_EQ(key->size(), kShareKeySize);
  EXPECT_EQ(first.Version(), kSealedVersionFile);

  struct stat st {};
  // lstat does not follow links, so the S_ISREG check below would fail if a symbolic link had been
  // published.
  ASSERT_EQ(::lstat(KeyPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(KeyDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(KeyDir()), {}), 1);

  // A new object has no key in memory, so an equal key must have come from the file.
  FileKeyStore again(KeyDir());
  auto second = again.Key();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *key);
}

TEST_F(KeyStoreTest, TwoStoresStartingTogetherAgreeOnOneKey) {
  // Both objects exist before the file does; the second must take up the key the first one wrote
  // instead of making its own.
  FileKeyStore a(KeyDir()), b(KeyDir());
  auto ka = a.Key();
  auto kb = b.Key();
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(*ka, *kb);
}

TEST_F(KeyStoreTest, RefusesKeyFilesOthersCouldReadOrOfTheWrongSize) {
  struct Case {
    const char* name;
    std::string bytes;
    mode_t mode;
  };
  // Each row breaks one rule and keeps the others: 0640 and 0604 carry a correct 32-byte key,
  // while 31 and 33 bytes sit on either side of the right size with a correct mode.
  const Case cases[] = {
      {"group readable", std::string(32, 'k'), 0640},
      {"world readable", std::string(32, 'k'), 0604},
      {"short", std::string(31, 'k'), 0600},
      {"long", std::string(33, 'k'), 0600},
      {"empty", "", 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's file, so its mode and length cannot leak into this one.
    std::filesystem::remove_all(KeyDir());
    WriteKeyFile(c.bytes, c.mode);
    FileKeyStore store(KeyDir());
    auto key = store.Key();
    ASSERT_FALSE(key);
    EXPECT_TRUE(key.error().Is(ErrKeyFileUnsafe)) << key.error().Verbose();
    // Refused, not repaired: the file is as it was.
    struct stat st {};
    ASSERT_EQ(::stat(KeyPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), c.bytes.size());
  }
}

TEST_F(KeyStoreTest, RefusesALinkOrAFolderInPlaceOfTheKeyFile) {
  std::filesystem::create_directories(KeyDir());
  // The target would pass as a key file itself, with 32 bytes and mode 0600, so the refusal can
  // come only from the link.
  const auto target = dir_ / "elsewhere.key";
  std::ofstream(target, std::ios::binary) << std::string(32, 'k');
  ::chmod(target.c_str(), 0600);
  std::filesystem::create_symlink(target, KeyPath());
  auto key = FileKeyStore(KeyDir()).Key();
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().Is(ErrKeyFileUnsafe));

  std::filesystem::remove(KeyPath());
  std::filesystem::create_directory(KeyPath());
  key = FileKeyStore(KeyDir()).Key();
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().Is(ErrKeyFileUnsafe));
}

TEST_F(KeyStoreTest, KeyFolderFollowsTheConfigDirectoryRules) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/x/cfg");
    ScopedEnv home("HOME", "/h");
    EXPECT_EQ(DefaultKeyDir(), "/x/cfg/sylvane");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", "/h");
    EXPECT_EQ(DefaultKeyDir(), "/h/.config/sylvane");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/cfg");  // ignored, as if unset
    ScopedEnv home("HOME", "/h");
    EXPECT_EQ(DefaultKeyDir(), "/h/.config/sylvane");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    // With no folder to use, the error is ErrKeyStoreUnavailable and not ErrKeyFileUnsafe, as
    // there is no file to judge.
    EXPECT_EQ(DefaultKeyDir(), "");
    auto key = FileKeyStore(DefaultKeyDir()).Key();
    ASSERT_FALSE(key);
    EXPECT_TRUE(key.error().Is(ErrKeyStoreUnavailable));
  }
}

TEST_F(KeyStoreTest, KeyringWithoutABusFallsBackToTheKeyFile) {
  // No bus at all, and a bus address where nothing listens: both fail and
  // the file's key is used.
  for (std::optional<std::string> addr :
       {std::optional<std::string>(), std::optional<std::string>("unix:path=" + (dir_ / "no-bus").string())}) {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", addr);
    auto keyring = std::make_shared<SecretServiceKeyStore>(std::chrono::seconds(5));
    EXPECT_FALSE(keyring->Key());
    FallbackKeyStore store(keyring, std::make_shared<FileKeyStore>(KeyDir()));
    auto key = store.Key();
    ASSERT_TRUE(key) << key.error().Verbose();
    EXPECT_EQ(store.Version(), kSealedVersionFile);
    // Although the file was chosen for sealing, rows marked with the keyring's form still map to
    // the keyring store; an unknown form such as "v1" maps to none.
    EXPECT_EQ(store.ForVersion(kSealedVersionKeyring), keyring.get());
    EXPECT_EQ(store.ForVersion("v1"), nullptr);
  }
}

TEST_F(KeyStoreTest, KeyringServiceMissingFromAnAnsweringBusFallsBack) {
  // A private session bus of our own, on which no keyring service runs.
  std::string out;
  // Both values go to standard output, the address on the first line and the process id on the
  // second.
  ASSERT_EQ(testsupport::RunCommand("dbus-daemon --session --fork --print-address=1 --print-pid=1", out), 0);
  const auto nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos) << out;
  const std::string addr = out.substr(0, nl);
  const int pid = std::atoi(out.c_str() + nl + 1);
  // atoi gives 0 for text that is not a number, and kill with pid 0 would signal the test's own
  // process group, so this check must precede Stop.
  ASSERT_GT(pid, 0) << out;
  // The daemon forks into the background, so a destructor ends it even when a later ASSERT leaves
  // the test early.
  struct Stop {
    int pid;
    ~Stop() { ::kill(pid, SIGTERM); }
  } stop{pid};

  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", addr);
  auto keyring = std::make_shared<SecretServiceKeyStore>(std::chrono::seconds(5));
  auto key = keyring->Key();
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().Is(ErrKeyStoreUnavailable)) << key.error().Verbose();
  FallbackKeyStore store(keyring, std::make_shared<FileKeyStore>(KeyDir()));
  ASSERT_TRUE(store.Key());
  EXPECT_EQ(store.Version(), kSealedVersionFile);
}

}  // namespace
}  // namespace sylvane::datatransfer::sharetokenprovider
