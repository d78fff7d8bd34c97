/*
 * Checks how a cache entry is trimmed down to its reserve regions and how the stretches set aside
 * come back later. For a single data file, a trim keeps the head in place and copies other regions
 * into partial files named start_end_digest. A restore checks each name against its bytes, writes
 * the stretch back at its old offset and removes the partial folder. Playlist entries are trimmed
 * by deleting whole numbered segment files. The tests build real files and index messages under
 * one key, call the cleaner, then compare the data file, the partial folder and the index.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cache/dl_index_storage.pb.h"
#include "ostreo/r2/src/download/cache/testing/cache_test_fixture.h"
#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/cache/dl_cache_ops.h"
#include "ostreo/r2/src/download/cache/dl_disk_cache_cleaner.h"

namespace cleaner_test {
// Set: folder listings of this executable report entry types as unknown.
extern std::atomic<bool> gHideDirentTypes;
}  // namespace cleaner_test

namespace reserve_test {

using mc_test::exists;
using mc_test::readFile;
using mc_test::run;
using mc_test::writeFile;

// One key names everything an entry owns here: the data file, its _partial and _contents folders
// and the .link index file. The tests of one entry therefore never have to tell two entries apart.
const std::string kKey = "0123456789abcdef0123456789abcdef";

// Bytes that differ at every offset, so a misplaced copy shows.
std::string patternBytes(size_t n) {
    std::string bytes(n, '\0');
    // The i / 251 term breaks the 256-byte period that i * 7 alone would have. Offset 0 gives 0,
    // while offset 256 gives 1792 + 1, which is 1 after the mask, so a copy shifted by 256 bytes
    // is noticed.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return bytes;
}

class ReserveTest : public mc_test::CacheDirFixture {
protected:
    void SetUp() override {
        CacheDirFixture::SetUp();
        // Both folders must exist before a test writes into them. The quotes keep the shell from
        // splitting the paths, and -p accepts a folder that is already there.
        run("mkdir -p '" + playIdx + "' '" + cacheDir + "'");
    }

    // The md5sum(1) digest of bytes.
    std::string md5sum(const std::string& bytes) {
        const std::string path = root + "/digest.bin";
        writeFile(path, bytes);
        FILE* pipe = ::popen(("md5sum '" + path + "'").c_str(), "r");
        char line[128] = {};
        std::string digest;
        // md5sum prints 32 hex digits before the file name, so the first 32 characters are the
        // digest. If the pipe or the read fails, the result is an empty string and the comparison
        // with a partial file's name fails.
        if (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) digest = std::string(line, 32);
        if (pipe != nullptr) ::pclose(pipe);
        return digest;
    }

    std::string dataPath() const { return cacheDir + kKey; }
    // cacheDir is joined without a separator, so it has to end in a slash. The returned path ends
    // in one too, and callers append bare file names to it.
    std::string partialDir() const { return cacheDir + kKey + "_partial/"; }

    // A progressive entry whose data file holds `bytes` and whose index has
    // the given segments and region text.
    DLDiskCacheCleaner::CacheFile fileEntry(const std::string& bytes, std::vector<std::pair<int64_t, int64_t>> segments,
                                            const std::string& region) {
        // The data file is written anew on each call, so a loop over cases starts from full
        // contents even after the previous case cut the file.
        writeFile(dataPath(), bytes);
        DLDiskCacheCleaner::CacheFile file;
        file.indexHash = kKey;
        file.index->set_format(DLIndexStorage::CONTAINER_MP4);
        // The mark starts at 1 so that a test can see the trim reset it to 0.
        file.index->set_download_mark(1);
        file.index->set_clean_reserve_region(region);
        for (auto [start, length] : segments) {
            auto* segment = file.index->add_segment();
            segment->set_start(start);
            segment->set_length(length);
        }
        // The index is saved as well as kept in memory: the cleaner gets the object, while
        // savedIndex() reads the file that the trim rewrites.
        EXPECT_EQ(CacheUtils::saveDLIndexStorageByIndexPath(playIdx + kKey + ".link", *file.index), 0);
        return file;
    }

    // A trim candidate of 500 cached bytes keeping its head and a middle
    // stretch; the data file is left as the test made it.
    static DLDiskCacheCleaner::CacheFile headAndMiddleCandidate() {
        // Only the in-memory index is filled in. Nothing is saved and no data file is made, so the
        // caller decides whether the data path is a file or a link.
        DLDiskCacheCleaner::CacheFile file;
        file.indexHash = kKey;
        file.index->set_format(DLIndexStorage::CONTAINER_MP4);
        file.index->set_clean_reserve_region("0_99|300_399");
        auto* segment = file.index->add_segment();
        segment->set_start(0);
        segment->set_length(500);
        return file;
    }

    DLIndexStorage savedIndex() {
        DLIndexStorage message;
        EXPECT_EQ(CacheUtils::loadDLIndexWithPath(playIdx + kKey + ".link", message), 0);
        return message;
    }

    // Segments are pairs of start and length, whereas region text gives start and inclusive end.
    // The region 500_699 thus corresponds to the segment {500, 200}.
    static std::vector<std::pair<int64_t, int64_t>> segmentsOf(const DLIndexStorage& m) {
        std::vector<std::pair<int64_t, int64_t>> out;
        for (const auto& s : m.segment()) out.emplace_back(s.start(), s.length());
        return out;
    }

    std::vector<std::string> partialNames() {
        std::vector<std::string> names;
        // ls sorts the names as text, so expected lists must be in that order: 200_250 comes
        // before 50_99. A missing folder yields an empty list, because the error output is thrown
        // away.
        FILE* pipe = ::popen(("ls '" + partialDir() + "' 2>/dev/null").c_str(), "r");
        char line[256];
        while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) {
            std::string name(line);
            if (!name.empty() && name.back() == '\n') name.pop_back();
            names.push_back(name);
        }
        if (pipe != nullptr) ::pclose(pipe);
        return names;
    }
};

using Segments = std::vector<std::pair<int64_t, int64_t>>;

TEST_F(ReserveTest, FileTrimKeepsTheHeadAndCopiesOtherStretchesOut) {
    const std::string bytes = patternBytes(1000);
    // Both ends of a region are inclusive: 0_99 is a head of 100 bytes and 500_699 a stretch of
    // 200 bytes.
    auto file = fileEntry(bytes, {{0, 1000}}, "0_99|500_699");

    ASSERT_TRUE(DLDiskCacheCleaner::cleanCacheFileToReserve(file));

    EXPECT_EQ(readFile(dataPath()), bytes.substr(0, 100));
    const std::string partialName = "500_699_" + md5sum(bytes.substr(500, 200));
    EXPECT_EQ(partialNames(), std::vector<std::string>{partialName});
    EXPECT_EQ(readFile(partialDir() + partialName), bytes.substr(500, 200));
    const DLIndexStorage saved = savedIndex();
    // The saved index lists only what the data file still holds. The stretch from 500 is left out
    // until a restore puts its bytes back.
    EXPECT_EQ(segmentsOf(saved), (Segments{{0, 100}}));
    EXPECT_EQ(saved.download_mark(), 0);
    EXPECT_EQ(saved.clean_status(), 1);
    // The caller's object has to follow the saved index, or a later step using it would believe
    // the cut bytes are still there.
    EXPECT_EQ(segmentsOf(*file.index), (Segments{{0, 100}}));

    // Trimmed once only.
    EXPECT_FALSE(DLDiskCacheCleaner::cleanCacheFileToReserve(file));
}

TEST_F(ReserveTest, DigestCoversOnlyTheFirstKibOfALongStretch) {
    const std::string bytes = patternBytes(8000);
    auto file = fileEntry(bytes, {{0, 8000}}, "0_9|2000_5999");
    ASSERT_TRUE(DLDiskCacheCleaner::cleanCacheFileToReserve(file));
    // The stretch is 4000 bytes long but only bytes 2000 to 3023 enter the digest. The name proves
    // the start of the stretch, not its whole content, while the partial file itself must hold all
    // 4000 bytes.
    const std::string partialName = "2000_5999_" + md5sum(bytes.substr(2000, 1024));
    EXPECT_EQ(partialNames(), std::vector<std::string>{partialName});
    EXPECT_EQ(readFile(partialDir() + partialName), bytes.substr(2000, 4000));
}

TEST_F(ReserveTest, RegionsAgainstSegments) {
    const std::string bytes = patternBytes(400);
    struct Case {
        const char* name;
        Segments segments;
        std::string region;
        std::vector<std::string> partialRanges;  // "start_end" of each partial file
        int64_t sizeAfter;
        Segments segmentsAfter;
    };
    // A region is first cut to the cached segments: 50_250 over 0-99 and 200-299 leaves 50_99 and
    // 200_250. The data file shrinks only when there is a head to keep. In the last three cases it
    // stays at 400 bytes with its segments unchanged, yet the stretches are copied out and the
    // entry still counts as trimmed.
    const std::vector<Case> cases = {
        {"beyond every segment", {{0, 100}}, "0_9|200_299", {}, 10, {{0, 10}}},
        {"one region over two segments", {{0, 100}, {200, 100}}, "0_49|50_250", {"200_250", "50_99"}, 50, {{0, 50}}},
        {"a half that is no number reads 0", {{0, 100}}, "0_x|5_9", {"5_9"}, 400, {{0, 100}}},
        {"a part with an empty half is left out", {{0, 100}}, "5_|6_9", {"6_9"}, 400, {{0, 100}}},
        {"no stretch at offset 0", {{100, 100}}, "120_150", {"120_150"}, 400, {{100, 100}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Partial files of the previous case would otherwise show up in this case's listing. The
        // data file and the index need no such cleanup, since fileEntry() rewrites both.
        run("rm -rf '" + partialDir() + "'");
        auto file = fileEntry(bytes, c.segments, c.region);
        ASSERT_TRUE(DLDiskCacheCleaner::cleanCacheFileToReserve(file));
        std::vector<std::string> expected;
        for (const std::string& range : c.partialRanges) {
            // stoll stops at the underscore, so "200_250" gives 200 here and 250 on the next line.
            const int64_t start = std::stoll(range);
            const int64_t end = std::stoll(range.substr(range.find('_') + 1));
            // The end is inclusive, hence the + 1: 200_250 is 51 bytes. Each stretch in the table
            // is shorter than 1024 bytes, so its digest covers all of it.
            expected.push_back(range + "_" + md5sum(bytes.substr(start, end - start + 1)));
            EXPECT_EQ(readFile(partialDir() + expected.back()), bytes.substr(start, end - start + 1));
        }
        EXPECT_EQ(partialNames(), expected);
        EXPECT_EQ(static_cast<int64_t>(readFile(dataPath()).size()), c.sizeAfter);
        EXPECT_EQ(segmentsOf(savedIndex()), c.segmentsAfter);
        EXPECT_EQ(savedIndex().clean_status(), 1);
    }
}

// Without region text there is nothing to reserve, and the trim must refuse instead of cutting the
// file to nothing. The absent status field shows that the index was not marked either.
TEST_F(ReserveTest, EmptyRegionTextChangesNothing) {
    auto file = fileEntry(patternBytes(100), {{0, 100}}, "");
    EXPECT_FALSE(DLDiskCacheCleaner::cleanCacheFileToReserve(file));
    EXPECT_EQ(readFile(dataPath()).size(), 100u);
    EXPECT_FALSE(savedIndex().has_clean_status());
}

TEST_F(ReserveTest, RestoreCopiesVerifiedStretchesBackAndRemovesTheFolder) {
    const std::string bytes = patternBytes(1000);
    auto file = fileEntry(bytes, {{0, 1000}}, "0_99|500_699");
    ASSERT_TRUE(DLDiskCacheCleaner::cleanCacheFileToReserve(file));
    // A stretch whose digest part does not match its bytes.
    writeFile(partialDir() + "800_809_" + md5sum("not these bytes"), bytes.substr(800, 10));
    // Overlaps the head on disk.
    writeFile(partialDir() + "50_59_" + md5sum(bytes.substr(50, 10)), bytes.substr(50, 10));
    // Names without exactly three parts, or with a negative number.
    writeFile(partialDir() + "700_709", bytes.substr(700, 10));
    // The range -5 to 4 spans 10 bytes and the digest matches them, so the negative start is the
    // only reason left to turn this file down.
    writeFile(partialDir() + "-5_4_" + md5sum(bytes.substr(0, 10)), bytes.substr(0, 10));

    DLIndexStorage loaded = savedIndex();
    ASSERT_TRUE(DLDiskCacheCleaner::restorePartialFileIfNeeded(kKey, dataPath(), loaded));

    // Only the trimmed stretch joins the head. The restore appends it to the index passed in, so
    // the caller sees the new segment without loading again.
    EXPECT_EQ(segmentsOf(loaded), (Segments{{0, 100}, {500, 200}}));
    const std::string data = readFile(dataPath());
    // The stretch goes back to offset 500 and ends at 700, so the length also shows that neither
    // 700_709 nor 800_809 was copied. Bytes 100 to 499 belong to no segment, and the test makes no
    // claim about them.
    ASSERT_EQ(data.size(), 700u);
    EXPECT_EQ(data.substr(0, 100), bytes.substr(0, 100));
    EXPECT_EQ(data.substr(500, 200), bytes.substr(500, 200));
    // The folder goes as a whole, including the files that were rejected, so a bad partial file is
    // not tried again on the next load.
    EXPECT_FALSE(exists(partialDir()));
    // Nothing left to restore.
    EXPECT_FALSE(DLDiskCacheCleaner::restorePartialFileIfNeeded(kKey, dataPath(), loaded));
    EXPECT_FALSE(DLDiskCacheCleaner::restorePartialFileIfNeeded(kKey, "", loaded));
}

TEST_F(ReserveTest, LoadingATrimmedEntryRestoresItsStretches) {
    const std::string bytes = patternBytes(1000);
    writeFile(dataPath(), bytes);
    DLDiskCacheCleaner::CacheFile file;
    file.indexHash = kKey;
    file.index->set_downloadpath(cacheDir);
    file.index->set_filename(kKey);
    file.index->set_file_size(1000);
    file.index->set_clean_reserve_region("0_99|500_699");
    auto* segment = file.index->add_segment();
    segment->set_start(0);
    segment->set_length(1000);
    // The test never saves this index itself. The trim writes it, and that saved copy is what
    // loadIndex() finds below.
    ASSERT_TRUE(DLDiskCacheCleaner::cleanCacheFileToReserve(file));

    DLCacheOps ops(kKey);
    ops.setCacheUtils(std::make_shared<CacheUtils>());
    bool userFile = false;
    ASSERT_EQ(ops.loadIndex(kKey, userFile, false), 0);
    EXPECT_TRUE(ops.getUseReserveCache());
    std::map<int64_t, int64_t> ranges;
    ops.getCacheRanges(kKey, ranges, true);
    // These ranges map a start to an exclusive end, unlike segments: {500, 700} is the segment
    // {500, 200}.
    EXPECT_EQ(ranges, (std::map<int64_t, int64_t>{{0, 100}, {500, 700}}));
    EXPECT_EQ(readFile(dataPath()).substr(500, 200), bytes.substr(500, 200));
    EXPECT_FALSE(exists(partialDir()));
    // The load also clears the trimmed mark in the saved index, because the entry has all its
    // reserved stretches in the data file again.
    EXPECT_FALSE(savedIndex().has_clean_status());
}

TEST_F(ReserveTest, RestoreAddsNoSegmentWhenTheCopyFails) {
    const std::string bytes = patternBytes(500);
    writeFile(dataPath(), bytes.substr(0, 100));
    run("mkdir -p '" + partialDir() + "'");
    // The name promises 200 bytes but the file holds 50: the digest of the
    // bytes read matches, the copy comes up short.
    writeFile(partialDir() + "300_499_" + md5sum(bytes.substr(300, 50)), bytes.substr(300, 50));
    DLIndexStorage index;
    auto* head = index.add_segment();
    head->set_start(0);
    head->set_length(100);

    // The result is true although no stretch was restored, so callers must read the index to learn
    // what is cached. Adding {300, 200} here would claim 150 bytes that were never written.
    ASSERT_TRUE(DLDiskCacheCleaner::restorePartialFileIfNeeded(kKey, dataPath(), index));
    EXPECT_EQ(segmentsOf(index), (Segments{{0, 100}}));
    EXPECT_FALSE(exists(partialDir()));
}

// Stretches move only between the files of the entry: a data file or a
// stretch replaced by a link is neither written nor read through it.
TEST_F(ReserveTest, StretchesAreNotCopiedThroughLinks) {
    const std::string bytes = patternBytes(500);
    const std::string victim = root + "/victim";
    writeFile(victim, "keep");
    ASSERT_EQ(::symlink(victim.c_str(), dataPath().c_str()), 0);
    run("mkdir -p '" + partialDir() + "'");
    // Name, length and digest of this stretch are all valid, so the link at the data path is the
    // only thing that can stop the copy.
    writeFile(partialDir() + "300_309_" + md5sum(bytes.substr(300, 10)), bytes.substr(300, 10));
    DLIndexStorage index;
    ASSERT_TRUE(DLDiskCacheCleaner::restorePartialFileIfNeeded(kKey, dataPath(), index));
    EXPECT_EQ(readFile(victim), "keep");
    EXPECT_EQ(index.segment_size(), 0);

    // A trim copies stretches out of the data file, never out of a link's target.
    ASSERT_EQ(::unlink(dataPath().c_str()), 0);
    const std::string outside = root + "/outside";
    writeFile(outside, bytes);
    ASSERT_EQ(::symlink(outside.c_str(), dataPath().c_str()), 0);
    auto file = headAndMiddleCandidate();
    EXPECT_FALSE(DLDiskCacheCleaner::cleanCacheFileToReserve(file));
    EXPECT_TRUE(partialNames().empty());
    EXPECT_EQ(readFile(outside), bytes);
}

// The trim cuts the data file it checked: a link swapped in at any moment
// leaves its target whole. Another thread keeps swapping a file and a link
// into the data file's place.
TEST_F(ReserveTest, TrimNeverCutsThroughALinkSwappedIn) {
    // The outside file holds the same 500 bytes as the entry, so a trim that followed the link
    // would find valid content and cut it to 100 bytes.
    const std::string bytes = patternBytes(500);
    const std::string outside = root + "/outside";
    writeFile(outside, bytes);
    // The swap name lies in the data file's own folder, so rename replaces the data path in one
    // step and the path is never missing in between. Each rename also frees the swap name for the
    // next round.
    const std::string swap = cacheDir + "swap";
    writeFile(dataPath(), bytes);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        for (bool toLink = true; !stop.load(); toLink = !toLink) {
            if (toLink) {
                ::symlink(outside.c_str(), swap.c_str());
            } else {
                writeFile(swap, bytes);
            }
            ::rename(swap.c_str(), dataPath().c_str());
        }
    });
    int trims = 0;
    // A second of swaps, longer on a busy machine until one trim went through.
    const auto started = std::chrono::steady_clock::now();
    // With a first trim after 0.2 s the loop runs for the full second; with a first trim after 3 s
    // it ends right then. After 20 s it gives up, and the last check reports that no trim
    // happened.
    auto goOn = [&] {
        const auto spent = std::chrono::steady_clock::now() - started;
        return spent < std::chrono::seconds(1) || (trims == 0 && spent < std::chrono::seconds(20));
    };
    while (goOn() && readFile(outside) == bytes) {
        // Each round needs a fresh candidate, because a successful trim marks the index in memory
        // and a second trim of the same object is refused.
        auto file = headAndMiddleCandidate();
        trims += DLDiskCacheCleaner::cleanCacheFileToReserve(file) ? 1 : 0;
    }
    stop = true;
    // The thread uses locals of this test by reference, and destroying a thread that was not
    // joined ends the process. It must therefore finish before the test returns.
    swapper.join();
    EXPECT_EQ(readFile(outside), bytes) << "cut through the link after " << trims << " trims";
    // If no trim had succeeded, an intact outside file would prove nothing.
    EXPECT_GT(trims, 0);
}

TEST_F(ReserveTest, PlaylistTrimDeletesNumberedSegmentsOutsideTheRegions) {
    const std::string contents = cacheDir + kKey + "_contents/";
    const std::string idxContents = playIdx + kKey + "_contents/";
    run("mkdir -p '" + contents + "' '" + idxContents + "'");
    for (int n = 0; n < 10; ++n) {
        writeFile(contents + std::to_string(n), "segment");
        DLIndexStorage segment;
        segment.set_ts_id(n);
        ASSERT_EQ(CacheUtils::saveDLIndexStorageByIndexPath(idxContents + std::to_string(n) + ".link", segment), 0);
    }
    writeFile(contents + "1.key", "key");
    // Read as a number, this name is 7 and lies outside the kept region, so it is expected to go.
    // 1.key is not a plain number and has to stay.
    writeFile(contents + "007", "not the plain spelling of 7");

    DLDiskCacheCleaner::CacheFile file;
    file.indexHash = kKey;
    file.index->set_format(DLIndexStorage::CONTAINER_HLS);
    file.index->set_download_mark(1);
    // For a playlist the region counts segment numbers, not bytes: 3_5 keeps the files 3, 4 and 5.
    file.index->set_clean_reserve_region("3_5");
    ASSERT_TRUE(DLDiskCacheCleaner::cleanCacheFileToReserve(file));

    for (int n = 0; n < 10; ++n) {
        const bool kept = n >= 3 && n <= 5;
        EXPECT_EQ(exists(contents + std::to_string(n)), kept) << n;
        // The index of a segment must go together with its file, or it would describe data that no
        // longer exists.
        EXPECT_EQ(exists(idxContents + std::to_string(n) + ".link"), kept) << n;
    }
    EXPECT_TRUE(exists(contents + "1.key"));
    EXPECT_FALSE(exists(contents + "007"));
    EXPECT_EQ(savedIndex().clean_status(), 1);
    EXPECT_EQ(savedIndex().download_mark(), 0);
}

TEST_F(ReserveTest, ListingsWorkWhenEntryTypesAreUnknown) {
    const std::string bytes = patternBytes(1000);
    auto file = fileEntry(bytes, {{0, 1000}}, "0_99|500_699");
    ASSERT_TRUE(DLDiskCacheCleaner::cleanCacheFileToReserve(file));
    const std::string contents = cacheDir + kKey + "_contents/";
    run("mkdir -p '" + contents + "'");
    writeFile(contents + "1", "segment");
    writeFile(contents + "2", "segment");

    // Between here and the reset nothing can leave the test early, as the checks wait until after
    // it. The flag is shared by the whole executable and would otherwise disturb later tests.
    cleaner_test::gHideDirentTypes = true;
    DLIndexStorage loaded = savedIndex();
    const bool restored = DLDiskCacheCleaner::restorePartialFileIfNeeded(kKey, dataPath(), loaded);
    // A new object is used under the same key because the trimmed one is already marked. The
    // restore reads the _partial folder and this trim the _contents folder, so both listings are
    // covered.
    DLDiskCacheCleaner::CacheFile playlist;
    playlist.indexHash = kKey;
    playlist.index->set_format(DLIndexStorage::CONTAINER_HLS);
    playlist.index->set_clean_reserve_region("2_2");
    const bool trimmed = DLDiskCacheCleaner::cleanCacheFileToReserve(playlist);
    cleaner_test::gHideDirentTypes = false;

    EXPECT_TRUE(restored);
    EXPECT_EQ(segmentsOf(loaded), (Segments{{0, 100}, {500, 200}}));
    EXPECT_TRUE(trimmed);
    EXPECT_FALSE(exists(contents + "1"));
    EXPECT_TRUE(exists(contents + "2"));
}

TEST_F(ReserveTest, PlaylistWithoutItsFolderIsNotTrimmed) {
    DLDiskCacheCleaner::CacheFile file;
    file.indexHash = kKey;
    file.index->set_format(DLIndexStorage::CONTAINER_HLS);
    file.index->set_clean_reserve_region("0_9");
    EXPECT_FALSE(DLDiskCacheCleaner::cleanCacheFileToReserve(file));
    // A refused trim must not mark the index, or the entry would pass for trimmed although nothing
    // was done.
    EXPECT_FALSE(file.index->has_clean_status());
}

TEST(ReserveRegionText, MergesOverlapsAndKeepsTouchingPairsApart) {
    using Pairs = std::vector<std::pair<int64_t, int64_t>>;
    // Pairs merge only when the next start lies inside the previous range: 50 is within 0-99, but
    // 100 is not. A pair inside another must not shorten it, so 5_10 followed by 6_8 keeps its end
    // at 10.
    const std::vector<std::pair<Pairs, std::string>> cases = {
        {{{0, 99}, {50, 200}, {300, 400}}, "0_200|300_400"},
        {{{0, 99}, {100, 200}}, "0_99|100_200"},
        {{}, ""},
        {{{0, 1048575}, {52428800, 57671679}}, "0_1048575|52428800_57671679"},
        {{{5, 10}, {6, 8}}, "5_10"},
    };
    for (const auto& [pairs, text] : cases) {
        std::ostringstream out;
        DLDiskCacheCleaner::convertCleanReserveRegionVectorToStr(pairs, out);
        EXPECT_EQ(out.str(), text);
    }
    std::ostringstream out;
    // A negative start adds neither text nor a bar. The next pair therefore still counts as the
    // first and gets no leading bar.
    DLDiskCacheCleaner::appendCleanReserveRegionVectorStr(out, -1, 5);
    DLDiskCacheCleaner::appendCleanReserveRegionVectorStr(out, 1, 2);
    DLDiskCacheCleaner::appendCleanReserveRegionVectorStr(out, 3, 4);
    EXPECT_EQ(out.str(), "1_2|3_4");
}

}  // namespace reserve_test
