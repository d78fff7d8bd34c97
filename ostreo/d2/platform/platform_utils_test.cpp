/*
 * Tests the file helpers on real directories and the device queries of PlatformUtils. The fixture
 * gives each of its tests a fresh temporary directory and removes it afterwards. The refresh rate
 * and the GPU name are kept for the life of a process, so the tests that set them run in a child
 * process that starts with neither. The plain refresh-rate test relies on the option being unset
 * in its own process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "ostreo/d2/platform/platform_file_utils.h"
#include "ostreo/d2/platform/platform_utils.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/turbo/platform_info/platform_info.h"

namespace d2 {
namespace {

std::string tempDirUnder(const std::string& base) {
    // mkdtemp replaces the six X characters in place, so this string becomes the path of the new
    // directory. When that fails the result is empty, which the callers assert against.
    std::string pattern = base + "/d2_utils_XXXXXX";
    return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes it, so
// the text is in the file when this returns.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class PlatformFileUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = tempDirUnder(::testing::TempDir().empty() ? "/tmp" : ::testing::TempDir());
        // A fatal failure in SetUp makes gtest skip the test body, so no test builds its paths on
        // an empty directory name.
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string dir;
};

TEST(PlatformFileUtilsPathsTest, OnlyTheSharedTemporaryFolderIsTheOldCachePath) {
    // The match is exact: neither a missing nor a doubled trailing slash counts, and nor does a
    // folder below /tmp/.
    const std::pair<const char*, bool> cases[] = {
        {"/tmp/", true},   {"/tmp", false},      {"/tmp/veloraCache/", false},
        {"/tmp//", false}, {"/var/tmp/", false}, {"", false},
    };
    for (const auto& [path, old] : cases) EXPECT_EQ(PlatformFileUtils::isOldCachePath(path), old) << path;
}

TEST(PlatformFileUtilsPathsTest, DefaultDirectoriesArePerUserAndKeepTheCacheMarker) {
    // The rfind with start 0 can match only at index 0, so that check means "starts with".
    for (const std::string& path :
         {PlatformFileUtils::getDefaultStoragePath(), PlatformFileUtils::getDefaultCachePath(),
          PlatformFileUtils::getDefaultDownloadPath()}) {
        EXPECT_NE(path.find("veloraCache"), std::string::npos) << path;
        // Derived from the caller's environment, whatever it holds, never the
        // shared old location.
        EXPECT_EQ(path.rfind(turbo::storagePathFor(std::getenv("XDG_CACHE_HOME"), std::getenv("HOME")), 0), 0u) << path;
        EXPECT_FALSE(PlatformFileUtils::isOldCachePath(path));
    }
    EXPECT_EQ(PlatformFileUtils::getDefaultDownloadPath(), PlatformFileUtils::getDefaultStoragePath());
}

TEST_F(PlatformFileUtilsTest, RemoveDirLeavesADirectoryThatStillHoldsFiles) {
    const std::string sub = dir + "/sub";
    ASSERT_EQ(PlatformFileUtils::makeDir(sub, 0700), 0);
    writeFile(sub + "/f", "x");
    EXPECT_EQ(PlatformFileUtils::removeDir(sub), -1);
    EXPECT_TRUE(PlatformFileUtils::isDirectory(sub));
    // Removed by a plain unlink, so the only change between the two removeDir calls is that the
    // directory is now empty.
    ASSERT_EQ(::unlink((sub + "/f").c_str()), 0);
    EXPECT_EQ(PlatformFileUtils::removeDir(sub), 0);
    EXPECT_FALSE(PlatformFileUtils::isDirectory(sub));
}

TEST_F(PlatformFileUtilsTest, FreeSpaceOfAMissingPathIsMinusOne) {
    // A full disk may truly have 0 bytes free, so 0 passes here and a failure is told apart by -1.
    EXPECT_GE(PlatformFileUtils::getFreeSpaceBytes(dir), 0);
    EXPECT_EQ(PlatformFileUtils::getFreeSpaceBytes(dir + "/missing/deeper"), -1);
}

TEST_F(PlatformFileUtilsTest, SendFileAcrossFileSystemsFailsAndKeepsTheSource) {
    struct stat shm {};
    struct stat here {};
    // The failure under test arises only between two file systems, told apart by their device
    // numbers. On a machine where /dev/shm is absent or on the same device, the test is skipped.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    const std::string other = tempDirUnder("/dev/shm");
    ASSERT_FALSE(other.empty());
    writeFile(other + "/src", "bytes");
    // Preset to a recognisable value: finding it unchanged shows that sendFile leaves this output
    // alone on such a failure and reports the cause through errno.
    int error = 77;
    EXPECT_EQ(PlatformFileUtils::sendFile(other + "/src", dir + "/dst", &error), -1);
    // errno has to be checked before the access calls below, since the one for the absent
    // destination fails and sets it anew.
    EXPECT_EQ(errno, EXDEV);
    EXPECT_EQ(error, 77);
    EXPECT_EQ(::access((other + "/src").c_str(), F_OK), 0);
    EXPECT_NE(::access((dir + "/dst").c_str(), F_OK), 0);
    std::system(("rm -rf '" + other + "'").c_str());
}

TEST_F(PlatformFileUtilsTest, UtimeSetsBothTimesAndStorageTypeIsPlain) {
    const std::string file = dir + "/t";
    writeFile(file, "t");
    // The fields are access time, then modification time; two different values would reveal a
    // swap.
    const struct utimbuf times { 1000000, 2000000 };
    ASSERT_EQ(IPlatformFileUtils::getImpl().utime(file, &times), 0);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_atime, 1000000);
    EXPECT_EQ(st.st_mtime, 2000000);
    EXPECT_EQ(IPlatformFileUtils::getImpl().utime(dir + "/missing", &times), -1);
    EXPECT_EQ(IPlatformFileUtils::getImpl().getStorageType(file), 0);
}

TEST(PlatformUtilsTest, ThreadIdsAreTheKernelsAndDifferBetweenThreads) {
    const uint64_t mine = PlatformUtils::getCurrentThreadId();
    EXPECT_EQ(mine, static_cast<uint64_t>(::syscall(SYS_gettid)));
    // No thread has the kernel id 0, so a value other than 0 shows that the new thread stored its
    // own. The join makes the read below come after that write.
    uint64_t other = 0;
    std::thread([&] { other = PlatformUtils::getCurrentThreadId(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, mine);
}

TEST(PlatformUtilsTest, FixedAnswersAndAStableRefreshRate) {
    // Holds only while nothing in this process has set the option before the first call; the test
    // that sets it does so in a child process.
    EXPECT_EQ(PlatformUtils::getMaxRefreshRate(), 60.0f);
    EXPECT_EQ(PlatformUtils::getMaxRefreshRate(), PlatformUtils::getMaxRefreshRate());
    EXPECT_FALSE(PlatformUtils::isLowMemoryDevice(1024));
    EXPECT_TRUE(PlatformUtils::isGLBlitRenderModePreferred());
    EXPECT_FALSE(PlatformUtils::getArch().empty());
    EXPECT_FALSE(PlatformUtils::getOsVersion().empty());
}

TEST(PlatformUtilsTest, RefreshRateOptionTextGivesAPositiveRateOrSixty) {
    struct Case {
        const char* text;
        float rate;
    };
    const Case cases[] = {
        {"", 60.0f},      {"120", 120.0f}, {"144.5", 144.5f}, {"0", 60.0f},   {"-30", 60.0f},  {"abc", 60.0f},
        {"90fps", 60.0f}, {" ", 60.0f},    {"inf", 60.0f},    {"nan", 60.0f}, {"1e40", 60.0f},
    };
    // Comparing floats exactly works here because 60, 120 and 144.5 all have an exact binary form.
    for (const Case& c : cases) EXPECT_EQ(PlatformUtils::refreshRateFromOption(c.text), c.rate) << '"' << c.text << '"';
}

// The rate is fixed at first use, so each case runs in a fresh process.
TEST(PlatformUtilsDeathTest, TheRefreshRateOptionSetBeforeFirstUseIsKept) {
    // This style starts the test binary again for the child, so it has no rate kept from an
    // earlier test. A plain fork would copy a rate the parent had already fixed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code carries the rate out of the child. The first call reads 120 and fixes it,
    // setting 30 afterwards changes nothing, and the second call matches, so the child exits with
    // 120. A rate that changed would give 1.
    EXPECT_EXIT(
        {
            velora::SettingsBase::setGlobal(PlatformUtils::kRefreshRateOption, "120");
            const float first = PlatformUtils::getMaxRefreshRate();
            velora::SettingsBase::setGlobal(PlatformUtils::kRefreshRateOption, "30");
            std::exit(first == PlatformUtils::getMaxRefreshRate() ? static_cast<int>(first) : 1);
        },
        ::testing::ExitedWithCode(120), "");
}

TEST(PlatformUtilsDeathTest, TheGPUNameIsTheFirstRendererHandedIn) {
    // A fresh process again, because a name handed in earlier would already occupy the single
    // place.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 7 only if three things hold: the name is empty at first, an empty name
    // handed in does not take the place, and "Renderer A" stays after "Renderer B" arrives, read
    // through both the d2 and the turbo class. Otherwise it exits with 1.
    EXPECT_EXIT(
        {
            const bool emptyBefore = PlatformUtils::getGPUName().empty();
            PlatformUtils::setGPUName("");
            const bool emptyIgnored = PlatformUtils::getGPUName().empty();
            PlatformUtils::setGPUName("Renderer A");
            PlatformUtils::setGPUName("Renderer B");
            const bool firstKept =
                PlatformUtils::getGPUName() == "Renderer A" && turbo::PlatformUtils::getGPUName() == "Renderer A";
            std::exit(emptyBefore && emptyIgnored && firstKept ? 7 : 1);
        },
        ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace d2
