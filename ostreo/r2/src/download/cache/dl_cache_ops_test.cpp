/*
 * Drives DLCacheOps against real files in a temporary cache tree and checks both its answers and
 * what ends up on disk. The usual path is loadIndex to create or read an entry, insertBuffer to
 * hold bytes in memory, writeAndMerge to move them into the data file and saveIndex to record the
 * written ranges. Many tests then build a second object on the same key, so that what it knows can
 * come from nowhere but the disk. The memory and move fixtures extend the base one and share its
 * key and CacheUtils. Tests that lower a process limit rerun their own body in a child process and
 * read the outcome from its exit status.
 */
#include "ostreo/r2/src/download/cache/dl_cache_ops.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cache/dl_index_storage.pb.h"
#include "ostreo/r2/src/download/cache/testing/cache_test_fixture.h"
#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "tests/support/fifo_guard.h"

namespace dl_cache_ops_test {

using mc_test::CacheDirFixture;
using mc_test::exists;
using mc_test::readFile;
using mc_test::writeFile;
using turbo::testkit::TestProcess;

// The result goes straight into insertBuffer and the tests do not free it, not even when the
// insert is refused. The block comes from malloc, so whoever releases it has to use free, not
// delete.
uint8_t* copyOf(const std::string& bytes) {
    auto* data = static_cast<uint8_t*>(std::malloc(bytes.size()));
    std::memcpy(data, bytes.data(), bytes.size());
    return data;
}

// Byte i is seed + i % 23. As 23 shares no factor with the power-of-two block sizes used here,
// neighbouring blocks differ: with 16384-byte blocks the second one starts at seed + 8, so swapped
// or shifted blocks show up in a comparison. Two patterns with neighbouring seeds differ at every
// offset.
std::string pattern(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
    return s;
}

// Holds one key and one CacheUtils for the whole test, while DLCacheOps objects come and go. State
// passes between two such objects through the index file and the data file.
class DLCacheOpsTest : public CacheDirFixture {
protected:
    void SetUp() override {
        CacheDirFixture::SetUp();
        utils = std::make_shared<CacheUtils>();
        utils->setAgent(CacheUtils::kAgentPlayer);
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs on a
        // half-built cache tree.
        ASSERT_EQ(utils->initCacheDirs(), 0);
        key = CacheUtils::md5_hash("http://media.test/film.mp4");
    }

    // Each call gives an object with no entry loaded. A test has to call loadIndex before it
    // inserts anything, because insertBuffer refuses a key that has no index.
    std::unique_ptr<DLCacheOps> makeOps() {
        auto ops = std::make_unique<DLCacheOps>(key);
        ops->setCacheUtils(utils);
        return ops;
    }

    // An entry whose data file holds `bytes` from 0 and whose index says so.
    void storeEntry(const std::string& bytes) {
        auto ops = makeOps();
        bool userFile = false;
        // The result is not checked, because on first use there is no stored index to load. The
        // call is still needed: it creates the index in memory that the next calls work on.
        ops->loadIndex(key, userFile, false);
        ops->setFileSize(key, static_cast<int64_t>(bytes.size()));
        ASSERT_TRUE(ops->insertBuffer(key, 0, static_cast<int64_t>(bytes.size()), copyOf(bytes)));
        // Writing has to come before saving. The index file lists ranges that are in the data
        // file, so saving first would store an entry with no segment. Note that a failed ASSERT
        // here leaves this helper but not the test that called it.
        ASSERT_EQ(ops->writeAndMerge(key, nullptr), static_cast<int64_t>(bytes.size()));
        ASSERT_EQ(ops->saveIndex(key), 0);
    }

    // Reads the index file through CacheUtils rather than through a DLCacheOps, so it shows what
    // was really saved and not what some object holds in memory. It uses EXPECT because ASSERT
    // cannot be used in a function that returns a value.
    DLIndexStorage storedIndex() {
        DLIndexStorage message;
        EXPECT_EQ(utils->loadDLIndex(key, message), 0);
        return message;
    }

    // Holds while the entry lies in the cache under its own key. After setDownloadDir or a move,
    // ask getFileFullPath or getDownloadPath instead.
    std::string dataPath() const { return cacheDir + key; }

    std::shared_ptr<CacheUtils> utils;
    std::string key;
};

TEST_F(DLCacheOpsTest, LoadOfAnEntryWithoutUsableDataStartsAfresh) {
    struct Case {
        const char* name;
        const char* damage;  // shell command on $P, the data file
        int expected;
    } cases[] = {
        {"deleted", "rm -f \"$P\"", DLCacheOps::kLoadDataFileMissing},
        {"emptied", ": > \"$P\"", DLCacheOps::kLoadDataFileEmpty},
    };
    for (const Case& c : cases) {
        storeEntry(pattern(5000, 'a'));
        // Makes sure the index still claims a segment before the data is damaged; without one the
        // load would have nothing to discard and the case would prove little.
        ASSERT_EQ(storedIndex().segment_size(), 1) << c.name;
        ASSERT_EQ(mc_test::run("P='" + dataPath() + "'; " + c.damage), 0);

        auto ops = makeOps();
        bool userFile = false;
        EXPECT_EQ(ops->loadIndex(key, userFile, false), c.expected) << c.name;
        // -1 means an index of unknown size, whereas a key with no index answers 0. So the load
        // reports the damage and still leaves a usable, empty entry in memory.
        EXPECT_EQ(ops->getFileSize(key), -1) << c.name;
        EXPECT_EQ(ops->getDataSize(key), 0) << c.name;
        std::map<int64_t, int64_t> ranges;
        EXPECT_EQ(ops->getCacheRanges(key, ranges, false), -1) << c.name;
        EXPECT_TRUE(ranges.empty()) << c.name;
        // No saveIndex was called since the load, so the emptied index found here was written by
        // loadIndex itself.
        const DLIndexStorage onDisk = storedIndex();
        EXPECT_EQ(onDisk.segment_size(), 0) << c.name;
        EXPECT_EQ(onDisk.file_size(), -1) << c.name;
        EXPECT_EQ(onDisk.downloadpath(), cacheDir) << c.name;
        EXPECT_EQ(onDisk.filename(), key) << c.name;
    }
}

// A data file cut short while no writer ran: what it lost is missing again,
// not read as cached.
TEST_F(DLCacheOpsTest, LoadKeepsOnlyRangesTheDataFileStillHolds) {
    // Ranges map a start to an exclusive end. The stored ones are 0-100 and 500-1000. A cut to 600
    // shortens the second to 500-600, a cut to 500 drops it because nothing of it is left, and a
    // cut to 50 drops it and shortens the first. Bytes 100-500 were never written, so the first
    // hole stays at 100 until the cut reaches below that.
    struct Case {
        int64_t cutTo;
        std::map<int64_t, int64_t> ranges;
        int64_t firstHole;
    } cases[] = {
        {1000, {{0, 100}, {500, 1000}}, 100},
        {600, {{0, 100}, {500, 600}}, 100},
        {500, {{0, 100}}, 100},
        {50, {{0, 50}}, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cutTo);
        {
            // The inner scope ends the writing object before the file is cut, so no open writer
            // can notice the truncation or save over it.
            auto ops = makeOps();
            bool userFile = false;
            ops->loadIndex(key, userFile, false);
            // Clears what the previous case left behind, since all cases share one key. It has to
            // follow loadIndex, which puts the index into memory.
            ops->resetIndex(key);
            ops->setFileSize(key, 1000);
            ASSERT_TRUE(ops->insertBuffer(key, 0, 100, copyOf(pattern(100, 'h'))));
            ASSERT_TRUE(ops->insertBuffer(key, 500, 500, copyOf(pattern(500, 't'))));
            // The count is of bytes written, 100 + 500, although the file is 1000 bytes long: the
            // gap between the blocks is a hole that reads as zeros.
            ASSERT_EQ(ops->writeAndMerge(key, nullptr), 600);
            ASSERT_EQ(ops->saveIndex(key), 0);
        }
        ASSERT_EQ(::truncate(dataPath().c_str(), c.cutTo), 0);
        auto ops = makeOps();
        bool userFile = false;
        // Trimmed ranges are no error: the load still returns 0, so a caller has to look at the
        // ranges or the first hole to learn what must be fetched again.
        ASSERT_EQ(ops->loadIndex(key, userFile, false), 0);
        std::map<int64_t, int64_t> ranges;
        ops->getCacheRanges(key, ranges, true);
        EXPECT_EQ(ranges, c.ranges);
        int64_t start = 0;
        int64_t length = 0;
        ops->findFirstHole(key, start, length);
        EXPECT_EQ(start, c.firstHole);
    }
}

TEST_F(DLCacheOpsTest, LoadTakesTheWrittenRangesAndOnlyOnce) {
    const std::string bytes = pattern(3000, 'k');
    storeEntry(bytes);
    auto ops = makeOps();
    bool userFile = true;
    EXPECT_EQ(ops->loadIndex(key, userFile, false), 0);
    EXPECT_EQ(ops->getFileSize(key), 3000);
    EXPECT_TRUE(ops->isSaveComplete(key));
    EXPECT_EQ(ops->getHeaderWroteSize(key), 3000);
    EXPECT_TRUE(ops->isDataComplete(key, false));
    // The end of the range is inclusive here, so 2999 is the last byte of the 3000.
    // getCacheRanges, in contrast, reports exclusive ends.
    EXPECT_EQ(ops->getFileSegmentStatus(key, 0, 2999), DLCacheOps::kSegmentInFile);

    // A second load keeps what is in memory and does not read the file.
    ASSERT_EQ(::unlink(utils->getIdxFullPath(key).c_str()), 0);
    EXPECT_EQ(ops->loadIndex(key, userFile, false), 0);
    EXPECT_EQ(ops->getDataSize(key), 3000);

    std::vector<uint8_t> buffer(4000);
    int64_t len = 100;
    // The buffer holds nothing usable after this call, so the caller goes on to readFile for the
    // same range. Mind the argument order: requestBuffer takes the offset before the length,
    // readFile the length before the offset.
    EXPECT_EQ(ops->requestBuffer(key, 10, len, buffer.data()), 100) << "known, but only in the data file";
    EXPECT_EQ(len, 100) << "nothing copied from memory";
    EXPECT_EQ(ops->readFile(key, buffer.data(), 100, 10), 100);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), 100), bytes.substr(10, 100));
}

TEST_F(DLCacheOpsTest, AdjacentWritesEndAsOneSegment) {
    auto ops = makeOps();
    bool userFile = false;
    ops->loadIndex(key, userFile, false);
    ops->setFileSize(key, 300);
    const std::string first = pattern(100, 'A'), second = pattern(200, 'b');
    std::vector<std::pair<std::string, int64_t>> written;
    // Collects one pair for each callback, so the comparison below checks how often the callback
    // ran as well as the byte counts. The call that had nothing to write must add no pair.
    auto onWritten = [&](const std::string& u, int64_t n) { written.emplace_back(u, n); };

    ASSERT_TRUE(ops->insertBuffer(key, 0, 100, copyOf(first)));
    EXPECT_EQ(ops->getPendingTotal(), 100);
    EXPECT_EQ(ops->writeAndMerge(key, onWritten), 100);
    EXPECT_EQ(ops->writeAndMerge(key, onWritten), 0) << "nothing left to write";
    ASSERT_TRUE(ops->insertBuffer(key, 100, 200, copyOf(second)));
    EXPECT_EQ(ops->writeAndMerge(key, onWritten), 200);
    EXPECT_EQ(ops->getPendingTotal(), 0);
    EXPECT_EQ(written, (std::vector<std::pair<std::string, int64_t>>{{key, 100}, {key, 200}}));
    EXPECT_EQ(ops->getPwriteBytes(), 300);

    ASSERT_EQ(ops->saveIndex(key), 0);
    const DLIndexStorage onDisk = storedIndex();
    // The second block starts at 100, exactly where the first ends, so 0-100 and 100-300 become
    // one segment of length 300. Were they kept apart, the index would grow with every write of a
    // steady download.
    ASSERT_EQ(onDisk.segment_size(), 1);
    EXPECT_EQ(onDisk.segment(0).start(), 0);
    EXPECT_EQ(onDisk.segment(0).length(), 300);
    EXPECT_EQ(readFile(dataPath()), first + second);

    // Bytes only in memory are not claimed by the index file.
    ASSERT_TRUE(ops->insertBuffer(key, 400, 50, copyOf(pattern(50, 'z'))));
    ops->setFileSize(key, 500);
    ASSERT_EQ(ops->saveIndex(key), 0);
    // The block at 400-450 is pending and the file ends at 300. If the index claimed it, a restart
    // would lose the bytes and yet treat them as cached.
    EXPECT_EQ(storedIndex().segment_size(), 1);
}

TEST_F(DLCacheOpsTest, ManySmallBlocksGoOutInFewJoinedWrites) {
    auto ops = makeOps();
    bool userFile = false;
    ops->loadIndex(key, userFile, false);
    // Within the memory limit, so that nothing is pruned before the write.
    constexpr int kBlocks = 40;
    // 40 blocks of 16384 bytes are 655,360 bytes, below the 1,048,576 that a new object has as its
    // limit in the memory tests. Raising either number past that would let pruning change the
    // result.
    constexpr int64_t kBlock = 16384;
    const std::string bytes = pattern(kBlocks * kBlock, 'k');
    // The extra 100 bytes leave room for the tail, which covers 655,410 to 655,460 and so ends
    // exactly at the file size.
    ops->setFileSize(key, static_cast<int64_t>(bytes.size()) + 100);
    for (int i = 0; i < kBlocks; ++i) {
        ASSERT_TRUE(ops->insertBuffer(key, i * kBlock, kBlock, copyOf(bytes.substr(i * kBlock, kBlock))));
    }
    // Past a gap: a write of its own.
    const std::string tail = pattern(50, 't');
    const int64_t tailPos = static_cast<int64_t>(bytes.size()) + 50;
    ASSERT_TRUE(ops->insertBuffer(key, tailPos, 50, copyOf(tail)));
    std::vector<int64_t> writes;
    auto onWritten = [&](const std::string&, int64_t n) { writes.push_back(n); };
    EXPECT_EQ(ops->writeAndMerge(key, onWritten), static_cast<int64_t>(bytes.size()) + 50);
    EXPECT_EQ(ops->getPendingTotal(), 0);
    // With at most 256 KiB a write, the joined run of 655,360 bytes needs at least three writes,
    // and the tail behind the gap one more. Without joining there would be 41.
    ASSERT_GE(writes.size(), 4u);
    EXPECT_LT(writes.size(), 10u) << "blocks are joined";
    // The tail has the highest offset, so it goes out last.
    EXPECT_EQ(writes.back(), 50);
    for (int64_t n : writes) EXPECT_LE(n, 256 * 1024);
    const std::string onDisk = readFile(dataPath());
    // The 50 bytes between the run and the tail are not written, but they count towards the file's
    // length.
    ASSERT_EQ(onDisk.size(), static_cast<size_t>(tailPos + 50));
    EXPECT_EQ(onDisk.substr(0, bytes.size()), bytes);
    EXPECT_EQ(onDisk.substr(static_cast<size_t>(tailPos)), tail);
    std::map<int64_t, int64_t> ranges;
    ops->getCacheRanges(key, ranges, true);
    EXPECT_EQ(ranges, (std::map<int64_t, int64_t>{{0, static_cast<int64_t>(bytes.size())}, {tailPos, tailPos + 50}}));
}

// Bytes of the file's blocks, and whether the volume reserves blocks past a
// file's end at all.
int64_t allocatedBytes(const std::string& path) {
    struct stat st {};
    // st_blocks counts units of 512 bytes whatever the block size of the file system. Unlike
    // st_size, the result leaves out holes and includes blocks reserved past the end. It is -1
    // when the file cannot be examined.
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_blocks) * 512 : -1;
}

// The probe goes into the directory under test because support for fallocate depends on the file
// system. A failed open also counts as no; the caller then skips just its lower bound. The
// directory must end in a slash, as the name is appended directly.
bool reservesPastTheEnd(const std::string& dir) {
    const std::string probe = dir + "reserve-probe";
    const int fd = ::open(probe.c_str(), O_CREAT | O_RDWR, 0600);
    // FALLOC_FL_KEEP_SIZE reserves the 64 KiB without changing the file's length, so success on
    // this empty file means that blocks can exist past the end.
    const bool ok = fd >= 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 65536) == 0;
    if (fd >= 0) ::close(fd);
    ::unlink(probe.c_str());
    return ok;
}

TEST_F(DLCacheOpsTest, WritesReserveBlocksAheadWithinBoundsAndKeepTheFileSize) {
    constexpr int64_t kMiB = 1024 * 1024;
    const bool reserves = reservesPastTheEnd(cacheDir);
    struct Case {
        int64_t fileSize;  // -1: not known yet
        std::vector<std::pair<int64_t, int64_t>> blocks;
        int64_t endOnDisk;
        int64_t mostAllocated;  // the written bytes and a reservation per range, block rounded
    };
    // In the first case 307,200 + 65,536 bytes are written in two separate ranges, which allows up
    // to 1 MiB of reservation for each, hence the 2 MiB. In the second the size is known and the
    // one block fills it, so there is nothing left to reserve for.
    const Case cases[] = {
        // A partial entry: up to a reservation ahead of each written range.
        {-1, {{0, 300 * 1024}, {5 * kMiB, 64 * 1024}}, 5 * kMiB + 64 * 1024, 300 * 1024 + 64 * 1024 + 2 * kMiB},
        // Never past a known size: the whole entry holds no unused block.
        {100 * 1024, {{0, 100 * 1024}}, 100 * 1024, 100 * 1024},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(dataPath());
        auto ops = makeOps();
        bool userFile = false;
        ops->loadIndex(key, userFile, false);
        ops->setFileSize(key, c.fileSize);
        // Starts as zeros because the gap from 300 KiB to 5 MiB is a hole and reads back as zeros.
        std::string expected(static_cast<size_t>(c.endOnDisk), '\0');
        int64_t total = 0;
        for (const auto& [pos, len] : c.blocks) {
            const std::string bytes = pattern(static_cast<size_t>(len), static_cast<char>('a' + pos % 7));
            expected.replace(static_cast<size_t>(pos), bytes.size(), bytes);
            ASSERT_TRUE(ops->insertBuffer(key, pos, len, copyOf(bytes)));
            // Writing after each insert keeps the two ranges in separate calls and leaves just one
            // block pending at a time.
            ASSERT_EQ(ops->writeAndMerge(key, nullptr), len);
            total += len;
        }
        EXPECT_EQ(ops->getPwriteBytes(), total);
        EXPECT_EQ(readFile(dataPath()), expected) << "the file ends at its last written byte";
        const int64_t allocated = allocatedBytes(dataPath());
        // Four blocks of 4096 bytes are allowed on top for rounding at the edges of the ranges.
        EXPECT_LE(allocated, c.mostAllocated + 4 * 4096);
        // The lower bound makes sense where the volume can reserve and the size is unknown: a
        // reservation must then show as at least 1 MiB beyond the written bytes. With a known size
        // the upper bound alone applies.
        if (reserves && c.fileSize < 0) {
            EXPECT_GE(allocated, total + kMiB) << "reserved ahead";
        }
        // Drops the index along with the data, so the next case does not inherit ranges or a file
        // size.
        ops->removeFileAndIndexes();
    }
}

TEST_F(DLCacheOpsTest, ReadsFollowADataFileReplacedUnderTheSameName) {
    storeEntry(pattern(100, 'a'));
    auto ops = makeOps();
    bool userFile = false;
    ASSERT_EQ(ops->loadIndex(key, userFile, false), 0);
    std::vector<uint8_t> buffer(100);
    ASSERT_EQ(ops->readFile(key, buffer.data(), 100, 0), 100);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), pattern(100, 'a'));
    // Unlinking and writing again gives the name a new inode. A descriptor kept from the first
    // read would go on delivering the old 'a' bytes, so this catches a reader that does not
    // compare its open file with the path.
    ASSERT_EQ(::unlink(dataPath().c_str()), 0);
    writeFile(dataPath(), pattern(100, 'b'));
    ASSERT_EQ(ops->readFile(key, buffer.data(), 100, 0), 100);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), pattern(100, 'b'));
}

// A reader going on from its last read checks the file once a megabyte, not
// at every read: a file replaced meanwhile shows within that much; a read
// elsewhere sees it at once.
TEST_F(DLCacheOpsTest, SequentialReadsSeeAReplacedFileWithinAMegabyte) {
    const size_t size = 3u << 20;
    // Larger than the memory limit lets an entry be stored: the file is
    // written in its place (reads of the file do not ask the index).
    storeEntry(pattern(100, 'a'));
    ASSERT_EQ(::unlink(dataPath().c_str()), 0);
    writeFile(dataPath(), pattern(size, 'a'));
    auto ops = makeOps();
    bool userFile = false;
    ASSERT_EQ(ops->loadIndex(key, userFile, false), 0);
    const int chunk = 32768;
    std::vector<uint8_t> buffer(chunk);
    int64_t offset = 0;
    // Four reads in a row, 0 to 131,072, make the object treat the reader as sequential before the
    // file is swapped under it.
    for (; offset < chunk * 4; offset += chunk) ASSERT_EQ(ops->readFile(key, buffer.data(), chunk, offset), chunk);
    ASSERT_EQ(::unlink(dataPath().c_str()), 0);
    const std::string replacement = pattern(size, 'b');
    writeFile(dataPath(), replacement);
    // Counts the bytes still served from the old file after the swap. With chunks of 32 KiB, one
    // megabyte allows 32 such reads.
    int64_t stale = 0;
    for (; offset < static_cast<int64_t>(size); offset += chunk) {
        ASSERT_EQ(ops->readFile(key, buffer.data(), chunk, offset), chunk);
        // One equal chunk is enough to tell the files apart, since the 'a' and 'b' patterns differ
        // at every offset.
        if (std::memcmp(buffer.data(), replacement.data() + offset, chunk) == 0) break;
        stale += chunk;
    }
    // The loop reaches the full size when no chunk matched; without this check a reader stuck on
    // the old file would be caught by the stale count alone.
    EXPECT_LT(offset, static_cast<int64_t>(size)) << "the replacement was never read";
    EXPECT_LE(stale, 1 << 20);
    // Elsewhere: the replacement at once.
    ASSERT_EQ(::unlink(dataPath().c_str()), 0);
    const std::string third = pattern(size, 'c');
    writeFile(dataPath(), third);
    // Offset 0 does not continue the last read, so the file has to be checked now and the
    // allowance of a megabyte does not apply.
    ASSERT_EQ(ops->readFile(key, buffer.data(), chunk, 0), chunk);
    EXPECT_EQ(std::memcmp(buffer.data(), third.data(), chunk), 0);
}

TEST_F(DLCacheOpsTest, DataFilesRefuseLinksAndLiveInPrivateFolders) {
    auto ops = makeOps();
    ops->setDownloadDir(root + "/fresh");
    bool userFile = false;
    ops->loadIndex(key, userFile, false);
    // The folder "fresh" does not exist yet; the write has to create it, which the stat calls
    // below rely on to check the modes of both the folder and the file.
    ASSERT_TRUE(ops->insertBuffer(key, 0, 10, copyOf("0123456789")));
    ASSERT_EQ(ops->writeAndMerge(key, nullptr), 10);
    struct stat st {};
    ASSERT_EQ(::stat((root + "/fresh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(ops->getFileFullPath(key).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link planted in place of the data file is not followed.
    const std::string victim = root + "/victim";
    writeFile(victim, "keep");
    ASSERT_EQ(::unlink(ops->getFileFullPath(key).c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), ops->getFileFullPath(key).c_str()), 0);
    // Starts where the first block ended, so an object that kept its old descriptor or followed
    // the link would have no trouble writing these bytes. The unchanged victim below shows that
    // neither happened to it.
    ASSERT_TRUE(ops->insertBuffer(key, 10, 4, copyOf("evil")));
    EXPECT_EQ(ops->writeAndMerge(key, nullptr), DLCacheOps::kWriteOpenFailed);
    // For a failed open the last error is the cache's own code, while a failed write leaves the
    // system's errno there, such as EFBIG or ENOSPC in the tests further down.
    EXPECT_EQ(ops->getLastWriteErrorCode(), DLCacheOps::kWriteOpenFailed);
    EXPECT_EQ(readFile(victim), "keep");
    uint8_t buffer[4];
    EXPECT_EQ(ops->readFile(key, buffer, 4, 0), DLCacheOps::kReadOpenFailed);
    EXPECT_EQ(ops->getPendingTotal(), 4) << "a block that was not written stays pending";
}

TEST_F(DLCacheOpsTest, AFifoInPlaceOfTheDataFileIsRefusedNotWaitedOn) {
    storeEntry(pattern(100, 'f'));
    auto ops = makeOps();
    bool userFile = false;
    ASSERT_EQ(ops->loadIndex(key, userFile, false), 0);
    ASSERT_EQ(::unlink(dataPath().c_str()), 0);
    // A plain open of a FIFO blocks until the other end is opened, so without a non-blocking open
    // or a type check the calling thread would hang here for good.
    ASSERT_EQ(::mkfifo(dataPath().c_str(), 0600), 0);
    uint8_t buffer[10];
    {
        // Reading and writing each get a guard of their own, so that finish() answers for one
        // operation and a blocked read cannot be mistaken for a blocked write.
        testsupport::FifoGuard guard(dataPath());
        EXPECT_EQ(ops->readFile(key, buffer, 10, 0), DLCacheOps::kReadOpenFailed);
        EXPECT_FALSE(guard.finish()) << "the read waited for a writer";
    }
    ASSERT_TRUE(ops->insertBuffer(key, 100, 4, copyOf("more")));
    {
        testsupport::FifoGuard guard(dataPath());
        EXPECT_EQ(ops->writeAndMerge(key, nullptr), DLCacheOps::kWriteOpenFailed);
        EXPECT_FALSE(guard.finish()) << "the write waited for a reader";
    }
    EXPECT_EQ(ops->getPendingTotal(), 4);
}

TEST_F(DLCacheOpsTest, ReadsOfShortOrVanishedFilesSayWhatTheyGot) {
    storeEntry(pattern(1000, 'q'));
    auto ops = makeOps();
    bool userFile = false;
    ASSERT_EQ(ops->loadIndex(key, userFile, false), 0);
    std::vector<uint8_t> buffer(1000);
    // The index in memory still claims 1000 bytes. readFile must go by what the file really holds,
    // or the caller would take stale buffer contents for data.
    ASSERT_EQ(::truncate(dataPath().c_str(), 600), 0);
    struct Case {
        int64_t offset;
        int count;
        int expected;
    } cases[] = {
        {0, 1000, 600},  // cut short behind the reader's back
        {500, 300, 100},
        {600, 10, 0},  // at the end
        {900, 10, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ops->readFile(key, buffer.data(), c.count, c.offset), c.expected) << c.offset;
    }
    ASSERT_EQ(::unlink(dataPath().c_str()), 0);
    // A missing file has a negative code of its own kind, so a caller can tell it from the 0 of a
    // short file. A key that was not loaded has yet another code.
    EXPECT_EQ(ops->readFile(key, buffer.data(), 10, 0), DLCacheOps::kReadOpenFailed);
    EXPECT_EQ(ops->readFile("ffffffffffffffffffffffffffffffff", buffer.data(), 10, 0), DLCacheOps::kReadNoIndex);
    int64_t len = 10;
    EXPECT_EQ(ops->requestBuffer("ffffffffffffffffffffffffffffffff", 0, len, buffer.data()), -1);
}

// The write limit is a property of the process: the writes run in a child.
TEST_F(DLCacheOpsTest, ShortWritesKeepTheBlockPendingAndSayWhy) {
    // The child runs this same test body and takes this branch; the parent goes past it and starts
    // the child. SIGXFSZ is ignored because its default action would kill the process, whereas
    // ignored it lets the write fail with EFBIG.
    if (TestProcess::isChild()) {
        ::signal(SIGXFSZ, SIG_IGN);
        auto ops = makeOps();
        bool userFile = false;
        ops->loadIndex(key, userFile, false);
        // Both the soft and the hard limit are set. A process without privileges cannot raise a
        // hard limit again, so doing this in the parent would spoil the tests that follow.
        const rlimit limit{4096, 4096};
        // Each failed step leaves with its own exit code, which the parent's message shows. _exit
        // skips the fixture's TearDown, so the child does not touch the folders that it shares
        // with the parent.
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
        // The block is twice the limit, so the write can store the first 4096 bytes and then has
        // to stop.
        ops->insertBuffer(key, 0, 8192, copyOf(pattern(8192, 'w')));
        if (ops->writeAndMerge(key, nullptr) != DLCacheOps::kWriteShort) ::_exit(3);
        if (ops->getLastWriteErrorCode() != EFBIG) ::_exit(4);
        // The whole block stays pending, not just the missing half, and no range is reported. A
        // later attempt can thus write it again from its start.
        if (ops->getPendingTotal() != 8192) ::_exit(5);
        std::map<int64_t, int64_t> ranges;
        ops->getCacheRanges(key, ranges, true);
        if (!ranges.empty()) ::_exit(6);
        ::_exit(TestProcess::kChildDone);
    }
    TestProcess child(childValues());
    ASSERT_TRUE(child.started());
    const int status = child.wait();
    // Would be false if a signal had ended the child, in which case the exit status below has no
    // meaning.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), TestProcess::kChildDone);
}

TEST_F(DLCacheOpsTest, AFullVolumeIsReportedAsNoSpace) {
    // Linux gives this device to test a full disk: every write to it fails with ENOSPC.
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    auto ops = makeOps();
    // Directory and name are set before the load, so that the new index takes them. The path check
    // below makes sure the write really goes to the device and not to the cache folder.
    ops->setDownloadDir("/dev/");
    ops->setDownloadFileName("full");
    bool userFile = false;
    ops->loadIndex(key, userFile, false);
    ASSERT_EQ(ops->getFileFullPath(key), "/dev/full");
    ASSERT_TRUE(ops->insertBuffer(key, 0, 64, copyOf(pattern(64, 'n'))));
    EXPECT_EQ(ops->writeAndMerge(key, nullptr), DLCacheOps::kWriteNoSpace);
    // The return value is the cache's own code for a full volume, while the last error keeps the
    // plain errno.
    EXPECT_EQ(ops->getLastWriteErrorCode(), ENOSPC);
    EXPECT_EQ(ops->getPendingTotal(), 64);
}

TEST_F(DLCacheOpsTest, AnOverlongDataFileIsCutToTheFileSize) {
    storeEntry(pattern(100, 'c'));
    ASSERT_EQ(mc_test::run("printf 'tail' >> '" + dataPath() + "'"), 0);
    auto ops = makeOps();
    bool userFile = false;
    ASSERT_EQ(ops->loadIndex(key, userFile, false), 0);
    // The index says 100 bytes and the file has 104 after the append. The load accepts the longer
    // file; this call then cuts off the four bytes past the recorded size.
    ops->cleanExceedFileSizeDataIfNeeded(key);
    EXPECT_EQ(readFile(dataPath()), pattern(100, 'c'));
}

TEST_F(DLCacheOpsTest, ResetStartsTheEntryOverAndKeepsTheUserMark) {
    storeEntry(pattern(100, 'r'));
    auto ops = makeOps();
    bool userFile = false;
    ASSERT_EQ(ops->loadIndex(key, userFile, false), 0);
    // Sets the user mark through the fourth argument and leaves path and name as they were, so the
    // reset that follows has a mark to preserve.
    ops->_updateIndex(key, cacheDir, key, true, 0);
    ops->resetIndex(key);
    EXPECT_FALSE(exists(dataPath()));
    // After resetIndex the size is unknown again and the data file is gone, yet the index remains
    // and has been saved with its mark.
    EXPECT_EQ(ops->getFileSize(key), -1);
    EXPECT_EQ(ops->getDataSize(key), 0);
    EXPECT_TRUE(storedIndex().record_user_file_flag());

    // resetIndexData keeps the data file but forgets what it held.
    storeEntry(pattern(100, 'r'));
    auto other = makeOps();
    ASSERT_EQ(other->loadIndex(key, userFile, false), 0);
    other->resetIndexData(key);
    EXPECT_TRUE(exists(dataPath()));
    EXPECT_EQ(other->getDataSize(key), 0);
    EXPECT_EQ(storedIndex().segment_size(), 0);
}

TEST_F(DLCacheOpsTest, NamesFormatsAndAbsentIndexes) {
    auto ops = makeOps();
    // An empty identity names the resource itself, and any other one an entry in the resource's
    // content folder. The result serves as an index key for the other calls.
    EXPECT_EQ(ops->getFileIndexWithFileIdentity(""), key);
    EXPECT_EQ(ops->getFileIndexWithFileIdentity("5"), key + "_contents/5");
    EXPECT_EQ(ops->getM3u8FolderName(""), key + "_contents/");

    bool userFile = false;
    ops->loadIndex(key, userFile, false);
    const struct {
        const char* name;
        int32_t format;
    } formats[] = {
        {"hls,applehttp", 1}, {"mov,mp4,m4a,3gp,3g2,mj2", 2}, {"flv", 3}, {"avi", 4}, {"mp4", 99}, {"", 99},
    };
    // The whole name is looked up, not its parts: "mp4" occurs within the second name and still
    // gets 99, as any unknown name here does.
    for (const auto& f : formats) {
        ops->setFormat(f.name);
        ASSERT_EQ(ops->saveIndex(key), 0);
        EXPECT_EQ(storedIndex().format(), f.format) << f.name;
    }

    // Names that would leave the cache folders never become indexes.
    for (const std::string& bad : std::vector<std::string>{"../escape", key + "_contents/../../x", std::string()}) {
        EXPECT_NE(ops->loadIndex(bad, userFile, false), 0) << bad;
        EXPECT_EQ(ops->getCurrentDLIndex(bad), nullptr) << bad;
        EXPECT_FALSE(ops->insertBuffer(bad, 0, 1, copyOf("x"))) << bad;
    }
    EXPECT_FALSE(exists(cacheDir + "../escape"));

    // A well-formed name that was not loaded. The calls below must answer without creating an
    // index, and their answers are not uniform: getFileSize gives 0 but writedFileSize gives -1.
    const std::string absent = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(ops->getFileSize(absent), 0);
    EXPECT_EQ(ops->setFileSize(absent, 5), 0);
    EXPECT_EQ(ops->writedFileSize(absent), -1);
    EXPECT_EQ(ops->getDownloadFileSize(absent), 0);
    EXPECT_EQ(ops->getFileFullPath(absent), "");
    EXPECT_FALSE(ops->insertBuffer(absent, 0, 4, copyOf("abcd")));
    EXPECT_FALSE(ops->isSaveComplete(absent));
    int64_t start = 0, length = 0;
    EXPECT_EQ(ops->findFirstHole(absent, start, length), 0);

    // Setters that change stored values make the next save write them.
    ops->setFileSize(key, 42);
    // The amounts add up, 7 + 3 = 10, where setFileSize replaces the value.
    ops->increaseWritedFileSize(key, 7);
    ops->increaseWritedFileSize(key, 3);
    ops->setHttpCookie(key, "c=1");
    ASSERT_EQ(ops->saveIndex(key), 0);
    const DLIndexStorage onDisk = storedIndex();
    EXPECT_EQ(onDisk.file_size(), 42);
    EXPECT_EQ(onDisk.download_file_size(), 10);
    EXPECT_EQ(onDisk.http_cookie(), "c=1");
}

TEST_F(DLCacheOpsTest, WatchLaterMarkIsWrittenOnStopAndUndoneOnLoad) {
    struct Case {
        std::string bytes, marked, tag, restored;
    } cases[] = {
        {"0123456789abcdef", "watchlaterabcdef", "0123456789", "0123456789abcdef"},
        // A shorter file grows to the tag's length.
        {"short!", "watchlater", std::string("short!\0\0\0\0", 10), std::string("short!\0\0\0\0", 10)},
    };
    for (const Case& c : cases) {
        // Both index and data go, so that the second case does not start with the tag or the
        // longer file of the first.
        utils->deleteIdxFileByHash(key);
        ::unlink(dataPath().c_str());
        storeEntry(c.bytes);
        {
            auto ops = makeOps();
            bool userFile = false;
            ASSERT_EQ(ops->loadIndex(key, userFile, false), 0);
            ops->getCurrentDLIndex(key)->setWatchLater(1);
            ops->saveIndexes();
            EXPECT_EQ(readFile(dataPath()), c.marked) << c.bytes;
            EXPECT_EQ(storedIndex().watch_later_tag(), c.tag) << c.bytes;
            // Marking twice would store "watchlater" itself as the tag, and the covered bytes
            // would be lost. The second save must therefore notice the mark and keep the first
            // tag.
            ops->saveIndexes();
            EXPECT_EQ(storedIndex().watch_later_tag(), c.tag) << "a marked file is left alone";
        }
        auto ops = makeOps();
        bool userFile = false;
        // Restoring happens inside the load and needs the tag from the index file, which is why a
        // new object does it here.
        ASSERT_EQ(ops->loadIndex(key, userFile, false), 0);
        EXPECT_EQ(readFile(dataPath()), c.restored) << c.bytes;
    }
}

TEST_F(DLCacheOpsTest, LoadLetsTheReserveRestoreAddRangesAndDropsTheCleanStatus) {
    storeEntry(pattern(200, 'h'));
    DLIndexStorage stored = storedIndex();
    stored.set_clean_status(1);
    // Written past DLCacheOps, straight to the index path, because the load must meet the status
    // in a stored index.
    ASSERT_EQ(CacheUtils::saveDLIndexStorageByIndexPath(utils->getIdxFullPath(key), stored), 0);

    auto ops = makeOps();
    std::vector<std::string> calls;
    ops->setPartialRestoreHook([&](const std::string& u, const std::string& path, DLIndexStorage& message) {
        calls.push_back(u + "|" + path);
        // The hook may add segments to the message before the load takes its ranges from it;
        // returning true makes the object report that it uses the reserve. The range 1000-1050
        // lies beyond the 200 bytes of the data file and still survives, unlike stored ranges,
        // which are cut to the file's length.
        DLIndexStorage::Segment* restored = message.add_segment();
        restored->set_start(1000);
        restored->set_length(50);
        return true;
    });
    bool userFile = false;
    ASSERT_EQ(ops->loadIndex(key, userFile, false), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{key + "|" + dataPath()}));
    EXPECT_TRUE(ops->getUseReserveCache());
    std::map<int64_t, int64_t> ranges;
    ops->getCacheRanges(key, ranges, true);
    EXPECT_EQ(ranges, (std::map<int64_t, int64_t>{{0, 200}, {1000, 1050}}));
    EXPECT_FALSE(storedIndex().has_clean_status()) << "saved again at once without it";
}

TEST_F(DLCacheOpsTest, RemovingEntriesTakesTheirFilesAlong) {
    storeEntry(pattern(100, 'x'));
    auto ops = makeOps();
    bool userFile = false;
    ASSERT_EQ(ops->loadIndex(key, userFile, false), 0);
    const std::string entry = ops->getFileIndexWithFileIdentity("3");
    // Creates the segment's file by hand. As nothing recorded it, the load below leaves its size
    // unknown, which is what removeEmptyFileIndexes looks for.
    ASSERT_EQ(mc_test::run("mkdir -p '" + cacheDir + key + "_contents' && echo s > '" + cacheDir + entry + "'"), 0);
    ops->loadIndex(entry, userFile, true);
    EXPECT_EQ(ops->getFileSize(entry), -1);

    ops->removeEmptyFileIndexes();
    EXPECT_EQ(ops->getCurrentDLIndex(entry), nullptr) << "an entry without a size is dropped";
    // This entry has a size of 100 and has to stay.
    EXPECT_NE(ops->getCurrentDLIndex(key), nullptr);

    ops->removeFileAndIndexes();
    EXPECT_FALSE(exists(dataPath()));
    EXPECT_FALSE(exists(utils->getIdxFullPath(key)));
    // The content folder goes as well, although the index of the entry in it was already dropped:
    // removal does not depend on the entries still being loaded.
    EXPECT_FALSE(exists(cacheDir + key + "_contents"));
}

// ---- memory budget ---------------------------------------------------------

class DLCacheOpsMemoryTest : public DLCacheOpsTest {
protected:
    // A playlist of `count` entries, each loaded as a segment.
    std::vector<std::string> loadPlaylist(DLCacheOps& ops, int count) {
        std::vector<std::string> keys;
        for (int i = 0; i < count; ++i) {
            const std::string entry = ops.getFileIndexWithFileIdentity(std::to_string(i));
            bool userFile = false;
            ops.loadIndex(entry, userFile, true);
            // Gives each entry its position in the list as id. pruneHlsMemory answers with these
            // ids, not with keys, so the expected numbers below can be read as list positions.
            ops.setTsId(entry, i);
            keys.push_back(entry);
        }
        return keys;
    }
};

TEST_F(DLCacheOpsMemoryTest, LimitOnlyGrowsForMemoryModeAndReserve) {
    // Memory mode lifts the limit to at least 5 MiB: 1 MiB becomes 5, while 10 MiB stays as it is.
    struct ModeCase {
        int64_t before, after;
    } modes[] = {{10 * 1024 * 1024, 10 * 1024 * 1024}, {1024 * 1024, 5 * 1024 * 1024}};
    for (const ModeCase& c : modes) {
        auto ops = makeOps();
        ops->setMaxMemorySize(c.before);
        ops->setMemoryMode(true);
        EXPECT_EQ(ops->getMaxMemorySize(), c.after);
        EXPECT_TRUE(ops->isMemoryMode());
    }

    // The reserve is the delta plus a fifth. 1,000,000 gives 1,200,000, and the limit grows from
    // 1,048,576 to 2,248,576. 9,000,000 gives 10,800,000, more than the 10,485,760 allowed, so
    // neither value changes.
    struct ReserveCase {
        int64_t delta, maxAfter, reserve;
    } reserves[] = {
        {9000000, 1048576, 0},        // 10,800,000 is above 10 MiB: refused
        {1000000, 2248576, 1200000},  // the limit makes room for it
        {0, 1048576, 0},
    };
    for (const ReserveCase& c : reserves) {
        // A new object for each case, since a limit raised by one case would otherwise carry over
        // into the next.
        auto ops = makeOps();
        bool userFile = false;
        ops->loadIndex(key, userFile, false);
        ops->reserveVideoAudioPositionDeltaDataBeforeReadPosition(key, c.delta);
        EXPECT_EQ(ops->getMaxMemorySize(), c.maxAfter) << c.delta;
        EXPECT_EQ(ops->getCurrentDLIndex(key)->reserveDataSize(), c.reserve) << c.delta;
    }
}

TEST_F(DLCacheOpsMemoryTest, QueryCountsOtherEntriesThenAsksTheEntryItself) {
    auto ops = makeOps();
    ops->setMaxMemorySize(1000);
    auto keys = loadPlaylist(*ops, 3);
    // Budget 900. Within it: yes.
    EXPECT_TRUE(ops->queryMemoryForLoadData(keys[2], 0, 800, keys, keys[1]));
    // Entry 0 (behind the current one) holds 500 pending bytes that could go.
    ASSERT_TRUE(ops->insertBuffer(keys[0], 0, 500, copyOf(pattern(500, 'p'))));
    // 800 wanted and 500 pending are more than the budget of 900, but the answer stays yes because
    // entry 0 lies behind keys[1] and its bytes can be given up.
    EXPECT_TRUE(ops->queryMemoryForLoadData(keys[2], 0, 800, keys, keys[1]));
    // Nothing else to count: the asked entry's own answer decides.
    ASSERT_TRUE(ops->insertBuffer(keys[2], 0, 400, copyOf(pattern(400, 'q'))));
    // Now the asked entry is also the current one, holds 400 bytes of its own and wants 2000 more,
    // over twice the limit.
    EXPECT_FALSE(ops->queryMemoryForLoadData(keys[2], 400, 2000, keys, keys[2]));
    EXPECT_EQ(ops->getPendingTotal(), 900);

    std::vector<std::string> pending;
    ops->getMemDataNotEmptyList({keys[0], keys[1], keys[2]}, pending);
    // keys[1] is left out because nothing was inserted for it; the others keep the order of the
    // input.
    EXPECT_EQ(pending, (std::vector<std::string>{keys[0], keys[2]}));
}

// A file's bytes ahead of the reader, over the limit: with a data file the
// writer stores them, so they stay and nearer blocks wait for it; dropped
// they would be downloaded again. Only in memory mode do they make room.
TEST_F(DLCacheOpsMemoryTest, AFileKeepsBytesAheadForItsWriter) {
    struct Case {
        bool memoryMode;
        int64_t pendingAfter;
        int64_t pruned;
        bool nearerBlockFits;
    };
    const std::vector<Case> cases = {{false, 1200, 0, false}, {true, 600, 600, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.memoryMode ? "memory mode" : "data file");
        auto ops = makeOps();
        // Has to come before setMaxMemorySize. Memory mode raises the limit to at least 5 MiB, so
        // in the other order the 1000 would be lost and nothing would be over the limit.
        if (c.memoryMode) ops->setMemoryMode(true);
        ops->setMaxMemorySize(1000);
        bool userFile = false;
        ops->loadIndex(key, userFile, false);
        ASSERT_NE(ops->getCurrentDLIndex(key), nullptr);
        // Fixes the reader at 0, so both blocks, at 5000 and at 100, count as ahead of it.
        ops->setReadPosition(key, 0, ReadPositionChangeReason::ReadAdvance);
        // A task far ahead, then a nearer one: 1200 bytes against 1000.
        ASSERT_TRUE(ops->insertBuffer(key, 5000, 600, copyOf(pattern(600, 'f'))));
        ASSERT_TRUE(ops->insertBuffer(key, 100, 600, copyOf(pattern(600, 'n'))));
        EXPECT_EQ(ops->getPendingTotal(), c.pendingAfter);
        EXPECT_EQ(ops->getPruneDataTotalSize(), c.pruned);
        // Another nearer block: room only if bytes ahead may go.
        EXPECT_EQ(ops->queryMemoryForLoadData(key, 700, 300, {}, ""), c.nearerBlockFits);
        // The block the reader waits for always fits.
        EXPECT_TRUE(ops->queryMemoryForLoadData(key, 0, 100, {}, ""));
    }
}

TEST_F(DLCacheOpsMemoryTest, PruningListsCompleteSegmentsOnce) {
    auto ops = makeOps();
    ops->setMaxMemorySize(1000);
    auto keys = loadPlaylist(*ops, 3);
    EXPECT_TRUE(ops->pruneHlsMemory(keys, keys[1]).empty()) << "within the limit";

    for (int i = 0; i < 3; ++i) {
        // A size equal to the block about to be inserted makes each entry complete, which is what
        // qualifies it for the returned list.
        ops->setFileSize(keys[i], 400);
        ASSERT_TRUE(ops->insertBuffer(keys[i], 0, 400, copyOf(pattern(400, 'a' + i))));
    }
    ASSERT_EQ(ops->getPendingTotal(), 1200);
    // Three times 400 is 200 over the limit of 1000. Dropping one entry gives 800, so pruning
    // stops there and entry 2 keeps its bytes.
    const std::vector<int32_t> pruned = ops->pruneHlsMemory(keys, keys[1]);
    EXPECT_EQ(pruned, (std::vector<int32_t>{0})) << "the entry behind the current one goes first";
    EXPECT_EQ(ops->getPendingTotal(), 800);
    EXPECT_EQ(ops->getPruneDataTotalSize(), 400);
}

TEST_F(DLCacheOpsMemoryTest, PruningDropsCopiesFirstThenTheFarthestAhead) {
    auto ops = makeOps();
    ops->setMaxMemorySize(1000);
    // Lets written bytes stay in memory as copies. They are counted by getMemoryCacheTotal and no
    // longer by getPendingTotal.
    ops->setAllowMemoryCache(true);
    bool userFile = false;
    ops->loadIndex(key, userFile, false);
    auto keys = loadPlaylist(*ops, 4);
    // A failed ASSERT leaves just the lambda, so the test body goes on; the checks of the totals
    // then show the missing block.
    auto fill = [&](int i, int64_t pos, int64_t len) {
        ASSERT_TRUE(ops->insertBuffer(keys[i], pos, len, copyOf(pattern(static_cast<size_t>(len), 'a' + i))));
    };
    // Entry 3 written and kept as a copy; 0, 1 (current, read from 0) and 2
    // pending: 300 bytes over the limit.
    for (int i = 0; i < 4; ++i) ops->setFileSize(keys[i], 300);
    fill(3, 0, 300);
    ASSERT_EQ(ops->writeAndMerge(keys[3], nullptr), 300);
    ASSERT_EQ(ops->getMemoryCacheTotal(), 300);
    fill(0, 0, 300);
    fill(1, 0, 300);
    fill(2, 0, 300);
    // 900 pending and 300 copied bytes make 1200 against 1000. The copy is also in the data file,
    // so dropping it costs no download, which is why no id is returned and the pruned total stays
    // 0.
    EXPECT_TRUE(ops->pruneHlsMemory(keys, keys[1]).empty()) << "a written copy is enough";
    EXPECT_EQ(ops->getMemoryCacheTotal(), 0);
    EXPECT_EQ(ops->getPendingTotal(), 900);
    EXPECT_EQ(ops->getPruneDataTotalSize(), 0);

    // Nothing behind the current entry: ahead of it the farthest goes first.
    ops->resetIndexData(keys[0]);
    ops->setFileSize(keys[1], 600);
    fill(1, 300, 300);
    ops->setFileSize(keys[3], 600);
    fill(3, 300, 300);
    ASSERT_EQ(ops->getPendingTotal(), 1200);
    // Entry 1 now holds 600 bytes, entries 2 and 3 hold 300 each. Dropping entry 3 brings 1200
    // down to 900, which is within the limit, so entry 2 is spared.
    EXPECT_EQ(ops->pruneHlsMemory(keys, keys[1]), (std::vector<int32_t>{3}));
    EXPECT_EQ(ops->getDataSize(keys[2]), 300) << "the nearer entry keeps its bytes";
    EXPECT_EQ(ops->getPendingTotal(), 900);
}

// ---- moves to the download directory ---------------------------------------

class DLCacheOpsMoveTest : public DLCacheOpsTest {
protected:
    void SetUp() override {
        DLCacheOpsTest::SetUp();
        // A child run of the test works in its parent's folders.
        otherVolume = TestProcess::value("other_volume");
        if (otherVolume.empty()) {
            // Has to be an array that can be changed, because mkdtemp writes the name it chose
            // over the six X characters.
            char tmpl[] = "/dev/shm/media_move_test.XXXXXX";
            ASSERT_NE(::mkdtemp(tmpl), nullptr);
            otherVolume = std::string(tmpl) + "/";
        }
        // The cross-volume cases need rename to fail with EXDEV.
        struct stat cacheInfo {
        }, otherInfo{};
        ASSERT_EQ(::stat(cacheDir.c_str(), &cacheInfo), 0);
        ASSERT_EQ(::stat(otherVolume.c_str(), &otherInfo), 0);
        ASSERT_NE(cacheInfo.st_dev, otherInfo.st_dev) << "/dev/shm shares the cache's file system";
    }
    void TearDown() override {
        // Just the run that owns the folders removes them. This goes before the base TearDown,
        // which ends the fixture's own state.
        if (ownsRoot) mc_test::run("rm -rf '" + otherVolume + "'");
        DLCacheOpsTest::TearDown();
    }
    std::map<std::string, std::string> childValues() const {
        // Adds to the base class's values instead of replacing them: a child needs the fixture's
        // folders as well as the second volume.
        auto values = DLCacheOpsTest::childValues();
        values["other_volume"] = otherVolume;
        return values;
    }

    // A playlist entry of the resource with its content folder in the cache.
    std::unique_ptr<DLCacheOps> makePlaylist(const std::vector<std::string>& files) {
        auto ops = makeOps();
        bool userFile = false;
        ops->loadIndex(key, userFile, false);
        // Turns the entry into a playlist, after which its path is the content folder and no
        // longer the cache folder. That is why the folder is asked for after this call.
        ops->notifyProbeM3u8MediaType(key);
        ops->setTsId(key, -100);
        const std::string folder = ops->getDownloadPath(key);
        EXPECT_EQ(folder, cacheDir + key + "_contents/");
        // Expects the folder to be absent, so a test that calls this helper repeatedly must have
        // moved or removed the folder in between.
        EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0);
        for (const std::string& f : files) writeFile(folder + f, "bytes of " + f);
        return ops;
    }

    std::string otherVolume;
};

TEST_F(DLCacheOpsMoveTest, APlainFileMovesByRenameOrByCopyAcrossVolumes) {
    const std::string bytes = pattern(70000, 'm');
    struct Case {
        const char* name;
        bool acrossVolumes;
    } cases[] = {{"same volume", false}, {"tmpfs", true}};
    for (const Case& c : cases) {
        utils->deleteIdxFileByHash(key);  // the entry starts in the cache each time
        storeEntry(bytes);
        auto ops = makeOps();
        bool userFile = false;
        ASSERT_EQ(ops->loadIndex(key, userFile, false), 0) << c.name;
        const std::string dir = (c.acrossVolumes ? otherVolume : downloadDir) + "films";
        // The result is 1 when the entry was moved, 0 when there was nothing to do and 2 when the
        // move failed. The directory "films" does not exist beforehand, so the move has to create
        // it.
        EXPECT_EQ(ops->fixDownloadPathIncorrectIfNeeded(key, dir, "film.mp4"), 1) << c.name;
        EXPECT_FALSE(exists(dataPath())) << c.name;
        EXPECT_EQ(readFile(dir + "/film.mp4"), bytes) << c.name;
        EXPECT_EQ(ops->getDownloadPath(key), dir + "/") << c.name;
        EXPECT_EQ(ops->getDownloadFileName(key), "film.mp4") << c.name;
        const DLIndexStorage onDisk = storedIndex();
        EXPECT_EQ(onDisk.downloadpath(), dir + "/") << c.name;
        EXPECT_EQ(onDisk.record_user_file_flag(), 1) << c.name;
        // The first call gave the directory without a slash and the index stored it with one.
        // Asking again for the same place must count as already done, whichever form is used.
        EXPECT_EQ(ops->fixDownloadPathIncorrectIfNeeded(key, dir + "/", "film.mp4"), 0) << c.name;
        EXPECT_EQ(ops->readFile(key, nullptr, 0, 0), 0) << c.name;
        std::vector<uint8_t> head(16);
        EXPECT_EQ(ops->readFile(key, head.data(), 16, 0), 16) << "reads follow the index to the new place";
    }
}

TEST_F(DLCacheOpsMoveTest, NothingToMove) {
    storeEntry(pattern(100, 's'));
    auto ops = makeOps();
    bool userFile = false;
    ASSERT_EQ(ops->loadIndex(key, userFile, false), 0);
    EXPECT_EQ(ops->fixDownloadPathIncorrectIfNeeded(key, downloadDir, ""), 0);
    EXPECT_EQ(ops->fixDownloadPathIncorrectIfNeeded(key, "", "a.mp4"), 0);
    EXPECT_TRUE(exists(dataPath()));

    // Already at the target: counts as moved, the index is not written.
    ASSERT_EQ(::unlink(utils->getIdxFullPath(key).c_str()), 0);
    EXPECT_TRUE(ops->moveNormalFileToDownload(key, dataPath(), cacheDir, key, DLCacheOps::MoveByRename));
    EXPECT_FALSE(exists(utils->getIdxFullPath(key)));
    EXPECT_TRUE(exists(dataPath()));
}

// A copy that cannot complete must not cost the source. The size limit is a
// property of the process: the copy runs in a child.
TEST_F(DLCacheOpsMoveTest, AFailedCopyKeepsTheSource) {
    const std::string bytes = pattern(64 * 1024, 'f');
    // Parent and child compute the same path because the child works in the parent's folders. The
    // parent writes the file before it starts the child.
    const std::string src = root + "/source.bin";
    if (TestProcess::isChild()) {
        ::signal(SIGXFSZ, SIG_IGN);
        // A limit of 16 KiB against a source of 64 KiB makes the copy fail a quarter of the way
        // through, once there is a partial target to clean up.
        const rlimit limit{16 * 1024, 16 * 1024};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
        DLCacheOps ops(key);
        // A negative result means failure, so any other value would claim that the file was moved.
        if (ops._moveFileWithSendFileOrCopy(src, otherVolume + "copy.bin") >= 0) ::_exit(3);
        ::_exit(TestProcess::kChildDone);
    }
    writeFile(src, bytes);
    TestProcess child(childValues());
    ASSERT_TRUE(child.started());
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), TestProcess::kChildDone);
    EXPECT_EQ(readFile(src), bytes);
    EXPECT_FALSE(exists(otherVolume + "copy.bin")) << "a partial copy is not left behind";

    // Into a place that cannot exist: the source stays and the index keeps
    // its place.
    storeEntry(pattern(100, 'g'));
    auto ops = makeOps();
    bool userFile = false;
    ASSERT_EQ(ops->loadIndex(key, userFile, false), 0);
    writeFile(root + "/plainfile", "x");
    // A directory cannot be made below a plain file, so this fails before any byte is copied. The
    // path in the index must not change first, or reads would look for the data where it is not.
    EXPECT_EQ(ops->fixDownloadPathIncorrectIfNeeded(key, root + "/plainfile/dir", "a.mp4"), 2);
    EXPECT_TRUE(exists(dataPath()));
    EXPECT_EQ(ops->getDownloadPath(key), cacheDir);
}

TEST_F(DLCacheOpsMoveTest, PlaylistFoldersMoveWholeOrEntryByEntry) {
    struct Case {
        const char* name;
        bool acrossVolumes;
        bool targetHasFiles;
    } cases[] = {{"rename", false, false}, {"target not empty", false, true}, {"tmpfs", true, false}};
    for (const Case& c : cases) {
        auto ops = makePlaylist({key, "0", "1"});
        const std::string source = ops->getDownloadPath(key);
        const std::string dir = c.acrossVolumes ? otherVolume : downloadDir;
        const std::string target = dir + "show_contents/";
        if (c.targetHasFiles) {
            ASSERT_EQ(mc_test::run("mkdir -p '" + target + "' && echo old > '" + target + "old'"), 0);
        }
        EXPECT_EQ(ops->fixDownloadPathIncorrectIfNeeded(key, dir, "show"), 1) << c.name;
        EXPECT_EQ(readFile(target + "0"), "bytes of 0") << c.name;
        EXPECT_EQ(readFile(target + "1"), "bytes of 1") << c.name;
        EXPECT_EQ(readFile(target + key), "bytes of " + key) << c.name;
        // Files already in the target stay: the move merges into the folder and does not replace
        // it.
        EXPECT_EQ(exists(target + "old"), c.targetHasFiles) << c.name;
        EXPECT_FALSE(exists(source)) << c.name;
        EXPECT_EQ(ops->getDownloadPath(key), target) << c.name;
        // "show" names the content folder, while the playlist file inside it keeps the key as its
        // name.
        EXPECT_EQ(ops->getDownloadFileName(key), key) << c.name;
        EXPECT_FALSE(ops->isDownloadPathIncorrect(key, dir, "show")) << c.name;
        // With the target gone, the load in the next round finds no data and starts the entry over
        // in the cache folder, as makePlaylist expects.
        mc_test::run("rm -rf '" + target + "'");
    }
}

TEST_F(DLCacheOpsMoveTest, APlaylistIsMarkedDownloadedOnlyWhenForced) {
    auto ops = makePlaylist({});
    EXPECT_FALSE(ops->updateDownloadMark("0123456789abcdef0123456789abcdef", true, true));
    struct Step {
        bool mark, force, expected;
    } steps[] = {{true, false, false}, {true, true, true}, {false, false, false}};
    // The first step returns true and still leaves the mark unset, so the return value says that
    // the entry was found, not that it is marked. Clearing the mark needs no force. Each step
    // reaches the index file without a saveIndex call.
    for (const Step& s : steps) {
        EXPECT_TRUE(ops->updateDownloadMark(key, s.mark, s.force));
        EXPECT_EQ(ops->getDownloadMark(key), s.expected) << s.mark << s.force;
        EXPECT_EQ(ops->checkDownloadMark(), s.expected);
        EXPECT_EQ(storedIndex().download_mark() != 0, s.expected);
    }
}

// ---- local playlist --------------------------------------------------------

TEST_F(DLCacheOpsMoveTest, LocalPlaylistPlaceIsDerivedFromTheContentFolder) {
    auto ops = makeOps();
    bool userFile = false;
    ops->loadIndex(key, userFile, false);
    struct Case {
        const char* downloadPath;
        const char* dirIn;
        const char* nameIn;
        const char* dirOut;
        const char* nameOut;
    } cases[] = {
        {"/d/film_contents/", "", "", "/d/", "film"}, {"/d/film/", "", "", "", ""},
        {"/film_contents/", "", "", "", ""},          {"film_contents/", "", "", "", "film"},
        {"/d/film_contents/", "/d", "x", "/d/", "x"},
    };
    for (const Case& c : cases) {
        // Changes the path in the index alone; no such folder exists, as the derivation works on
        // the text of the path.
        ops->_updateIndex(key, c.downloadPath, key, false, 0);
        std::string dir = c.dirIn, name = c.nameIn;
        ops->fixM3u8LocalizationPathAndFileName(key, dir, name);
        EXPECT_EQ(dir, c.dirOut) << c.downloadPath;
        EXPECT_EQ(name, c.nameOut) << c.downloadPath;
    }
    // No place can be derived: wanted only for a user's download.
    ops->_updateIndex(key, "/d/film/", key, false, 0);
    EXPECT_TRUE(ops->generateM3u8LocalizationFileIfNeeded(key, "", ""));
    ops->_updateIndex(key, "/d/film/", key, true, 0);
    // The same call returned true for an entry without the user mark, so true can also mean that
    // no local playlist is wanted, not just that one exists.
    EXPECT_FALSE(ops->generateM3u8LocalizationFileIfNeeded(key, "", ""));
}

TEST_F(DLCacheOpsMoveTest, LocalPlaylistIsWrittenOnceAndFoundAgain) {
    auto ops = makePlaylist({"0", "1"});
    const std::string folder = ops->getDownloadPath(key);
    writeFile(folder + key, "#EXTM3U\n#EXTINF:2,\nhttp://velorahash=0\n#EXTINF:2,\nhttp://velorahash=1\n");
    ASSERT_TRUE(ops->updateDownloadMark(key, true, true));

    // Moving the download writes its local playlist beside the content folder.
    EXPECT_EQ(ops->fixDownloadPathIncorrectIfNeeded(key, downloadDir, "show"), 1);
    const std::string local = downloadDir + "show";
    const std::string target = downloadDir + "show_contents/";
    const std::string expected = "#EXTM3U\n#EXTINF:2,\nfile://" + target + "0\n#EXTINF:2,\nfile://" + target + "1\n";
    EXPECT_EQ(readFile(local), expected);
    DLIndexStorage record;
    // The local playlist has an index record of its own, under the key with "_m3u8l" appended. It
    // holds the place and the size, and through it a later object finds the file.
    ASSERT_EQ(utils->loadDLIndex(key + "_m3u8l", record), 0);
    EXPECT_EQ(record.downloadpath(), downloadDir);
    EXPECT_EQ(record.filename(), "show");
    EXPECT_EQ(record.file_size(), static_cast<int64_t>(expected.size()));

    // Current: left alone.
    writeFile(local, "edited");
    EXPECT_TRUE(ops->generateM3u8LocalizationFileIfNeeded(key, "", ""));
    EXPECT_EQ(readFile(local), "edited");

    // A fresh object finds it through the stored index as well.
    auto again = makeOps();
    bool userFile = false;
    ASSERT_EQ(again->loadIndex(key, userFile, false), 0);
    // Nobody set the mark in this test directly: the move stored it and the load hands it back
    // through this argument.
    EXPECT_TRUE(userFile);
    EXPECT_TRUE(again->isM3u8LocalizationFileExist(key, downloadDir, "show"));

    // Gone from disk: written again.
    ASSERT_EQ(::unlink(local.c_str()), 0);
    EXPECT_TRUE(again->generateM3u8LocalizationFileIfNeeded(key, downloadDir, "show"));
    EXPECT_EQ(readFile(local), expected);
}

// A download of the older layout: its playlist beside the content folder and
// the entry indexes in the index directory. Loading converts it.
TEST_F(DLCacheOpsMoveTest, LoadingAnOlderPlaylistDownloadConvertsIt) {
    const std::string contents = downloadDir + "film_contents/";
    ASSERT_EQ(mc_test::run("mkdir -p '" + contents + "' '" + utils->getIdxPath() + key + "_contents'"), 0);
    const std::string playlist = "#EXTM3U\n#EXTINF:2,\nfile://" + contents + "0\n";
    writeFile(downloadDir + "film", playlist);
    // In this layout the segment lies in the download folder itself, although the playlist already
    // points into the content folder. The conversion has to move it to where the playlist says.
    writeFile(downloadDir + "0", "segment zero");
    DLIndexStorage entry;
    entry.set_downloadpath(downloadDir);
    entry.set_filename("0");
    entry.set_ts_id(0);
    ASSERT_EQ(CacheUtils::saveDLIndexStorageByIndexPath(utils->getIdxPath() + key + "_contents/0.link", entry), 0);
    DLIndexStorage own;
    own.set_ts_id(-100);
    own.set_downloadpath(downloadDir);
    own.set_filename("film");
    // The size and the single segment match the playlist file exactly, so the load takes the entry
    // as complete and converts it instead of starting it afresh.
    own.set_file_size(static_cast<int64_t>(playlist.size()));
    own.add_segment()->set_start(0);
    own.mutable_segment(0)->set_length(static_cast<int64_t>(playlist.size()));
    own.set_record_user_file_flag(1);
    own.set_download_mark(1);
    ASSERT_EQ(CacheUtils::saveDLIndexStorageByIndexPath(utils->getIdxFullPath(key), own), 0);

    auto ops = makeOps();
    bool userFile = false;
    ASSERT_EQ(ops->loadIndex(key, userFile, false), 0);
    EXPECT_TRUE(userFile);
    EXPECT_EQ(ops->getDownloadPath(key), contents);
    EXPECT_EQ(ops->getDownloadFileName(key), key);
    const std::string compatible = "#EXTM3U\n#EXTINF:2,\nhttp://velorahash=0\n";
    EXPECT_EQ(readFile(contents + key), compatible);
    EXPECT_EQ(ops->getFileSize(key), static_cast<int64_t>(compatible.size()));
    EXPECT_TRUE(ops->isSaveComplete(key));
    EXPECT_FALSE(exists(downloadDir + "film"));
    EXPECT_EQ(readFile(contents + "0"), "segment zero");

    DLIndexStorage movedEntry;
    ASSERT_EQ(utils->loadDLIndex(key + "_contents/0", movedEntry), 0);
    // Presence and value are checked apart: the path field is set and empty, which is not the same
    // as a field that was never stored.
    EXPECT_TRUE(movedEntry.has_downloadpath());
    EXPECT_EQ(movedEntry.downloadpath(), "");
    // The user's download gets its local playlist in the old folder.
    DLIndexStorage record;
    ASSERT_EQ(utils->loadDLIndex(key + "_m3u8l", record), 0);
    EXPECT_EQ(record.downloadpath(), downloadDir);
    // The new local playlist is named after the key and not "film", the name the older playlist
    // had; that file is gone, as checked above.
    EXPECT_EQ(record.filename(), key);
    EXPECT_EQ(readFile(downloadDir + key), "#EXTM3U\n#EXTINF:2,\nfile://" + contents + "0\n");
}

}  // namespace dl_cache_ops_test
