#include "ostreo/r2/src/utils/file_utils.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace r2 {
namespace {

namespace fs = std::filesystem;

class FileUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/r2_file_utils_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string path(const std::string& rel) const { return root_ + "/" + rel; }

    static void write(const std::string& p, const std::string& content) {
        std::ofstream(p, std::ios::binary) << content;
    }
    static std::string read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static unsigned mode(const std::string& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 07777;
    }

    std::string root_;
};

TEST_F(FileUtilsTest, MakeIntermediateDirCreatesParentsOnly) {
    EXPECT_EQ(FileUtils::makeIntermediateDir(""), 0);
    EXPECT_EQ(FileUtils::makeIntermediateDir("abc"), 0);
    EXPECT_FALSE(fs::exists("abc"));

    EXPECT_EQ(FileUtils::makeIntermediateDir(path("x/y/z")), 0);
    EXPECT_TRUE(fs::is_directory(path("x/y")));
    EXPECT_FALSE(fs::exists(path("x/y/z")));
    EXPECT_EQ(mode(path("x")), 0750u);

    EXPECT_EQ(FileUtils::makeIntermediateDir(path("a/b/c/")), 0);
    EXPECT_TRUE(fs::is_directory(path("a/b/c")));
}

TEST_F(FileUtilsTest, MakeIntermediateDirStopsAtRegularFile) {
    write(path("file"), "x");
    EXPECT_EQ(FileUtils::makeIntermediateDir(path("file/sub/leaf")), -1);
    EXPECT_FALSE(fs::exists(path("file/sub")));
}

TEST_F(FileUtilsTest, MakeDirAndMakeDirs) {
    EXPECT_EQ(FileUtils::makeDirs(root_), 0);
    EXPECT_EQ(FileUtils::makeDirs(path("p/q")), 0);
    EXPECT_TRUE(fs::is_directory(path("p/q")));
    EXPECT_EQ(mode(path("p/q")), 0750u);

    write(path("plain"), "x");
    EXPECT_EQ(FileUtils::makeDir(path("plain")), -1);
    EXPECT_TRUE(FileUtils::is_file_exists(path("plain").c_str()));
    EXPECT_FALSE(FileUtils::isDirectory(path("plain").c_str()));
    EXPECT_FALSE(FileUtils::is_file_exists(nullptr));
}

TEST_F(FileUtilsTest, OpenFileKeepsContentAndCreatesPrivateFile) {
    write(path("keep"), "content");
    int fd = FileUtils::openFile(path("keep"));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(FileUtils::lockFile(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(FileUtils::getFileSize(fd), 7);
    EXPECT_EQ(FileUtils::lockFile(fd, LOCK_UN), 0);
    ::close(fd);
    EXPECT_EQ(read(path("keep")), "content");

    fd = FileUtils::openFile(path("new.lock"));
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(mode(path("new.lock")), 0600u);
}

TEST_F(FileUtilsTest, CopyFileMissingSourceCreatesNothing) {
    EXPECT_EQ(FileUtils::copyFile(path("missing"), path("d/out")), -1);
    EXPECT_FALSE(fs::exists(path("d")));
}

TEST_F(FileUtilsTest, CopyFileOverLongerTargetLeavesNoStaleBytes) {
    write(path("src"), "0123456789");
    write(path("dst"), "abcdefghijklmnopqrst");
    EXPECT_EQ(FileUtils::copyFile(path("src"), path("dst")), 10);
    EXPECT_EQ(read(path("dst")), "0123456789");

    write(path("empty"), "");
    EXPECT_EQ(FileUtils::copyFile(path("empty"), path("dst")), 0);
    EXPECT_EQ(fs::file_size(path("dst")), 0u);
}

TEST_F(FileUtilsTest, CopyFileManyBlocksIntoNewDirectories) {
    std::string big(3 * 4096 + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    write(path("big"), big);
    EXPECT_EQ(FileUtils::copyFile(path("big"), path("n/m/big")), static_cast<int64_t>(big.size()));
    EXPECT_EQ(read(path("n/m/big")), big);
    EXPECT_EQ(mode(path("n/m/big")), 0600u);

    // A copy onto itself keeps the content.
    EXPECT_EQ(FileUtils::copyFile(path("big"), path("big")), static_cast<int64_t>(big.size()));
    EXPECT_EQ(read(path("big")), big);
}

TEST_F(FileUtilsTest, CopyFailsWhenWritesFail) {
    write(path("src"), "data");
    EXPECT_EQ(FileUtils::copyFile(path("src"), "/dev/full"), -1);
    EXPECT_EQ(FileUtils::copyFile(path("src"), "/dev/full", 0, 0, 4), -1);
}

TEST_F(FileUtilsTest, RangeCopy) {
    write(path("src"), "0123456789");
    write(path("dst"), "abcdefghij");
    EXPECT_EQ(FileUtils::copyFile(path("src"), path("dst"), 2, 5, 3), 0);
    EXPECT_EQ(read(path("dst")), "abcde234ij");

    // The source ends early: -1, but what it had stays written.
    EXPECT_EQ(FileUtils::copyFile(path("src"), path("dst2"), 7, 0, 10), -1);
    EXPECT_EQ(read(path("dst2")), "789");

    EXPECT_EQ(FileUtils::copyFile(path("src"), path("sub/zero"), 0, 0, 0), 0);
    EXPECT_TRUE(fs::exists(path("sub/zero")));
    EXPECT_EQ(fs::file_size(path("sub/zero")), 0u);
}

TEST_F(FileUtilsTest, DirectorySize) {
    EXPECT_EQ(FileUtils::getDirectorySize(path("missing")), 0);
    FileUtils::makeDirs(path("t/a/b"));
    write(path("t/one"), std::string(10, 'x'));
    write(path("t/a/two"), std::string(20, 'x'));
    write(path("t/a/b/three"), std::string(30, 'x'));
    fs::create_symlink(path("t/one"), path("t/a/link_to_file"));
    // A link back up the tree must not be walked.
    fs::create_directory_symlink(path("t"), path("t/a/b/loop"));

    EXPECT_EQ(FileUtils::getDirectorySize(path("t")), 70);
    EXPECT_EQ(FileUtils::getDirectorySize(path("t/")), 70);
}

TEST_F(FileUtilsTest, FileSizeAndReadBytes) {
    EXPECT_EQ(FileUtils::getFileSize(path("missing")), -1);
    EXPECT_EQ(FileUtils::getFileSize(0), -1);
    EXPECT_EQ(FileUtils::getFileSize(-1), -1);

    write(path("f"), "hello world");
    EXPECT_EQ(FileUtils::getFileSize(path("f")), 11);
    char buf[16] = {};
    EXPECT_EQ(FileUtils::readBytes(path("f"), 6, buf, 16), 5);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_EQ(FileUtils::readBytes(path("f"), 100, buf, 4), 0);
    EXPECT_EQ(FileUtils::readBytes(path("missing"), 0, buf, 4), -1);
}

TEST_F(FileUtilsTest, SameFileIsTextual) {
    EXPECT_TRUE(FileUtils::isSameFile("/a/b", "/a/b"));
    EXPECT_FALSE(FileUtils::isSameFile("/a/b", "/a//b"));
}

TEST_F(FileUtilsTest, RemoveDirectory) {
    EXPECT_EQ(FileUtils::removeDirectory(path("missing").c_str()), -1);
    write(path("target"), "keep");
    FileUtils::makeDirs(path("tree/x/y"));
    write(path("tree/x/y/f"), "1");
    fs::create_symlink(path("target"), path("tree/x/link"));
    EXPECT_EQ(FileUtils::removeDirectory(path("tree").c_str()), 0);
    EXPECT_FALSE(fs::exists(path("tree")));
    EXPECT_EQ(read(path("target")), "keep");
}

}  // namespace
}  // namespace r2
