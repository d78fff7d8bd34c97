#include "ostreo/r2/src/download/dump/dump_raw_network_data_helper.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostreo/turbo/test_support.h"

namespace dl {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kDumpTestNowSec = 1800000000;
constexpr int64_t kDumpTestDaySec = 24 * 3600;

class DumpRawNetworkDataHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ostreo_dump_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        dir_ = root_ + "/dump/";
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(root_); }

    static DumpRawNetworkDataHelper::WallClock fixedClock() {
        return [] { return kDumpTestNowSec * 1000000; };
    }

    // An entry of the dump directory modified ageSec before the fixed now.
    void makeEntry(const std::string& name, int64_t ageSec, bool directory = false) const {
        const std::string p = dir_ + name;
        if (directory) {
            fs::create_directories(p + "/inner");
            std::ofstream(p + "/inner/f") << "x";
        } else {
            std::ofstream(p) << "data";
        }
        struct timeval times[2] = {};
        times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(kDumpTestNowSec - ageSec);
        ASSERT_EQ(::utimes(p.c_str(), times), 0);
    }

    std::vector<std::string> names(const std::string& d) const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(d)) out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    static std::string read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static void dump(DumpRawNetworkDataHelper& helper, const std::string& index, const std::string& bytes,
                     int64_t position) {
        helper.dumpRawDataAsync(index, reinterpret_cast<const uint8_t*>(bytes.data()),
                                static_cast<uint32_t>(bytes.size()), position);
    }

    static bool waitForContent(const std::string& p, const std::string& expected) {
        return turbo::testkit::waitUntil([&] { return read(p) == expected; });
    }

    std::string root_;
    std::string dir_;
};

TEST_F(DumpRawNetworkDataHelperTest, NamesFilesByLocalStartTimeAndWritesEachChunkAtItsOffset) {
    DumpRawNetworkDataHelper helper(10, dir_, fixedClock());
    std::time_t seconds = kDumpTestNowSec;
    std::tm local{};
    ASSERT_NE(::localtime_r(&seconds, &local), nullptr);
    char stamp[32] = {};
    std::strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", &local);
    ASSERT_EQ(helper.dumpFileWritePath(), dir_ + stamp + "_");
    EXPECT_TRUE(DumpRawNetworkDataHelper::isDumpEntryName(std::string(stamp) + "_0"));

    // A, then B, then A again: A is reopened without truncation.
    std::string reused = "aaaa";
    dump(helper, "0", reused, 0);
    reused = "zzzz";  // the chunk was copied at the call
    dump(helper, "1", "bb", 3);
    dump(helper, "0", "cccc", 8);
    dump(helper, "0", "XY", 2);

    const std::string a = helper.dumpFileWritePath() + "0";
    const std::string b = helper.dumpFileWritePath() + "1";
    EXPECT_TRUE(waitForContent(a, std::string("aaXY") + std::string(4, '\0') + "cccc"));
    EXPECT_EQ(read(b), std::string(3, '\0') + "bb");
    struct stat st {};
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DumpRawNetworkDataHelperTest, IndexWithSegmentNumberCreatesItsDirectory) {
    DumpRawNetworkDataHelper helper(10, dir_, fixedClock());
    dump(helper, "7/seg.ts", "hello", 0);
    const std::string segmentDir = helper.dumpFileWritePath() + "7";
    EXPECT_TRUE(waitForContent(segmentDir + "/seg.ts", "hello"));
    EXPECT_TRUE(fs::is_directory(segmentDir));
}

TEST_F(DumpRawNetworkDataHelperTest, IgnoresEmptyChunksAndIndexesThatLeaveTheDirectory) {
    DumpRawNetworkDataHelper helper(10, dir_, fixedClock());
    const std::string bytes = "evil";
    helper.dumpRawDataAsync("n", nullptr, 4, 0);
    helper.dumpRawDataAsync("z", reinterpret_cast<const uint8_t*>(bytes.data()), 0, 0);
    helper.dumpRawDataAsync("m", reinterpret_cast<const uint8_t*>(bytes.data()), 4, -1);
    for (const char* index : {"1/../../../escape", "../escape", "1/..", "a//b", "a/", "/abs", "1/./b"}) {
        dump(helper, index, bytes, 0);
    }
    dump(helper, "ok", "fine", 0);  // tasks run in order: once this is there, the rest were seen
    const std::string prefixName = fs::path(helper.dumpFileWritePath()).filename().string();
    ASSERT_TRUE(waitForContent(helper.dumpFileWritePath() + "ok", "fine"));

    EXPECT_EQ(names(root_), std::vector<std::string>{"dump"});
    EXPECT_EQ(names(dir_), std::vector<std::string>{prefixName + "ok"});
}

struct DumpPruneCase {
    const char* name;
    int32_t type;
    int count;
    std::vector<std::string> kept;  // dump entries left
};

TEST_F(DumpRawNetworkDataHelperTest, PruneTypesDeleteOnlyDumpEntriesOldestFirst) {
    const std::vector<DumpPruneCase> cases = {
        {"all", DumpRawNetworkDataHelper::kDeleteAll, -1, {}},
        {"expired",
         DumpRawNetworkDataHelper::kDeleteExpired,
         -1,
         {"20250101000004_exact5d", "20250101000005_b", "20250101000006_c", "20250101000007_dir", "20250101000008_1h"}},
        {"keep two", DumpRawNetworkDataHelper::kDeleteToCount, 2, {"20250101000007_dir", "20250101000008_1h"}},
        {"keep four (equal times both counted)",
         DumpRawNetworkDataHelper::kDeleteToCount,
         4,
         {"20250101000006_c", "20250101000007_dir", "20250101000008_1h", "20250101000005_b"}},
        {"keep zero", DumpRawNetworkDataHelper::kDeleteToCount, 0, {}},
        {"keep more than there are",
         DumpRawNetworkDataHelper::kDeleteToCount,
         50,
         {"20250101000001_6d", "20250101000004_exact5d", "20250101000005_b", "20250101000006_c", "20250101000007_dir",
          "20250101000008_1h"}},
        {"unknown type",
         3,
         0,
         {"20250101000001_6d", "20250101000004_exact5d", "20250101000005_b", "20250101000006_c", "20250101000007_dir",
          "20250101000008_1h"}},
    };
    const std::vector<std::string> foreign = {"2025010100000_short", "notes.txt", "keep", "20250101000000x"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        makeEntry("20250101000001_6d", 6 * kDumpTestDaySec);
        makeEntry("20250101000004_exact5d", 5 * kDumpTestDaySec);
        makeEntry("20250101000005_b", 2 * kDumpTestDaySec);  // same time as _c
        makeEntry("20250101000006_c", 2 * kDumpTestDaySec);
        makeEntry("20250101000007_dir", 2 * kDumpTestDaySec - 1, true);
        makeEntry("20250101000008_1h", 3600);
        makeEntry("2025010100000_short", 30 * kDumpTestDaySec);
        makeEntry("notes.txt", 30 * kDumpTestDaySec);
        makeEntry("keep", 30 * kDumpTestDaySec, true);
        makeEntry("20250101000000x", 30 * kDumpTestDaySec);

        DumpRawNetworkDataHelper::deleteDumpFiles(dir_,
                                                  static_cast<DumpRawNetworkDataHelper::DeleteDumpFileType>(c.type),
                                                  c.count, kDumpTestNowSec * 1000000);

        std::vector<std::string> expected = c.kept;
        expected.insert(expected.end(), foreign.begin(), foreign.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names(dir_), expected);
    }
}

TEST_F(DumpRawNetworkDataHelperTest, MissingDirectoryIsLeftAlone) {
    DumpRawNetworkDataHelper::deleteDumpFiles(root_ + "/absent/", DumpRawNetworkDataHelper::kDeleteAll, -1, 0);
    EXPECT_FALSE(fs::exists(root_ + "/absent"));
}

TEST_F(DumpRawNetworkDataHelperTest, ConstructionKeepsRoomForItsOwnFile) {
    struct Case {
        int maxEntries;
        size_t olderLeft;
    };
    for (const Case c : {Case{10, 9}, Case{1, 0}, Case{0, 0}}) {
        SCOPED_TRACE(c.maxEntries);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        for (int i = 0; i < 12; ++i) {
            makeEntry("2025010100" + std::to_string(1000 + i) + "_e", 100 - i);  // i = 0 is the oldest
        }
        makeEntry("unrelated", 1000);
        {
            DumpRawNetworkDataHelper helper(c.maxEntries, dir_.substr(0, dir_.size() - 1), fixedClock());
            dump(helper, "x", "1", 0);
            ASSERT_TRUE(waitForContent(helper.dumpFileWritePath() + "x", "1"));
        }
        std::vector<std::string> left = names(dir_);
        EXPECT_EQ(left.size(), c.olderLeft + 2);  // the new file and the unrelated one
        EXPECT_TRUE(std::find(left.begin(), left.end(), "unrelated") != left.end());
        if (c.olderLeft > 0) {
            // The three oldest (i = 0, 1, 2) went.
            EXPECT_TRUE(std::find(left.begin(), left.end(), "20250101001002_e") == left.end());
            EXPECT_TRUE(std::find(left.begin(), left.end(), "20250101001003_e") != left.end());
        }
    }
}

TEST_F(DumpRawNetworkDataHelperTest, StopDropsLaterChunks) {
    DumpRawNetworkDataHelper helper(10, dir_, fixedClock());
    dump(helper, "a", "1", 0);
    ASSERT_TRUE(waitForContent(helper.dumpFileWritePath() + "a", "1"));
    helper.stop();
    dump(helper, "b", "2", 0);
    EXPECT_FALSE(fs::exists(helper.dumpFileWritePath() + "b"));
}

}  // namespace
}  // namespace dl
