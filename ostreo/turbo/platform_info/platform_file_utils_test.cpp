#include "ostreo/turbo/platform_info/platform_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using turbo::PlatformFileUtils;

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeWhole(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string makeTempDir(const char* parent) {
    std::string tmpl = std::string(parent) + "/platform_test.XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    return made != nullptr ? std::string(made) : std::string();
}

class PlatformFileOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = makeTempDir("/tmp");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    std::string dir;
};

TEST_F(PlatformFileOpsTest, FreeSpaceAgreesWithDfAndFailsOnMissingPath) {
    FILE* pipe = ::popen(("df -B1 --output=avail '" + dir + "' | tail -n 1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    long long dfAvail = -1;
    ASSERT_EQ(std::fscanf(pipe, "%lld", &dfAvail), 1);
    ::pclose(pipe);
    const int64_t ours = PlatformFileUtils::getFreeSpaceBytes(dir);
    // Other writers share the volume: allow some drift between the two reads.
    EXPECT_NEAR(static_cast<double>(ours), static_cast<double>(dfAvail), 256.0 * 1024 * 1024);
    EXPECT_EQ(PlatformFileUtils::getFreeSpaceBytes(dir + "/missing/deeper"), -1);
}

TEST_F(PlatformFileOpsTest, SendFileMovesWithinOneVolume) {
    writeWhole(dir + "/a", "payload");
    int slot = 12345;
    ASSERT_EQ(PlatformFileUtils::sendFile(dir + "/a", dir + "/b", &slot), 0);
    EXPECT_EQ(slot, 12345);
    EXPECT_NE(::access((dir + "/a").c_str(), F_OK), 0);
    EXPECT_EQ(readWhole(dir + "/b"), "payload");

    errno = 0;
    EXPECT_EQ(PlatformFileUtils::sendFile(dir + "/missing", dir + "/c", nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(PlatformFileOpsTest, SendFileAcrossVolumesFailsWithExdevAndKeepsTheSource) {
    struct stat shm {
    }, here{};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    const std::string other = makeTempDir("/dev/shm");
    ASSERT_FALSE(other.empty());
    writeWhole(other + "/src", "bytes");
    errno = 0;
    EXPECT_EQ(PlatformFileUtils::sendFile(other + "/src", dir + "/dst", nullptr), -1);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_EQ(readWhole(other + "/src"), "bytes");
    EXPECT_NE(::access((dir + "/dst").c_str(), F_OK), 0);
    std::system(("rm -rf '" + other + "'").c_str());
}

TEST_F(PlatformFileOpsTest, TruncateShrinksAndExtends) {
    const std::string file = dir + "/t";
    writeWhole(file, "0123456789");
    struct Case {
        int64_t length;
        std::string expected;
    } cases[] = {{4, "0123"}, {6, std::string("0123\0\0", 6)}, {0, ""}};
    for (const Case& c : cases) {
        ASSERT_EQ(PlatformFileUtils::truncateFile(file, c.length), 0) << c.length;
        EXPECT_EQ(readWhole(file), c.expected) << c.length;
    }
    EXPECT_EQ(PlatformFileUtils::truncateFile(dir + "/missing", 1), -1);
}

}  // namespace
