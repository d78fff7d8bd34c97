/*
 * Tests the cleaner that decides which cached entries stay whole, are trimmed to their reserved
 * regions or are deleted. Its fixture builds entries of a chosen age, size and marks as real files
 * with a saved index, runs a clean with a given set of limits, and reads each entry's fate back
 * from disk. The cleaner gets its time from a value held by the fixture, so ages are exact however
 * long a test runs. A replacement for readdir lets tests hide entry types from folder listings.
 * Scoring, name parsing and option reading are checked through static calls.
 */
#include "ostreo/r2/src/download/cache/dl_disk_cache_cleaner.h"

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "cache/dl_index_storage.pb.h"
#include "ostreo/r2/src/config/player_config.h"
#include "ostreo/r2/src/download/cache/testing/cache_test_fixture.h"
#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/turbo/test_support.h"

// Folder listings of this test executable report every entry type as
// unknown while the flag is set, as some file systems do.
namespace cleaner_test {
// Defined here and declared extern by the reserve tests, so both have to be linked into one
// executable. It is atomic because a listing may run on another thread than the test that sets it.
std::atomic<bool> gHideDirentTypes{false};
}

// A definition in the executable is found before the one in the C library, so listings made inside
// this process come through here. Programs started through the shell, such as find or ls, are not
// affected.
extern "C" struct dirent* readdir(DIR* dir) {
    using Readdir = struct dirent* (*)(DIR*);
    // RTLD_NEXT looks up the next definition after this one, the real readdir. Calling readdir by
    // name would recurse. The static makes the lookup happen once, on the first call.
    static Readdir next = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir"));
    struct dirent* entry = next(dir);
    // A null entry means the end of the folder or an error and has to be passed on untouched.
    if (entry != nullptr && cleaner_test::gHideDirentTypes.load()) entry->d_type = DT_UNKNOWN;
    return entry;
}

namespace cleaner_test {

using mc_test::exists;
using mc_test::FlockHolder;
using mc_test::readFile;
using mc_test::run;
using mc_test::writeFile;

// Times are in microseconds throughout, like the last play time in the index.
constexpr int64_t kSecond = 1'000'000;
constexpr int64_t kHour = 3600 * kSecond;
constexpr int64_t kDay = 24 * kHour;

std::string keyOf(int n) {
    // The result has 32 hex digits: keyOf(1) is 26 zeros followed by abc001. With the closing zero
    // it needs 33 of the 40 bytes.
    char text[40];
    std::snprintf(text, sizeof text, "%032x", n + 0xabc000);
    return text;
}

struct EntrySpec {
    // A negative age puts the last play in the future, as happens when the clock is set back.
    int64_t ageUs = kHour;  // since the last play
    int64_t size = 1000;
    std::string region = "";  // reserve-region text
    float scale = 1.0f;       // clean_time_scale; NaN: field absent
    bool watchLater = false;
    bool userFile = false;
};

// What became of an entry after a run.
enum class Fate { kWhole, kTrimmed, kDeleted };

// Comparing names instead of enum values makes a failed check print "trimmed" or "deleted" instead
// of a number.
const char* fateName(Fate f) { return f == Fate::kWhole ? "whole" : f == Fate::kTrimmed ? "trimmed" : "deleted"; }

class CleanerTest : public mc_test::CacheDirFixture {
protected:
    void SetUp() override {
        CacheDirFixture::SetUp();
        run("mkdir -p '" + playIdx + "' '" + cacheDir + "' '" + root + "/dump'");
        PlayerConfig::setConfigDumpFileDir(root + "/dump/");
        // The real time is taken once and then stands still. It has to be near the true clock
        // because some tests compare it with file times set by touch.
        now = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
        // The lambda reads the fixture's member, so the cleaner must not outlive the fixture.
        // TearDown destroys it before the base class cleans up.
        cleaner = std::make_unique<DLDiskCacheCleaner>(turbo::TaskQueue(turbo::Looper::create("velora_Writer", 0)),
                                                       [this] { return now.load(); });
    }
    void TearDown() override {
        // A test that stops at a failed assertion may leave the flag set, and the next test would
        // then run with hidden entry types.
        gHideDirentTypes = false;
        cleaner.reset();
        PlayerConfig::setConfigDumpFileDir("");
        CacheDirFixture::TearDown();
    }

    void addEntry(const std::string& key, const EntrySpec& spec) {
        writeFile(cacheDir + key, std::string(static_cast<size_t>(spec.size), 'd'));
        DLIndexStorage index;
        index.set_format(DLIndexStorage::CONTAINER_MP4);
        index.set_downloadpath(cacheDir);
        index.set_filename(key);
        index.set_file_size(spec.size);
        auto* segment = index.add_segment();
        segment->set_start(0);
        segment->set_length(spec.size);
        index.set_last_play_time_us(now - spec.ageUs);
        // NaN is not equal to itself, so this test is false just for NaN and the field stays
        // absent. An absent field and a stored 1.0 lead to different results, as the time rule
        // cases show.
        if (spec.scale == spec.scale) index.set_clean_time_scale(spec.scale);
        if (!spec.region.empty()) index.set_clean_reserve_region(spec.region);
        index.set_is_watch_later(spec.watchLater ? 1 : 0);
        if (spec.userFile) index.set_record_user_file_flag(1);
        ASSERT_EQ(CacheUtils::saveDLIndexStorageByIndexPath(playIdx + key + ".link", index), 0);
    }

    Fate fateOf(const std::string& key) {
        // Without an index file the data file alone decides, since a trim leaves its mark in the
        // index. An entry counts as deleted only when both are gone.
        if (!exists(playIdx + key + ".link")) return exists(cacheDir + key) ? Fate::kWhole : Fate::kDeleted;
        DLIndexStorage index;
        CacheUtils::loadDLIndexWithPath(playIdx + key + ".link", index);
        return index.clean_status() == 1 ? Fate::kTrimmed : Fate::kWhole;
    }

    // Only the time rules: no space limits, no sweep.
    static CleanParam timeOnly() {
        // A free-space demand of 0 and limits of -1 switch the space rules off. The protect count
        // and the protect times keep their defaults, so tests that want no protection by count
        // must set protectNum to 0.
        CleanParam p;
        p.minFreeMb = 0;
        p.maxReservedOccupied = -1;
        p.maxCacheOccupiedBytes = -1;
        p.cleanOutOfControl = false;
        return p;
    }

    std::atomic<int64_t> now{0};
    std::unique_ptr<DLDiskCacheCleaner> cleaner;
};

TEST(CleanerScore, PercentOfTheScaledDeleteTime) {
    struct Case {
        int64_t age;
        float scale;
        int32_t score;
    };
    // The score is the age as a percentage of delete time times scale, rounded down: 3 h of 24 h
    // is 12.5 and gives 12, and 25 h at scale 2.0 is 52. A scale of 0 gives 100, a negative one
    // counts as 1.0, a future play time gives 0, and a huge age stops at INT32_MAX instead of
    // wrapping.
    const std::vector<Case> cases = {
        {3 * kHour, 1.0f, 12},  {25 * kHour, 1.0f, 104},  {25 * kHour, 2.0f, 52},
        {3 * kHour, 0.0f, 100}, {25 * kHour, -1.0f, 104}, {-kHour, 1.0f, 0},
        {0, 1.0f, 0},           {kDay, 1.0f, 100},        {INT64_MAX / 2, 1.0f, INT32_MAX},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DLDiskCacheCleaner::scoreOf(c.age, c.scale, kDay), c.score) << c.age << " scale " << c.scale;
    }
    // With a delete time of 0 each entry is due, and there must be no division by zero.
    EXPECT_EQ(DLDiskCacheCleaner::scoreOf(kHour, 1.0f, 0), 100);
}

// A damaged index may give any scale: a due time too far to hold is never
// reached, however old the entry.
TEST(CleanerScore, ScalesBeyondTheInt64RangeNeverComeDue) {
    const float kInfinity = std::numeric_limits<float>::infinity();
    struct Case {
        int64_t age;
        float scale;
        int32_t score;
    };
    // One day is 8.64e10 microseconds, so a scale of 1e30 gives 8.64e40, far above the int64 limit
    // of about 9.2e18. Converting such a value to an integer is undefined in C++, so the range has
    // to be checked first. A scale of 1e6 gives 8.64e16, which still fits.
    const std::vector<Case> cases = {
        {kHour, kInfinity, 0},
        {INT64_MAX / 2, kInfinity, 0},
        {kHour, 1e30f, 0},
        {kHour, std::numeric_limits<float>::max(), 0},
        {kHour, std::numeric_limits<float>::quiet_NaN(), 4},  // counts as 1.0
        {kHour, 1e6f, 0},                                     // about 2,700 years: representable
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DLDiskCacheCleaner::scoreOf(c.age, c.scale, kDay), c.score) << c.age << " scale " << c.scale;
    }
}

TEST(CleanerNames, KeysFromFileNames) {
    EXPECT_EQ(DLDiskCacheCleaner::getIndexHashFromIndexFileName("abc.link"), "abc");
    // A backup index names the same entry as the index itself; the sweep relies on this to spare
    // data that has only a backup left.
    EXPECT_EQ(DLDiskCacheCleaner::getIndexHashFromIndexFileName("abc.link.bak"), "abc");
    // The two parsers differ on a bare name. Without .link it is no index file and gives an empty
    // key, while in the cache folder a bare name is itself the key.
    EXPECT_EQ(DLDiskCacheCleaner::getIndexHashFromIndexFileName("abc"), "");
    EXPECT_EQ(DLDiskCacheCleaner::getIndexHashFromIndexFileName(""), "");
    EXPECT_EQ(DLDiskCacheCleaner::getIndexHashFromCacheFileName("abc_contents"), "abc");
    EXPECT_EQ(DLDiskCacheCleaner::getIndexHashFromCacheFileName("abc_partial"), "abc");
    EXPECT_EQ(DLDiskCacheCleaner::getIndexHashFromCacheFileName("abc"), "abc");
}

TEST_F(CleanerTest, TimeRulesTrimOrDeleteTheOldestPastTheProtectCount) {
    struct Case {
        const char* name;
        EntrySpec subject;
        Fate fate;
    };
    const float kAbsent = std::numeric_limits<float>::quiet_NaN();
    // With regions, a score below 100 trims and one of 100 or more deletes. Without regions there
    // is nothing to trim to, so even a score of 12 deletes. An absent scale ends like a scale of
    // 0, which scores 100 at any age.
    const std::vector<Case> cases = {
        {"3 h with regions scores 12: trimmed", {.ageUs = 3 * kHour, .region = "0_99"}, Fate::kTrimmed},
        {"3 h without regions: deleted", {.ageUs = 3 * kHour}, Fate::kDeleted},
        {"25 h scores 104: deleted despite regions", {.ageUs = 25 * kHour, .region = "0_99"}, Fate::kDeleted},
        {"scale 2.0 halves the score to 52", {.ageUs = 25 * kHour, .region = "0_99", .scale = 2.0f}, Fate::kTrimmed},
        {"negative scale counts as 1.0", {.ageUs = 25 * kHour, .region = "0_99", .scale = -3.0f}, Fate::kDeleted},
        {"no scale field: due at once", {.ageUs = 3 * kHour, .region = "0_99", .scale = kAbsent}, Fate::kDeleted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The star stands outside the quotes so that the shell expands it. Each case then starts
        // with empty folders.
        run("rm -rf '" + playIdx + "'* '" + cacheDir + "'*");
        // These two are the most recently played and take both places of the default protect
        // count. They are older than the 300 s protect time and have regions, so without the count
        // they would be trimmed.
        addEntry(keyOf(1), {.ageUs = kHour, .region = "0_99"});
        addEntry(keyOf(2), {.ageUs = 2 * kHour, .region = "0_99"});
        addEntry(keyOf(3), c.subject);
        cleaner->cleanSync(timeOnly());
        EXPECT_EQ(fateOf(keyOf(1)), Fate::kWhole);
        EXPECT_EQ(fateOf(keyOf(2)), Fate::kWhole);
        EXPECT_STREQ(fateName(fateOf(keyOf(3))), fateName(c.fate));
        if (c.fate == Fate::kTrimmed) {
            // The region 0_99 keeps 100 of the 1000 bytes, which shows that the file was really
            // cut and not only marked.
            EXPECT_EQ(readFile(cacheDir + keyOf(3)).size(), 100u);
        }
    }
}

TEST_F(CleanerTest, ProtectionByCountAgeAndWatchLaterMark) {
    addEntry(keyOf(1), {.ageUs = 20 * kDay});
    addEntry(keyOf(2), {.ageUs = 21 * kDay});
    addEntry(keyOf(3), {.ageUs = 100 * kSecond});                  // within the default 300 s
    addEntry(keyOf(4), {.ageUs = 10 * kDay, .watchLater = true});  // within the 15 days of a mark
    addEntry(keyOf(5), {.ageUs = 10 * kDay});
    addEntry(keyOf(6), {.ageUs = 16 * kDay, .watchLater = true});
    addEntry(keyOf(7), {.ageUs = -kHour});  // played "later": the clock was set back
    addEntry(keyOf(8), {.ageUs = 30 * kDay, .userFile = true});
    CleanParam p = timeOnly();
    // Entries 4 and 5 have the same play time, but both fall within the first four, so their order
    // does not matter.
    p.protectNum = 4;
    cleaner->cleanSync(p);
    // By play time: 7 (future), 3, 4, 5 | 6, 1, 2: the first four by count.
    const std::map<int, Fate> expected = {{1, Fate::kDeleted}, {2, Fate::kDeleted}, {3, Fate::kWhole},
                                          {4, Fate::kWhole},   {5, Fate::kWhole},   {6, Fate::kDeleted},
                                          {7, Fate::kWhole},   {8, Fate::kWhole}};
    // Entry 6 has a watch-later mark, but 16 days exceed the 15 the mark protects. Entry 5 has no
    // mark and survives this run by count alone.
    for (const auto& [n, fate] : expected) EXPECT_STREQ(fateName(fateOf(keyOf(n))), fateName(fate)) << n;

    // Past the count, the marks and ages decide alone.
    p.protectNum = 0;
    // This run sees only what the first one left. Entry 5 loses its place and goes, 3 is within
    // 300 s, 4 has its mark, 7 lies in the future and 8 is a user file.
    cleaner->cleanSync(p);
    const std::map<int, Fate> second = {
        {3, Fate::kWhole}, {4, Fate::kWhole}, {5, Fate::kDeleted}, {7, Fate::kWhole}, {8, Fate::kWhole}};
    for (const auto& [n, fate] : second) EXPECT_STREQ(fateName(fateOf(keyOf(n))), fateName(fate)) << n;
}

TEST_F(CleanerTest, SpaceStagesRunInOrderUntilTheLimitHolds) {
    // Two trimmed-to-be entries scoring 20 and 80, and two protected ones;
    // every data file 10,000 bytes, every head 1,000.
    struct Case {
        int64_t maxCacheBytes;
        Fate low, high, newest, older;
    };
    // The four files start at 40,000 bytes, and the score pass trims two of them, leaving 22,000.
    // Deleting the 20 gives 21,000, which meets an equal limit. Deleting the 80 gives 20,000, and
    // trimming the newest then gives 11,000, enough for 19,000. For 1,500 the older one is trimmed
    // too, giving 2,000, and the newest is deleted, giving 1,000. A limit of 500 leaves nothing.
    const std::vector<Case> cases = {
        {30000, Fate::kTrimmed, Fate::kTrimmed, Fate::kWhole, Fate::kWhole},     // met after the score pass
        {21000, Fate::kDeleted, Fate::kTrimmed, Fate::kWhole, Fate::kWhole},     // A: the 20 goes first
        {19000, Fate::kDeleted, Fate::kDeleted, Fate::kTrimmed, Fate::kWhole},   // B: newest trimmed first
        {1500, Fate::kDeleted, Fate::kDeleted, Fate::kDeleted, Fate::kTrimmed},  // C: newest deleted first
        {500, Fate::kDeleted, Fate::kDeleted, Fate::kDeleted, Fate::kDeleted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxCacheBytes);
        run("rm -rf '" + playIdx + "'* '" + cacheDir + "'*");
        // At 10 s and 20 s these two are protected by age and by count, so the score pass passes
        // them over. Only the later space stages may touch them.
        addEntry(keyOf(1), {.ageUs = 10 * kSecond, .size = 10000, .region = "0_999"});
        addEntry(keyOf(2), {.ageUs = 20 * kSecond, .size = 10000, .region = "0_999"});
        addEntry(keyOf(3), {.ageUs = kDay / 5, .size = 10000, .region = "0_999"});      // 20
        addEntry(keyOf(4), {.ageUs = kDay * 4 / 5, .size = 10000, .region = "0_999"});  // 80
        CleanParam p = timeOnly();
        p.maxCacheOccupiedBytes = c.maxCacheBytes;
        cleaner->cleanSync(p);
        EXPECT_STREQ(fateName(fateOf(keyOf(3))), fateName(c.low));
        EXPECT_STREQ(fateName(fateOf(keyOf(4))), fateName(c.high));
        EXPECT_STREQ(fateName(fateOf(keyOf(1))), fateName(c.newest));
        EXPECT_STREQ(fateName(fateOf(keyOf(2))), fateName(c.older));
    }
}

TEST_F(CleanerTest, ReservedLimitAndFreeSpaceRule) {
    EXPECT_TRUE(DLDiskCacheCleaner::isSpaceRequirementMet(timeOnly(), 1 << 30, 1 << 30));
    CleanParam p = timeOnly();
    p.maxReservedOccupied = 100;
    // The last argument is the reserved size, and the limit is inclusive: 100 passes and 101
    // fails. The 5000 bytes in total do not matter, because the limit on the whole cache is still
    // -1.
    EXPECT_TRUE(DLDiskCacheCleaner::isSpaceRequirementMet(p, 5000, 100));
    EXPECT_FALSE(DLDiskCacheCleaner::isSpaceRequirementMet(p, 5000, 101));
    // This asks for about two billion megabytes of free space, which no ordinary disk has. The
    // product in bytes does not fit in 32 bits, so the check needs wider arithmetic to give the
    // right answer.
    p.minFreeMb = INT_MAX;
    EXPECT_FALSE(DLDiskCacheCleaner::isSpaceRequirementMet(p, 0, 0));
    p.minFreeMb = 1;
    EXPECT_TRUE(DLDiskCacheCleaner::isSpaceRequirementMet(p, 0, 0));

    // Two trimmed entries of 1,000 bytes each over a 1,500-byte reserve.
    addEntry(keyOf(3), {.ageUs = kDay / 5, .size = 10000, .region = "0_999"});
    addEntry(keyOf(4), {.ageUs = kDay * 4 / 5, .size = 10000, .region = "0_999"});
    p = timeOnly();
    p.protectNum = 0;
    // Both entries are trimmed to 1,000 bytes, and their sum of 2,000 exceeds the limit. Deleting
    // the one with score 20 brings it to 1,000, so the one with score 80 may stay.
    p.maxReservedOccupied = 1500;
    cleaner->cleanSync(p);
    EXPECT_EQ(fateOf(keyOf(3)), Fate::kDeleted);
    EXPECT_EQ(fateOf(keyOf(4)), Fate::kTrimmed);
}

TEST_F(CleanerTest, PruneEverythingSparesUsedLockedAndUserEntries) {
    for (int n = 1; n <= 5; ++n) addEntry(keyOf(n), {.ageUs = n * kSecond, .region = "0_9"});
    addEntry(keyOf(6), {.ageUs = kSecond, .userFile = true});
    // Marks the key as in use inside this process, with no lock file involved. The holder below
    // covers the other way an entry can be in use.
    cleaner->notifyCacheUsingWithBlock(keyOf(1));
    FlockHolder holder(playIdx + keyOf(2) + ".lock", "printf 99999 > \"$P\"");
    // The clean must not start before the lock is really held, or entry 2 would be deleted by a
    // race in the test itself.
    ASSERT_TRUE(holder.ready());

    CleanParam prune;  // "rw.global.prune_cache": no protection at all
    prune.protectNum = 0;
    // A delete time of 0 gives each entry a score of 100, so entries 3 to 5 are deleted although
    // they have regions to be trimmed to.
    prune.fullDeleteTime = prune.defaultProtectTime = prune.watchLaterProtectTime = 0;
    cleaner->cleanSync(prune);

    EXPECT_EQ(fateOf(keyOf(1)), Fate::kWhole);
    EXPECT_EQ(fateOf(keyOf(2)), Fate::kWhole);
    for (int n = 3; n <= 5; ++n) EXPECT_EQ(fateOf(keyOf(n)), Fate::kDeleted) << n;
    EXPECT_EQ(fateOf(keyOf(6)), Fate::kWhole);

    // Two notifies and one release leave the key unprotected.
    cleaner->notifyCacheUsingWithBlock(keyOf(1));
    // Uses are kept as a plain mark, not as a count: one release undoes both notifies. Code that
    // shares a key between several users cannot rely on balanced calls.
    cleaner->notifyCacheReleased(keyOf(1));
    cleaner->cleanSync(prune);
    EXPECT_EQ(fateOf(keyOf(1)), Fate::kDeleted);
}

TEST_F(CleanerTest, ALockTakenAfterTheProbeKeepsTheEntry) {
    addEntry(keyOf(1), {.ageUs = 30 * kDay});
    addEntry(keyOf(2), {.ageUs = 30 * kDay});
    // Both entries are free at this moment, so both become candidates. The list is therefore out
    // of date once the holder takes its lock.
    std::vector<DLDiskCacheCleaner::CacheFile> files = cleaner->collectCleanableCacheFiles();
    ASSERT_EQ(files.size(), 2u);
    const std::string lockedKey = keyOf(1);
    {
        // Another player process starts on the entry between the collection
        // and the deletion.
        FlockHolder holder(playIdx + lockedKey + ".lock", "printf 99999 > \"$P\"");
        ASSERT_TRUE(holder.ready());
        for (auto& file : files) {
            // The deletion has to check the lock again and report failure for the held entry,
            // while the other one goes as usual. The list's order is not relied on, hence the
            // comparison by key.
            EXPECT_EQ(cleaner->cleanCacheFile(file, false), file.indexHash != lockedKey) << file.indexHash;
        }
    }
    EXPECT_EQ(fateOf(keyOf(1)), Fate::kWhole);
    EXPECT_EQ(fateOf(keyOf(2)), Fate::kDeleted);
    // The cleaner's own hold leaves no lock file behind.
    EXPECT_FALSE(exists(playIdx + keyOf(2) + ".lock"));
    // A lock file last written by this process counts as in use.
    writeFile(playIdx + keyOf(1) + ".lock", std::to_string(::getpid()));
    for (auto& file : files) {
        if (file.indexHash == lockedKey) {
            EXPECT_FALSE(cleaner->cleanCacheFile(file, false));
        }
    }
    EXPECT_EQ(fateOf(keyOf(1)), Fate::kWhole);
}

TEST_F(CleanerTest, SweepRemovesOnlyFilesNoIndexDescribes) {
    // Four reasons to stay or go: an index, only a backup index, no index at all, and no index but
    // in use.
    const std::string indexed = keyOf(1), backupOnly = keyOf(2), orphan = keyOf(3), used = keyOf(4);
    addEntry(indexed, {.ageUs = kSecond});
    addEntry(backupOnly, {.ageUs = kSecond});
    // Renaming leaves the backup as the entry's only index. The sweep must accept it, or data that
    // could still be recovered would be lost.
    run("mv '" + playIdx + backupOnly + ".link' '" + playIdx + backupOnly + ".link.bak'");
    run("mkdir -p '" + cacheDir + indexed + "_contents' '" + cacheDir + orphan + "_partial' '" + cacheDir +
        "transcoded_m3u8' '" + cacheDir + ".later'");
    writeFile(cacheDir + indexed + "_contents/0", "seg");
    writeFile(cacheDir + orphan, "data");
    writeFile(cacheDir + orphan + "_partial/1_2_x", "p");
    writeFile(cacheDir + used, "in use");
    writeFile(cacheDir + "junk.txt", "junk");
    writeFile(cacheDir + "transcoded_m3u8/a.m3u8", "#EXTM3U");
    writeFile(cacheDir + ".later/" + keyOf(9), "marked");
    cleaner->notifyCacheUsingWithBlock(used);

    // Entries of one second's age are out of reach of the time rules, so whatever disappears here
    // was removed by the sweep.
    CleanParam p = timeOnly();
    p.cleanOutOfControl = true;
    for (bool hideTypes : {false, true}) {
        SCOPED_TRACE(hideTypes ? "entry types unknown" : "entry types given");
        // The first round deletes these two files, so they are written again for the second one.
        // The orphan's _partial folder is there only in the first round.
        writeFile(cacheDir + orphan, "data");
        writeFile(cacheDir + "junk.txt", "junk");
        gHideDirentTypes = hideTypes;
        cleaner->cleanSync(p);
        gHideDirentTypes = false;
        EXPECT_TRUE(exists(cacheDir + indexed));
        EXPECT_TRUE(exists(cacheDir + indexed + "_contents/0"));
        EXPECT_TRUE(exists(cacheDir + backupOnly));
        EXPECT_TRUE(exists(cacheDir + used));
        // This folder and .later match no index either, yet the sweep has to leave them and their
        // contents alone.
        EXPECT_TRUE(exists(cacheDir + "transcoded_m3u8/a.m3u8"));
        EXPECT_TRUE(exists(cacheDir + ".later/" + keyOf(9)));
        EXPECT_FALSE(exists(cacheDir + orphan));
        EXPECT_FALSE(exists(cacheDir + orphan + "_partial"));
        EXPECT_FALSE(exists(cacheDir + "junk.txt"));
    }
    const std::string cleaned = cleaner->getAndClearCleanedOutOfControlFileStatStr();
    EXPECT_NE(cleaned.find(orphan), std::string::npos);
    EXPECT_NE(cleaned.find("junk.txt"), std::string::npos);
    // Several removed names are joined by a bar. Reading the text also empties it, so each removal
    // is reported once.
    EXPECT_NE(cleaned.find("|"), std::string::npos);
    EXPECT_EQ(cleaner->getAndClearCleanedOutOfControlFileStatStr(), "");
}

TEST_F(CleanerTest, SweepOnlyRunsInThePlayersCacheFolder) {
    const std::string other = root + "/elsewhere/";
    run("mkdir -p '" + other + "'");
    writeFile(other + "stranger", "keep");
    // From here on the configured folder is one the cleaner does not take for the player's own, so
    // the sweep must not treat its files as orphans.
    PlayerConfig::setConfigCacheDir(other);
    CleanParam p = timeOnly();
    p.cleanOutOfControl = true;
    cleaner->cleanSync(p);
    EXPECT_TRUE(exists(other + "stranger"));
    int64_t all = 0, user = 0, others = 0, ooc = 0;
    cleaner->getCacheOccupySize(all, user, others, ooc);
    // The size count follows the same rule: the file in that folder adds nothing.
    EXPECT_EQ(all, 0);
}

TEST_F(CleanerTest, CandidatesAreFoundWhenEntryTypesAreUnknown) {
    addEntry(keyOf(1), {.ageUs = 30 * kDay});
    gHideDirentTypes = true;
    const auto files = cleaner->collectCleanableCacheFiles();
    // The flag is reset before the first ASSERT, which could otherwise leave the test with types
    // still hidden.
    gHideDirentTypes = false;
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].indexHash, keyOf(1));
    // The play time comes straight from the index, and the clock stands still, so an exact
    // comparison is possible.
    EXPECT_EQ(files[0].playTime, now - 30 * kDay);
    EXPECT_FLOAT_EQ(files[0].timeScale, 1.0f);
}

TEST_F(CleanerTest, OccupancyMatchesTheFileSizesAndSortsByIndex) {
    addEntry(keyOf(1), {.size = 3000});
    addEntry(keyOf(2), {.size = 5000, .userFile = true});
    writeFile(cacheDir + keyOf(3), std::string(700, 'o'));
    run("mkdir -p '" + cacheDir + keyOf(1) + "_partial'");
    writeFile(cacheDir + keyOf(1) + "_partial/1_2_x", std::string(40, 'p'));
    // Starting values other than 0 show that the method adds to its arguments instead of
    // overwriting them. A caller that wants plain totals has to pass zeros.
    int64_t all = 1, user = 2, others = 3, ooc = 4;  // added to
    cleaner->getCacheOccupySize(all, user, others, ooc);
    EXPECT_EQ(user, 2 + 5000);
    EXPECT_EQ(others, 3 + 3000 + 40 + 700);
    // The 700 bytes without an index count here and among the others as well. The total is user
    // plus others, 5000 + 3740 = 8740, so adding this value too would count them twice.
    EXPECT_EQ(ooc, 4 + 700);
    EXPECT_EQ(all, 1 + 3000 + 40 + 5000 + 700);
    // The same bytes as find(1) counts in the folder.
    FILE* pipe =
        ::popen(("find '" + cacheDir + "' -type f -printf '%s\\n' | awk '{s+=$1} END {print s}'").c_str(), "r");
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    ::pclose(pipe);
    // The 1 is the starting value of the total and has to come off before the comparison with
    // 8740.
    EXPECT_EQ(all - 1, std::stoll(line));
}

TEST_F(CleanerTest, CleanedOutOfControlTextStopsGrowingPast100) {
    CleanParam p = timeOnly();
    p.cleanOutOfControl = true;
    // Each name has 20 characters, so all ten joined by bars would take 209.
    for (int n = 0; n < 10; ++n) writeFile(cacheDir + "orphan_file_number_" + std::to_string(n), "x");
    cleaner->cleanSync(p);
    const std::string text = cleaner->getAndClearCleanedOutOfControlFileStatStr();
    EXPECT_GT(text.size(), 100u);
    // A text of up to 100 characters may still take one more name. A bar and 20 characters bring
    // it to 121 at most, so the limit is where growth stops, not a hard maximum.
    EXPECT_LT(text.size(), 100u + 1 + 21);
}

TEST_F(CleanerTest, OldDumpFilesArePrunedByTheRun) {
    // The name starts with a timestamp and an underscore. notes.txt gets the same age below but
    // stays, so age alone is not enough for removal.
    const std::string dump = root + "/dump/20200101000000_abc";
    writeFile(dump, "dump");
    writeFile(root + "/dump/notes.txt", "mine");
    run("touch -d '6 days ago' '" + dump + "' '" + root + "/dump/notes.txt'");
    // Dump files are pruned even with the space limits and the sweep switched off.
    cleaner->cleanSync(timeOnly());
    EXPECT_FALSE(exists(dump));
    EXPECT_TRUE(exists(root + "/dump/notes.txt"));
}

TEST_F(CleanerTest, UnreadableIndexMakesAnEntryDueAtOnceAndFileTimeCounts) {
    const std::string key = keyOf(1);
    writeFile(cacheDir + key, "data");
    writeFile(playIdx + key + ".link", "not an index");
    // With no play time to read, the age of the index file has to serve instead, so the test sets
    // it to a known value.
    run("touch -d '2 hours ago' '" + playIdx + key + ".link'");
    const auto files = cleaner->collectCleanableCacheFiles();
    ASSERT_EQ(files.size(), 1u);
    // -1 stands for an unknown play time, and lastUsedTime() then falls back on the file time. The
    // five seconds of tolerance cover the gap between SetUp, where the time was taken, and the
    // touch command.
    EXPECT_EQ(files[0].playTime, -1);
    EXPECT_NEAR(static_cast<double>(now - files[0].lastUsedTime()), static_cast<double>(2 * kHour), 5.0 * kSecond);
    CleanParam p = timeOnly();
    p.protectNum = 0;
    cleaner->cleanSync(p);
    // A damaged index gives no regions to trim to, so the entry is deleted after 2 hours, long
    // before the default delete time of a day.
    EXPECT_FALSE(exists(cacheDir + key));
}

TEST_F(CleanerTest, BuilderReadsTheDownloaderOptions) {
    std::map<std::string, std::string> options = {{"vl_cache_min_free", "50"},
                                                  {"rw.global.cc_pn", "4"},
                                                  {"vl_cc_pt", "60"},
                                                  {"rw.global.cache_delete_time_s", "7200"},
                                                  {"vl_watch_later_delete_time", "10"},
                                                  {"vl_cc_rcmo", "1"},
                                                  {"rw.global.cc_cmo", "0"},
                                                  {"rw.global.cc_ooc", "0"}};
    // Looking up an unknown name returns an empty string, which the builder treats as not set.
    // Times are given in seconds and sizes in megabytes, so "60" becomes 60,000,000 microseconds
    // and "1" becomes 1,048,576 bytes.
    auto p = DLDiskCacheCleaner::buildCleanParam([&](const std::string& k) { return options[k]; });
    EXPECT_EQ(p->minFreeMb, 50);
    EXPECT_EQ(p->protectNum, 4);
    EXPECT_EQ(p->defaultProtectTime, 60 * kSecond);
    EXPECT_EQ(p->fullDeleteTime, 7200 * kSecond);
    EXPECT_EQ(p->watchLaterProtectTime, 10 * kSecond);
    EXPECT_EQ(p->maxReservedOccupied, 1 << 20);
    // 3 << 30 is 3,221,225,472 and exceeds a 32-bit int, so the shift has to be done in 64 bits.
    EXPECT_EQ(p->maxCacheOccupiedBytes, int64_t{3} << 30);  // 0 keeps the default
    EXPECT_FALSE(p->cleanOutOfControl);

    auto defaults = DLDiskCacheCleaner::buildCleanParam([](const std::string&) { return std::string(); });
    EXPECT_EQ(defaults->minFreeMb, 200);
    EXPECT_EQ(defaults->protectNum, 2);
    EXPECT_EQ(defaults->fullDeleteTime, kDay);
    EXPECT_EQ(defaults->defaultProtectTime, 300 * kSecond);
    EXPECT_EQ(defaults->watchLaterProtectTime, 15 * kDay);
    EXPECT_EQ(defaults->maxReservedOccupied, 200 << 20);
    EXPECT_TRUE(defaults->cleanOutOfControl);
}

TEST_F(CleanerTest, UnforcedRequestsWaitBehindAPendingClean) {
    auto clock = std::make_shared<turbo::testkit::FakeClock>();
    turbo::testkit::LogCapture log;
    // This local cleaner hides the fixture's one. Its looper runs on the fake clock, so a delayed
    // clean starts only when the test moves the time forward.
    DLDiskCacheCleaner cleaner(turbo::TaskQueue(turbo::Looper::create("velora_Writer", 0, clock)), [] { return 0; });
    auto param = std::make_shared<CleanParam>();
    param->cleanOutOfControl = false;
    param->minFreeMb = 0;

    cleaner.cleanAsyncWithDefaultParam(0);
    ASSERT_TRUE(clock->waitForPending(1));
    // Without a default parameter the request ends in a log line and no clean. It also leaves
    // nothing pending that would block the next request.
    EXPECT_EQ(log.count("no clean param"), 1u);

    cleaner.cleanAsync(10 * kSecond, param, false);
    cleaner.cleanAsync(0, param, false);    // dropped: one is pending
    cleaner.cleanAsyncWithDefaultParam(0);  // dropped too
    ASSERT_TRUE(clock->waitForPending(1));
    // Waiting for the looper first makes sure that the requests were handled, so 0 means the clean
    // is still waiting out its 10 s and the other two were dropped.
    EXPECT_EQ(log.count("clean start"), 0u);
    cleaner.cleanAsync(0, param, true);  // a forced one always goes
    ASSERT_TRUE(clock->waitForPending(1));
    EXPECT_EQ(log.count("clean start"), 1u);
    // The forced clean ran beside the delayed one without replacing it, so the delayed one still
    // comes due here and makes the count 2.
    clock->advanceUs(10 * kSecond);
    ASSERT_TRUE(clock->waitForPending(1));
    EXPECT_EQ(log.count("clean start"), 2u);

    cleaner.updateDefaultCleanParam(param);
    // A negative delay counts as none: the clean runs without the clock being moved. It also shows
    // that nothing was left pending, as an unforced request would then be dropped.
    cleaner.cleanAsyncWithDefaultParam(-5);
    ASSERT_TRUE(clock->waitForPending(1));
    EXPECT_EQ(log.count("clean start"), 3u);
    // Still 1, so the default request dropped earlier was turned away before it got to look for a
    // parameter.
    EXPECT_EQ(log.count("no clean param"), 1u);
}

}  // namespace cleaner_test
