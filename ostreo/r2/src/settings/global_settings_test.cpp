/*
 * Tests global option writes and reads at three levels: the plain store, the registry with
 * recording fakes as targets, and the real player configuration on a temporary directory. The
 * store, the key registry, the log level and the player configuration belong to the process, not
 * to a test. The fixtures therefore put defaults back in TearDown, and tests that rely on the
 * default targets need that to have happened.
 */
#include "ostreo/r2/src/settings/global_settings.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostreo/r2/src/config/default_paths.h"
#include "ostreo/r2/src/config/player_config.h"
#include "ostreo/r2/src/settings/testing/log_capture_test_util.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/turbo/platform_info/platform_info.h"
#include "ostreo/turbo/listener/log_listener.h"
#include "ostreo/turbo/log.h"

namespace velora {
namespace {

// Installs fakes for the settings' own key targets (the media cache and
// network keys are tested with their subsystems); each call is recorded as
// one text.
class GlobalActionsTest : public ::testing::Test {
protected:
    // Replaces the targets of both built-in key sets. Each fake appends "name:value" to calls, so
    // a test can compare the target and its converted argument in one string.
    void SetUp() override {
        auto text = [this](std::string name) {
            // The name is captured by value because the parameter is gone once the factory
            // returns; this stays valid until TearDown swaps the targets out.
            return [this, name](const std::string& v) { calls.push_back(name + ":" + v); };
        };
        auto number = [this](std::string name) {
            // The generic parameter serves the int64_t, int and bool targets alike; std::to_string
            // promotes a bool, so true is recorded as "1" and false as "0".
            return [this, name](auto v) { calls.push_back(name + ":" + std::to_string(v)); };
        };
        PlayerConfigKeyTargets config;
        config.setConfigCacheDir = [this](const std::string& v) {
            calls.push_back("cacheDir:" + v);
            // Read through this at call time, so a test can make saving fail after SetUp has run.
            return saveResult;
        };
        config.setConfigDownloadDir = [this](const std::string& v) {
            calls.push_back("downloadDir:" + v);
            return saveResult;
        };
        config.setConfigDumpFileDir = [this](const std::string& v) {
            calls.push_back("dumpDir:" + v);
            return saveResult;
        };
        config.initStoragePath = text("storagePath");
        // Differs from the directory in use below, so a read shows which of the two getters
        // answered.
        config.getConfigCacheDir = [] { return std::string("/cfg/cache/"); };
        config.getCacheFileDir = [] { return std::string("/in/use/cache/"); };
        config.getDownloadFileDir = [] { return std::string("/in/use/download/"); };
        registerPlayerConfigKeys(config);
        RuntimeKeyTargets runtime;
        runtime.setThreadIdleTimeUs = number("idleTimeUs");
        runtime.setThreadIdleCount = number("idleCount");
        runtime.setThreadIdleMaxCount = number("idleMaxCount");
        runtime.enableLogListener = number("logListener");
        registerRuntimeKeys(runtime);
    }
    // The fakes point into this fixture and would dangle in the registry if the defaults were not
    // registered again.
    void TearDown() override {
        registerPlayerConfigKeys(defaultPlayerConfigKeyTargets());
        registerRuntimeKeys(defaultRuntimeKeyTargets());
        // Undoes the level change of the log test, so that later tests still log errors.
        turbo::setRuntimeLogLevel(3);
    }

    std::vector<std::string> calls;
    bool saveResult = true;
};

TEST(GlobalStoreTest, DefaultsAndPlainWrites) {
    GlobalSettingsMap* store = getGlobalSettings();
    // Repeated calls must give the same map, since callers keep the pointer without asking again.
    ASSERT_EQ(store, getGlobalSettings());
    {
        std::lock_guard lock(getGlobalSettingsLock());
        // A lower bound, because other tests in the same process may already have added keys.
        EXPECT_GE(store->size(), 44u);
        EXPECT_EQ(store->at("rw.global.vl_timeout"), "15000000");
        EXPECT_EQ(store->at("ro.global.feature.mediacodec"), "supported");
    }
    EXPECT_EQ(SettingsBase::getGlobal("ro.global.version", ""), "2.20.5.109");
    EXPECT_EQ(SettingsBase::getGlobal("ro.global.feature.control_cmd", ""), "1");
    EXPECT_EQ(SettingsBase::getGlobal("rw.global.enable_switch_video", ""), "0");
    EXPECT_EQ(SettingsBase::setGlobal("rw.global.enable_switch_video", "1"), 0);
    EXPECT_EQ(SettingsBase::getGlobal("rw.global.enable_switch_video", ""), "1");
    // Written back because the store outlives the test and other tests may read the default.
    SettingsBase::setGlobal("rw.global.enable_switch_video", "0");

    EXPECT_EQ(SettingsBase::setGlobal("", "x"), -1);
    // The write is accepted with 0, yet the read that follows finds nothing: keys without
    // ".global." are not stored.
    EXPECT_EQ(SettingsBase::setGlobal("rw.instance.not_global_key", "x"), 0);
    EXPECT_EQ(SettingsBase::getGlobal("rw.instance.not_global_key", ""), "");
    EXPECT_EQ(SettingsBase::getGlobal("rw.global.never_written", ""), "");

    // A direct global write may replace a read-only default.
    EXPECT_EQ(SettingsBase::setGlobal("ro.global.feature.audio_filter", "0"), 0);
    EXPECT_EQ(SettingsBase::getGlobal("ro.global.feature.audio_filter", ""), "0");
    SettingsBase::setGlobal("ro.global.feature.audio_filter", "1");
}

// One write and its expected outcome: the status setGlobal returns and the text the fake target
// records.
struct RouteCase {
    const char* key;
    const char* value;
    int result;
    const char* call;  // nullptr: nothing may be called
};

// Joins the recording fixture with a parameter, so each case starts with freshly installed fakes
// and an empty call list.
class GlobalRouting : public GlobalActionsTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(GlobalRouting, CallsItsTargetAndStoresNothing) {
    const RouteCase& c = GetParam();
    {
        std::lock_guard lock(getGlobalSettingsLock());
        getGlobalSettings()->erase(c.key);
    }
    EXPECT_EQ(SettingsBase::setGlobal(c.key, c.value), c.result);
    if (c.call == nullptr) {
        EXPECT_TRUE(calls.empty());
    } else {
        EXPECT_EQ(calls, std::vector<std::string>{c.call});
    }
    std::lock_guard lock(getGlobalSettingsLock());
    // The handler returned a status, so setGlobal ended before it reached the store.
    EXPECT_FALSE(getGlobalSettings()->contains(c.key));
}

// Directory keys expect 1 because saveResult starts as true; the other keys answer 0. The idle
// time shows the conversion from seconds, "30" to 30000000 microseconds. The last two cases show
// that the listener switch accepts "1" and takes "true" as off.
INSTANTIATE_TEST_SUITE_P(SideEffectKeys, GlobalRouting,
                         ::testing::Values(RouteCase{"rw.global.cache_dir", "/c", 1, "cacheDir:/c"},
                                           RouteCase{"rw.global.download_cache_dir", "/d", 1, "downloadDir:/d"},
                                           RouteCase{"rw.global.dump_rd_dir", "/u", 1, "dumpDir:/u"},
                                           RouteCase{"rw.global.private_files_dir", "/p", 0, "storagePath:/p"},
                                           RouteCase{"rw.global.thread_idle_time_s", "30", 0, "idleTimeUs:30000000"},
                                           RouteCase{"rw.global.thread_idle_count", "6", 0, "idleCount:6"},
                                           RouteCase{"rw.global.thread_idle_max_count", "20", 0, "idleMaxCount:20"},
                                           RouteCase{"rw.global.enable_vllog_listener", "1", 0, "logListener:1"},
                                           RouteCase{"rw.global.enable_vllog_listener", "true", 0, "logListener:0"}));

// Covers two ways to get 0 from a directory key: the target reports that nothing was saved, or
// there is no target at all.
TEST_F(GlobalActionsTest, DirectoryKeysReportUnsavedAndMissingTargets) {
    saveResult = false;
    EXPECT_EQ(SettingsBase::setGlobal("rw.global.cache_dir", "/c"), 0);
    EXPECT_EQ(SettingsBase::setGlobal("rw.global.dump_rd_dir", "/c"), 0);
    // No subsystem has installed targets.
    registerPlayerConfigKeys({});
    registerRuntimeKeys({});
    EXPECT_EQ(SettingsBase::setGlobal("rw.global.download_cache_dir", "/c"), 0);
    // The key keeps its read function even without a target, and that function answers with an
    // empty string.
    EXPECT_EQ(SettingsBase::getGlobal("rw.global.cache_dir", ""), "");
}

// These reads are computed on each call and do not come from the store.
TEST_F(GlobalActionsTest, ComputedReads) {
    EXPECT_EQ(SettingsBase::getGlobal("rw.global.cache_dir", ""), "/cfg/cache/");
    EXPECT_EQ(SettingsBase::getGlobal("ro.global.cache_storage_path", ""), "/in/use/cache/");
    EXPECT_EQ(SettingsBase::getGlobal("ro.global.download_cache_storage_path", ""), "/in/use/download/");

    // Upper case on purpose: the parameter is lowered before it is compared.
    EXPECT_EQ(SettingsBase::getGlobal("ro.global.get_device_info", "CPU"), turbo::PlatformUtils::getCpuName());
    EXPECT_EQ(SettingsBase::getGlobal("ro.global.get_device_info", "gpu"), "");
    EXPECT_EQ(SettingsBase::getGlobal("ro.global.get_device_info", "opengl"), "");
    // Not one of the three known words, so the answer is empty.
    EXPECT_EQ(SettingsBase::getGlobal("ro.global.get_device_info", "disk"), "");
}

// The directory keys reach the real player configuration by default. The
// configuration is process-wide: each test starts and ends without a storage
// path or remembered directories.
class GlobalConfigKeysTest : public ::testing::Test {
protected:
    // Starts from a clean configuration, then makes a fresh directory so that no file of an
    // earlier run is found.
    void SetUp() override {
        resetPlayerConfig();
        // A writable array, because mkdtemp replaces the six X characters in place.
        char tmpl[] = "/tmp/global_config_keys.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        // Just a path at this point; the tests expect setting the storage path to create the
        // directory.
        storage = root + "/private";
        configFile = storage + "/kivoplayer_config.cfg";
    }
    // Resets first, so the configuration no longer refers to the directory when it is removed.
    void TearDown() override {
        resetPlayerConfig();
        std::filesystem::remove_all(root);
    }
    // The storage path is cleared first, so the empty directories set afterwards change memory and
    // are not saved to a file.
    static void resetPlayerConfig() {
        PlayerConfig::initStoragePath("");
        PlayerConfig::setConfigCacheDir("");
        PlayerConfig::setConfigDownloadDir("");
        PlayerConfig::setConfigDumpFileDir("");
    }

    std::string root, storage, configFile;
};

TEST_F(GlobalConfigKeysTest, DirectoryKeysWriteTheConfigurationFile) {
    EXPECT_EQ(SettingsBase::setGlobal("rw.global.private_files_dir", storage), 0);
    EXPECT_TRUE(std::filesystem::is_directory(storage));
    EXPECT_EQ(PlayerConfig::getStoragePath(), storage);
    // Setting the storage path creates the directory but no file; the first saved directory key
    // below creates it.
    EXPECT_FALSE(std::filesystem::exists(configFile));

    // The status is 1 here, unlike the 0 of the storage path key, because it reports a saved file.
    EXPECT_EQ(SettingsBase::setGlobal("rw.global.cache_dir", "/media/cache"), 1);
    EXPECT_TRUE(std::filesystem::exists(configFile));
    EXPECT_EQ(SettingsBase::setGlobal("rw.global.download_cache_dir", "/media/dl/"), 1);
    EXPECT_EQ(SettingsBase::setGlobal("rw.global.dump_rd_dir", "/media/dump"), 1);

    // A trailing slash is added when missing: "/media/cache" reads back as "/media/cache/", while
    // "/media/dl/" stays as it was given.
    EXPECT_EQ(SettingsBase::getGlobal("rw.global.cache_dir", ""), "/media/cache/");
    EXPECT_EQ(SettingsBase::getGlobal("ro.global.cache_storage_path", ""), "/media/cache/");
    EXPECT_EQ(SettingsBase::getGlobal("ro.global.download_cache_storage_path", ""), "/media/dl/");
    // The three directories share one file.
    EXPECT_EQ(PlayerConfig::getConfigCacheDir(), "/media/cache/");
    EXPECT_EQ(PlayerConfig::getConfigDownloadDir(), "/media/dl/");
    EXPECT_EQ(PlayerConfig::getConfigDumpFileDir(), "/media/dump/");

    // Side-effect keys leave nothing in the store.
    EXPECT_EQ(SettingsBase::getGlobal("rw.global.private_files_dir", ""), "");
    // This key has a read function without a reader behind it, so the empty answer comes from the
    // handler and not from the store.
    EXPECT_EQ(SettingsBase::getGlobal("rw.global.download_cache_dir", ""), "");
}

// Separates the two cache directory reads: "rw.global.cache_dir" follows the configuration file of
// the current storage path, while "ro.global.cache_storage_path" follows the value in memory.
TEST_F(GlobalConfigKeysTest, StoredCacheDirIsReadFromTheFileOfTheStoragePath) {
    const std::string other = root + "/other";
    ASSERT_EQ(SettingsBase::setGlobal("rw.global.private_files_dir", storage), 0);
    ASSERT_EQ(SettingsBase::setGlobal("rw.global.cache_dir", "/media/cache"), 1);

    // Another storage path has no file: the stored directory is gone, the
    // one in use is still the one last set.
    ASSERT_EQ(SettingsBase::setGlobal("rw.global.private_files_dir", other), 0);
    EXPECT_EQ(SettingsBase::getGlobal("rw.global.cache_dir", ""), "");
    EXPECT_EQ(SettingsBase::getGlobal("ro.global.cache_storage_path", ""), "/media/cache/");

    // Going back to the first path finds its file again, so the switch did not erase it.
    ASSERT_EQ(SettingsBase::setGlobal("rw.global.private_files_dir", storage), 0);
    EXPECT_EQ(SettingsBase::getGlobal("rw.global.cache_dir", ""), "/media/cache/");
    // With the storage path unchanged, deleting the file alone empties the answer, so the read
    // depends on the file and not on a remembered value.
    std::filesystem::remove(configFile);
    EXPECT_EQ(SettingsBase::getGlobal("rw.global.cache_dir", ""), "");
}

TEST_F(GlobalConfigKeysTest, WithoutStoragePathDirectoriesAreNotSaved) {
    for (const char* key : {"rw.global.cache_dir", "rw.global.download_cache_dir", "rw.global.dump_rd_dir"}) {
        // The status is 0 because there is no file to save to, although the value is still taken
        // into memory.
        EXPECT_EQ(SettingsBase::setGlobal(key, "/mem"), 0) << key;
    }
    EXPECT_FALSE(PlayerConfig::isStoragePathInitialized());
    // Memory keeps what was set; the file was never written.
    EXPECT_EQ(SettingsBase::getGlobal("ro.global.cache_storage_path", ""), "/mem/");
    // An empty directory clears the one in memory, and the directory in use falls back to the
    // default path.
    EXPECT_EQ(SettingsBase::setGlobal("rw.global.download_cache_dir", ""), 0);
    EXPECT_EQ(SettingsBase::getGlobal("ro.global.download_cache_storage_path", ""),
              ostreo::config::defaultDownloadPath());
}

// Sets the level through a VeloraSettings object, then provokes the same error message twice: at
// level 7 it must not appear, at level 3 it must.
TEST_F(GlobalActionsTest, RuntimeLogLevelGatesTheLog) {
    VeloraSettings s;
    EXPECT_EQ(s.set("rw.global.runtime_loglevel", "7"), 0);
    EXPECT_EQ(turbo::runtimeLogLevel(), 7);
    EXPECT_EQ(s.get("rw.global.runtime_loglevel"), "7");
    {
        // Scoped so that this capture ends before the second one begins.
        testkit::LogCapture log;
        s.set("rw.instance.add_stat", "a_silenced=1");
        EXPECT_EQ(log.count(""), 0);
    }
    s.set("rw.global.runtime_loglevel", "3");
    testkit::LogCapture log;
    s.set("rw.instance.add_stat", "a_heard=1");
    // Exactly one error line must name the key, so a message logged twice would fail too.
    EXPECT_EQ(testkit::countAt(log, "E", "key:a_heard"), 1);
}

// Uses no fixture, so it exercises the real targets; the fakes of other tests must have been
// replaced by then.
TEST(GlobalRuntimeTargetsTest, LogListenerSwitchIsWiredByDefault) {
    EXPECT_EQ(SettingsBase::setGlobal("rw.global.enable_vllog_listener", "1"), 0);
    EXPECT_TRUE(isVeloraLogListenerEnabled());
    // Any text other than "1" means off, which also leaves the listener disabled for the tests
    // that follow.
    EXPECT_EQ(SettingsBase::setGlobal("rw.global.enable_vllog_listener", "yes"), 0);
    EXPECT_FALSE(isVeloraLogListenerEnabled());
}

TEST_F(GlobalActionsTest, GlobalWriteThroughSettingsNotifiesNoListener) {
    // Counts each callback in one number, so a single check shows that none of them ran.
    struct Listener : SettingsCacheListener {
        int n = 0;
        void onSetShouldCacheInMobile(const std::string&) override { ++n; }
        void onSetCachePrepared(const std::string&) override { ++n; }
        void onSetDlStrategyMaxTaskCount(const std::string&) override { ++n; }
        void onSetStartMultiSegmentAtTheBeginning(const std::string&) override { ++n; }
        void onSetSwitchSameSource(const std::string&, bool) override { ++n; }
        void onSetEnablePreview(const std::string&) override { ++n; }
        void onSetDownloadSpecificData(const std::string&) override { ++n; }
    };
    VeloraSettings s;
    auto listener = std::make_shared<Listener>();
    s.addCacheListener(listener);
    EXPECT_EQ(s.set("rw.global.cache_in_cellular", "1"), 0);
    EXPECT_EQ(listener->n, 0);
    // The object finds the value through the global store, but does not report the key as set on
    // itself, as the next check shows.
    EXPECT_EQ(s.get("rw.global.cache_in_cellular"), "1");
    EXPECT_FALSE(s.__isSet("rw.global.cache_in_cellular"));
}

}  // namespace
}  // namespace velora
