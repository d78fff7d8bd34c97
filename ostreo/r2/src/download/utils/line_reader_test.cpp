/*
 * Checks the line reader on real files: line splitting, the buffer limit, trimming, and the
 * refusal of paths that are no regular file. The fixture writes a file named after the running
 * test and removes it afterwards; two tests then put a directory or a FIFO in its place. Those
 * tests run the open on a second thread or under a guard, so that an open that blocks becomes a
 * failure and not a hang.
 */
#include "ostreo/r2/src/download/utils/line_reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>
#include <fstream>
#include <string>

#include "ostreo/turbo/log.h"
#include "tests/support/fifo_guard.h"

namespace velora {
namespace {

class LineReaderTest : public ::testing::Test {
protected:
    // Sets path_ before writing, so TearDown cleans up even when a failed ASSERT ends the test
    // early. A second call in the same test overwrites the first file.
    std::string write(const std::string& content) {
        path_ = ::testing::TempDir() + "line_reader_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
        // The temporary stream is closed at the end of this statement, so the content is in the
        // file before the path is returned.
        std::ofstream(path_, std::ios::binary) << content;
        return path_;
    }
    void TearDown() override {
        if (!path_.empty()) std::remove(path_.c_str());
    }
    std::string path_;
};

TEST_F(LineReaderTest, ReadsLinesAndTheLastOneWithoutLineFeed) {
    auto r = LineReader::ofFilePath(write("one\n\ntwo"), false);
    ASSERT_NE(r, nullptr);
    char buf[16];
    ASSERT_TRUE(r->readLine(buf, sizeof buf));
    EXPECT_STREQ(buf, "one");
    ASSERT_TRUE(r->readLine(buf, sizeof buf));  // an empty line counts
    EXPECT_STREQ(buf, "");
    ASSERT_TRUE(r->readLine(buf, sizeof buf));
    EXPECT_STREQ(buf, "two");
    EXPECT_FALSE(r->readLine(buf, sizeof buf));
    EXPECT_FALSE(r->readLine(buf, sizeof buf));
}

TEST_F(LineReaderTest, LineThatFillsTheBufferExactlyFits) {
    auto r = LineReader::ofFilePath(write("abc\nxyz\n"), false);
    ASSERT_NE(r, nullptr);
    // Three characters and the NUL fill the four bytes; the line feed is consumed but never
    // stored, so it needs no room.
    char buf[4];
    ASSERT_TRUE(r->readLine(buf, 4));
    EXPECT_STREQ(buf, "abc");
    ASSERT_TRUE(r->readLine(buf, 4));
    EXPECT_STREQ(buf, "xyz");
    EXPECT_FALSE(r->readLine(buf, 4));
}

TEST_F(LineReaderTest, OverLongLineFailsForGood) {
    auto r = LineReader::ofFilePath(write("abcd\nx\n"), false);
    ASSERT_NE(r, nullptr);
    char buf[4];
    // The part that fits is stored and the stream fails. The failed state lasts, so the later
    // calls are false although "x" is still unread.
    EXPECT_FALSE(r->readLine(buf, 4));
    EXPECT_STREQ(buf, "abc");
    EXPECT_FALSE(r->readLine(buf, 4));
    EXPECT_FALSE(r->readLine(buf, 4));
}

TEST_F(LineReaderTest, TrimFlagCutsTrailingWhiteSpace) {
    auto trimmed = LineReader::ofFilePath(write("ab \r\n c\t\n"), true);
    ASSERT_NE(trimmed, nullptr);
    char buf[16];
    ASSERT_TRUE(trimmed->readLine(buf, sizeof buf));
    EXPECT_STREQ(buf, "ab");
    ASSERT_TRUE(trimmed->readLine(buf, sizeof buf));
    EXPECT_STREQ(buf, " c");  // leading blanks stay

    // Opens the same file again without trimming: only the line feed goes, and the blank and
    // carriage return stay.
    auto raw = LineReader::ofFilePath(path_, false);
    ASSERT_NE(raw, nullptr);
    ASSERT_TRUE(raw->readLine(buf, sizeof buf));
    EXPECT_STREQ(buf, "ab \r");
}

std::string gCaptured;
void captureLine(const char* line) { gCaptured += line; }

TEST_F(LineReaderTest, MissingFileGivesNullAndLogsAnError) {
    gCaptured.clear();
    turbo::setLogSink(&captureLine);
    const std::string missing = ::testing::TempDir() + "no/such/file.m3u8";
    EXPECT_EQ(LineReader::ofFilePath(missing, false), nullptr);
    // The sink is taken back before the checks, so log lines of later tests do not land in
    // gCaptured.
    turbo::setLogSink(nullptr);
    EXPECT_NE(gCaptured.find("[E]"), std::string::npos) << gCaptured;
    EXPECT_NE(gCaptured.find("failed to open file:" + missing), std::string::npos) << gCaptured;
}

TEST_F(LineReaderTest, FifoOrDirectoryIsRefusedWithoutWaiting) {
    // write() is used here to claim a path that TearDown knows; the file then gives way to a
    // directory and after that to a FIFO.
    const std::string dir = write("");
    std::remove(dir.c_str());
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    EXPECT_EQ(LineReader::ofFilePath(dir, false), nullptr);
    ::rmdir(dir.c_str());
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    // The promise is shared and the path copied because the detached thread may outlast the locals
    // of this test.
    auto done = std::make_shared<std::promise<bool>>();
    std::thread([path = path_, done] { done->set_value(LineReader::ofFilePath(path, false) == nullptr); }).detach();
    auto refused = done->get_future();
    if (refused.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        const int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);  // frees the stuck reader
        refused.wait();
        if (writer >= 0) ::close(writer);
        FAIL() << "the open waited on the FIFO";
    }
    EXPECT_TRUE(refused.get());
}

// The type must be checked on what was opened: a FIFO that takes the file's
// place between a check by path and the open would hold the open until a
// writer came. Another thread keeps swapping a file and a FIFO at the path.
TEST_F(LineReaderTest, AFifoSwappedInAtAnyMomentIsRefusedWithoutWaiting) {
    const std::string dir = write("");
    std::remove(dir.c_str());
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string file = dir + "/file", fifo = dir + "/fifo", swap = dir + "/swap", target = dir + "/target";
    std::ofstream(file, std::ios::binary) << "line\n";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // target exists from the first open on, as a second name of the regular file.
    ASSERT_EQ(::link(file.c_str(), target.c_str()), 0);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // rename() puts the new name over target in one step, so target is never missing and a
        // null reader means a FIFO was met. The kinds must alternate: rename() does nothing when
        // both names already lead to the same file, and swap would be left behind.
        for (bool toFifo = true; !stop.load(); toFifo = !toFifo) {
            ::link((toFifo ? fifo : file).c_str(), swap.c_str());
            ::rename(swap.c_str(), target.c_str());
        }
    });
    int read = 0, refused = 0;
    bool waited = false;
    {
        // A waiting open is released under the FIFO's own name.
        testsupport::FifoGuard guard(fifo);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < deadline && (read < 100 || refused < 100)) {
            const auto started = std::chrono::steady_clock::now();
            auto reader = LineReader::ofFilePath(target, false);
            if (std::chrono::steady_clock::now() - started > std::chrono::milliseconds(500)) {
                waited = true;
                break;
            }
            if (reader == nullptr) {
                ++refused;
                continue;
            }
            // The reader holds its own descriptor, so the line is readable even if target has been
            // swapped since the open.
            char buf[16];
            EXPECT_TRUE(reader->readLine(buf, sizeof buf));
            EXPECT_STREQ(buf, "line");
            ++read;
        }
        // finish() stands on the left so that it runs even when waited is already true.
        waited = guard.finish() || waited;
    }
    // The swapper uses locals by reference and keeps creating names, so it has to end before the
    // checks and the clean-up.
    stop = true;
    swapper.join();
    EXPECT_FALSE(waited) << "an open waited on the FIFO after " << read << " reads and " << refused << " refusals";
    // With either count at zero the loop would have met only one of the two kinds.
    EXPECT_GT(read, 0);
    EXPECT_GT(refused, 0);
    for (const std::string& p : {file, fifo, swap, target}) std::remove(p.c_str());
    ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace velora
