#include "ostreo/r2/src/config/player_config.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "ostreo/r2/src/common/encrypted_file.h"
#include "ostreo/turbo/test_support.h"
#include "ostreo/r2/src/config/default_paths.h"
#include "tests/support/source_paths.h"

namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// What the stock decoder makes of the unscrambled content of `path`.
std::string decodeRaw(const std::string& path, const std::string& scratch) {
    std::string raw = readFile(path);
    if (raw.size() < 8) return "<short>";
    std::string content = raw.substr(8);
    const std::string key = EncryptedFile::defaultScrambleKey();
    EncryptedFile::scramble(content.data(), content.size(), key);
    writeFile(scratch, content);
    std::string command = std::string(testsupport::ProtocExecutable()) + " --decode_raw < '" + scratch + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "<popen failed>";
    std::string out;
    char chunk[256];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    int status = ::pclose(pipe);
    return status == 0 ? out : "<protoc failed> " + out;
}

class PlayerConfigTest : public ::testing::Test {
protected:
    PlayerConfigTest() {
        // The configuration is process-wide: start every test from nothing.
        PlayerConfig::initStoragePath("");
        PlayerConfig::setConfigCacheDir("");
        PlayerConfig::setConfigDownloadDir("");
        PlayerConfig::setConfigDumpFileDir("");
        char tmpl[] = "/tmp/player_config_test.XXXXXX";
        root = ::mkdtemp(tmpl);
        storage = root + "/store";
        configFile = storage + "/kivoplayer_config.cfg";
    }
    ~PlayerConfigTest() override {
        PlayerConfig::initStoragePath("");
        fs::remove_all(root);
    }

    std::string root, storage, configFile;
};

TEST_F(PlayerConfigTest, InitCreatesTheStorageDirectory) {
    EXPECT_FALSE(PlayerConfig::isStoragePathInitialized());
    EXPECT_EQ(PlayerConfig::getStoragePath(), ostreo::config::defaultStoragePath());
    PlayerConfig::initStoragePath(storage + "/deeper");
    EXPECT_TRUE(fs::is_directory(storage + "/deeper"));
    EXPECT_TRUE(PlayerConfig::isStoragePathInitialized());
    EXPECT_EQ(PlayerConfig::getStoragePath(), storage + "/deeper");
}

TEST_F(PlayerConfigTest, SetterWritesTheScrambledMessage) {
    PlayerConfig::initStoragePath(storage);
    ASSERT_TRUE(PlayerConfig::setConfigCacheDir("/data/cache"));
    const std::string raw = readFile(configFile);
    EXPECT_EQ(raw.substr(0, 8), std::string("VELORA \x01", 8));
    EXPECT_EQ(decodeRaw(configFile, root + "/plain"), "1: 1\n2: \"/data/cache/\"\n");

    ASSERT_TRUE(PlayerConfig::setConfigDumpFileDir("/d/"));
    ASSERT_TRUE(PlayerConfig::setConfigDownloadDir("/dl"));
    EXPECT_EQ(decodeRaw(configFile, root + "/plain"), "1: 1\n2: \"/data/cache/\"\n3: \"/dl/\"\n4: \"/d/\"\n");
}

TEST_F(PlayerConfigTest, TrailingSlashOfTheStoragePathIsNotChecked) {
    PlayerConfig::initStoragePath(storage + "/");
    ASSERT_TRUE(PlayerConfig::setConfigCacheDir("/c"));
    EXPECT_TRUE(fs::exists(storage + "//kivoplayer_config.cfg"));
    EXPECT_TRUE(fs::exists(configFile));
}

TEST_F(PlayerConfigTest, DirectoryGettersAndFallbacks) {
    PlayerConfig::initStoragePath(storage);
    ASSERT_TRUE(PlayerConfig::setConfigCacheDir("/data/cache"));
    EXPECT_EQ(PlayerConfig::getConfigCacheDir(), "/data/cache/");
    EXPECT_EQ(PlayerConfig::getCacheFileDir(), "/data/cache/");

    ASSERT_TRUE(PlayerConfig::setConfigCacheDir(""));
    EXPECT_EQ(decodeRaw(configFile, root + "/plain"), "1: 1\n2: \"\"\n");  // present, empty
    turbo::testkit::LogCapture log;
    EXPECT_EQ(PlayerConfig::getCacheFileDir(), ostreo::config::defaultCachePath());
    EXPECT_EQ(PlayerConfig::getDownloadFileDir(), ostreo::config::defaultDownloadPath());
    EXPECT_EQ(log.count("cache dir not set. use fallback path"), 1u);
    EXPECT_EQ(log.count("download dir not set. use fallback path"), 1u);
}

TEST_F(PlayerConfigTest, StoredDirectoryIsReadFromTheFileWhenNoneWasSet) {
    PlayerConfig::initStoragePath(storage);
    ASSERT_TRUE(PlayerConfig::setConfigDownloadDir("/from/file"));
    const std::string written = readFile(configFile);
    PlayerConfig::setConfigDownloadDir("");  // forget the remembered one
    writeFile(configFile, written);
    EXPECT_EQ(PlayerConfig::getDownloadFileDir(), "/from/file/");
}

TEST_F(PlayerConfigTest, WithoutStoragePathNothingIsWrittenButMemoryKeepsIt) {
    EXPECT_FALSE(PlayerConfig::setConfigCacheDir("/mem/cache"));
    EXPECT_EQ(PlayerConfig::getCacheFileDir(), "/mem/cache/");
    EXPECT_EQ(PlayerConfig::getConfigCacheDir(), "/mem/cache/");
    EXPECT_FALSE(fs::exists(storage));
}

TEST_F(PlayerConfigTest, UnreadableFilesCountAsEmpty) {
    PlayerConfig::initStoragePath(storage);
    ASSERT_TRUE(PlayerConfig::setConfigCacheDir("/c"));
    std::string valid = readFile(configFile);

    std::string foreign = valid;
    foreign[7] = 2;
    for (const std::string& bytes : {std::string("VELORA \x01", 8), std::string(262145, 'x'), foreign}) {
        writeFile(configFile, bytes);
        turbo::testkit::LogCapture log;
        EXPECT_EQ(PlayerConfig::getConfigCacheDir(), "") << bytes.size();
        EXPECT_EQ(log.count("load config file failed"), 1u);
        // The next setter starts again from version 1 alone.
        ASSERT_TRUE(PlayerConfig::setConfigDumpFileDir("/x"));
        EXPECT_EQ(decodeRaw(configFile, root + "/plain"), "1: 1\n4: \"/x/\"\n");
    }
}

// A FIFO in place of the file used to block every configuration call under
// the configuration lock; it reads as no file, and a save replaces it.
TEST_F(PlayerConfigTest, FifoInPlaceOfTheFileIsRefusedWithoutWaiting) {
    PlayerConfig::initStoragePath(storage);
    ASSERT_EQ(::mkfifo(configFile.c_str(), 0600), 0);
    auto stored = std::async(std::launch::async, [] { return PlayerConfig::getConfigCacheDir(); });
    if (stored.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        int other = ::open(configFile.c_str(), O_RDWR | O_NONBLOCK);  // frees the stuck reader
        if (other >= 0) ::close(other);
        stored.wait();
        FAIL() << "the configuration waited on the FIFO";
    }
    EXPECT_EQ(stored.get(), "");
    ASSERT_TRUE(PlayerConfig::setConfigCacheDir("/c"));
    EXPECT_TRUE(fs::is_regular_file(configFile));
    EXPECT_EQ(PlayerConfig::getConfigCacheDir(), "/c/");
}

// Saves killed half-way leave temporaries; the next start removes those of
// the configuration file and nothing else.
TEST_F(PlayerConfigTest, StartRemovesStaleTemporariesOfTheFile) {
    fs::create_directories(storage);
    const std::string pid = std::to_string(::getpid());
    for (const std::string& name :
         {"kivoplayer_config.cfg.tmp." + pid + ".0", std::string("kivoplayer_config.cfg.tmp.Xy12Zw")}) {
        writeFile(storage + "/" + name, "stale");
    }
    writeFile(storage + "/index.tmp.Xy12Zw", "not ours");
    PlayerConfig::initStoragePath(storage);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(storage)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"index.tmp.Xy12Zw"});
    ASSERT_TRUE(PlayerConfig::setConfigCacheDir("/c"));
    EXPECT_EQ(PlayerConfig::getConfigCacheDir(), "/c/");
}

TEST_F(PlayerConfigTest, DumpDirectoryIsRememberedOnceStored) {
    ASSERT_EQ(::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1), 0);
    PlayerConfig::initStoragePath(storage);
    EXPECT_EQ(PlayerConfig::getDumpFileDir(), root + "/data/veloraDump/");
    EXPECT_FALSE(fs::exists(root + "/data"));

    // Another writer puts a dump directory into the file.
    ASSERT_TRUE(PlayerConfig::setConfigDumpFileDir("/dump"));
    const std::string withDump = readFile(configFile);
    PlayerConfig::setConfigDumpFileDir("");
    writeFile(configFile, withDump);
    EXPECT_EQ(PlayerConfig::getDumpFileDir(), "/dump/");
    fs::remove(configFile);
    EXPECT_EQ(PlayerConfig::getDumpFileDir(), "/dump/");
    ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
