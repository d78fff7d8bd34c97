#include "ostreo/r2/src/utils/file_utils.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "ostreo/r2/src/utils/sync_calls_for_test.h"
#include "ostreo/turbo/test_process.h"

namespace r2 {
namespace {

namespace fs = std::filesystem;

class FileUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A child run of the test works in its parent's folder.
        root_ = turbo::testkit::TestProcess::value("root");
        if (!root_.empty()) return;
        char tmpl[] = "/tmp/r2_file_utils_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        if (!turbo::testkit::TestProcess::isChild()) fs::remove_all(root_);
    }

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

// A tree deeper than the descriptors a process may hold open at once is
// still measured and removed whole.
TEST_F(FileUtilsTest, TreeDeeperThanTheDescriptorLimit) {
    std::string deep = path("deep");
    std::string leaf = deep;
    for (int i = 0; i < 300; ++i) leaf += "/d";
    ASSERT_EQ(FileUtils::makeDirs(leaf), 0);
    write(leaf + "/f", std::string(7, 'x'));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 128;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const int64_t size = FileUtils::getDirectorySize(deep);
    const int removed = FileUtils::removeDirectory(deep.c_str());
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(size, 7);
    EXPECT_EQ(removed, 0);
    EXPECT_FALSE(fs::exists(deep));
}

// Runs `call` on another thread. When it has not returned after the guard it
// is stuck opening or reading the FIFO: the FIFO's other end is opened and
// closed until the call is free, and the result is false.
bool returnsWithoutWaitingOnFifo(const std::string& fifo, const std::function<void()>& call) {
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return true;
    do {
        int other = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        if (other >= 0) ::close(other);
    } while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready);
    return false;
}

std::set<std::string> namesIn(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
}

TEST_F(FileUtilsTest, ReadersRefuseAFifoWithoutWaiting) {
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    char buf[4];
    int readResult = 0;
    int64_t copyResult = 0;
    int rangeResult = 0;
    EXPECT_TRUE(returnsWithoutWaitingOnFifo(path("fifo"), [&] {
        readResult = FileUtils::readBytes(path("fifo"), 0, buf, 4);
        copyResult = FileUtils::copyFile(path("fifo"), path("copy"));
        rangeResult = FileUtils::copyFile(path("fifo"), path("range"), 0, 0, 4);
    }));
    EXPECT_EQ(readResult, -1);
    EXPECT_EQ(copyResult, -1);
    EXPECT_EQ(rangeResult, -1);
    EXPECT_EQ(FileUtils::readBytes(root_, 0, buf, 4), -1) << "a directory is no file either";

    // Nor is a FIFO a place to copy to or open as a file.
    write(path("src"), "data");
    int opened = -2;
    EXPECT_TRUE(returnsWithoutWaitingOnFifo(path("fifo"), [&] {
        copyResult = FileUtils::copyFile(path("src"), path("fifo"));
        rangeResult = FileUtils::copyFile(path("src"), path("fifo"), 0, 0, 4);
        opened = FileUtils::openFile(path("fifo"));
    }));
    EXPECT_EQ(copyResult, -1);
    EXPECT_EQ(rangeResult, -1);
    EXPECT_EQ(opened, -1);
    if (opened >= 0) ::close(opened);
}

TEST_F(FileUtilsTest, AtomicWriteReplacesTheFileAndLeavesNoTemporary) {
    ASSERT_EQ(FileUtils::writeFileAtomically(path("f"), {"head:", std::string(5000, 'L')}), 0);
    EXPECT_EQ(read(path("f")), "head:" + std::string(5000, 'L'));
    EXPECT_EQ(mode(path("f")), 0600u);
    ASSERT_EQ(FileUtils::writeFileAtomically(path("f"), {"short", "", "!"}), 0);
    EXPECT_EQ(read(path("f")), "short!");
    EXPECT_EQ(namesIn(root_), std::set<std::string>{"f"});

    EXPECT_EQ(FileUtils::writeFileAtomically(path("missing/f"), {"x"}), -1);
    EXPECT_EQ(errno, ENOENT);
    fs::create_directory(path("dir"));
    EXPECT_EQ(FileUtils::writeFileAtomically(path("dir"), {"x"}), -1) << "a directory is not replaced";
    EXPECT_EQ(namesIn(root_), (std::set<std::string>{"dir", "f"})) << "the temporary went on failure";
}

TEST_F(FileUtilsTest, OnlyASyncedWriteWaitsForTheDisk) {
    const int before = testkit::syncCalls();
    ASSERT_EQ(FileUtils::writeFileAtomically(path("f"), {"renamed"}, FileUtils::Durability::kRenamed), 0);
    EXPECT_EQ(testkit::syncCalls(), before);
    EXPECT_EQ(read(path("f")), "renamed");
    EXPECT_EQ(namesIn(root_), std::set<std::string>{"f"});
    ASSERT_EQ(FileUtils::writeFileAtomically(path("f"), {"synced"}), 0);
    EXPECT_EQ(testkit::syncCalls(), before + 2) << "the file, then its folder";
    EXPECT_EQ(read(path("f")), "synced");
}

// Leftovers of killed writers, including names an earlier process with this
// pid would have used, neither block a save nor survive the owner's start.
TEST_F(FileUtilsTest, StaleTemporariesAreRemovedAndNeverBlockASave) {
    const std::string pid = std::to_string(::getpid());
    for (const std::string& name : {"f.tmp." + pid + ".0", "f.tmp." + pid + ".1", std::string("f.tmp.Ab12Cd")}) {
        write(path(name), "stale");
    }
    write(path("g.tmp.Ab12Cd"), "another file's");
    write(path("f.tmp"), "no suffix");
    fs::create_directory(path("f.tmp.dir"));
    write(path("target"), "outside");
    fs::create_symlink(path("target"), path("f.tmp.link"));

    ASSERT_EQ(FileUtils::writeFileAtomically(path("f"), {"new"}), 0);
    EXPECT_EQ(FileUtils::removeStaleTemporaries(path("f")), 3);
    EXPECT_EQ(namesIn(root_),
              (std::set<std::string>{"f", "f.tmp", "f.tmp.dir", "f.tmp.link", "g.tmp.Ab12Cd", "target"}));
    EXPECT_EQ(read(path("f")), "new");
    EXPECT_EQ(read(path("target")), "outside");
    EXPECT_EQ(FileUtils::removeStaleTemporaries(path("f")), 0);
    EXPECT_EQ(FileUtils::removeStaleTemporaries(path("missing/f")), -1);
}

// A writer killed at any point leaves the old content or the new one, never
// a mix, and at most a temporary that the next start removes. The writer is
// a child run of this test.
TEST_F(FileUtilsTest, KilledWriterLeavesAWholeFile) {
    const size_t kSize = 1 << 20;
    if (turbo::testkit::TestProcess::isChild()) {
        const int progress = turbo::testkit::TestProcess::intValue("progress_fd");
        const std::string a(kSize, 'A'), b(kSize, 'B');
        // Both kinds of write, so kills land in each.
        for (int i = 0;; ++i) {
            FileUtils::writeFileAtomically(
                path("f"), {i % 2 == 0 ? b : a},
                i % 4 < 2 ? FileUtils::Durability::kSynced : FileUtils::Durability::kRenamed);
            if (::write(progress, "w", 1) != 1) ::_exit(1);
        }
    }
    ASSERT_EQ(FileUtils::writeFileAtomically(path("f"), {std::string(kSize, 'A')}), 0);
    for (int round = 0; round < 5; ++round) {
        int progress[2];
        ASSERT_EQ(::pipe(progress), 0);
        turbo::testkit::TestProcess child({{"root", root_}, {"progress_fd", std::to_string(progress[1])}},
                                          {progress[0]});
        ::close(progress[1]);
        ASSERT_TRUE(child.started());
        // Killed after a few complete saves, somewhere inside the next one.
        char mark;
        for (int saves = 0; saves < 3; ++saves) ASSERT_EQ(::read(progress[0], &mark, 1), 1);
        ASSERT_TRUE(child.kill(SIGKILL));
        ASSERT_NE(child.wait(), -1);
        ::close(progress[0]);

        const std::string content = read(path("f"));
        ASSERT_EQ(content.size(), kSize) << "round " << round;
        EXPECT_TRUE(content == std::string(kSize, 'A') || content == std::string(kSize, 'B')) << "round " << round;
        EXPECT_GE(FileUtils::removeStaleTemporaries(path("f")), 0);
        EXPECT_EQ(namesIn(root_), std::set<std::string>{"f"}) << "round " << round;
    }
}

}  // namespace
}  // namespace r2
