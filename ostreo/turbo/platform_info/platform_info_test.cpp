#include "ostreo/turbo/platform_info/platform_info.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace turbo {
namespace {

namespace fs = std::filesystem;

class PlatformInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::path(::testing::TempDir()) /
                (std::string("platform_info_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    void put(const std::string& rel, const std::string& content) {
        const fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << content;
    }

    fs::path root_;
};

std::string machine() {
    utsname u{};
    uname(&u);
    return u.machine;
}

TEST_F(PlatformInfoTest, ReadsFactsFromTheSystemFiles) {
    put("sys/class/dmi/id/sys_vendor", "Acme Corp  \n");
    put("sys/class/dmi/id/product_name", "Box 9000\n");
    put("etc/os-release", "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
    put("proc/cpuinfo",
        "processor\t: 0\nvendor_id\t: X\nmodel name\t: Fast CPU @ 3.0GHz\n\nprocessor\t: 1\n"
        "model name\t: Other\n");
    const DeviceInfo info = readDeviceInfo(root_.string());
    EXPECT_EQ(info.brand, "Acme Corp");
    EXPECT_EQ(info.model, "Box 9000");
    EXPECT_EQ(info.osVersion, "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(info.cpuName, "Fast CPU @ 3.0GHz");
    EXPECT_EQ(info.arch, machine());
}

TEST_F(PlatformInfoTest, FallsBackWhenFilesAreMissing) {
    put("proc/cpuinfo", "processor\t: 0\nHardware\t: Board X\n");
    const DeviceInfo info = readDeviceInfo(root_.string());
    utsname u{};
    uname(&u);
    EXPECT_EQ(info.brand, "Linux");
    EXPECT_EQ(info.model, u.machine);
    EXPECT_EQ(info.osVersion, u.release);
    EXPECT_EQ(info.cpuName, "Board X");
}

TEST(PlatformUtilsTest, RealSystemAnswersAndStubs) {
    EXPECT_FALSE(PlatformUtils::getDeviceBrand().empty());
    EXPECT_FALSE(PlatformUtils::getDeviceModel().empty());
    EXPECT_FALSE(PlatformUtils::getOsVersion().empty());
    EXPECT_EQ(PlatformUtils::getArch(), machine());
    if (machine() == "x86_64") {
        EXPECT_FALSE(PlatformUtils::getCpuName().empty());
    }
    EXPECT_EQ(PlatformUtils::getGPUName(), "");
    EXPECT_EQ(PlatformUtils::getOpenGLVersion(), "");
}

TEST(PlatformFileUtilsTest, StoragePathUsesTheUsersCacheDirectory) {
    struct Case {
        const char* xdg;
        const char* home;
        std::string expected;
    };
    const Case cases[] = {
        {"/xdg/cache", "/home/u", "/xdg/cache/veloraCache/"},
        {"/xdg/cache/", "/home/u", "/xdg/cache/veloraCache/"},
        {nullptr, "/home/u", "/home/u/.cache/veloraCache/"},
        {"", "/home/u", "/home/u/.cache/veloraCache/"},
        {"relative/dir", "/home/u", "/home/u/.cache/veloraCache/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(storagePathFor(c.xdg, c.home), c.expected) << (c.xdg ? c.xdg : "(null)");
    }
    // Without HOME the account's home directory is used; the path stays absolute.
    const std::string noHome = storagePathFor(nullptr, nullptr);
    EXPECT_EQ(noHome.front(), '/');
    EXPECT_TRUE(noHome.ends_with("/.cache/veloraCache/"));
}

TEST(PlatformFileUtilsTest, DefaultPathsKeepTheCacheMarker) {
    const std::string storage = PlatformFileUtils::getDefaultStoragePath();
    EXPECT_NE(storage.find("veloraCache"), std::string::npos);
    EXPECT_EQ(storage.back(), '/');
    EXPECT_EQ(PlatformFileUtils::getDefaultCachePath(), storage + "media/");
    EXPECT_EQ(PlatformFileUtils::getDefaultDownloadPath(), storage);
    // Kept once worked out.
    EXPECT_EQ(PlatformFileUtils::getDefaultStoragePath(), storage);
}

TEST_F(PlatformInfoTest, DirectoryCallsAndLocks) {
    const std::string dir = (root_ / "d").string();
    EXPECT_FALSE(PlatformFileUtils::isDirectory(dir));
    const mode_t old = umask(022);
    EXPECT_EQ(PlatformFileUtils::makeDir(dir, 0750), 0);
    umask(old);
    EXPECT_TRUE(PlatformFileUtils::isDirectory(dir));
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);

    EXPECT_EQ(PlatformFileUtils::makeDir(dir, 0750), -1);
    EXPECT_EQ(errno, EEXIST);

    put("d/file", "x");
    EXPECT_FALSE(PlatformFileUtils::isDirectory((root_ / "d/file").string()));
    EXPECT_EQ(PlatformFileUtils::removeDir(dir), -1);  // not empty
    fs::remove(root_ / "d/file");
    EXPECT_EQ(PlatformFileUtils::removeDir(dir), 0);
    EXPECT_FALSE(PlatformFileUtils::isDirectory(dir));

    put("lock", "");
    const std::string lockPath = (root_ / "lock").string();
    const int a = open(lockPath.c_str(), O_RDWR);
    const int b = open(lockPath.c_str(), O_RDWR);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(PlatformFileUtils::lockFile(a, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(PlatformFileUtils::lockFile(b, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(PlatformFileUtils::lockFile(a, LOCK_UN), 0);
    EXPECT_EQ(PlatformFileUtils::lockFile(b, LOCK_SH | LOCK_NB), 0);
    close(a);
    close(b);
    EXPECT_EQ(PlatformFileUtils::lockFile(-1, LOCK_EX), -1);
}

TEST(PlatformFileUtilsTest, PathFixesLeaveThePathAlone) {
    std::string p = "/some/where/";
    PlatformFileUtils::fixStoragePathIfNeeded(p);
    EXPECT_EQ(p, "/some/where/");
    EXPECT_EQ(PlatformFileUtils::fixNotAccessibleMntDirIfNeeded("/mnt/x"), "/mnt/x");
}

}  // namespace
}  // namespace turbo
