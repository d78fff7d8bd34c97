/*
 * Exercises the stored index of a cache entry end to end: DLIndex values go through CacheUtils
 * into a scrambled index file and come back as a DLIndexStorage message, from which
 * syncFromStorage refills an index. The fixture gives a test its own folders plus the paths of one
 * index file and its ".bak" copy, and many tests place files there by hand and then look at what a
 * load, save or delete left on disk. A load is not a pure read here: it may restore a backup,
 * discard it, or move an index in from an older folder, so the order of loads and file checks
 * matters. The last part kills a separate writer process at random moments and checks that the
 * surviving indexes still load and name bytes that were really written.
 */
#include "ostreo/r2/src/download/cache/dl_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cache/dl_index_storage.pb.h"
#include "ostreo/r2/src/common/encrypted_file.h"
#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/download/cache/testing/cache_test_fixture.h"
#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/cache/testing/dl_index_crash_writer.h"
#include "ostreo/r2/src/utils/sync_calls_for_test.h"
#include "ostreo/turbo/test_support.h"
#include "tests/support/fuzz_input.h"
#include "tests/support/source_paths.h"

namespace dl_index_test {

using mc_test::CacheDirFixture;
using mc_test::exists;
using mc_test::FlockHolder;
using mc_test::readFile;
using mc_test::run;
using mc_test::writeFile;
using turbo::testkit::HelperProcess;
using turbo::testkit::TestProcess;

// Records a range of the data file as written.
void addWrittenRange(DLIndex& index, int64_t start, int64_t length) {
    // The null data pointer records the range without handing over any bytes, and the count
    // returned in pruned is of no interest here.
    int64_t pruned = 0;
    index.insertDataBlock(start, length, nullptr, pruned);
}

const std::string kKey = "00112233445566778899aabbccddeeff";

// Fills every stored value with something other than its default.
void fillIndex(DLIndex& index, const std::string& tag) {
    index.setFileSize(1000000);
    index.setDownloadFileSize(8192);
    index.setFormat(DLIndexStorage::CONTAINER_MP4);
    index.setTsId(-100);
    index.setDownloadPath("/data/" + tag + "/");
    index.setFileName(tag + ".mp4");
    index.setDownloadMark(true);
    index.setRecordUserFileFlag(true);
    index.setDestUrl("http://dest.test/" + tag);
    index.setHttpCookie("c=" + tag);
    index.setFromPreload(1);
    index.setWatchLater(1);
    // The explicit length of 10 (four bytes, then "ftypmp") is needed because the text starts with
    // NUL bytes; built from the pointer alone the string would be empty. The literal is split so
    // that the "f" is not read as another hex digit of \x18. The value proves that the tag is
    // stored as raw bytes, not as C text.
    index.setWatchLaterTag(
        std::string("\0\0\0\x18"
                    "ftypmp",
                    10));
    index.setSupportRangeRequest(1);
    // Zero differs from the default of -1, so a lost value would show up as -1 after a load.
    index.setTsSupportRangeRequest(0);
    index.setBandWidth("800000");
    index.setMIMEType("video/mp4");
    index.setResolutionInfo("1280x720");
    index.setOriginUrl("http://origin.test/" + tag);
    index.setSwitchUrl("http://switch.test/" + tag);
    index.setSwitchUrlHeader("X-A: 1\r\n");
    index.setCleanReserveRegion("0_100|200_300");
    index.setLastPlayTimeUs(1700000000000000);
    index.setCleanTimeScale(0.5f);
    index.setValidators({"\"v-" + tag + "\"", "Mon, 02 Jan 2023 00:00:00 GMT"});
    // The two ranges, [0, 4096) and [8192, 8292), leave a gap between them, so they stay two
    // records and are stored as two segments.
    addWrittenRange(index, 0, 4096);
    addWrittenRange(index, 8192, 100);
}

// Compares with EXPECT so that one run reports each field that differs. Byte ranges and the error
// code are left out, because syncFromStorage does not restore them. A newly stored field needs a
// line both here and in fillIndex, or the round trip test will not notice its loss.
void expectSameStoredValues(const DLIndex& a, const DLIndex& b) {
    EXPECT_EQ(a.getFileSize(), b.getFileSize());
    EXPECT_EQ(a.getDownloadFileSize(), b.getDownloadFileSize());
    EXPECT_EQ(a.getFormat(), b.getFormat());
    EXPECT_EQ(a.getTsId(), b.getTsId());
    EXPECT_EQ(a.downloadpath(), b.downloadpath());
    EXPECT_EQ(a.filename(), b.filename());
    EXPECT_EQ(a.getDownloadMark(), b.getDownloadMark());
    EXPECT_EQ(a.getRecordUserFileFlag(), b.getRecordUserFileFlag());
    EXPECT_EQ(a.getDestUrl(), b.getDestUrl());
    EXPECT_EQ(a.getReserved13(), b.getReserved13());
    EXPECT_EQ(a.getHttpCookie(), b.getHttpCookie());
    EXPECT_EQ(a.getFromPreload(), b.getFromPreload());
    EXPECT_EQ(a.getWatchLater(), b.getWatchLater());
    EXPECT_EQ(a.getWatchLaterTag(), b.getWatchLaterTag());
    EXPECT_EQ(a.getSupportRangeRequest(), b.getSupportRangeRequest());
    EXPECT_EQ(a.getTsSupportRangeRequest(), b.getTsSupportRangeRequest());
    EXPECT_EQ(a.getBandWidth(), b.getBandWidth());
    EXPECT_EQ(a.getMIMEType(), b.getMIMEType());
    EXPECT_EQ(a.getResolutionInfo(), b.getResolutionInfo());
    EXPECT_EQ(a.getOriginUrl(), b.getOriginUrl());
    EXPECT_EQ(a.getSwitchUrl(), b.getSwitchUrl());
    EXPECT_EQ(a.getSwitchUrlHeader(), b.getSwitchUrlHeader());
    EXPECT_EQ(a.getCleanReserveRegion(), b.getCleanReserveRegion());
    EXPECT_EQ(a.getLastPlayTimeUs(), b.getLastPlayTimeUs());
    // Exact comparison is fine for this float: 0.5 has an exact binary form and the file keeps the
    // four bytes of the value.
    EXPECT_EQ(a.getCleanTimeScale(), b.getCleanTimeScale());
    EXPECT_EQ(a.getValidators(), b.getValidators());
}

// Keeps the stored order, so comparisons with the result check the order of the segments as well
// as their values.
std::vector<std::pair<int64_t, int64_t>> segmentsOf(const DLIndexStorage& m) {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const auto& s : m.segment()) out.emplace_back(s.start(), s.length());
    return out;
}

// Writes a message with bytes appended after its encoding, the way another
// writer (or an older one) could have stored fields this one does not know.
void storeRaw(const std::string& path, const DLIndexStorage& message, const std::string& extra) {
    // Protobuf fields can simply follow one another, so appended bytes parse as further fields of
    // the same message. For instance the bytes 0x28 0x07 add field 5 with the value 7.
    std::string bytes = message.SerializeAsString() + extra;
    ASSERT_TRUE(EncryptedFile::saveContentToFile(bytes.data(), static_cast<int>(bytes.size()), path.c_str()));
}

class DLIndexTest : public CacheDirFixture {
protected:
    // The base class is set up first, then the cache folders, then the paths derived from them. A
    // failed ASSERT in SetUp keeps the test body from running with unset paths.
    void SetUp() override {
        CacheDirFixture::SetUp();
        ASSERT_EQ(utils.initCacheDirs(), 0);
        path = utils.getIdxFullPath(kKey);
        backup = path + ".bak";
    }

    // An index file holding only this origin URL, written as a save does.
    void storeIndexNamed(const std::string& file, const std::string& origin) {
        // Saves by path instead of by key, so that tests can also put an index where older layouts
        // kept it.
        DLIndexStorage m;
        m.set_version(1);
        m.set_origin_url(origin);
        ASSERT_EQ(CacheUtils::saveDLIndexStorageByIndexPath(file, m), 0);
    }
    // Folds result and content into one string, so a single comparison covers both: a load failing
    // with code 1 gives "<1>", a good one gives the origin URL. Calling it can change the disk,
    // since a load restores or discards the backup; a second call therefore tests the state the
    // first one left.
    std::string loadedOrigin(int* result = nullptr) {
        DLIndexStorage m;
        int rc = CacheUtils::loadDLIndexWithPath(path, m);
        if (result != nullptr) *result = rc;
        return rc == 0 ? m.origin_url() : "<" + std::to_string(rc) + ">";
    }

    CacheUtils utils;
    std::string path, backup;
};

TEST_F(DLIndexTest, SaveThenLoadRoundTripsEveryStoredValue) {
    DLIndex saved;
    fillIndex(saved, "a");
    // Set to something other than 0 so that the check for 0 after loading shows that the code was
    // left out of the file.
    saved.setErrorCode(velora::status::kWriteMakeDirFailed);
    ASSERT_FALSE(saved.isSaved());
    ASSERT_EQ(utils.saveDLIndex(kKey, saved), CacheUtils::kSaveOk);
    EXPECT_TRUE(saved.isSaved());
    EXPECT_FALSE(exists(backup));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    DLIndexStorage message;
    ASSERT_EQ(utils.loadDLIndex(kKey, message), 0);
    EXPECT_EQ(segmentsOf(message), (std::vector<std::pair<int64_t, int64_t>>{{0, 4096}, {8192, 100}}));
    EXPECT_EQ(message.version(), 1);
    EXPECT_FALSE(message.has_clean_status());
    DLIndex loaded;
    // A new index already counts as unsaved. Setting the flag first makes the next check prove
    // that syncFromStorage cleared it.
    loaded.setSaved(true);
    loaded.syncFromStorage(message);
    EXPECT_FALSE(loaded.isSaved());
    expectSameStoredValues(saved, loaded);
    EXPECT_EQ(loaded.getErrorCode(), 0) << "the error code is not stored";
    EXPECT_TRUE(loaded.dataRecords().empty()) << "ranges go to the data cache, not through syncFromStorage";

    // Saved indexes are not written again.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    // The save reports success without writing, because the flag is still set from the first save;
    // the file removed above stays missing.
    EXPECT_EQ(utils.saveDLIndex(kKey, saved), CacheUtils::kSaveOk);
    EXPECT_FALSE(exists(path));
}

// The writer saves indexes while it downloads; a sync there would wait for
// the volume's writeback of the data file, and hold the download up with it.
TEST_F(DLIndexTest, SavesReplaceTheIndexWithoutSyncing) {
    DLIndex index;
    fillIndex(index, "a");
    // The counter may already have moved before this test, so the check compares with its value
    // here and not with zero.
    const int before = r2::testkit::syncCalls();
    ASSERT_EQ(utils.saveDLIndex(kKey, index), CacheUtils::kSaveOk);
    // setOriginUrl does not clear the saved flag. Without this line the second save would return
    // kSaveOk without writing, and the load below would still find the first URL. The second save
    // is also the one that has an existing file to replace.
    index.setSaved(false);
    index.setOriginUrl("second");
    ASSERT_EQ(utils.saveDLIndex(kKey, index), CacheUtils::kSaveOk);
    EXPECT_EQ(r2::testkit::syncCalls(), before);
    EXPECT_FALSE(exists(backup));
    DLIndexStorage message;
    ASSERT_EQ(utils.loadDLIndex(kKey, message), 0);
    EXPECT_EQ(message.origin_url(), "second");
}

TEST_F(DLIndexTest, StoredBytesDecodeAsTheIndexSchema) {
    DLIndex index;
    index.setFileSize(1000);
    index.setFileName("name");
    addWrittenRange(index, 0, 4096);
    addWrittenRange(index, 4096, 904);  // touching: one segment
    // The quotes belong to the etag value itself, which is why they appear escaped in the decoded
    // text below.
    index.setValidators({"\"e1\"", "Mon, 02 Jan 2023 00:00:00 GMT"});
    ASSERT_EQ(utils.saveDLIndex(kKey, index), 0);

    std::string stored = readFile(path);
    ASSERT_GT(stored.size(), EncryptedFile::kHeaderSize);
    EXPECT_EQ(stored.substr(0, EncryptedFile::kHeaderSize),
              std::string(EncryptedFile::INDEX_FILE_HEADER, EncryptedFile::kHeaderSize));
    std::string content = stored.substr(EncryptedFile::kHeaderSize);
    // The same scramble call that hid the content brings it back. It is applied after the header
    // has been cut off, since the header is stored in the clear.
    EncryptedFile::scramble(content.data(), content.size(), EncryptedFile::scrambleKey());
    writeFile(root + "/raw", content);
    // Decoding without the schema shows bare field numbers and wire values, so the test notices a
    // renumbered or retyped field that a load through the same generated class would accept.
    FILE* pipe =
        ::popen((std::string(testsupport::ProtocExecutable()) + " --decode_raw < '" + root + "/raw'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string decoded;
    char chunk[256];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) decoded.append(chunk, n);
    // A zero status means that protoc parsed the whole content. The pipe has been read to its end
    // before it is closed, so protoc is not cut off while writing.
    ASSERT_EQ(::pclose(pipe), 0) << decoded;
    // Fields at their defaults are expected too. A stored -1 is sign-extended to 64 bits and so
    // prints as 18446744073709551615, and 0x3f800000 is the float 1.0. The segment of length 5000
    // is 4096 + 904, the two touching ranges merged into one.
    for (const char* line : {"1: 1\n", "2: 1000\n", "3 {\n  1: 0\n  2: 5000\n}\n", "4: 0\n", "6: \"name\"\n",
                             "11: 18446744073709551615\n", "18: 18446744073709551615\n", "25: 18446744073709551615\n",
                             "27: 0x3f800000\n", "30: \"\\\"e1\\\"\"\n", "31: \"Mon, 02 Jan 2023 00:00:00 GMT\"\n"}) {
        EXPECT_NE(decoded.find(line), std::string::npos) << line << "in\n" << decoded;
    }
    // Fields 5 and 28 are never written.
    EXPECT_EQ(decoded.find("\n5: "), std::string::npos) << decoded;
    // The newline before the number ties the match to the start of a top-level line. It keeps "25:
    // " from counting as field 5, and the indented fields inside a segment from counting as well.
    EXPECT_EQ(decoded.find("\n28: "), std::string::npos) << decoded;
}

TEST_F(DLIndexTest, FailedStoreKeepsTheOldIndexAsBackupWhichWinsTheNextLoad) {
    // The test starts itself again as a child, because the file size limit holds for a whole
    // process and would break the parent's own writes. The child ends with _exit inside this
    // branch, so it does not run the checks below.
    if (TestProcess::isChild()) {
        // Writes beyond four bytes fail in this process (EFBIG).
        ::signal(SIGXFSZ, SIG_IGN);
        // The limit is four bytes, soft and hard. With SIGXFSZ ignored a larger write returns an
        // error; otherwise the signal would end the child before saveDLIndex could report the
        // failure.
        rlimit limit{4, 4};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        CacheUtils mine;
        DLIndex index;
        index.setOriginUrl("new");
        index.setFileSize(5);
        // The exit status carries both outcomes: the result times ten, plus one if the index
        // counts as saved. The parent therefore expects exactly kSaveFailed * 10, with a last
        // digit of 0.
        const int rc = mine.saveDLIndex(kKey, index);
        ::_exit(rc * 10 + (index.isSaved() ? 1 : 0));
    }
    // The old index must exist before the child saves, because it is what the failed save has to
    // leave behind as the backup.
    storeIndexNamed(path, "old");
    TestProcess child(childValues());
    ASSERT_TRUE(child.started());
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), CacheUtils::kSaveFailed * 10) << "failed, and the index stays unsaved";
    EXPECT_TRUE(exists(backup));
    // The first load reads the backup and moves it to the main path. The second one finds no
    // backup and has to get the same content from the main file.
    EXPECT_EQ(loadedOrigin(), "old");
    EXPECT_FALSE(exists(backup));
    EXPECT_EQ(loadedOrigin(), "old") << "the backup took the main file's place";
}

TEST_F(DLIndexTest, WhichCopyWinsALoad) {
    // A damaged or missing copy never hides a good one: a good backup is taken first, then the
    // main file. The codes in angle brackets come from loadedOrigin: 1 when no file is left to
    // open, 2 when the content does not parse, 6 when the header is missing. An unreadable main
    // file stays on disk, while an unreadable backup is removed.
    struct Case {
        const char* what;
        const char* main;    // "good", "bad", "garbage" (no header) or nullptr (missing)
        const char* backup;  // same
        std::string expected;
        bool mainAfter;
    } cases[] = {
        {"both intact: the backup wins", "good", "good", "backup", true},
        {"backup alone is restored", nullptr, "good", "backup", true},
        {"damaged backup is discarded", "good", "bad", "main", true},
        {"backup without header is discarded", "good", "garbage", "main", true},
        {"damaged backup, no main file", nullptr, "bad", "<1>", false},
        {"main file does not parse", "bad", nullptr, "<2>", true},
        {"main file without header", "garbage", nullptr, "<6>", true},
        {"nothing there", nullptr, nullptr, "<1>", false},
    };
    for (const Case& c : cases) {
        ::unlink(path.c_str());
        ::unlink(backup.c_str());
        // The two kinds of damage fail at different steps: "bad" has a proper header but content
        // that does not parse, "garbage" lacks the header.
        auto place = [&](const char* kind, const std::string& file, const std::string& origin) {
            if (kind == nullptr) return;
            const std::string k = kind;
            if (k == "good") {
                DLIndexStorage m;
                m.set_origin_url(origin);
                storeRaw(file, m, "");
            } else if (k == "bad") {
                // Three 0xff bytes are the start of a varint that does not end, so the parser
                // rejects them.
                std::string bytes = "\xff\xff\xff";
                ASSERT_TRUE(EncryptedFile::saveContentToFile(bytes.data(), 3, file.c_str()));
            } else {
                writeFile(file, "not an index file at all");
            }
        };
        place(c.main, path, "main");
        place(c.backup, backup, "backup");
        EXPECT_EQ(loadedOrigin(), c.expected) << c.what;
        // Holds for each row: whether the backup was restored or discarded, it is gone after one
        // load.
        EXPECT_FALSE(exists(backup)) << c.what;
        EXPECT_EQ(exists(path), c.mainAfter) << c.what;
        if (c.expected == "backup") {
            // With the backup gone this reads the main file, which proves that the restored copy
            // replaced the older main content.
            EXPECT_EQ(loadedOrigin(), "backup") << c.what;
        }
    }
}

TEST_F(DLIndexTest, IndexesTooLargeToLoadAreRefused) {
    storeIndexNamed(path, "previous");
    DLIndex big;
    // Gaps keep the ranges apart: roughly 12 bytes per segment.
    for (int64_t i = 0; i < 30000; ++i) addWrittenRange(big, i * 1000000, 1000);
    // The size is checked before the stored index is touched: the previous index still loads, no
    // backup appears, and the refused index stays unsaved.
    EXPECT_EQ(utils.saveDLIndex(kKey, big), CacheUtils::kSaveTooLarge);
    EXPECT_FALSE(big.isSaved());
    EXPECT_EQ(loadedOrigin(), "previous");
    EXPECT_FALSE(exists(backup));

    DLIndex large;
    // Half as many ranges still fit, so the limit lies somewhere between the encodings of 15000
    // and 30000 segments. A change of the limit or of the segment encoding can move these two
    // counts to the wrong side.
    for (int64_t i = 0; i < 15000; ++i) addWrittenRange(large, i * 1000000, 1000);
    ASSERT_EQ(utils.saveDLIndex(kKey, large), CacheUtils::kSaveOk);
    DLIndexStorage m;
    ASSERT_EQ(CacheUtils::loadDLIndexWithPath(path, m), 0);
    EXPECT_EQ(m.segment_size(), 15000);
}

TEST_F(DLIndexTest, UnknownEnumValuesAreDropped) {
    struct Case {
        int format;  // -1: not written
        // Two raw bytes: a protobuf tag, which is the field number times 8 plus wire type 0, and
        // the value. 0x28 is field 5 and 0x20 is field 4, the format.
        std::string extra;
        bool hasFormat;
        int expectedFormat;
    } cases[] = {
        {99, std::string("\x28\x07", 2), true, 99},  // field 5 = 7
        {-1, std::string("\x20\x07", 2), false, 0},  // field 4 = 7
        {3, std::string("\x28\x0a", 2), true, 3},    // field 5 = 10 is known
    };
    for (const Case& c : cases) {
        DLIndexStorage m;
        m.set_file_size(10);
        // With -1 the format is left out, so the appended bytes are the sole source of field 4 in
        // that case.
        if (c.format >= 0) m.set_format(static_cast<DLIndexStorage::ContainerFormat>(c.format));
        storeRaw(path, m, c.extra);
        DLIndexStorage loaded;
        ASSERT_EQ(CacheUtils::loadDLIndexWithPath(path, loaded), 0);
        EXPECT_EQ(loaded.has_format(), c.hasFormat) << c.format;
        EXPECT_EQ(loaded.format(), c.expectedFormat) << c.format;
        // True for the third case alone, where field 5 holds 10. The 7 of the first case is
        // unknown to the schema and leaves the field absent, yet the rest of that message loads
        // normally.
        EXPECT_EQ(loaded.has_reserved_5(), c.extra[1] == 0x0a && c.extra[0] == 0x28) << c.format;
        DLIndex index;
        index.syncFromStorage(loaded);
        // In the second case the format is absent after loading, so syncFromStorage leaves the
        // default 0 of a new index in place.
        EXPECT_EQ(index.getFormat(), c.expectedFormat);
    }
}

TEST_F(DLIndexTest, DamagedRangesAreDroppedOnLoad) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // A range survives if its start is not negative, its length is at least 1 and its end fits
    // into 64 bits. {kMax - 10, 10} ends exactly at kMax and is kept; {kMax - 1, 2} would end one
    // past it and is dropped, as is {40, kMax}.
    const std::vector<std::pair<int64_t, int64_t>> stored = {
        {0, 10},         {-1, 5},      {20, 0},    {30, -3}, {kMax - 1, 2},
        {kMax, 1},       {kMax, kMax}, {40, kMax}, {50, 5},  {std::numeric_limits<int64_t>::min(), 1},
        {kMax - 10, 10},
    };
    DLIndexStorage m;
    m.set_version(1);
    // The segments are put into the message directly, because going through DLIndex would let the
    // data cache handle the bad values before they reach the file.
    for (const auto& [start, length] : stored) {
        auto* s = m.add_segment();
        s->set_start(start);
        s->set_length(length);
    }
    ASSERT_EQ(CacheUtils::saveDLIndexStorageByIndexPath(path, m), 0);
    DLIndexStorage loaded;
    ASSERT_EQ(CacheUtils::loadDLIndexWithPath(path, loaded), 0);
    // Dropping bad ranges neither fails the load nor disturbs the others, which keep their order.
    EXPECT_EQ(segmentsOf(loaded), (std::vector<std::pair<int64_t, int64_t>>{{0, 10}, {50, 5}, {kMax - 10, 10}}));
}

// Any byte of a stored index may be damaged: a load gives an error or an
// index whose ranges are all usable.
TEST_F(DLIndexTest, LoadsOfDamagedIndexesGiveErrorsOrUsableRanges) {
    DLIndex index;
    fillIndex(index, "fuzz");
    // The lengths grow from 777 to 30303 and stay below the distance of 100000 between starts, so
    // the ranges remain separate and give the damage many numbers to hit.
    for (int64_t i = 1; i < 40; ++i) addWrittenRange(index, i * 100000, 777 * i);
    ASSERT_EQ(utils.saveDLIndex(kKey, index), CacheUtils::kSaveOk);
    const std::string original = readFile(path);
    ASSERT_GT(original.size(), 100u);
    int loadedCount = 0;
    testsupport::fuzzinput::ForEachInput({original}, [&](const std::string& bytes) {
        writeFile(path, bytes);
        DLIndexStorage loaded;
        if (CacheUtils::loadDLIndexWithPath(path, loaded) != 0) {
            // A failed load must leave no ranges in the message, not even those parsed before the
            // error.
            EXPECT_EQ(loaded.segment_size(), 0);
            return;
        }
        ++loadedCount;
        for (const auto& s : loaded.segment()) {
            ASSERT_GE(s.start(), 0);
            ASSERT_GE(s.length(), 1);
            // Written as a subtraction because start + length could itself overflow. The length
            // was checked just before, so the right side cannot overflow either. An ASSERT in here
            // leaves the lambda for this input and does not end the test.
            ASSERT_LE(s.start(), std::numeric_limits<int64_t>::max() - s.length());
        }
        DLIndex restored;
        restored.syncFromStorage(loaded);
        // Nothing is checked afterwards: the point is that the data cache takes whatever ranges a
        // load lets through without crashing.
        for (const auto& s : loaded.segment()) addWrittenRange(restored, s.start(), s.length());
    });
    // More than one, since a single successful load could be the undamaged file itself.
    EXPECT_GT(loadedCount, 1) << "some damage lies in values only";
}

TEST_F(DLIndexTest, SyncFromStorageTakesOnlyPresentFields) {
    // Starting from a filled index tells a field that was kept from one that was overwritten; on a
    // new index both could look like defaults.
    DLIndex index;
    fillIndex(index, "kept");
    DLIndexStorage m;
    // The stored mark is a number and any value but 0 counts as set, so 5 must read as true. The 0
    // on the next line is present, and so it must replace the true set by fillIndex.
    m.set_download_mark(5);
    m.set_record_user_file_flag(0);
    m.set_mime_type("audio/aac");
    m.set_clean_status(1);
    m.set_version(7);
    m.add_segment()->set_start(0);
    index.syncFromStorage(m);
    // The message has no file size, so its default 0 replaces the 1000000 set before. clean()
    // further down gives -1 instead.
    EXPECT_EQ(index.getFileSize(), 0) << "file size is taken even when absent";
    EXPECT_TRUE(index.getDownloadMark());
    EXPECT_FALSE(index.getRecordUserFileFlag());
    EXPECT_EQ(index.getMIMEType(), "audio/aac");
    EXPECT_EQ(index.getOriginUrl(), "http://origin.test/kept");
    EXPECT_EQ(index.filename(), "kept.mp4");
    // Still the two ranges from fillIndex: the segment in the message is not taken over.
    EXPECT_EQ(index.dataRecords().size(), 2u);

    // clean keeps what outlives a reset of the entry.
    index.clean();
    EXPECT_EQ(index.getFileSize(), -1);
    EXPECT_EQ(index.getDownloadFileSize(), 0);
    EXPECT_EQ(index.getTsId(), -1);
    EXPECT_EQ(index.filename(), "");
    EXPECT_EQ(index.downloadpath(), "");
    EXPECT_EQ(index.getDestUrl(), "");
    EXPECT_EQ(index.getHttpCookie(), "");
    EXPECT_EQ(index.getWatchLaterTag(), "");
    EXPECT_EQ(index.getResolutionInfo(), "");
    EXPECT_EQ(index.getWatchLater(), 0);
    EXPECT_TRUE(index.getValidators().empty()) << "a fresh entry's bytes have no version yet";
    EXPECT_TRUE(index.dataRecords().empty());
    EXPECT_EQ(index.getOriginUrl(), "http://origin.test/kept");
    EXPECT_EQ(index.getLastPlayTimeUs(), 1700000000000000);
    EXPECT_EQ(index.getMIMEType(), "audio/aac");
    EXPECT_EQ(index.getCleanTimeScale(), 0.5f);
}

TEST_F(DLIndexTest, WhichChangesMarkTheIndexUnsaved) {
    struct Case {
        const char* what;
        // The lambdas capture nothing, so they convert to plain function pointers and the table
        // needs no std::function.
        void (*change)(DLIndex&);
        // True where the setter clears the saved flag. Such setters do so without comparing
        // values, so setting the same value again also causes a write at the next save.
        bool clears;
    } cases[] = {
        {"file size", [](DLIndex& i) { i.setFileSize(1); }, true},
        {"written size", [](DLIndex& i) { i.setDownloadFileSize(1); }, true},
        {"format", [](DLIndex& i) { i.setFormat(1); }, true},
        {"segment number", [](DLIndex& i) { i.setTsId(1); }, true},
        {"download mark", [](DLIndex& i) { i.setDownloadMark(true); }, true},
        {"file name", [](DLIndex& i) { i.setFileName("n"); }, true},
        {"download path", [](DLIndex& i) { i.setDownloadPath("/p/"); }, true},
        {"destination", [](DLIndex& i) { i.setDestUrl("u"); }, true},
        {"cookie", [](DLIndex& i) { i.setHttpCookie("c"); }, true},
        {"reserve region", [](DLIndex& i) { i.setCleanReserveRegion("0_1"); }, true},
        {"play time", [](DLIndex& i) { i.setLastPlayTimeUs(1); }, true},
        {"time scale", [](DLIndex& i) { i.setCleanTimeScale(2); }, true},
        {"validators",
         [](DLIndex& i) {
             i.setValidators({"\"e\"", ""});
         },
         true},
        {"bandwidth", [](DLIndex& i) { i.setBandWidth("1"); }, false},
        {"mime", [](DLIndex& i) { i.setMIMEType("m"); }, false},
        {"resolution", [](DLIndex& i) { i.setResolutionInfo("r"); }, false},
        {"origin", [](DLIndex& i) { i.setOriginUrl("o"); }, false},
        {"switch", [](DLIndex& i) { i.setSwitchUrl("s"); }, false},
        {"switch headers", [](DLIndex& i) { i.setSwitchUrlHeader("h"); }, false},
        {"range support", [](DLIndex& i) { i.setSupportRangeRequest(1); }, false},
        {"segment range support", [](DLIndex& i) { i.setTsSupportRangeRequest(1); }, false},
        {"error code", [](DLIndex& i) { i.setErrorCode(1); }, false},
    };
    for (const Case& c : cases) {
        // A new index for each case, because a flag cleared by one setter would hide what the next
        // one does. The flag has to be set by hand, as it starts out false.
        DLIndex index;
        index.setSaved(true);
        c.change(index);
        EXPECT_EQ(index.isSaved(), !c.clears) << c.what;
    }
}

TEST_F(DLIndexTest, LongDestinationUrlsAreLoggedWithoutTheirQuery) {
    // The capture has to exist before getHttpDestUrl is called, as that call writes the log line.
    turbo::testkit::LogCapture log;
    DLIndex index;
    // 14 characters of host part, 3000 of path and 20 of query make 3034, the length the log line
    // must report.
    const std::string url = "http://h.test/" + std::string(3000, 'p') + "?token=SECRETSIG&e=1";
    index.setDestUrl(url);
    // The log line is cut, the result is not: the caller still gets the complete URL with its
    // query.
    EXPECT_EQ(index.getHttpDestUrl(), url);
    EXPECT_EQ(log.count("length:" + std::to_string(url.size())), 1u);
    EXPECT_EQ(log.count("SECRETSIG"), 0u);
    index.setDestUrl("http://h.test/short?token=x");
    EXPECT_EQ(index.getHttpDestUrl(), "http://h.test/short?token=x");
    // Still one line after the second call, so the short URL was returned without being logged.
    EXPECT_EQ(log.count("prefix:"), 1u);
}

TEST_F(DLIndexTest, CheckDirWithIdxMakesOneLevelOnce) {
    DLIndex entry;
    // The key of entry 3 of the playlist. Its index belongs in the playlist's "_contents" folder
    // under playIdx and its data in the folder of that name under cacheDir, so one call has to
    // make two folders.
    const std::string entryKey = CacheUtils::getTsUrlHash(kKey, "", 3);
    const std::string dataFile = cacheDir + kKey + "_contents/3";
    EXPECT_TRUE(entry.checkDirWithIdx(entryKey, utils, dataFile));
    for (const std::string& dir : {playIdx + kKey + "_contents", cacheDir + kKey + "_contents"}) {
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
    // Once ready it does not look again.
    run("rm -rf '" + cacheDir + kKey + "_contents'");
    // The answer comes from the remembered ready flag. It is true although the data folder was
    // just removed, and the folder is not made again; code that deletes these folders must not
    // count on this call to restore them.
    EXPECT_TRUE(entry.checkDirWithIdx(entryKey, utils, dataFile));
    EXPECT_FALSE(exists(cacheDir + kKey + "_contents"));

    DLIndex deep;
    // The data file's folder lacks its own parents. Since one level is made and no more, the call
    // fails and the index does not count as ready.
    EXPECT_FALSE(deep.checkDirWithIdx(kKey, utils, root + "/no/such/parent/file"));
    EXPECT_FALSE(deep.isDirReady());
}

TEST_F(DLIndexTest, MigratesTheNewestOldLayoutOnly) {
    const std::string linkDir = storage + "/cache/cache_idx/";
    const std::string idxDir = storage + "/download/cache_idx/";
    run("mkdir -p '" + linkDir + "'");
    // The same key in two older places with different origins, so the loaded URL tells which file
    // was taken.
    storeIndexNamed(linkDir + kKey + ".link", "from link");
    storeIndexNamed(idxDir + kKey + ".idx", "from idx");
    DLIndexStorage m;
    // The load does the migration itself when no index exists at the current path. It moves the
    // ".link" file and leaves the older ".idx" where it was.
    ASSERT_EQ(utils.loadDLIndex(kKey, m), 0);
    EXPECT_EQ(m.origin_url(), "from link");
    EXPECT_FALSE(exists(linkDir + kKey + ".link"));
    EXPECT_TRUE(exists(idxDir + kKey + ".idx"));

    // With the new index present nothing moves any more.
    utils.renameOldVersionIdx(kKey);
    EXPECT_TRUE(exists(idxDir + kKey + ".idx"));
}

TEST_F(DLIndexTest, MigratesAPlaylistWithItsEntriesAndLocalization) {
    const std::string old = storage + "/cache_idx/";
    const std::string contents = old + kKey + "_contents/";
    run("mkdir -p '" + contents + "'");
    storeIndexNamed(old + kKey + ".idx", "playlist");
    storeIndexNamed(old + kKey + "_m3u8l.link", "local");
    // Each file holds its own old name, so its content still tells where it came from after the
    // renaming.
    for (const char* name : {"3.idx", "12.key.idx", "0.inis.idx", "notes.txt"}) writeFile(contents + name, name);
    // The link target is relative. Once 3.idx has become 3.link the link points at nothing, but it
    // must be renamed like any other index file.
    ASSERT_EQ(::symlink("3.idx", (contents + "4.idx").c_str()), 0);
    // A folder whose name ends in ".idx" is moved along with its parent but keeps its name.
    run("mkdir '" + contents + "sub.idx'");

    DLIndexStorage m;
    ASSERT_EQ(utils.loadDLIndex(kKey, m), 0);
    EXPECT_EQ(m.origin_url(), "playlist");
    EXPECT_TRUE(utils.isM3u8LocalizationIndexExist(kKey));
    EXPECT_FALSE(exists(old + kKey + "_m3u8l.link"));
    EXPECT_FALSE(exists(contents));
    const std::string moved = playIdx + kKey + "_contents/";
    // The folder moves as a whole and ".idx" turns into ".link" inside it, so "12.key.idx" becomes
    // "12.key.link". Files with other endings keep their names.
    struct Expect {
        const char* name;
        bool present;
    } expected[] = {{"3.link", true},    {"12.key.link", true}, {"0.inis.link", true}, {"4.link", true},
                    {"notes.txt", true}, {"sub.idx", true},     {"3.idx", false},      {"12.key.idx", false}};
    for (const Expect& e : expected) {
        struct stat st {};
        // lstat and not stat, because 4.link no longer leads to an existing file and stat would
        // report it as missing.
        EXPECT_EQ(::lstat((moved + e.name).c_str(), &st) == 0, e.present) << e.name;
    }
    EXPECT_EQ(readFile(moved + "12.key.link"), "12.key.idx");
}

TEST_F(DLIndexTest, EntriesOfAPlaylistAreNotMigratedAlone) {
    const std::string old = storage + "/cache_idx/";
    const std::string entryKey = kKey + "_contents";
    run("mkdir -p '" + old + "'");
    storeIndexNamed(old + entryKey + ".idx", "entry");
    // A key with the "_contents" part belongs to a playlist, whose folder moves together with the
    // playlist's own index. Asked for such a key alone, the function leaves the old file in place
    // and creates nothing at the new path.
    utils.renameOldVersionIdx(entryKey);
    EXPECT_TRUE(exists(old + entryKey + ".idx"));
    EXPECT_FALSE(exists(utils.getIdxFullPath(entryKey)));
}

TEST_F(DLIndexTest, CachedSizeOfProgressiveAndPlaylistEntries) {
    // Without an index the size is -1. An index whose data file is missing gives 0 instead, as
    // checked further down, so callers can tell the two apart.
    EXPECT_EQ(CacheUtils::getCacheFileSizeWithIdx(kKey), -1);

    DLIndex progressive;
    progressive.setDownloadPath(cacheDir);
    progressive.setFileName(kKey);
    progressive.setFormat(DLIndexStorage::CONTAINER_MP4);
    ASSERT_EQ(utils.saveDLIndex(kKey, progressive), 0);
    writeFile(cacheDir + kKey, std::string(1000, 'x'));
    EXPECT_EQ(CacheUtils::getCacheFileSizeWithIdx(kKey), 1000);
    const std::string url = "http://h.test/v.mp4";
    const std::string urlKey = CacheUtils::hashUrl(url);
    // The index now lies under the URL's key but still names the data file kKey. The size is found
    // because it follows the path and name stored in the index, not the key.
    ASSERT_EQ(::rename(path.c_str(), utils.getIdxFullPath(urlKey).c_str()), 0);
    EXPECT_EQ(CacheUtils::getCacheFileSize(url), 1000);
    ASSERT_EQ(::unlink((cacheDir + kKey).c_str()), 0);
    EXPECT_EQ(CacheUtils::getCacheFileSize(url), 0);

    const std::string folder = cacheDir + kKey + "_contents/";
    run("mkdir -p '" + folder + "sub'");
    writeFile(folder + "0", std::string(100, 'a'));
    writeFile(folder + "1", std::string(200, 'b'));
    writeFile(folder + "sub/ignored", std::string(5000, 'c'));
    // The link to file "1" counts with the size of its target. Together with the plain files that
    // gives 100 + 200 + 200 = 500; the 5000 bytes in the subfolder are not added.
    ASSERT_EQ(::symlink((folder + "1").c_str(), (folder + "link").c_str()), 0);
    DLIndex playlist;
    playlist.setDownloadPath(folder);
    playlist.setFileName(kKey);
    playlist.setFormat(DLIndexStorage::CONTAINER_HLS);
    ASSERT_EQ(utils.saveDLIndex(kKey, playlist), 0);
    EXPECT_EQ(CacheUtils::getCacheFileSizeWithIdx(kKey), 500);
    // An index left only as its backup still counts.
    ASSERT_EQ(::rename(path.c_str(), backup.c_str()), 0);
    EXPECT_EQ(CacheUtils::getCacheFileSizeWithIdx(kKey), 500);
}

TEST_F(DLIndexTest, DeleteCacheRemovesAnEntryByItsNames) {
    // One file for each place where an entry can leave something: index, backup, unfinished save,
    // lock, data, and files inside the three folders that belong to the key.
    const std::string pieces[] = {path,
                                  backup,
                                  path + ".tmp.Ab12Cd",  // left by a killed save
                                  playIdx + kKey + ".lock",
                                  cacheDir + kKey,
                                  cacheDir + kKey + "_contents/0",
                                  playIdx + kKey + "_contents/0.link",
                                  cacheDir + kKey + "_partial/0_10_x"};
    run("mkdir -p '" + cacheDir + kKey + "_contents' '" + playIdx + kKey + "_contents' '" + cacheDir + kKey +
        "_partial'");
    // A neighbour with another key in the same folder, which shows that deleting goes by the key
    // and does not sweep the folder.
    const std::string other = cacheDir + "ffffffffffffffffffffffffffffffff";
    writeFile(other, "other entry");
    for (const std::string& p : pieces) writeFile(p, "x");
    CacheUtils::deleteCache(kKey);
    for (const std::string& p : pieces) EXPECT_FALSE(exists(p)) << p;
    for (const char* folder : {"_contents", "_partial"}) EXPECT_FALSE(exists(cacheDir + kKey + folder)) << folder;
    EXPECT_TRUE(exists(other));

    // A lock file somebody holds stays for its holder.
    FlockHolder holder(playIdx + kKey + ".lock", "printf %s $$ > \"$P\"");
    ASSERT_TRUE(holder.ready());
    writeFile(cacheDir + kKey, "x");
    // A held lock does not stop the deletion: the data file goes, and the lock file alone stays
    // behind.
    CacheUtils::deleteCache(kKey);
    EXPECT_TRUE(exists(playIdx + kKey + ".lock"));
    EXPECT_FALSE(exists(cacheDir + kKey));
    // Names that are not keys remove nothing.
    CacheUtils::deleteCache("..");
    EXPECT_TRUE(exists(other));
}

// Folders of an entry replaced by links lead out of the cache: the links go,
// what they point at stays.
TEST_F(DLIndexTest, DeleteCacheRemovesLinkedFoldersAsLinks) {
    const std::string outside = root + "/outside";
    run("mkdir -p '" + outside + "'");
    writeFile(outside + "/keep", "keep");
    const std::string links[] = {cacheDir + kKey + "_contents", playIdx + kKey + "_contents",
                                 cacheDir + kKey + "_partial"};
    for (const std::string& link : links) ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0) << link;
    CacheUtils::deleteCache(kKey);
    EXPECT_EQ(readFile(outside + "/keep"), "keep");
    for (const std::string& link : links) {
        struct stat st {};
        // lstat looks at the link itself. stat would follow it to the outside folder, which still
        // exists.
        EXPECT_NE(::lstat(link.c_str(), &st), 0) << link;
    }
}

TEST_F(DLIndexTest, DeleteIdxAndContentFollowsTheIndex) {
    // With no index there is nothing to say where the content lies, so the error of the failed
    // load is passed on.
    EXPECT_EQ(utils.deleteIdxAndContent(kKey), EncryptedFile::kLoadOpenFailed);

    const std::string folder = cacheDir + kKey + "_contents/";
    run("mkdir -p '" + folder + "' '" + playIdx + kKey + "_contents'");
    writeFile(folder + kKey, "#EXTM3U");
    writeFile(folder + "0", "segment");
    writeFile(playIdx + kKey + "_contents/0.link", "i");
    writeFile(root + "/local.m3u8", "#EXTM3U local");
    DLIndex playlist;
    playlist.setDownloadPath(folder);
    playlist.setFileName(kKey);
    playlist.setFormat(DLIndexStorage::CONTAINER_HLS);
    ASSERT_EQ(utils.saveDLIndex(kKey, playlist), 0);
    DLIndex local;
    // The localized playlist lies outside the cache folders, and its index names it. Deletion has
    // to follow that index to find the file.
    local.setDownloadPath(root + "/");
    local.setFileName("local.m3u8");
    ASSERT_EQ(utils.saveDLIndex(kKey + "_m3u8l", local), 0);
    // Placed next to local.m3u8 to show that just the named file is removed from that folder, not
    // the folder or its other files.
    const std::string keep = root + "/keep";
    writeFile(keep, "unrelated");

    EXPECT_EQ(utils.deleteIdxAndContent(kKey), 0);
    for (const std::string& p :
         {path, folder, playIdx + kKey + "_contents", root + "/local.m3u8", utils.getIdxFullPath(kKey + "_m3u8l")}) {
        EXPECT_FALSE(exists(p)) << p;
    }
    EXPECT_TRUE(exists(keep));
    // The first deletion already took the localization index along, so asking for it again fails
    // to open it.
    EXPECT_EQ(utils.deleteM3u8LocalizationIndexAndFile(kKey), EncryptedFile::kLoadOpenFailed);
}

TEST_F(DLIndexTest, ContentFolderAndFolderRenames) {
    // The folder name is added unless the download path already ends with it: "/c/" with "k" gives
    // "/c/k_contents/", while "/c/k_contents" comes back unchanged, without a slash being added.
    // The overloads for the message and for the index must agree.
    struct Case {
        std::string downloadpath;
        std::string filename;
        std::string expected;
    } cases[] = {
        {"/c/", "k", "/c/k_contents/"},
        {"/c/k_contents", "k", "/c/k_contents"},
        {"/c/k_contents/", "k", "/c/k_contents/"},
    };
    for (const Case& c : cases) {
        DLIndexStorage m;
        m.set_downloadpath(c.downloadpath);
        m.set_filename(c.filename);
        EXPECT_EQ(CacheUtils::getM3u8ContentFolderPath(m), c.expected);
        DLIndex index;
        index.setDownloadPath(c.downloadpath);
        index.setFileName(c.filename);
        EXPECT_EQ(CacheUtils::getM3u8ContentFolderPath(index), c.expected);
    }
    run("mkdir -p '" + root + "/a' && touch '" + root + "/a/f'");
    // Trailing slashes on both names are accepted.
    EXPECT_EQ(CacheUtils::renameFolder(root + "/a/", root + "/b/"), 0);
    EXPECT_TRUE(exists(root + "/b/f"));
    // An empty name on either side and a missing source all give -1.
    EXPECT_EQ(CacheUtils::renameFolder(root + "/b", ""), -1);
    EXPECT_EQ(CacheUtils::renameFolder("", root + "/c"), -1);
    EXPECT_EQ(CacheUtils::renameFolder(root + "/missing", root + "/c"), -1);
}

// A writer process saves indexes of several entries in a loop and is killed
// at random moments. Every index must then load, from its file or its
// backup, and name only bytes that the data file holds.
class DLIndexCrashTest : public DLIndexTest {
protected:
    // The entry count, the keys and the byte pattern come from the header shared with the writer,
    // so both processes agree on them.
    static constexpr int kEntries = dl_index_crash::kEntries;

    // The expected byte depends on the offset alone, so any range an index names can be checked
    // without knowing which save wrote it.
    static char patternAt(int64_t offset) { return dl_index_crash::patternAt(offset); }
    std::string keyOf(int e) { return dl_index_crash::keyOf(e); }
    std::string dataOf(int e) { return cacheDir + keyOf(e); }

    // The loaded index of entry e, checked against its data file; the number
    // of ranges it names.
    int checkEntry(int e) {
        // Loading may move the backup into place, so a caller that wants to see the backup has to
        // look before this call. EXPECT is used because ASSERT cannot stand in a function that
        // returns a value.
        DLIndexStorage m;
        const int rc = CacheUtils::loadDLIndexWithPath(utils.getIdxFullPath(keyOf(e)), m);
        EXPECT_EQ(rc, 0) << "entry " << e;
        const std::string data = readFile(dataOf(e));
        for (const auto& s : m.segment()) {
            // The sum cannot overflow, because a load drops ranges whose end does not fit. A range
            // past the end of the data file means that the index was stored ahead of its data.
            if (s.start() < 0 || s.length() <= 0 || s.start() + s.length() > static_cast<int64_t>(data.size())) {
                ADD_FAILURE() << "entry " << e << " names [" << s.start() << ", +" << s.length() << ") of "
                              << data.size() << " bytes";
                continue;
            }
            for (int64_t o = s.start(); o < s.start() + s.length(); ++o) {
                if (data[o] != patternAt(o)) {
                    ADD_FAILURE() << "entry " << e << " names unwritten byte " << o;
                    // One wrong byte per range is enough; without the break a missing block would
                    // report thousands.
                    break;
                }
            }
        }
        return m.segment_size();
    }

    int temporariesOf(int e) {
        int count = 0;
        DIR* dir = ::opendir(playIdx.c_str());
        if (dir == nullptr) return -1;
        // Matches the names of unfinished saves, such as "<key>.link.tmp.Ab12Cd".
        const std::string prefix = keyOf(e) + ".link.tmp.";
        while (const dirent* entry = ::readdir(dir)) count += std::string(entry->d_name).starts_with(prefix);
        ::closedir(dir);
        return count;
    }
};

TEST_F(DLIndexCrashTest, KilledSavesLeaveLoadableIndexesNamingOnlyWrittenBytes) {
    // The writer works out the cache folder on its own from root. If the two differed, the checks
    // would look at files that nobody writes.
    ASSERT_EQ(dl_index_crash::cacheDirOf(root), cacheDir) << "the writer would look elsewhere";
    const unsigned seed = std::random_device{}();
    // Puts the seed into each failure message, so that a failing run's random choices can be
    // repeated.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> killAfterUs(0, 20000);
    // Zero comes up in one of five draws, so about four trials in five wait for the writer's bytes
    // and the rest kill it after the pause alone.
    std::uniform_int_distribution<int> oneIn(0, 4);
    std::uniform_int_distribution<int> savesBefore(0, 8);
    for (int e = 0; e < kEntries; ++e) {
        DLIndex empty;
        // Every entry gets an index up front, so a load that finds none later is a real loss and
        // not an entry the writer had not reached yet.
        ASSERT_EQ(utils.saveDLIndex(keyOf(e), empty), 0);
    }
    constexpr int kTrials = 120;
    int changedTrials = 0;
    int previousTotal = -1;
    int backupsSeen = 0;
    const auto started = std::chrono::steady_clock::now();
    for (int trial = 0; trial < kTrials; ++trial) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        // The writer is a small executable of its own: a fresh run of this
        // whole binary starts far slower, and a fork of a process with
        // running loop threads may inherit a lock one of them held.
        HelperProcess writer(dl_index_crash::kWriterName, {root, std::to_string(ready[1])}, {ready[0]});
        ::close(ready[1]);
        // With the parent's copy of the write end closed, a writer that dies early ends the
        // stream: read returns 0 and the test fails instead of waiting forever.
        ASSERT_TRUE(writer.started());
        // Mostly the kill lands in the save loop, after a counted number of
        // saves however slowly the writer runs; now and then already while
        // the writer loads (and restores) its indexes.
        char byte;
        if (oneIn(random) != 0) {
            const int saves = savesBefore(random);
            // Waits for one byte more than the number drawn, so even a draw of 0 waits for the
            // writer's first byte.
            for (int n = 0; n <= saves; ++n) ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        }
        // The kill moment within a save is the point of the test: a short
        // random pause.
        std::this_thread::sleep_for(std::chrono::microseconds(killAfterUs(random)));
        ASSERT_TRUE(writer.kill(SIGKILL));
        const int status = writer.wait();
        ::close(ready[0]);
        // The writer must have died by the signal. If it had exited by itself, the trial would not
        // have interrupted anything.
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped by itself with " << WEXITSTATUS(status);
        int total = 0;
        for (int e = 0; e < kEntries; ++e) {
            // Counted before checkEntry, whose load would restore or discard the backup. A backup
            // found here means that the kill fell between setting the old index aside and
            // finishing the new one.
            backupsSeen += exists(utils.getIdxFullPath(keyOf(e)) + ".bak");
            total += checkEntry(e);
            // A killed save can leave one temporary file. A second one would mean that later saves
            // do not clear away what earlier ones left.
            EXPECT_LE(temporariesOf(e), 1) << "stale temporaries pile up";
        }
        // Stops at the first bad trial, so that later writers do not add follow-up failures to the
        // report.
        if (::testing::Test::HasFailure()) break;
        // A different number of ranges than after the trial before shows that the writer got new
        // indexes stored. The first trial counts in any case, since the previous total starts at
        // -1.
        changedTrials += total != previousTotal;
        previousTotal = total;
    }
    // The writers got far enough to be killed in every phase of a save.
    EXPECT_GE(changedTrials, kTrials / 4);
    EXPECT_GT(backupsSeen, 0) << "no kill landed inside a save";
    std::printf("trials with progress %d, kills inside a save %d\n", changedTrials, backupsSeen);
    // A guard against a writer that never dies, not a speed check: ten times
    // what the trials take on a quiet machine and more.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(600));
}

}  // namespace dl_index_test
