/*
 * These tests start the configuration on a scratch folder and check which value wins: memory over
 * a start flag, a flag over sylvane.toml, and the file over the built-in default. The ConfigTest
 * fixture gives each test its own Registry and a temporary directory, and InitConfigOn fills the
 * registry while creating folders and the file on disk. The ConfigReaders tests skip the disk:
 * they load TOML text straight into a registry, or go through the process-wide settings.
 * InitConfigOn and LoadToml return an error object that tests false on success, hence the
 * ASSERT_FALSE around successful calls.
 */
#include "sylvane/app/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "sylvane/appinfo/appinfo.h"
#include "sylvane/common/testing/temp_dir.h"

namespace sylvane::app::config {
namespace {

using namespace std::chrono_literals;

// Sets or clears an environment variable for one test, then restores it.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value has to be copied before setenv runs, because the pointer from getenv may not
    // survive a change to the environment. A variable that was not set leaves old_ empty, which
    // the destructor turns back into unsetenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly after another test had changed it.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

class ConfigTest : public testutil::TempDirTest {
 protected:
  ConfigTest() : TempDirTest("sylvane_config", true) {}
  // Creates the parent folders first, since ofstream does not make them. The temporary stream
  // closes at the end of its statement, so the text is on disk before InitConfigOn reads it. An
  // existing file is replaced.
  void Write(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // Puts the data path inside the temporary directory. Without a path flag, InitConfigOn would
  // create folders under the XDG or home locations of whoever runs the test.
  StartFlags Flags() {
    StartFlags f;
    f.dataPath = (dir_ / "data").string();
    return f;
  }
  Registry reg_;
};

TEST_F(ConfigTest, MissingFileIsCreatedEmptyInDataPathAndDefaultsApply) {
  ASSERT_FALSE(InitConfigOn(reg_, Flags(), false));
  auto file = dir_ / "data" / "sylvane.toml";
  ASSERT_TRUE(std::filesystem::is_regular_file(file));
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
  EXPECT_EQ(reg_.GetInt(kPort), 4100);
  EXPECT_EQ(reg_.GetString(kLogPath), DefaultLogPath());
  EXPECT_EQ(reg_.GetString(kStartPolicy), "AutoStart");
  EXPECT_EQ(reg_.GetString(kConfigPath), "");
}

TEST_F(ConfigTest, StartWithoutPathFlagsUsesTheXdgFolders) {
  const std::string home = (dir_ / "home").string();
  // Redirects HOME first, because the cases without usable XDG variables fall back to folders
  // beneath it.
  ScopedVariable h("HOME", home);
  struct Case {
    const char* name;
    std::optional<std::string> data, state, config;
    std::string wantData, wantLog, wantConfig;
  } cases[] = {
      {"variables set", (dir_ / "xd").string(), (dir_ / "xs").string(), (dir_ / "xc").string(),
       (dir_ / "xd" / "sylvane").string(), (dir_ / "xs" / "sylvane").string(), (dir_ / "xc" / "sylvane").string()},
      {"variables unset", std::nullopt, std::nullopt, std::nullopt, home + "/.local/share/sylvane",
       home + "/.local/state/sylvane", home + "/.config/sylvane"},
      {"relative values count as unset", "rel/d", "rel/s", "", home + "/.local/share/sylvane",
       home + "/.local/state/sylvane", home + "/.config/sylvane"},
  };
  // All cases share reg_, so each start must also replace the paths left by the one before. The
  // last two cases expect the same folders, so the third finds its folder and file already made.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The three guards end with each iteration, so every case begins from the original
    // environment.
    ScopedVariable d("XDG_DATA_HOME", c.data), s("XDG_STATE_HOME", c.state), k("XDG_CONFIG_HOME", c.config);
    ASSERT_FALSE(InitConfigOn(reg_, StartFlags{}, false));
    EXPECT_EQ(reg_.GetString(kDataPath), c.wantData);
    EXPECT_EQ(reg_.GetString(kLogPath), c.wantLog);
    EXPECT_EQ(reg_.GetString(kConfigPath), c.wantConfig);
    EXPECT_TRUE(std::filesystem::is_directory(c.wantData));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(c.wantConfig) / "sylvane.toml"));
  }
}

TEST_F(ConfigTest, ConfigPathHoldsTheFileAndDataPathIsStillMade) {
  auto f = Flags();
  f.configPath = (dir_ / "conf" / "deep").string();
  ASSERT_FALSE(InitConfigOn(reg_, f, false));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "conf" / "deep" / "sylvane.toml"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "data"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "sylvane.toml"));
}

TEST_F(ConfigTest, FlagWinsOverFileWhichWinsOverDefault) {
  Write(dir_ / "data" / "sylvane.toml", "port = 5000\nLogPath = \"from/file\"\n");
  auto f = Flags();
  ASSERT_FALSE(InitConfigOn(reg_, f, false));
  EXPECT_EQ(reg_.GetInt(kPort), 5000);
  EXPECT_EQ(reg_.GetString(kLogPath), "from/file");  // keys are case-insensitive
  f.port = 4200;
  ASSERT_FALSE(InitConfigOn(reg_, f, false));
  EXPECT_EQ(reg_.GetInt(kPort), 4200);
  // The upper-case name reaches the same entry as kPort. At this point the file says 5000, the
  // flag said 4200 and the registry answers 1.
  reg_.Set("PORT", std::int64_t{1});
  EXPECT_EQ(reg_.GetInt(kPort), 1);  // memory wins over all
}

TEST_F(ConfigTest, DataPathNamedInTheFileIsMadeUnlessAFlagWins) {
  const auto named = dir_ / "from-file" / "deep";
  Write(dir_ / "conf" / "sylvane.toml", "dataPath = \"" + named.string() + "\"\n");
  // Without the flag the default folder is made first: keep it in the test's.
  ScopedVariable xdg("XDG_DATA_HOME", (dir_ / "xdg").string());
  StartFlags f;
  f.configPath = (dir_ / "conf").string();
  ASSERT_FALSE(InitConfigOn(reg_, f, false));
  EXPECT_EQ(reg_.GetString(kDataPath), named.string());
  EXPECT_TRUE(std::filesystem::is_directory(named));

  // Removing the folder made by the first start lets the check below prove that the second start,
  // where the flag wins, does not create it again.
  std::filesystem::remove_all(dir_ / "from-file");
  f.dataPath = (dir_ / "flag").string();
  ASSERT_FALSE(InitConfigOn(reg_, f, false));
  EXPECT_EQ(reg_.GetString(kDataPath), (dir_ / "flag").string());
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "flag"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "from-file"));

  // A file where the folder should be: the start fails naming it.
  Write(dir_ / "blocked", "");
  Write(dir_ / "conf" / "sylvane.toml", "dataPath = \"" + (dir_ / "blocked" / "d").string() + "\"\n");
  // Drops the flag so that the path in the file counts again; otherwise the blocked folder would
  // never be tried.
  f.dataPath.reset();
  auto err = InitConfigOn(reg_, f, false);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("blocked"), std::string::npos);
}

TEST_F(ConfigTest, InvalidTomlAndFifoFailWithoutHanging) {
  Write(dir_ / "data" / "sylvane.toml", "port = = 1\n");
  auto err = InitConfigOn(reg_, Flags(), false);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("sylvane.toml"), std::string::npos);

  auto f = Flags();
  f.configPath = (dir_ / "fifo").string();
  std::filesystem::create_directories(dir_ / "fifo");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // The start must therefore refuse it without waiting, or the test would hang.
  ASSERT_EQ(::mkfifo((dir_ / "fifo" / "sylvane.toml").c_str(), 0600), 0);
  EXPECT_TRUE(InitConfigOn(reg_, f, false));
}

TEST_F(ConfigTest, DottedKeysReadTables) {
  ASSERT_FALSE(reg_.LoadToml("[health_monitor]\nMAX_split_tree_level = 7\n", "t"));
  EXPECT_EQ(reg_.GetInt(kMaxSplitTreeLevel), 7);
  EXPECT_EQ(reg_.GetInt("health_monitor"), 0);  // a table is no number
}

TEST(ConfigReaders, HealthMonitorMaxima) {
  struct Case {
    const char* toml;
    std::chrono::seconds check;
    std::chrono::seconds first;
  };
  // A maximum that is not above its minimum becomes three times the minimum: 100 and 100 give 300,
  // 345600 and 172800 give 1036800, and 7200 and 60 give 21600. A maximum of 200 over a minimum of
  // 100 stands. Negative or non-numeric maxima give the default of 432000.
  const Case cases[] = {
      {"", 432000s, 18000s},
      {"[health_monitor]\nmin_check_interval = 100\nmax_check_interval = 100\n", 300s, 18000s},
      {"[health_monitor]\nmin_check_interval = 100\nmax_check_interval = 200\n", 200s, 18000s},
      {"[health_monitor]\nmax_check_interval = -1\n", 432000s, 18000s},
      {"[health_monitor]\nmin_check_interval = 345600\nmax_check_interval = 172800\n", 1036800s, 18000s},
      {"[health_monitor]\nmin_first_check_delay = 7200\nmax_first_check_delay = 60\n", 432000s, 21600s},
      {"health_monitor.max_check_interval = \"x\"\n", 432000s, 18000s},
  };
  for (const auto& c : cases) {
    Registry reg;
    ASSERT_FALSE(reg.LoadToml(c.toml, "t")) << c.toml;
    EXPECT_EQ(MaxHealthCheckIntervalOf(reg), c.check) << c.toml;
    EXPECT_EQ(MaxFirstCheckDelayOf(reg), c.first) << c.toml;
  }
}

TEST(ConfigReaders, PerUserKeysAreSeparateAndPathDepthDefaults) {
  // These setters take no registry, so the values outlive this test; the domain and user names
  // keep them apart from other keys. Depths of 0 and -3 read back as 50, while 7 is kept.
  SetMaxFilePathDepth("d1", "u1", 0);
  SetMaxFilePathDepth("d1", "u2", 7);
  SetMaxFilePathDepth("d1", "u3", -3);
  EXPECT_EQ(GetMaxFilePathDepth("d1", "u1"), 50);
  EXPECT_EQ(GetMaxFilePathDepth("d1", "u2"), 7);
  EXPECT_EQ(GetMaxFilePathDepth("d1", "u3"), 50);
  SetUserTags("d1", "u1", "[]");
  EXPECT_EQ(GetUserTags("d1", "u1"), "[]");
  EXPECT_EQ(GetUserTags("d1", "u2"), "");
  EXPECT_EQ(UserKey("d", "u", kUserMeta), "d#u#user_meta");
}

TEST(ConfigReaders, FilePresetsPerUserValueThatMemoryOverrides) {
  Registry reg;
  // The key is quoted because # would otherwise begin a TOML comment. It spells the same text that
  // UserKey builds two lines further down.
  ASSERT_FALSE(reg.LoadToml("\"d#u#max_file_path_depth\" = 9\n", "t"));
  EXPECT_EQ(MaxFilePathDepthOf(reg, "d", "u"), 9);
  reg.Set(UserKey("d", "u", kMaxFilePathDepth), std::int64_t{12});
  EXPECT_EQ(MaxFilePathDepthOf(reg, "d", "u"), 12);
}

TEST(ConfigReaders, OAuthClientIsASettingWithTheBuildValueAsDefault) {
  EXPECT_EQ(GetClientID(), appinfo::ClientID());
  EXPECT_EQ(GetClientSecret(), appinfo::ClientSecret());
  Process().Set(kClientSecret, std::string("from-settings"));
  EXPECT_EQ(GetClientSecret(), "from-settings");
  // An empty setting counts as none, so the build value returns. This also undoes the override for
  // tests that run later in the same process.
  Process().Set(kClientSecret, std::string());
  EXPECT_EQ(GetClientSecret(), appinfo::ClientSecret());
}

}  // namespace
}  // namespace sylvane::app::config
