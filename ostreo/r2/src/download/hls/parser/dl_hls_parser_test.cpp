/*
 * Runs playlist texts through the parser and checks the type it settles on, the segment or variant
 * table it builds and the text it writes back with resolved URLs. Most tests go through hlsRun,
 * which probes, parses in pieces and finishes, and hands back parser, type and text together.
 * Tests that look at the state between two steps drive a parser by hand. The final type comes from
 * parseFinish, because an end list, a segment or a last line may still arrive before it. The last
 * test reads playlists from disk through parseFile instead.
 */
#include "ostreo/r2/src/download/hls/parser/dl_hls_parser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/fifo_guard.h"

namespace velora {
namespace {

const std::string kHlsBase = "http://h/v/index.m3u8?sig=1";

// What one run leaves behind. The type is the probe's answer if the text was refused or left open
// there, and that of parseFinish otherwise.
struct HlsRun {
    DLHLSParserPtr parser;
    int32_t type = 0;
    std::string out;
};

// Probes the first piece (at least 10 bytes), then parses the text in pieces
// of `piece` bytes and finishes the input.
HlsRun hlsRun(const std::string& text, const std::string& base = kHlsBase, std::size_t piece = 0) {
    HlsRun run;
    run.parser = DLHLSParserPtr(new DLHLSParser());
    // With an empty base none is set, and relative names then stay in the table as written.
    if (!base.empty()) run.parser->setBaseUrl(base);
    // The probe gets the whole text, also when the parsing below goes in small pieces.
    run.type = run.parser->probe(text.data(), text.size());
    // Nothing has been parsed at this point, so the table and the text are empty in such a run.
    if (run.type != kDLMediaTypeM3u8Live) return run;
    // Zero stands for one single piece; left at zero, the loop below would never advance.
    if (piece == 0) piece = text.size();
    for (std::size_t at = 0; at < text.size(); at += piece) {
        run.parser->parse(text.data() + at, std::min(piece, text.size() - at), run.out);
    }
    // Needed to take in a last line without a line end and to replace the provisional live type
    // with the final one.
    run.type = run.parser->parseFinish(run.out);
    return run;
}

std::vector<int32_t> hlsDurations(const DLHLSParser& p) {
    std::vector<int32_t> d;
    for (int32_t i = 0; i < p.segmentCount(); ++i) d.push_back(p.getSegmentDuration(i));
    return d;
}

TEST(DLHLSParserTest, ProbeRecognisesPlaylists) {
    struct Case {
        const char* name;
        std::string text;
        int32_t type;
    };
    // The expected values are 0 for still open, 1 for no playlist and 3 for a playlist. Texts
    // holding a NUL are built with a length or by appending the character, since a plain literal
    // would stop there. One literal is split after \x20 because the following f would be read as
    // another hex digit.
    const std::vector<Case> cases = {
        {"nine bytes are too few", "abcdefghi", 0},
        {"a head without a tag", "#EXTM3U\n#E", 0},
        {"another file",
         std::string("\x00\x00\x00\x20"
                     "ftypisom....",
                     16),
         1},
        {"a head and a version only", "#EXTM3U\n#EXT-X-VERSION:3\n", 0},
        {"target duration", "#EXTM3U\n#EXT-X-TARGETDURATION:4\n", 3},
        {"media sequence", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:7\n", 3},
        {"stream line", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n", 3},
        {"byte order mark", "\xEF\xBB\xBF#EXTM3U\n#EXT-X-TARGETDURATION:4\n", 3},
        {"tag behind a NUL is not seen", std::string("#EXTM3U\n") + '\0' + "#EXT-X-TARGETDURATION:4\n", 0},
    };
    for (const auto& c : cases) {
        DLHLSParser parser;
        EXPECT_EQ(parser.probe(c.text.data(), c.text.size()), c.type) << c.name;
        // Only a refusal finishes the parser at the probe; an open or accepted text still waits
        // for input.
        EXPECT_EQ(parser.isParseFinished(), c.type == 1) << c.name;
    }
    // A first piece with the head only leaves the type open; a next piece
    // that does not begin with the head is no playlist.
    DLHLSParser parser;
    const std::string first = "#EXTM3U\n#EXT-X-VERSION:3\n";
    ASSERT_EQ(parser.probe(first.data(), first.size()), 0);
    const std::string next = "#EXT-X-TARGETDURATION:4\n";
    // The two pieces are not joined: head and tag together would give 3, as in the table above.
    EXPECT_EQ(parser.probe(next.data(), next.size()), 1);
}

TEST(DLHLSParserTest, MediaPlaylistTableAndRewrittenText) {
    // Mixes in what the table has to cope with: a name without a duration line before it, a second
    // sequence line, a duration without a comma and a URL with a fragment.
    const std::string text =
        "#EXTM3U\n"
        "#EXT-X-VERSION:3\n"
        "#EXT-X-TARGETDURATION:10\n"
        "#EXT-X-MEDIA-SEQUENCE:12\n"
        "#EXTINF:9.9999,first\n"
        "s0.ts\n"
        "stray.ts\n"
        "#EXT-X-DISCONTINUITY\n"
        "#EXTINF:2.5, \n"
        "../o/s1.ts?t=1#frag\n"
        "#EXT-X-MEDIA-SEQUENCE:99\n"
        "#EXTINF:2.5\n"
        "https://cdn/s2.ts\n"
        "#EXT-X-ENDLIST\n";
    const HlsRun run = hlsRun(text);
    const DLHLSParser& p = *run.parser;
    EXPECT_EQ(run.type, kDLMediaTypeM3u8Vod);
    EXPECT_TRUE(p.isParseFinished());
    // stray.ts has no duration line of its own and is dropped. "../o" climbs out of /v/, the query
    // of s1.ts stays and its fragment goes.
    EXPECT_EQ(p.getSegmentUrls(),
              (std::vector<std::string>{"http://h/v/s0.ts", "http://h/o/s1.ts?t=1", "https://cdn/s2.ts"}));
    // Milliseconds are cut off, not rounded: 9.9999 seconds give 9999. The third segment therefore
    // starts at 9999 + 2500 = 12499.
    EXPECT_EQ(hlsDurations(p), (std::vector<int32_t>{9999, 2500, 2500}));
    EXPECT_EQ(p.getSegmentStartPos(2), 12499);
    EXPECT_EQ(p.getTotalDurationMs(), 14999);
    // The first sequence line counts; the later 99 changes nothing in the table but stays in the
    // written text.
    EXPECT_EQ(p.getMediaSequence(), 12);
    EXPECT_TRUE(p.hasDiscontinuity());
    EXPECT_FALSE(p.hasByteRange());
    EXPECT_EQ(p.getPlaylistCount(), 1);
    // Each line comes out with CR LF, whatever it ended with before. The stray name is missing
    // here too, and the blank after "2.5," is trimmed.
    EXPECT_EQ(run.out,
              "#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:10\r\n#EXT-X-MEDIA-SEQUENCE:12\r\n"
              "#EXTINF:9.9999,first\r\nhttp://h/v/s0.ts\r\n#EXT-X-DISCONTINUITY\r\n#EXTINF:2.5,\r\n"
              "http://h/o/s1.ts?t=1\r\n#EXT-X-MEDIA-SEQUENCE:99\r\n#EXTINF:2.5\r\nhttps://cdn/s2.ts\r\n"
              "#EXT-X-ENDLIST\r\n");
}

TEST(DLHLSParserTest, EndListBeforeTheSegmentsStillYieldsThem) {
    // The end list decides the type but does not stop the reading, so both segments after it are
    // kept.
    const HlsRun run = hlsRun("#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-ENDLIST\n#EXTINF:4,\na.ts\n#EXTINF:4,\nb.ts\n");
    EXPECT_EQ(run.type, kDLMediaTypeM3u8Vod);
    EXPECT_EQ(run.parser->segmentCount(), 2);
    EXPECT_EQ(run.parser->getTotalDurationMs(), 8000);
    // Until the input ends the playlist may still grow.
    DLHLSParser parser;
    const std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-ENDLIST\n";
    parser.probe(text.data(), text.size());
    std::string out;
    // Although the end list has been read, the answer stays live until parseFinish.
    EXPECT_EQ(parser.parse(text.data(), text.size(), out), kDLMediaTypeM3u8Live);
    EXPECT_FALSE(parser.isParseFinished());
    // An end list without any segment is no media playlist.
    EXPECT_EQ(parser.parseFinish(out), kDLMediaTypeM3u8Other);
}

TEST(DLHLSParserTest, TypeIsDecidedAtTheEndOfInput) {
    EXPECT_EQ(hlsRun("#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\na.ts\n").type, kDLMediaTypeM3u8Live);
    const HlsRun live = hlsRun("#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\na.ts\n#EXTINF:2,\nb.ts\n");
    EXPECT_EQ(live.parser->getLivePlaylistDurationMs(), 6000);
    // A list of variants has no segments and is reported as the other kind of playlist.
    EXPECT_EQ(hlsRun("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n").type, kDLMediaTypeM3u8Other);
    // No segment here either, but the map line makes it a media playlist, unlike the bare end list
    // in the test above.
    EXPECT_EQ(hlsRun("#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MAP:URI=\"i.mp4\"\n#EXT-X-ENDLIST\n").type,
              kDLMediaTypeM3u8Vod);
}

TEST(DLHLSParserTest, ByteRanges) {
    const HlsRun run = hlsRun(
        "#EXTM3U\n#EXT-X-TARGETDURATION:4\n"
        "#EXTINF:4,\n#EXT-X-BYTERANGE:300\nall.ts\n"
        "#EXTINF:4,\n#EXT-X-BYTERANGE:1000@-5\nall.ts\n"
        "#EXTINF:4,\n#EXT-X-BYTERANGE:500\nall.ts\n"
        "#EXTINF:4,\nwhole.ts\n"
        "#EXTINF:4,\n#EXT-X-BYTERANGE:7\nall.ts\n"
        "#EXT-X-ENDLIST\n");
    const DLHLSParser& p = *run.parser;
    ASSERT_EQ(p.segmentCount(), 5);
    EXPECT_TRUE(p.hasByteRange());
    // Pairs of offset and size. A range without an offset goes on where the previous one ended, so
    // 500 starts at 1000. The negative offset becomes 0. whole.ts has no range and breaks the
    // chain, so the last range starts at 0 again, not at 1500.
    const std::vector<std::pair<int64_t, int64_t>> expected = {{0, 300}, {0, 1000}, {1000, 500}, {0, -1}, {0, 7}};
    for (int32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(p.getSegmentOffset(i), expected[i].first) << i;
        EXPECT_EQ(p.getSegmentSize(i), expected[i].second) << i;
    }
    // Four segments share this URL, so the offset has to tell them apart.
    EXPECT_EQ(p.getSegmentNo("http://h/v/all.ts", 1000), 2);
}

TEST(DLHLSParserTest, HugeNumbersSaturate) {
    // 400 digits exceed not only the integer types but also the range of a double.
    const std::string big(400, '9');
    const HlsRun run = hlsRun("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:" + big +
                              "\n"
                              "#EXTINF:" +
                              big + ".9,\n#EXT-X-BYTERANGE:" + big + "@" + big +
                              "\na.ts\n"
                              "#EXTINF:1e308,\n#EXT-X-BYTERANGE:" +
                              big +
                              "\nb.ts\n"
                              "#EXTINF:-5,\nc.ts\n#EXT-X-ENDLIST\n");
    const DLHLSParser& p = *run.parser;
    constexpr int32_t kMax32 = std::numeric_limits<int32_t>::max();
    constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
    ASSERT_EQ(p.segmentCount(), 3);
    EXPECT_EQ(p.getMediaSequence(), kMax32);
    EXPECT_EQ(p.getSegmentDuration(0), kMax32);
    // Reading stops at the "e", so 1e308 counts as 1 second.
    EXPECT_EQ(p.getSegmentDuration(1), 1000);  // no exponent in a duration
    EXPECT_EQ(p.getSegmentDuration(2), 0);
    // The sum is held at the limit as well; adding the 1000 ms of the second segment must not wrap
    // to a negative number.
    EXPECT_EQ(p.getTotalDurationMs(), kMax32);
    EXPECT_EQ(p.getSegmentEndPos(1), kMax32);
    EXPECT_EQ(p.getSegmentOffset(0), kMax64);
    // Offset and size are both at the limit, so their sum has to be capped before it can serve as
    // an end.
    EXPECT_EQ(p.getSegmentRequestEnd(0), kMax64);
    EXPECT_EQ(p.getSegmentOffset(1), kMax64);  // the previous range's end, saturated
    // The sequence number was capped to the same value, so the difference is 0 and the first
    // segment is found.
    EXPECT_EQ(p.getSegmentNoBySequenceNo("http://h/v/a.ts", kMax32), 0);
}

TEST(DLHLSParserTest, KeysAreResolvedUnlessAbsolute) {
    const HlsRun run = hlsRun(
        "#EXTM3U\n#EXT-X-TARGETDURATION:4\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"keys/http.key\",IV=0x0102\n#EXTINF:4,\na.ts\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"/api/httpkey\"\n#EXTINF:4,\nb.ts\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"https://k/key?sig=2\"\n#EXTINF:4,\nc.ts\n"
        "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"s.key\",KEYFORMAT=\"s.key\"\n#EXTINF:4,\nd.ts\n"
        "#EXT-X-KEY:METHOD=NONE\n#EXTINF:4,\ne.ts\n#EXT-X-ENDLIST\n");
    const DLHLSParser& p = *run.parser;
    ASSERT_EQ(p.segmentCount(), 5);
    // A name that merely begins with or contains "http" is still relative; only a real scheme, as
    // in the third key, leaves the URL alone.
    EXPECT_EQ(p.getSegmentKeyUrlForIndex(0), "http://h/v/keys/http.key");
    EXPECT_EQ(p.getSegmentKeyIv(0), "0x0102");
    EXPECT_EQ(p.getSegmentKeyUrlForIndex(1), "http://h/api/httpkey");
    // A key line replaces the previous one as a whole: without an IV of its own, the second key
    // does not inherit 0x0102.
    EXPECT_EQ(p.getSegmentKeyIv(1), "");
    EXPECT_EQ(p.getSegmentKeyUrlForIndex(2), "https://k/key?sig=2");
    EXPECT_EQ(p.getSegmentKeyUrlForIndex(3), "http://h/v/s.key");
    // METHOD=NONE ends the use of the earlier key for the segments that follow.
    EXPECT_EQ(p.getSegmentKeyUrlForIndex(4), "");
    EXPECT_EQ(p.getKeyMethod(), 0);
    // Key lines are rewritten in place; only the URI attribute changes.
    EXPECT_NE(run.out.find("#EXT-X-KEY:METHOD=AES-128,URI=\"http://h/v/keys/http.key\",IV=0x0102\r\n"),
              std::string::npos);
    EXPECT_NE(run.out.find("#EXT-X-KEY:METHOD=AES-128,URI=\"https://k/key?sig=2\"\r\n"), std::string::npos);
    // KEYFORMAT holds the same text as the URI, so replacing by value instead of by attribute
    // would change both.
    EXPECT_NE(run.out.find("#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"http://h/v/s.key\",KEYFORMAT=\"s.key\"\r\n"),
              std::string::npos);
    EXPECT_NE(run.out.find("#EXT-X-KEY:METHOD=NONE\r\n"), std::string::npos);
}

TEST(DLHLSParserTest, EscapedKeyUriIsRewrittenWhole) {
    const HlsRun run =
        hlsRun("#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\\\"1\"\n#EXTINF:4,\na.ts\n");
    // The table holds the plain quote, while the written line has it escaped again; otherwise the
    // attribute would end after the k.
    EXPECT_EQ(run.parser->getSegmentKeyUrlForIndex(0), "http://h/v/k\"1");
    EXPECT_NE(run.out.find("#EXT-X-KEY:METHOD=AES-128,URI=\"http://h/v/k\\\"1\"\r\n"), std::string::npos);
    // What was written back reads as the resolved URL.
    std::string uri;
    // Takes the attribute list without the tag name and hands the pairs to the callback, which
    // picks out the URI.
    DLHLSParser::parseExtXKey("METHOD=AES-128,URI=\"http://h/v/k\\\"1\"",
                              [&](const std::string& n, const std::string& v) {
                                  if (n == "URI") uri = v;
                              });
    EXPECT_EQ(uri, "http://h/v/k\"1");
}

TEST(DLHLSParserTest, InitSections) {
    const HlsRun run = hlsRun(
        "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\nbare.m4s\n"
        "#EXT-X-MAP:URI=\"init0.mp4\",BYTERANGE=\"720@16\"\n#EXTINF:4,\na.m4s\n#EXTINF:4,\nb.m4s\n"
        "#EXT-X-MAP:URI=\"\"\n"
        "#EXT-X-MAP:URI=\"https://o/init1.mp4\"\n#EXTINF:4,\nc.m4s\n#EXT-X-ENDLIST\n");
    const DLHLSParser& p = *run.parser;
    ASSERT_EQ(p.segmentCount(), 4);
    // A map line applies only to the segments after it, so the first segment has none.
    EXPECT_EQ(p.getSegmentInitSectionNo(0), -1);
    EXPECT_EQ(p.getSegmentInitSectionUrlForRequest(0), "");
    EXPECT_EQ(p.getSegmentInitSectionUrlForRequest(1), "http://h/v/init0.mp4");
    // The range reads size@offset: 720 bytes from 16. Both segments behind this map line share
    // section 0.
    EXPECT_EQ(p.getSegmentInitSectionOffset(2), 16);
    EXPECT_EQ(p.getSegmentInitSectionSize(2), 720);
    EXPECT_EQ(p.getSegmentInitSectionNo(2), 0);
    EXPECT_EQ(p.getSegmentInitSectionUrlForRequest(3), "https://o/init1.mp4");
    // Without a byte range the size is -1.
    EXPECT_EQ(p.getSegmentInitSectionSize(3), -1);
    // The map line with an empty URI creates no section, so this one gets number 1, not 2. The
    // empty line is still written out.
    EXPECT_EQ(p.getSegmentInitSectionNo(3), 1);
    EXPECT_NE(run.out.find("#EXT-X-MAP:URI=\"http://h/v/init0.mp4\",BYTERANGE=\"720@16\"\r\n"), std::string::npos);
    EXPECT_NE(run.out.find("#EXT-X-MAP:URI=\"\"\r\n"), std::string::npos);
    EXPECT_NE(run.out.find("#EXT-X-MAP:URI=\"https://o/init1.mp4\"\r\n"), std::string::npos);
}

TEST(DLHLSParserTest, LocalSchemesFromANetworkPlaylistAreRefused) {
    // Local schemes are placed in a map, a key and three segments, one of them in capitals.
    const std::string text =
        "#EXTM3U\n#EXT-X-TARGETDURATION:4\n"
        "#EXT-X-MAP:URI=\"file:///etc/init.mp4\"\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"cachedfile://k\"\n"
        "#EXTINF:4,\nfile:///etc/passwd\n"
        "#EXTINF:4,\ncestream://app/1\n"
        "#EXTINF:4,\nFILE:///x\n"
        "#EXTINF:4,\nHTTPS://o/ok.ts\n"
        "#EXTINF:4,\nfile:name.ts\n"
        "#EXT-X-ENDLIST\n";
    const HlsRun run = hlsRun(text);
    const DLHLSParser& p = *run.parser;
    // Schemes are matched without regard to case, so FILE: is refused and HTTPS: accepted.
    // "file:name.ts" has no slashes after the colon and is resolved as a plain name.
    EXPECT_EQ(p.getSegmentUrls(), (std::vector<std::string>{"HTTPS://o/ok.ts", "http://h/v/file:name.ts"}));
    // A refused segment takes its duration with it: 2 of the 5 remain, 4000 ms each.
    EXPECT_EQ(p.getTotalDurationMs(), 8000);
    EXPECT_EQ(p.getSegmentKeyUrlForIndex(0), "");
    EXPECT_EQ(p.getSegmentInitSectionUrlForRequest(0), "");
    // The refused URLs must be gone from the written text as well, since a player would read them
    // from there.
    EXPECT_EQ(run.out.find("file:///"), std::string::npos);
    EXPECT_EQ(run.out.find("cachedfile"), std::string::npos);
    EXPECT_EQ(run.out.find("cestream"), std::string::npos);

    const HlsRun master = hlsRun(
        "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nfile:///v.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=2\nv2.m3u8\n");
    // The refused variant is not counted, which makes the second one the current playlist.
    EXPECT_EQ(master.parser->getPlaylistCount(), 1);
    EXPECT_EQ(master.parser->getCurPlaylistUrl(), "http://h/v/v2.m3u8");

    // A playlist the app opened from the cache may name local files.
    const HlsRun local = hlsRun(text, "cachedfile:///c/index.m3u8");
    // The same text under a local base keeps all five segments and the key.
    EXPECT_EQ(local.parser->segmentCount(), 5);
    EXPECT_EQ(local.parser->getSegmentKeyUrlForIndex(0), "cachedfile://k");
}

TEST(DLHLSParserTest, LinesAreCutAtTheLimit) {
    // Longer than the limit by 5000 bytes, so a tail that was not dropped would show up as more
    // text or another segment.
    const std::string longName(DLHLSParser::kLineMax + 5000, 'n');
    const std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\n" + longName + "\n#EXTINF:4," +
                             std::string(20000, ' ') + "x\nb.ts\n";
    // In pieces of 1000 bytes the long name spans several calls, so the limit must count across
    // them. No base is set, so the names can be compared as written.
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1000}}) {
        const HlsRun run = hlsRun(text, "", piece);
        ASSERT_EQ(run.parser->segmentCount(), 2) << piece;
        EXPECT_EQ(run.parser->getSegmentUrlForIndex(0), longName.substr(0, DLHLSParser::kLineMax)) << piece;
        // The overlong duration line must neither swallow the next line nor lose its 4 seconds.
        EXPECT_EQ(run.parser->getSegmentUrlForIndex(1), "b.ts") << piece;
        EXPECT_EQ(run.parser->getSegmentDuration(1), 4000) << piece;
    }
}

TEST(DLHLSParserTest, AnySplitGivesTheSameTableAndText) {
    const std::string text =
        "\xEF\xBB\xBF#EXTM3U\r\n#EXT-X-TARGETDURATION:4\r\n#EXT-X-MEDIA-SEQUENCE:3\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\",IV=0x01\r\n#EXT-X-MAP:URI=\"i.mp4\"\n"
        "#EXTINF:4.004, a title\r\n#EXT-X-BYTERANGE:100@5\r\nseg.m4s\r\n"
        "#EXTINF:3,\n#EXT-X-BYTERANGE:50\nseg.m4s\n\n\n#EXT-X-ENDLIST\r\n";
    const HlsRun whole = hlsRun(text);
    ASSERT_EQ(whole.parser->segmentCount(), 2);
    EXPECT_TRUE(whole.out.starts_with("\xEF\xBB\xBF#EXTM3U\r\n"));
    // Tries each place for a single cut, including inside the byte order mark, between CR and LF,
    // in the middle of a tag and at the blank lines.
    for (std::size_t cut = 1; cut < text.size(); ++cut) {
        DLHLSParser p;
        p.setBaseUrl(kHlsBase);
        std::string out;
        // Given the whole text, because a first piece of fewer than ten bytes would leave the type
        // open.
        ASSERT_EQ(p.probe(text.data(), text.size()), kDLMediaTypeM3u8Live);
        p.parse(text.data(), cut, out);
        p.parse(text.data() + cut, text.size() - cut, out);
        EXPECT_EQ(p.parseFinish(out), whole.type) << cut;
        EXPECT_EQ(out, whole.out) << cut;
        EXPECT_EQ(p.getSegmentUrls(), whole.parser->getSegmentUrls()) << cut;
        for (int32_t i = 0; i < 2; ++i) {
            EXPECT_EQ(p.getSegmentStartPos(i), whole.parser->getSegmentStartPos(i)) << cut;
            EXPECT_EQ(p.getSegmentDuration(i), whole.parser->getSegmentDuration(i)) << cut;
            // The second range has no offset and must start at 5 + 100 = 105, even if the cut lies
            // between the two ranges.
            EXPECT_EQ(p.getSegmentOffset(i), whole.parser->getSegmentOffset(i)) << cut;
            EXPECT_EQ(p.getSegmentSize(i), whole.parser->getSegmentSize(i)) << cut;
            EXPECT_EQ(p.getSegmentKeyUrlForIndex(i), whole.parser->getSegmentKeyUrlForIndex(i)) << cut;
            EXPECT_EQ(p.getSegmentInitSectionNo(i), whole.parser->getSegmentInitSectionNo(i)) << cut;
        }
    }
}

TEST(DLHLSParserTest, LastLineWithoutLineEnd) {
    const std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\nseg8.ts\n#EXTINF:4,\nseg9.ts";
    DLHLSParser p;
    std::string out;
    p.probe(text.data(), text.size());
    p.parse(text.data(), text.size(), out);
    // The unfinished seg9.ts is held back, since the next piece might continue it; parseFinish
    // then takes it as it stands.
    EXPECT_EQ(p.segmentCount(), 1);
    p.parseFinish(out);
    EXPECT_EQ(p.getSegmentUrls(), (std::vector<std::string>{"seg8.ts", "seg9.ts"}));
    EXPECT_TRUE(out.ends_with("seg9.ts\r\n"));
    // A NUL as the last byte of a piece ends the line as well.
    DLHLSParser q;
    std::string qout;
    const std::string padded = text + std::string(3, '\0');
    q.probe(padded.data(), padded.size());
    q.parse(padded.data(), padded.size(), qout);
    // Checked before the finish, to show that the NUL alone completed the line.
    EXPECT_EQ(q.segmentCount(), 2);
    // Input after the finish is not read.
    const std::string more = "#EXTINF:4,\nlate.ts\n";
    q.parseFinish(qout);
    q.parse(more.data(), more.size(), qout);
    EXPECT_EQ(q.segmentCount(), 2);
}

TEST(DLHLSParserTest, MasterPlaylistVariants) {
    const HlsRun run = hlsRun(
        "#EXTM3U\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"audio.m3u8\"\n"
        "#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=900,BANDWIDTH=1000,RESOLUTION=640x360,CODECS=\"avc1,mp4a\"\n"
        "low/index.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=3000\n"
        "audio-only.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=2000,RESOLUTION=1280x720\n"
        "https://o/high.m3u8\n");
    const DLHLSParser& p = *run.parser;
    EXPECT_EQ(run.type, kDLMediaTypeM3u8Other);
    EXPECT_TRUE(p.hasAlternateMedia());
    ASSERT_EQ(p.getPlaylistCount(), 3);
    // The attribute name must match as a whole: AVERAGE-BANDWIDTH comes first on the line, but its
    // 900 is not taken. Variants are looked up by their resolved URL.
    EXPECT_EQ(p.getCurrentBandWidth("http://h/v/low/index.m3u8"), "1000");
    EXPECT_EQ(p.getCurrentBandWidth("http://h/v/audio-only.m3u8"), "3000");
    std::vector<ResolutionItem> items;
    p.exportResolutionItems(items);
    ASSERT_EQ(items.size(), 2u);  // the audio-only variant carries no resolution of another
    EXPECT_EQ(items[1].url, "https://o/high.m3u8");
    EXPECT_NE(run.out.find("\r\nhttp://h/v/low/index.m3u8\r\n"), std::string::npos);
    // The URI of an alternate media line stays relative in the written text, unlike the variant
    // URLs.
    EXPECT_NE(run.out.find("#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"audio.m3u8\"\r\n"), std::string::npos);
}

TEST(DLHLSParserTest, ParseFileReadsTheWholePlaylist) {
    // The process id keeps test runs at the same time from sharing a file.
    const auto path = std::filesystem::path(::testing::TempDir()) / ("hls_parse_file_" + std::to_string(::getpid()));
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n";
    for (int i = 0; i < 2000; ++i) text += "#EXTINF:2,\nhttp://h/s" + std::to_string(i) + ".ts\n";
    text += "#EXT-X-ENDLIST\n#EXTINF:2,\nhttp://h/last.ts";  // longer than one chunk, no final line end
    { std::ofstream(path, std::ios::binary) << text; }
    DLHLSParser p;
    // Reads, probes and finishes in one call, so the last name counts although no line end follows
    // it: 2000 + 1 segments.
    EXPECT_EQ(p.parseFile(path.string()), kDLMediaTypeM3u8Vod);
    EXPECT_EQ(p.segmentCount(), 2001);
    EXPECT_EQ(p.getSegmentUrlForIndex(2000), "http://h/last.ts");
    // Removed for two reasons: the next parser must find nothing, and mkfifo below fails if the
    // path exists.
    std::filesystem::remove(path);
    DLHLSParser missing;
    EXPECT_EQ(missing.parseFile(path.string()), kDLMediaTypeUnknown);

    // A FIFO in the file's place is refused, not waited on.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    {
        // Set up before the parse and asked after it; a true answer from finish() would mean the
        // open had waited for a writer.
        testsupport::FifoGuard guard(path.string());
        DLHLSParser fifo;
        EXPECT_EQ(fifo.parseFile(path.string()), kDLMediaTypeUnknown);
        EXPECT_FALSE(guard.finish()) << "the open waited for a writer";
    }
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace velora
