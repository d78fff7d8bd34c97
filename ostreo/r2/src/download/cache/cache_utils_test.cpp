/*
 * Exercises CacheUtils on a real file system: how keys and file names are derived, which folders
 * are chosen, how an entry is locked and how cache files are opened. The naming rules run as
 * tables of cases, while most lock tests first create the index folder, since the lock file lies
 * in it. A lock held elsewhere comes from FlockHolder, a second process that fills the file
 * through a shell command, and the race test runs copies of itself through TestProcess. The
 * descriptor ties the lock calls together: lockCacheWithIdx hands it out, or -1 on refusal, and
 * unlockCacheWithIdx releases the entry just for the descriptor that took it.
 */
#include "ostreo/r2/src/download/cache/cache_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "cache/dl_index_storage.pb.h"
#include "ostreo/r2/src/download/cache/testing/cache_test_fixture.h"
#include "ostreo/turbo/platform_info/platform_info.h"

namespace cache_utils_test {

using mc_test::CacheDirFixture;
using mc_test::exists;
using mc_test::FlockHolder;
using mc_test::readFile;
using mc_test::writeFile;
using turbo::testkit::TestProcess;

// Has the shape of an MD5 key, 32 hex digits, but is fixed, so the lock and name tests do not
// depend on hashing.
const std::string kKey = "0123456789abcdef0123456789abcdef";

// Gets the digest from the md5sum tool as a reference independent of the code under test. The
// bytes go through a file because they may contain zeros, which a shell argument cannot carry. The
// file at `scratch` is overwritten.
std::string md5sumOf(const std::string& bytes, const std::string& scratch) {
    writeFile(scratch, bytes);
    FILE* pipe = ::popen(("md5sum '" + scratch + "'").c_str(), "r");
    if (pipe == nullptr) return "<popen failed>";
    char hex[33] = {};
    // The tool prints the digest before the file name, so the first 32 characters are all that is
    // needed. If it prints nothing, the result is empty and matches no key.
    const size_t n = std::fread(hex, 1, 32, pipe);
    ::pclose(pipe);
    return std::string(hex, n);
}

class CacheUtilsTest : public CacheDirFixture {
protected:
    // Holds for a CacheUtils whose index folder is the play folder, as it is for `utils` when no
    // agent was set.
    std::string lockPath(const std::string& key) { return playIdx + key + ".lock"; }
    void makeIndexDir() { ASSERT_EQ(utils.initCacheDirs(), 0); }

    CacheUtils utils;
};

TEST_F(CacheUtilsTest, KeysAreTheMd5OfTheUrlBytes) {
    // The binary case gives its length explicitly, since a plain literal would end at the zero
    // byte. The 5000-byte case covers input far longer than MD5's 64-byte block.
    const std::string urls[] = {
        "",
        "http://example.test/video.mp4",
        "https://h.test/a/b/c.m3u8?sig=abc&x=%2F",
        std::string("bin\0ary\xff\x80", 10),
        std::string(5000, 'u'),
    };
    for (const std::string& url : urls) {
        const std::string key = CacheUtils::hashUrl(url);
        EXPECT_EQ(key, md5sumOf(url, root + "/bytes")) << url.size();
        EXPECT_EQ(CacheUtils::md5_hash(url), key);
        // An empty caller key means none was given, so the URL decides.
        EXPECT_EQ(CacheUtils::resourceKey(url, ""), key);
    }
}

// An option that is not a plain name is replaced by the MD5 of the option itself, not of the URL,
// so different options still give different keys.
TEST_F(CacheUtilsTest, CallerCacheKeyIsUsedOnlyAsAPlainName) {
    const std::string url = "http://h.test/v.mp4";
    struct Case {
        std::string option;
        std::string expected;
    } cases[] = {
        {"my_key-1", "my_key-1"},
        {"..", CacheUtils::md5_hash("..")},
        {".", CacheUtils::md5_hash(".")},
        {"../../etc/passwd", CacheUtils::md5_hash("../../etc/passwd")},
        {"a/b", CacheUtils::md5_hash("a/b")},
        {std::string("a\0b", 3), CacheUtils::md5_hash(std::string("a\0b", 3))},
    };
    for (const Case& c : cases) {
        const std::string key = CacheUtils::resourceKey(url, c.option);
        EXPECT_EQ(key, c.expected) << c.option;
        // Whatever the caller passed, the result must be accepted by the functions that turn keys
        // into paths.
        EXPECT_TRUE(CacheUtils::isValidKey(key)) << c.option;
    }
}

// The query is cut before the last slash is looked for, so "movie.mp4?a=1/2&b=/x" gives
// "movie.mp4" and not "x". URLs left with no usable name fall back to the hash.
TEST_F(CacheUtilsTest, DownloadFileNameRules) {
    const std::string longName(10000, 'n');
    const std::string name8191(8191, 'a');
    // With 8192 characters the name is one over the limit. It is the end that is kept: the leading
    // "b" goes and 8191 times "c" remain.
    const std::string name8192 = "b" + std::string(8191, 'c');
    struct Case {
        std::string url;
        std::string expected;  // empty: the MD5 of the URL
    } cases[] = {
        {"http://h.test/dir/movie.mp4", "movie.mp4"},
        {"http://h.test/dir/movie.mp4?a=1/2&b=/x", "movie.mp4"},
        {"http://h.test/dir/", ""},
        {"http://h.test/dir/?q=1", ""},
        {"noslash?x=1", ""},
        {"?x/y", ""},
        {"no-slash-at-all", ""},
        {"http://h.test/x/..?q", ""},
        {"http://h.test/x/.", ""},
        {"http://h.test/x/..", ""},
        {std::string("http://h.test/a\0b", 17), ""},
        {"http://h.test/" + name8191, name8191},
        {"http://h.test/" + name8192, std::string(8191, 'c')},
        {"http://h.test/" + longName + "?q", std::string(8191, 'n')},
    };
    for (const Case& c : cases) {
        // The fallback hashes the whole URL with its query, not the part before it.
        const std::string expected = c.expected.empty() ? CacheUtils::hashUrl(c.url) : c.expected;
        EXPECT_EQ(CacheUtils::getDownloadFileNameFromURL(c.url), expected) << c.url.substr(0, 40);
    }
}

TEST_F(CacheUtilsTest, PlaylistEntryNamesNeverLeaveTheContentsFolder) {
    const std::string prefix = kKey + "_contents/";
    struct Case {
        std::string uri;
        int n;
        std::string expectedName;
    } cases[] = {
        {"http://velorahash=7", 3, "7"},     {"http://velorahash=seg-12.ts", 3, "seg-12.ts"},
        {"http://velorahash=", 3, "3"},      {"http://velorahash=.", 4, "4"},
        {"http://velorahash=..", 5, "5"},    {"http://velorahash=../../../etc/passwd", 6, "6"},
        {"http://velorahash=a/b", 7, "7"},   {std::string("http://velorahash=a\0b", 21), 8, "8"},
        {"http://cdn.test/seg7.ts", 9, "9"}, {"HTTP://velorahash=7", 10, "10"},
    };
    for (const Case& c : cases) {
        const std::string key = CacheUtils::getTsUrlHash(kKey, c.uri, c.n);
        EXPECT_EQ(key, prefix + c.expectedName) << c.uri;
        // Both ways of building the key must agree, or an entry stored through one would not be
        // found through the other.
        EXPECT_EQ(CacheUtils::getTsUrlHashWithPrefix(prefix, c.uri, c.n), key);
        EXPECT_TRUE(CacheUtils::isValidKey(key)) << c.uri;
    }
    EXPECT_EQ(CacheUtils::getM3u8KeyUrlHash(kKey, 12), prefix + "12.key");
    EXPECT_EQ(CacheUtils::getM3u8InitSectionUrlHash(kKey, 0), prefix + "0.inis");
    EXPECT_TRUE(CacheUtils::isM3u8KeyUrlHash(prefix + "12.key"));
    EXPECT_FALSE(CacheUtils::isM3u8KeyUrlHash(prefix + "12.inis"));
    EXPECT_EQ(CacheUtils::getTsFileName(42), "42");
    EXPECT_TRUE(CacheUtils::isTsDownloadedCompatibleUrl("http://velorahash=1"));
    EXPECT_FALSE(CacheUtils::isTsDownloadedCompatibleUrl("http://velora"));
}

TEST_F(CacheUtilsTest, SegmentNumbersAndEntryKindsFromNames) {
    const std::string prefix = kKey + "_contents/";
    // The number is read from the leading digits after the folder part: "12.key" gives 12, "abc"
    // gives 0, and a missing folder or name gives -1. 99999999999 does not fit an int and stops at
    // INT_MAX. A segment index needs a name made of digits alone.
    struct Case {
        std::string name;
        int tsNo;
        bool tsIndex;
    } cases[] = {
        {prefix + "12", 12, true},
        {prefix, -1, false},
        {"12", -1, false},
        {prefix + "12.key", 12, false},
        {prefix + "7.inis", 7, false},
        {prefix + "abc", 0, false},
        {prefix + "99999999999", INT_MAX, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CacheUtils::getTsNoFromTsUrlHash(c.name), c.tsNo) << c.name;
        EXPECT_EQ(CacheUtils::isTsUrlIndex(c.name), c.tsIndex) << c.name;
    }
    // A key may have one folder part, as in the segment entries, but an empty last element, "..",
    // a leading slash, deeper nesting and a zero byte are refused.
    struct KeyCase {
        std::string key;
        bool valid;
    } keys[] = {{kKey, true},     {prefix + "3", true}, {kKey + "_m3u8l", true}, {"", false},
                {".", false},     {"..", false},        {prefix, false},         {prefix + "..", false},
                {"a/b/c", false}, {"/abs", false},      {"../x", false},         {std::string("k\0", 2), false}};
    for (const KeyCase& k : keys) EXPECT_EQ(CacheUtils::isValidKey(k.key), k.valid) << k.key;
}

TEST_F(CacheUtilsTest, IndexDirectoryIsDecidedOnceFromTheAgent) {
    // The separate download index folder is chosen just for the download agent alone with playing
    // during download not allowed. The data folder follows the download bit by itself.
    struct Case {
        bool allowPlayingDownload;
        uint32_t agent;
        std::string idx;
        std::string fileDir;
    } cases[] = {
        {false, CacheUtils::kAgentDownload, storage + "/download2/cache_idx/", downloadDir},
        {false, CacheUtils::kAgentDownload | CacheUtils::kAgentPlayer, playIdx, downloadDir},
        {true, CacheUtils::kAgentDownload, playIdx, downloadDir},
        {false, CacheUtils::kAgentPlayer, playIdx, cacheDir},
        {false, CacheUtils::kAgentPreloader, playIdx, cacheDir},
        {false, 0, playIdx, cacheDir},
    };
    for (const Case& c : cases) {
        // This setting is shared by all instances, so each case sets it again before its agent is
        // chosen.
        CacheUtils::setAllowingPlayingDownload(c.allowPlayingDownload);
        CacheUtils u;
        u.setAgent(c.agent);
        EXPECT_EQ(u.getIdxPath(), c.idx) << c.agent;
        EXPECT_EQ(u.getFileDir(), c.fileDir) << c.agent;
        EXPECT_EQ(u.getIdxFullPath("k"), c.idx + "k.link");
        // Later agents move the data folder, never the index folder.
        u.setAgent(c.agent ^ CacheUtils::kAgentDownload);
        EXPECT_EQ(u.getIdxPath(), c.idx) << c.agent;
        EXPECT_NE(u.getFileDir(), c.fileDir) << c.agent;
    }
    EXPECT_EQ(CacheUtils::getDefaultPlayCacheIdxFullPath("h"), playIdx + "h.link");
    EXPECT_EQ(CacheUtils::getBackupIndexPath("/x/h.link"), "/x/h.link.bak");
    EXPECT_EQ(CacheUtils::getCacheDir(), cacheDir);
}

TEST_F(CacheUtilsTest, InitCacheDirsCreatesPrivateFolders) {
    // A umask of 022 would let 0755 through, so the 0700 checked below has to come from the mode
    // that the code asks for.
    const mode_t old = ::umask(022);
    utils.setAgent(CacheUtils::kAgentPlayer);
    EXPECT_EQ(utils.initCacheDirs(), 0);
    ::umask(old);
    for (const std::string& dir : {playIdx, cacheDir}) {
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
    CacheUtils bad;
    // Folders cannot be created under /proc, even by root, so this fails whatever user runs the
    // tests.
    PlayerConfig::setConfigCacheDir("/proc/no_such_place/veloraCache/");
    EXPECT_NE(bad.initCacheDirs(), 0);
}

TEST_F(CacheUtilsTest, LockResultsWithAnotherProcessHoldingTheFile) {
    makeIndexDir();
    // The refusal code depends on the text in the lock file, not on who really holds it: the last
    // case is held by another process but contains our id, and is reported as ours.
    struct Case {
        const char* what;
        std::string prepare;  // shell, under the other process's lock
        int expected;
    } cases[] = {
        {"other pid", "printf %s $$ > \"$P\"", CacheUtils::kLockHeldByOtherProcess},
        {"other pid, trailing text", "printf '%s\\n' $$ > \"$P\"", CacheUtils::kLockHeldByOtherProcess},
        {"empty", ": > \"$P\"", CacheUtils::kLockHeldEmptyFile},
        {"no number", "printf 'pid?' > \"$P\"", CacheUtils::kLockHeldNoPid},
        {"our pid", "printf %s " + std::to_string(::getpid()) + " > \"$P\"", CacheUtils::kLockHeldByThisProcess},
    };
    for (const Case& c : cases) {
        FlockHolder holder(lockPath(kKey), c.prepare);
        ASSERT_TRUE(holder.ready()) << c.what;
        const std::string before = readFile(lockPath(kKey));
        // A value that is neither -1 nor a likely descriptor shows that the refusal really sets
        // the output.
        int fd = 12345;
        EXPECT_EQ(utils.lockCacheWithIdx(kKey, &fd), c.expected) << c.what;
        EXPECT_EQ(fd, -1) << c.what;
        // A refused attempt must not truncate or rewrite the file, since its text identifies the
        // holder.
        EXPECT_EQ(readFile(lockPath(kKey)), before) << c.what;
        // Nothing to release after a refusal; the holder's file stays.
        utils.unlockCacheWithIdx(kKey, fd);
        EXPECT_TRUE(exists(lockPath(kKey))) << c.what;
    }
}

TEST_F(CacheUtilsTest, LockTakesAStaleFileAndWritesOnlyOurPid) {
    makeIndexDir();
    // Left by a process that died; its id has more digits than ours.
    writeFile(lockPath(kKey), "1234567890123");
    int fd = -1;
    // The file's existence does not block the lock; what counts is whether a process holds it.
    ASSERT_EQ(utils.lockCacheWithIdx(kKey, &fd), CacheUtils::kLockOk);
    EXPECT_GE(fd, 0);
    // Thirteen digits are longer than our id, so writing over them without truncating would leave
    // the tail of the old number behind.
    EXPECT_EQ(readFile(lockPath(kKey)), std::to_string(::getpid()));
    struct stat st {};
    ASSERT_EQ(::stat(lockPath(kKey).c_str(), &st), 0);
    utils.unlockCacheWithIdx(kKey, fd);
    EXPECT_FALSE(exists(lockPath(kKey)));
}

// A save killed between writing its temporary and renaming it leaves the
// temporary behind. The holder of the entry lock is the only one to save the
// entry's index and playlists, so taking the lock removes what killed saves
// left; while another process holds it, its save may be under way.
TEST_F(CacheUtilsTest, LockRemovesTemporariesOfKilledPlaylistSavesUnlessHeldElsewhere) {
    makeIndexDir();
    const std::string films = root + "/films/", contents = films + "film_contents/", elsewhere = root + "/elsewhere/";
    const std::string segmentIndexes = playIdx + kKey + "_contents/";
    for (const std::string& dir : {films, contents, elsewhere, segmentIndexes}) {
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    }
    // The playlist entry before and after its move into the content folder:
    // the same files are written either way.
    const struct {
        const char* layout;
        std::string downloadPath, fileName;
    } cases[] = {{"content folder", contents, kKey}, {"older layout", films, "film"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        DLIndexStorage playlist;
        // Must equal M3u8Localization::kPlaylistTsId; with another value the playlist part of the
        // cleanup is skipped.
        playlist.set_ts_id(-100);
        playlist.set_downloadpath(c.downloadPath);
        playlist.set_filename(c.fileName);
        ASSERT_EQ(CacheUtils::saveDLIndexStorageByIndexPath(utils.getIdxFullPath(kKey), playlist), CacheUtils::kSaveOk);
        DLIndexStorage local;
        // The local playlist's index points to a folder that cannot be derived from the content
        // folder, so its temporary is found through this index alone.
        local.set_downloadpath(elsewhere);
        local.set_filename("named.m3u8");
        const std::string localIndex = utils.getIdxFullPath(kKey + "_m3u8l");
        ASSERT_EQ(CacheUtils::saveDLIndexStorageByIndexPath(localIndex, local), CacheUtils::kSaveOk);
        // Beside each file a save replaces: the compatible form, the local
        // playlist (beside the content folder, where the conversion writes
        // it, where its index names it), the two indexes and a segment's.
        std::vector<std::string> stale;
        for (const std::string& file : {contents + kKey, films + "film", films + kKey, elsewhere + "named.m3u8",
                                        localIndex, utils.getIdxFullPath(kKey), segmentIndexes + "3.link"}) {
            std::string name = file + ".tmp.XXXXXX";
            // mkstemp replaces the six X characters in place, so `name` then holds the path that
            // was really created.
            const int fd = ::mkstemp(name.data());
            ASSERT_GE(fd, 0) << file;
            ASSERT_EQ(::write(fd, "half", 4), 4);
            ::close(fd);
            stale.push_back(name);
        }
        // Near misses that must survive: the finished files themselves, temporaries of names that
        // do not belong to this playlist, and "3.tmp.Ab12Cd", which lacks the ".link" part.
        const std::string others[] = {films + "film",
                                      films + "other.tmp.Ab12Cd",
                                      contents + "0",
                                      contents + "0.tmp.Ab12Cd",
                                      elsewhere + "named.m3u8",
                                      segmentIndexes + "3.link",
                                      segmentIndexes + "3.tmp.Ab12Cd"};
        for (const std::string& path : others) writeFile(path, "keep");
        {
            // The holder lives just for this block. It must be gone before the next attempt, which
            // has to succeed.
            FlockHolder holder(lockPath(kKey), "printf %s $$ > \"$P\"");
            ASSERT_TRUE(holder.ready());
            int fd = -1;
            EXPECT_EQ(utils.lockCacheWithIdx(kKey, &fd), CacheUtils::kLockHeldByOtherProcess);
            for (const std::string& path : stale) EXPECT_TRUE(exists(path)) << "removed under a live save: " << path;
        }
        int fd = -1;
        ASSERT_EQ(utils.lockCacheWithIdx(kKey, &fd), CacheUtils::kLockOk);
        for (const std::string& path : stale) EXPECT_FALSE(exists(path)) << path;
        for (const std::string& path : others) EXPECT_TRUE(exists(path)) << path;
        // Releases the entry so that the second layout can be locked in its turn.
        utils.unlockCacheWithIdx(kKey, fd);
    }
}

TEST_F(CacheUtilsTest, LockOpenFailures) {
    // Starts at a plausible descriptor so that the -1 below must have been written by the failed
    // call.
    int fd = 7;
    // No index folder yet.
    EXPECT_EQ(utils.lockCacheWithIdx(kKey, &fd), CacheUtils::kLockOpenFailed);
    EXPECT_EQ(fd, -1);
    makeIndexDir();
    // A link planted in the shared folder is not followed.
    const std::string target = root + "/victim";
    writeFile(target, "keep");
    ASSERT_EQ(::symlink(target.c_str(), lockPath(kKey).c_str()), 0);
    // The link's target is a writable file, so following it would replace "keep" with our process
    // id.
    EXPECT_EQ(utils.lockCacheWithIdx(kKey, &fd), CacheUtils::kLockOpenFailed);
    EXPECT_EQ(readFile(target), "keep");
    // Keys that are not cache keys never become paths.
    for (const std::string& key : {std::string(".."), std::string("../x"), std::string("a/b/c"), std::string()}) {
        EXPECT_EQ(utils.lockCacheWithIdx(key, &fd), CacheUtils::kLockOpenFailed) << key;
    }
}

TEST_F(CacheUtilsTest, OnlyTheDescriptorThatTookTheLockRemovesTheFile) {
    makeIndexDir();
    CacheUtils secondPlayer;
    int first = -1, second = -1;
    ASSERT_EQ(utils.lockCacheWithIdx(kKey, &first), CacheUtils::kLockOk);
    // The lock is not re-entrant: a second instance in the same process is refused like a
    // stranger, with its own result code.
    EXPECT_EQ(secondPlayer.lockCacheWithIdx(kKey, &second), CacheUtils::kLockHeldByThisProcess);
    EXPECT_EQ(second, -1);
    EXPECT_EQ(readFile(lockPath(kKey)), std::to_string(::getpid()));

    // The refused player stops: neither its -1 nor a stray descriptor of its
    // own removes or releases the lock its neighbour holds.
    secondPlayer.unlockCacheWithIdx(kKey, second);
    // A valid open descriptor, unlike -1, so unlocking must tell it apart from the one that took
    // the lock.
    const int stray = ::open("/dev/null", O_RDONLY);
    secondPlayer.unlockCacheWithIdx(kKey, stray);
    EXPECT_TRUE(exists(lockPath(kKey)));
    EXPECT_EQ(CacheUtils::check_lock_owner(lockPath(kKey), ::getpid()), CacheUtils::kLockInUse);
    EXPECT_NE(::fcntl(stray, F_GETFD), -1) << "a descriptor the lock does not own stays open";
    ::close(stray);

    utils.unlockCacheWithIdx(kKey, first);
    EXPECT_FALSE(exists(lockPath(kKey)));
    // The instance refused earlier can take the entry once the owner has released it.
    EXPECT_EQ(secondPlayer.lockCacheWithIdx(kKey, &second), CacheUtils::kLockOk);
    secondPlayer.unlockCacheWithIdx(kKey, second);
}

TEST_F(CacheUtilsTest, ReleaseLeavesANewerLockFileAlone) {
    makeIndexDir();
    int fd = -1;
    ASSERT_EQ(utils.lockCacheWithIdx(kKey, &fd), CacheUtils::kLockOk);
    // Someone removed our file and another process locked a new one there.
    ASSERT_EQ(::unlink(lockPath(kKey).c_str()), 0);
    {
        FlockHolder newer(lockPath(kKey), "printf %s $$ > \"$P\"");
        ASSERT_TRUE(newer.ready());
        const std::string content = readFile(lockPath(kKey));
        utils.unlockCacheWithIdx(kKey, fd);
        EXPECT_TRUE(exists(lockPath(kKey)));
        EXPECT_EQ(readFile(lockPath(kKey)), content);
        int again = -1;
        // The file staying in place is not enough; the newer holder's lock must still be in force.
        EXPECT_EQ(utils.lockCacheWithIdx(kKey, &again), CacheUtils::kLockHeldByOtherProcess);
    }
}

// Processes that lock, release and lock again race on removing and creating
// the file; at no moment may two of them hold the entry. The processes are
// child runs of this test sharing two counters through a mapped file.
TEST_F(CacheUtilsTest, LockIsMutuallyExclusiveAcrossProcessesWhileFilesAreReplaced) {
    constexpr int kProcesses = 3;
    constexpr int kRounds = 150;
    const std::string counters = root + "/counters";
    // The parent alone creates the folder and the zeroed counters, before it starts the children,
    // which would otherwise reset counts already in use.
    if (!TestProcess::isChild()) {
        makeIndexDir();
        writeFile(counters, std::string(2 * sizeof(std::atomic<int>), '\0'));
    }
    const int fd = ::open(counters.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The mapping is shared, so each process updates the same two integers. It stays valid after
    // the descriptor is closed.
    auto* shared = static_cast<std::atomic<int>*>(
        ::mmap(nullptr, 2 * sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ::close(fd);
    ASSERT_NE(shared, MAP_FAILED);
    std::atomic<int>& holders = shared[0];
    std::atomic<int>& overlaps = shared[1];
    if (TestProcess::isChild()) {
        CacheUtils mine;
        // The loop header has no increment: refused attempts do not count, so each child must take
        // the lock 150 times.
        for (int round = 0; round < kRounds;) {
            int lockFd = -1;
            if (mine.lockCacheWithIdx(kKey, &lockFd) != CacheUtils::kLockOk) {
                // Each refusal logs; a short pause keeps the log small.
                ::usleep(300);
                continue;
            }
            // fetch_add returns the value before the addition. The first holder sees 0; a second
            // one inside at the same time sees 1 and records an overlap.
            if (holders.fetch_add(1) != 0) overlaps.fetch_add(1);
            // Giving up the processor 200 times while holding the lock lengthens the time in which
            // a wrong second holder could show up.
            for (int spin = 0; spin < 200; ++spin) ::sched_yield();
            // Must come before the unlock. The other way round, the next holder could enter while
            // the count is still 1 and report an overlap that never happened.
            holders.fetch_sub(1);
            mine.unlockCacheWithIdx(kKey, lockFd);
            ++round;
        }
        ::_exit(TestProcess::kChildDone);
    }
    std::vector<std::unique_ptr<TestProcess>> children;
    for (int p = 0; p < kProcesses; ++p) {
        children.push_back(std::make_unique<TestProcess>(childValues()));
        ASSERT_TRUE(children.back()->started());
    }
    for (auto& child : children) {
        const int status = child->wait();
        // A child that crashed or never got the lock would leave the overlap count at 0, so each
        // one must also report that it finished its rounds.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == TestProcess::kChildDone);
    }
    EXPECT_EQ(overlaps.load(), 0);
    ::munmap(shared, 2 * sizeof(std::atomic<int>));
}

TEST_F(CacheUtilsTest, CheckLockOwnerResults) {
    makeIndexDir();
    const std::string path = lockPath(kKey);
    const int me = ::getpid();
    int counter = 0;
    // A free result also covers a path with no file, and the counter stays as it was.
    EXPECT_EQ(CacheUtils::check_lock_owner(path, me, &counter), CacheUtils::kLockFree);
    EXPECT_EQ(counter, 0) << "a missing file is not counted";

    // Free files are told apart by their text: our own id gives kLockFreeLastOurs and is not
    // counted, anything else is counted. The "1" case names a process that normally exists, which
    // shows that a live id without a lock does not make the entry busy.
    struct Case {
        std::string content;
        int expected;
        int counted;
    } cases[] = {
        {std::to_string(me), CacheUtils::kLockFreeLastOurs, 0},
        {"1", CacheUtils::kLockFree, 1},
        {"", CacheUtils::kLockFree, 1},
        {"garbage", CacheUtils::kLockFree, 1},
    };
    for (const Case& c : cases) {
        writeFile(path, c.content);
        counter = 0;
        EXPECT_EQ(CacheUtils::check_lock_owner(path, me, &counter), c.expected) << c.content;
        EXPECT_EQ(counter, c.counted) << c.content;
        // The counter is optional and does not affect the result.
        EXPECT_EQ(CacheUtils::check_lock_owner(path, me), c.expected) << c.content;
    }
    {
        FlockHolder holder(path, "printf %s $$ > \"$P\"");
        ASSERT_TRUE(holder.ready());
        counter = 0;
        // A lock in use is not counted, although the file holds a foreign id.
        EXPECT_EQ(CacheUtils::check_lock_owner(path, me, &counter), CacheUtils::kLockInUse);
        EXPECT_EQ(counter, 0);
    }
    // Our own held lock is in use too, and the probe leaves it held.
    ::unlink(path.c_str());
    int fd = -1;
    ASSERT_EQ(utils.lockCacheWithIdx(kKey, &fd), CacheUtils::kLockOk);
    EXPECT_EQ(CacheUtils::check_lock_owner(path, me), CacheUtils::kLockInUse);
    // The second probe would report a free lock if the first had released ours when it finished.
    EXPECT_EQ(CacheUtils::check_lock_owner(path, me), CacheUtils::kLockInUse);
    utils.unlockCacheWithIdx(kKey, fd);
}

TEST_F(CacheUtilsTest, CacheFilesAreNeverOpenedThroughALink) {
    const std::string victim = root + "/victim";
    const std::string planted = root + "/planted";
    writeFile(victim, "keep");
    ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
    // The set includes flags that create and truncate; following the link with O_TRUNC would empty
    // the target before anything was written.
    for (int flags : {O_RDONLY, O_RDWR, O_RDWR | O_CREAT, O_WRONLY | O_CREAT | O_TRUNC}) {
        // Cleared so that ELOOP can only come from this call and not from the previous round.
        errno = 0;
        EXPECT_EQ(CacheUtils::openCacheFile(planted, flags), -1) << flags;
        EXPECT_EQ(errno, ELOOP) << flags;
    }
    EXPECT_EQ(readFile(victim), "keep");
    const int fd = CacheUtils::openCacheFile(root + "/data", O_RDWR | O_CREAT);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    // Cache files are private to the user, and the close-on-exec flag keeps the descriptor out of
    // programs that the process starts.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);
}

TEST_F(CacheUtilsTest, UnknownEntryTypesAreLookedUp) {
    const std::string folder = root + "/types/";
    ASSERT_EQ(mc_test::run("mkdir -p '" + folder + "dir' && touch '" + folder + "file' && ln -s file '" + folder +
                           "link' && mkfifo '" + folder + "fifo'"),
              0);
    // A link must be reported as a link, not as the regular file it points to. A name that cannot
    // be looked up stays DT_UNKNOWN.
    struct Case {
        const char* name;
        unsigned char expected;
    } cases[] = {{"file", DT_REG}, {"dir", DT_DIR}, {"link", DT_LNK}, {"fifo", DT_FIFO}, {"missing", DT_UNKNOWN}};
    for (const Case& c : cases) {
        EXPECT_EQ(CacheUtils::direntType(folder, c.name, DT_UNKNOWN), c.expected) << c.name;
        // A type the file system gave is taken as it is.
        EXPECT_EQ(CacheUtils::direntType(folder, c.name, DT_SOCK), DT_SOCK) << c.name;
    }
}

TEST_F(CacheUtilsTest, FreeSpaceInMebibytes) {
    const int64_t bytes = turbo::PlatformFileUtils::getFreeSpaceBytes(root);
    ASSERT_GT(bytes, 0);
    const int mb = CacheUtils::get_free_space_mb(root);
    // Other programs may write to the disk between the two measurements, hence the tolerance of
    // 256 MiB.
    EXPECT_NEAR(mb, static_cast<double>(bytes / (1024 * 1024)), 256.0);
    // -1 reports a failed query, which keeps it distinct from a full disk with 0 MiB free.
    EXPECT_EQ(CacheUtils::get_free_space_mb(root + "/missing/x"), -1);
}

}  // namespace cache_utils_test
