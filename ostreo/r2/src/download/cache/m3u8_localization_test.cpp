/*
 * Checks how M3u8Localization turns playlists with network URLs into playlists that name local
 * files, using real files in a temporary folder per test. Text passes through the rewrite fixture
 * and is compared whole, while the calls that write files are judged by their return value and by
 * what is left on disk. The conversion tests lay out an old-style download first, run the
 * conversion against a fake index layer, then look at the moved files, the updated entry and the
 * recorded saves together. Layout must come before the call, since the conversion works from what
 * it finds on disk.
 */
#include "ostreo/r2/src/download/cache/m3u8_localization.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/utils/line_reader.h"
#include "ostreo/turbo/test_support.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings as stored, so a stray carriage return would show up in a
// comparison. A file that cannot be opened reads as empty text, which is why tests that care about
// absence ask fs::exists instead.
std::string m3u8ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// next call reads it. An existing file is truncated. A missing parent folder makes the write fail
// silently, so create the folder first.
void m3u8WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class M3u8LocalizationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Test name plus process id keeps tests that run at the same time in different processes
        // out of each other's folder.
        root_ = fs::path(::testing::TempDir()) /
                ("m3u8_loc_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                 std::to_string(::getpid()));
        // A process id can be reused, so leftovers of an earlier run that never reached TearDown
        // are cleared first.
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Pass relative names only: joining an absolute path would discard root_ and leave the
    // temporary folder. An empty name gives root_ with a trailing separator.
    std::string path(const std::string& rel) const { return (root_ / rel).string(); }

    // Goes through a real file because the rewrite takes a LineReader. The same in.m3u8 is
    // overwritten by each call, so one test can call this repeatedly, and the rewritten text comes
    // back as a string without being written anywhere.
    std::string rewrite(const std::string& prefix, const std::string& text) {
        const std::string in = path("in.m3u8");
        m3u8WriteText(in, text);
        return M3u8Localization::localizationByOriginM3u8PlaylistContent(prefix, LineReader::ofFilePath(in, true));
    }

    fs::path root_;
};

const std::string kM3u8TestPrefix = "file:///d/film_contents/";

struct M3u8RewriteCase {
    const char* name;
    std::string input;
    std::string expected;
};

TEST_F(M3u8LocalizationTest, RewritesSegmentsKeysAndMaps) {
    const std::vector<M3u8RewriteCase> cases = {
        {"key before the first segment",
         "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"https://h/k.bin?sig=1\",IV=0x1\n#EXTINF:2,\nhttp://h/a.ts\n"
         "#EXTINF:2,\nhttps://h/b.ts\n#EXTINF:2,\nhttp://h/c.ts\n#EXT-X-ENDLIST\n",
         "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"file:///d/film_contents/0.key\",IV=0x1\n#EXTINF:2,\n"
         "file:///d/film_contents/0\n#EXTINF:2,\nfile:///d/film_contents/1\n#EXTINF:2,\nfile:///d/film_contents/2\n"
         "#EXT-X-ENDLIST\n"},
        {"key numbered by the next segment, maps counted apart",
         "#EXT-X-MAP:URI=\"http://h/i0.mp4\",BYTERANGE=\"10@0\"\nhttp://h/a\nhttp://h/b\n"
         "#EXT-X-KEY:METHOD=AES-128,URI=\"http://h/k2\"\n#EXT-X-MAP:URI=\"http://h/i1.mp4\"\nhttp://h/c\n",
         "#EXT-X-MAP:URI=\"file:///d/film_contents/0.inis\",BYTERANGE=\"10@0\"\nfile:///d/film_contents/0\n"
         "file:///d/film_contents/1\n#EXT-X-KEY:METHOD=AES-128,URI=\"file:///d/film_contents/2.key\"\n"
         "#EXT-X-MAP:URI=\"file:///d/film_contents/1.inis\"\nfile:///d/film_contents/2\n"},
        {"compatible lines keep their plain names only",
         "http://velorahash=7\nhttp://velorahash=../../etc/passwd\nhttp://velorahash=..\nhttp://velorahash=.\n"
         "http://velorahash=\nhttp://velorahash=a/b\nhttps://h/x\n",
         "file:///d/film_contents/7\nfile:///d/film_contents/1\nfile:///d/film_contents/2\nfile:///d/film_contents/3\n"
         "file:///d/film_contents/4\nfile:///d/film_contents/5\nfile:///d/film_contents/6\n"},
        {"local lines stay only inside the content folder, all keep their number",
         "file:///d/film_contents/4\nfile:///old/film_contents/4\nfile:///d/film_contents/../x\n"
         "file:///d/film_contents/\nhttp://h/n\n",
         "file:///d/film_contents/4\nfile:///d/film_contents/4\n"},
        {"key without URI, unknown tags, comments, blank lines and trailing blanks",
         "#EXT-X-KEY:METHOD=NONE\n# note  \n\n#EXT-X-VERSION:3\t\nhttp://h/a \n",
         "#EXT-X-KEY:METHOD=NONE\n# note\n\n#EXT-X-VERSION:3\nfile:///d/film_contents/0\n"},
        {"a URI not found as written leaves the line alone",
         "#EXT-X-KEY:METHOD=AES-128,URI=\"a\\\"b\"\n#EXT-X-MAP:URI=\"\"\n#EXT-X-MAP:URI=\"i\"\n",
         "#EXT-X-KEY:METHOD=AES-128,URI=\"a\\\"b\"\n#EXT-X-MAP:URI=\"\"\n"
         "#EXT-X-MAP:URI=\"file:///d/film_contents/1.inis\"\n"},
        {"only the URI attribute is replaced", "#EXT-X-KEY:KEYFORMAT=\"k\",URI=\"k\"\n",
         "#EXT-X-KEY:KEYFORMAT=\"k\",URI=\"file:///d/film_contents/0.key\"\n"},
        {"empty input", "", ""},
    };
    // Must exist before the loop: the counts below add up the log lines of all cases, so a new
    // case can change them.
    turbo::testkit::LogCapture log;
    for (const auto& c : cases) EXPECT_EQ(rewrite(kM3u8TestPrefix, c.input), c.expected) << c.name;
    // The three come from the local-lines case: another folder, a name containing "..", and an
    // empty name.
    EXPECT_EQ(log.count("outside the content folder"), 3u);
    // The key address is logged without its query, so the text after the question mark in the
    // first case must not appear.
    EXPECT_GE(log.count("keyUrl:https://h/k.bin"), 1u);
    EXPECT_EQ(log.count("sig=1"), 0u);  // the signature never reaches the log
}

TEST_F(M3u8LocalizationTest, LineLimitEndsTheRewrite) {
    const std::string fits(8190, 'x');
    const std::string tooLong(8191, 'y');
    EXPECT_EQ(rewrite(kM3u8TestPrefix, "#A\n" + fits + "\nhttp://h/a\n"),
              "#A\n" + fits + "\nfile:///d/film_contents/0\n");
    EXPECT_EQ(rewrite(kM3u8TestPrefix, "#A\nhttp://h/a\n" + tooLong + "\nhttp://h/b\n#B\n"),
              "#A\nfile:///d/film_contents/0\n");
}

// A name is taken from the line only if it is a plain file name; otherwise the segment number
// passed as the second argument is used. That fallback keeps a name with a slash or ".." from
// pointing outside the content folder.
TEST_F(M3u8LocalizationTest, SegmentNameFromLine) {
    EXPECT_EQ(M3u8Localization::getTsHash("http://velorahash=12", 3), "12");
    EXPECT_EQ(M3u8Localization::getTsHash("http://velorahash=a/../b", 3), "3");
    // The explicit length of 21 (18 for the prefix, 3 for the name) keeps the embedded null
    // character. Without it the string would end after "a" and the test would check an ordinary
    // name.
    EXPECT_EQ(M3u8Localization::getTsHash(std::string("http://velorahash=a\0b", 21), 4), "4");
    EXPECT_EQ(M3u8Localization::getTsHash("", 0), "0");
    EXPECT_EQ(M3u8Localization::getTsHash("https://h/12", 9), "9");
}

TEST_F(M3u8LocalizationTest, LocalPlaylistFileIsWrittenOnlyWhenThereIsText) {
    const std::string folder = path("film_contents") + "/";
    fs::create_directories(folder);
    // Stored with CRLF endings, while the expected local playlist has bare line feeds.
    m3u8WriteText(folder + "list", "#EXTM3U\r\nhttp://h/a\r\n");
    const std::string out = path("film.m3u8");
    const int64_t n = M3u8Localization::localizationByOriginM3u8IndexFile(folder, "list", out);
    const std::string expected = "#EXTM3U\nfile://" + folder + "0\n";
    EXPECT_EQ(m3u8ReadText(out), expected);
    // The return value is the number of bytes of the written text, not a count of lines or
    // segments.
    EXPECT_EQ(n, static_cast<int64_t>(expected.size()));

    // A missing playlist and an empty one both give -1, and neither leaves an empty output file
    // behind that could pass for a playlist.
    EXPECT_EQ(M3u8Localization::localizationByOriginM3u8IndexFile(folder, "missing", path("a.m3u8")), -1);
    EXPECT_FALSE(fs::exists(path("a.m3u8")));
    m3u8WriteText(folder + "empty", "");
    EXPECT_EQ(M3u8Localization::localizationByOriginM3u8IndexFile(folder, "empty", path("b.m3u8")), -1);
    EXPECT_FALSE(fs::exists(path("b.m3u8")));
}

TEST_F(M3u8LocalizationTest, CompatibleFormKeepsOnlyUsableFileNames) {
    turbo::testkit::LogCapture log;
    const std::string in = path("stored");
    m3u8WriteText(in,
                  "#EXTM3U\n#EXTINF:2, \nfile:///x/film_contents/12\nfile:abc\nfile:///x/\nfile:///x/..\n/lead\n"
                  "http://h/a\n");
    const std::string out = path("compatible");
    const int64_t n = M3u8Localization::createCompatibleM3u8IndexFile(in, out);
    const std::string expected = "#EXTM3U\n#EXTINF:2, \nhttp://velorahash=12\n/lead\nhttp://h/a\n";
    EXPECT_EQ(m3u8ReadText(out), expected);
    EXPECT_EQ(n, static_cast<int64_t>(expected.size()));
    EXPECT_EQ(log.count("invalid"), 3u);

    EXPECT_EQ(M3u8Localization::createCompatibleM3u8IndexFile(path("none"), path("c2")), -1);
    EXPECT_FALSE(fs::exists(path("c2")));
}

// Index layer over plain files: an index file holds its download path and
// file name on two lines; saves are recorded by key.
class FileIndexStore : public M3u8IndexStore {
public:
    explicit FileIndexStore(std::string dir) : dir_(std::move(dir)) {}
    std::string indexDirectory() override { return dir_; }
    void renameOldVersionIdx(const std::string& key) override { renamed.push_back(key); }
    bool loadIndexFile(const std::string& path, std::string& downloadPath, std::string& fileName) override {
        std::ifstream in(path);
        // Both lines are required: a file with a single line reports failure, although
        // downloadPath has already been overwritten by then.
        return static_cast<bool>(std::getline(in, downloadPath)) && static_cast<bool>(std::getline(in, fileName));
    }
    // Reads the index file again, so it must still exist at path when this is called. The
    // assertion leaves only this function on failure; the calling code goes on and the key is
    // simply not recorded.
    void saveIndexFileWithEmptyPath(const std::string& path, const std::string& key) override {
        std::string d, f;
        ASSERT_TRUE(loadIndexFile(path, d, f));
        resaved[key] = f;
    }
    // Kept as a list rather than a map so that a repeated save of the same key is visible as a
    // second element.
    void savePlaylistEntry(const std::string& key, const M3u8PlaylistEntry& entry) override {
        savedEntries.emplace_back(key, entry);
    }
    bool loadLocalizationIndex(const std::string& key, M3u8LocalizationRecord& out) override {
        auto it = localization.find(key);
        // An unknown key leaves out untouched.
        if (it == localization.end()) return false;
        out = it->second;
        return true;
    }
    void saveLocalizationIndex(const std::string& key, const M3u8LocalizationRecord& record) override {
        localization[key] = record;
    }

    std::string dir_;
    std::vector<std::string> renamed;
    std::map<std::string, std::string> resaved;  // key -> file name
    std::vector<std::pair<std::string, M3u8PlaylistEntry>> savedEntries;
    // Filled by tests to stage an earlier record and read back afterwards to see what was saved.
    std::map<std::string, M3u8LocalizationRecord> localization;
};

TEST_F(M3u8LocalizationTest, LocalizationIndexRecordsAndReplacesThePlaylist) {
    FileIndexStore store(path("idx") + "/");
    const std::string src = path("k_contents") + "/";
    fs::create_directories(src);
    m3u8WriteText(src + "k", "http://velorahash=0\n");
    const std::string previous = path("old_local.m3u8");
    m3u8WriteText(previous, "old");
    // The earlier record names old_local.m3u8 in the test folder, which is how the call finds the
    // file it has to delete.
    store.localization["k_m3u8l"] = {path("") + "/", "old_local.m3u8", 3, true};

    M3u8Localization::generateM3u8LocalizationFile(store, src, "k", "k", path("dl") + "/", "film.m3u8");
    EXPECT_FALSE(fs::exists(previous));
    EXPECT_EQ(store.renamed, std::vector<std::string>{"k_m3u8l"});
    // The download folder does not exist: nothing is written, the size is still recorded.
    const M3u8LocalizationRecord& r = store.localization["k_m3u8l"];
    EXPECT_EQ(r.downloadPath, path("dl") + "/");
    EXPECT_EQ(r.fileName, "film.m3u8");
    EXPECT_TRUE(r.recordUserFileFlag);
    // Size of the text that was produced, a single line naming segment 0 in the content folder.
    EXPECT_EQ(r.fileSize, static_cast<int64_t>(("file://" + src + "0\n").size()));

    // This download folder does exist, so x.m3u8 is absent because the playlist "gone" cannot be
    // read. The record is still replaced, with -1 as its size.
    M3u8Localization::generateM3u8LocalizationFile(store, src, "gone", "k", path("") + "/", "x.m3u8");
    EXPECT_EQ(store.localization["k_m3u8l"].fileSize, -1);
    EXPECT_FALSE(fs::exists(path("x.m3u8")));
}

// Adds the folders of a conversion: index files under idx, segments of the old layout under old,
// and the playlist under dl with its content folder beside it.
class M3u8ConversionTest : public M3u8LocalizationTest {
protected:
    void SetUp() override {
        // Has to run first, because path() builds on root_, which the base sets.
        M3u8LocalizationTest::SetUp();
        idx_ = path("idx") + "/";
        old_ = path("old") + "/";
        dl_ = path("dl") + "/";
        contents_ = dl_ + "film.m3u8_contents/";
        // Creating the content folder also creates dl_ as its parent.
        for (const auto& d : {idx_ + "K_contents", old_, contents_}) fs::create_directories(d);
    }
    void writeIndex(const std::string& name, const std::string& downloadPath, const std::string& fileName) {
        // Same two-line form that FileIndexStore::loadIndexFile reads.
        m3u8WriteText(idx_ + "K_contents/" + name, downloadPath + "\n" + fileName + "\n");
    }
    std::string idx_, old_, dl_, contents_;
};

// Covers the index files one by one. The two .link files with plain names have their data moved,
// and their keys lose the .link ending. ".hidden" already points at the content folder, and
// "../escape" is not a plain name, so both are saved again without a move. The one-line file and
// the directory are skipped.
TEST_F(M3u8ConversionTest, OldLayoutMovesIntoTheContentFolder) {
    writeIndex("0.link", old_, "0");
    writeIndex("0.key.link", old_, "0.key");
    writeIndex(".hidden", contents_, "h");
    writeIndex("1.link", old_, "../escape");
    m3u8WriteText(idx_ + "K_contents/broken.link", "only one line");
    fs::create_directories(idx_ + "K_contents/sub.link");
    m3u8WriteText(old_ + "0", "seg");
    m3u8WriteText(old_ + "0.key", "key");
    // Resolves to "escape" directly under the test folder, which is where the later check looks
    // for it.
    m3u8WriteText(old_ + "../escape", "stay");
    m3u8WriteText(dl_ + "film.m3u8", "#EXTM3U\n#EXTINF:2,\nfile:///somewhere/0\n");

    FileIndexStore store(idx_);
    M3u8PlaylistEntry entry{M3u8Localization::kPlaylistTsId, dl_, "film.m3u8", 40, {{0, 40}}, true, true};
    M3u8Localization::convertM3u8SaveFormatIfNeeded(store, "K", entry);

    EXPECT_EQ(m3u8ReadText(contents_ + "0"), "seg");
    EXPECT_EQ(m3u8ReadText(contents_ + "0.key"), "key");
    EXPECT_EQ(m3u8ReadText(path("escape")), "stay");
    EXPECT_EQ(store.resaved, (std::map<std::string, std::string>{{"K_contents/0", "0"},
                                                                 {"K_contents/0.key", "0.key"},
                                                                 {"K_contents/.hidden", "h"},
                                                                 {"K_contents/1", "../escape"}}));
    // 8 + 11 + 20 = 39 bytes, so the entry's former size of 40 and its range {0, 40} must both be
    // replaced.
    const std::string compatible = "#EXTM3U\n#EXTINF:2,\nhttp://velorahash=0\n";
    EXPECT_EQ(m3u8ReadText(contents_ + "K"), compatible);
    const int64_t n = static_cast<int64_t>(compatible.size());
    EXPECT_EQ(entry.downloadPath, contents_);
    // The stored playlist is now named after the key, no longer film.m3u8.
    EXPECT_EQ(entry.fileName, "K");
    EXPECT_EQ(entry.fileSize, n);
    EXPECT_EQ(entry.ranges, (std::vector<std::pair<int64_t, int64_t>>{{0, n}}));
    ASSERT_EQ(store.savedEntries.size(), 1u);
    EXPECT_EQ(store.savedEntries[0].first, "K");
    EXPECT_FALSE(fs::exists(dl_ + "film.m3u8"));
    // A user download gets its local playlist in the old folder.
    EXPECT_EQ(m3u8ReadText(dl_ + "K"), "#EXTM3U\n#EXTINF:2,\nfile://" + contents_ + "0\n");
    EXPECT_EQ(store.localization["K_m3u8l"].downloadPath, dl_);

    // Converted once: a second run changes nothing.
    M3u8Localization::convertM3u8SaveFormatIfNeeded(store, "K", entry);
    // The entry now points into a _contents folder, which marks it as already converted.
    EXPECT_EQ(store.savedEntries.size(), 1u);
}

// film.m3u8 is never created here. The entry still moves to the content folder, but with size -1
// and no ranges, so no bytes are claimed as present. The segment named by the index is missing as
// well, which must not stop the run.
TEST_F(M3u8ConversionTest, UnreadablePlaylistRecordsNoRange) {
    writeIndex("0.link", old_, "0");
    FileIndexStore store(idx_);
    M3u8PlaylistEntry entry{M3u8Localization::kPlaylistTsId, dl_, "film.m3u8", 40, {{0, 40}}, false, true};
    M3u8Localization::convertM3u8SaveFormatIfNeeded(store, "K", entry);
    EXPECT_EQ(entry.fileSize, -1);
    EXPECT_TRUE(entry.ranges.empty());
    EXPECT_EQ(entry.downloadPath, contents_);
    EXPECT_TRUE(store.localization.empty());  // not a user download
}

TEST_F(M3u8ConversionTest, OldPlaylistStaysWhenItsCompatibleFormCannotBeWritten) {
    fs::remove_all(contents_);  // the content folder is not created by the conversion
    m3u8WriteText(dl_ + "film.m3u8", "#EXTM3U\nfile:///a/3\n");
    FileIndexStore store(idx_);
    M3u8PlaylistEntry entry{M3u8Localization::kPlaylistTsId, dl_, "film.m3u8", 8, {{0, 8}}, false, false};
    M3u8Localization::convertM3u8SaveFormatIfNeeded(store, "K", entry);
    // 8 + 20 = 28 bytes, the size of the compatible text, recorded even though the file could not
    // be written. film.m3u8 is then the sole copy and has to survive.
    const int64_t n = static_cast<int64_t>(std::string("#EXTM3U\nhttp://velorahash=3\n").size());
    EXPECT_EQ(entry.fileSize, n);
    EXPECT_EQ(entry.ranges, (std::vector<std::pair<int64_t, int64_t>>{{0, n}}));
    EXPECT_EQ(m3u8ReadText(dl_ + "film.m3u8"), "#EXTM3U\nfile:///a/3\n");
}

// Each row has one reason to be left alone: a different id in the first two, a path already ending
// in _contents with and without a slash, a key that climbs out of the index folder, and a key
// without an index folder.
TEST_F(M3u8ConversionTest, OnlyOldPlaylistEntriesAreConverted) {
    writeIndex("0.link", old_, "0");
    m3u8WriteText(dl_ + "film.m3u8", "#EXTM3U\n");
    struct Case {
        int32_t tsId;
        std::string downloadPath;
        std::string key;
    };
    for (const Case& c : std::vector<Case>{{0, dl_, "K"},
                                           {-1, dl_, "K"},
                                           {-100, dl_ + "x_contents", "K"},
                                           {-100, contents_, "K"},
                                           {-100, dl_, "../K"},
                                           {-100, path("noidx") + "/", "Z"}}) {
        // A fresh store per row keeps one row's saves from showing up in the next.
        FileIndexStore store(idx_);
        M3u8PlaylistEntry entry{c.tsId, c.downloadPath, "film.m3u8", 8, {{0, 8}}, true, true};
        // A copy is needed because the conversion changes the entry it is given.
        const M3u8PlaylistEntry before = entry;
        M3u8Localization::convertM3u8SaveFormatIfNeeded(store, c.key, entry);
        EXPECT_EQ(entry.downloadPath, before.downloadPath) << c.tsId << " " << c.downloadPath;
        EXPECT_TRUE(store.savedEntries.empty() && store.resaved.empty()) << c.tsId << " " << c.downloadPath;
    }
    EXPECT_TRUE(fs::exists(dl_ + "film.m3u8"));
}

}  // namespace
}  // namespace velora
