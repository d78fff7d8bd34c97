/*
 * Feeds short playlist texts to the parser and checks what its getters answer once the input is
 * finished. The parsers under test come from hlsParsed, which runs the calls in their needed
 * order: base URL, probe, parse, parseFinish. The lookup and variant tests then only ask
 * questions, while the live tests merge an older table into a newer parser and check names, start
 * times and numbering. The last test lays the URLs of a second source over a finished table. No
 * network or file is used; the URLs are only compared as text.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/hls/parser/dl_hls_parser.h"

namespace velora {
namespace {

// Returns a parser whose input is finished. The probe's answer and the rewritten text are dropped,
// so a text the probe refuses shows up only as wrong answers in the test that asked for it.
DLHLSParserPtr hlsParsed(const std::string& text, const std::string& base = "http://h/live/index.m3u8") {
    DLHLSParserPtr parser(new DLHLSParser());
    parser->setBaseUrl(base);
    std::string out;
    parser->probe(text.data(), text.size());
    parser->parse(text.data(), text.size(), out);
    parser->parseFinish(out);
    return parser;
}

// A live window: segments s<first>.ts ... of `durationSec` each, with a media
// sequence line unless `sequence` is negative.
std::string hlsLiveText(int sequence, int first, int count, int durationSec = 2) {
    // The target duration line is enough for the probe to accept the text, which matters when no
    // media sequence line follows.
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n";
    if (sequence >= 0) text += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(sequence) + "\n";
    // The names count from `first`, not from `sequence`, so a test can give s0.ts the number 10
    // and tell index, name and sequence number apart.
    for (int i = first; i < first + count; ++i) {
        text += "#EXTINF:" + std::to_string(durationSec) + ",\ns" + std::to_string(i) + ".ts\n";
    }
    return text;
}

// Reduces each URL to its last path part. A placeholder's empty URL stays empty: rfind gives npos,
// adding 1 wraps to 0, and substr(0) of an empty string is valid.
std::vector<std::string> hlsNames(const DLHLSParser& p) {
    std::vector<std::string> names;
    for (const auto& url : p.getSegmentUrls()) names.push_back(url.substr(url.rfind('/') + 1));
    return names;
}

TEST(DLHLSParserQueriesTest, SegmentGettersAndDefaults) {
    const DLHLSParserPtr p = hlsParsed(
        "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\n#EXT-X-BYTERANGE:1000@500\na.ts\n"
        "#EXTINF:2,\nb.ts\n#EXT-X-ENDLIST\n");
    // The last byte is inclusive: 500 + 1000 - 1 = 1499. The second segment has no range, so its
    // end is -1.
    EXPECT_EQ(p->getSegmentRequestEnd(0), 1499);
    EXPECT_EQ(p->getSegmentRequestEnd(1), -1);
    // Positions are in milliseconds: 4000 + 2000 = 6000, and the average over two segments is
    // 3000.
    EXPECT_EQ(p->getSegmentEndPos(1), 6000);
    EXPECT_EQ(p->getAverageTsDurationMs(), 3000);
    // The table holds indexes 0 and 1, so these are the nearest ones outside on either side. The
    // offset falls back to 0, where the other numbers fall back to -1.
    for (const int32_t outside : {-1, 2}) {
        EXPECT_EQ(p->getSegmentDuration(outside), -1);
        EXPECT_EQ(p->getSegmentStartPos(outside), -1);
        EXPECT_EQ(p->getSegmentOffset(outside), 0);
        EXPECT_EQ(p->getSegmentSize(outside), -1);
        EXPECT_EQ(p->getSegmentUrlForRequest(outside), "");
        EXPECT_EQ(p->getSegmentInitSectionNo(outside), -1);
    }
    DLHLSParser empty;
    EXPECT_EQ(empty.getAverageTsDurationMs(), -1);
    EXPECT_EQ(empty.getSegmentNo("x", 0), -1);
    EXPECT_EQ(empty.getCurPlaylistUrl(), "");
}

TEST(DLHLSParserQueriesTest, SegmentLookups) {
    // Eight segments of 4 seconds, s0 to s7, numbered 10 to 17 and covering 0 to 32000 ms.
    const DLHLSParserPtr p = hlsParsed(hlsLiveText(10, 0, 8, 4));
    EXPECT_EQ(p->getSegmentNo("http://h/live/s3.ts", 0), 3);
    // The second argument is a byte offset and must match too; s3.ts starts at 0, not 1.
    EXPECT_EQ(p->getSegmentNo("http://h/live/s3.ts", 1), -1);
    // Number and URL must agree: 12 - 10 = 2 is s2.ts. Number 13 points at s3.ts, 9 lies before
    // the window and 100 behind it, so these find nothing.
    EXPECT_EQ(p->getSegmentNoBySequenceNo("http://h/live/s2.ts", 12), 2);
    EXPECT_EQ(p->getSegmentNoBySequenceNo("http://h/live/s2.ts", 13), -1);
    EXPECT_EQ(p->getSegmentNoBySequenceNo("http://h/live/s2.ts", 9), -1);
    EXPECT_EQ(p->getSegmentNoBySequenceNo("http://h/live/s2.ts", 100), -1);
    // A segment owns its start but not its end: 12000 is the start of the fourth, 11999 still
    // belongs to the third, and 32000 is past the table.
    EXPECT_EQ(p->getSegmentTsNo(12000), 3);
    EXPECT_EQ(p->getSegmentTsNo(11999), 2);
    EXPECT_EQ(p->getSegmentTsNo(32000), -1);
    std::set<int32_t> sampled;
    // The sampled times are 0, 10000, 20000 and 30000, which fall into segments 0, 2, 5 and 7.
    p->getTsNoSetWithInterval(10000, sampled);
    EXPECT_EQ(sampled, (std::set<int32_t>{0, 2, 5, 7}));
    // Emptied first, so that the check below shows an interval of zero adding nothing.
    sampled.clear();
    p->getTsNoSetWithInterval(0, sampled);
    EXPECT_TRUE(sampled.empty());
    // A very long segment sampled finely is visited once, without spinning.
    const DLHLSParserPtr longOne = hlsParsed(
        "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:2000000,\na.ts\n"
        "#EXTINF:1,\nb.ts\n");
    // The first segment lasts 2,000,000,000 ms, so stepping through it one millisecond at a time
    // would take as many rounds for a single entry.
    longOne->getTsNoSetWithInterval(1, sampled);
    EXPECT_EQ(sampled, (std::set<int32_t>{0, 1}));
}

TEST(DLHLSParserQueriesTest, VariantChoice) {
    const std::string three =
        "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800,RESOLUTION=640x360\nlow.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=2400,RESOLUTION=1920x1080\nhigh.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=1200,RESOLUTION=1280x720\nmid.m3u8\n";
    DLHLSParserPtr p = hlsParsed(three);
    EXPECT_EQ(p->getDefaultBandWidth(), "2400");
    EXPECT_EQ(p->getDefaultResolution(), "1920x1080");
    EXPECT_EQ(p->getMaxBandWidth(), "2400");
    EXPECT_EQ(p->getHighestResolution(), "1920x1080");
    EXPECT_EQ(p->getHighestResolutionPlaylistIndex(), 1);
    // Asking for the defaults above does not settle the choice, so the first explicit one still
    // succeeds.
    EXPECT_TRUE(p->choosePlayList("1200"));
    EXPECT_EQ(p->getCurPlaylistUrl(), "http://h/live/mid.m3u8");
    EXPECT_FALSE(p->choosePlayList("800"));  // a variant is already chosen

    const DLHLSParserPtr two =
        hlsParsed("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=5\na.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=5\nb.m3u8\n");
    // Neither 5, which both variants declare, nor 6, which none declares, is taken; the second
    // variant stays current.
    EXPECT_FALSE(two->choosePlayList("5"));
    EXPECT_FALSE(two->choosePlayList("6"));
    EXPECT_EQ(two->getCurPlaylistUrl(), "http://h/live/b.m3u8");

    DLHLSParserPtr widest = hlsParsed(
        "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nw1.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=2,RESOLUTION=1280x720\nw2.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=3,RESOLUTION=1920x800\nw3.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=4,RESOLUTION=1920x1080\nw4.m3u8\n");
    // Takes effect although the text is already parsed. Only widths are compared: w3 at 1920x800
    // wins over the taller w4 at 1920x1080 because it comes first.
    widest->setDefaultHighestResolution(true);
    EXPECT_EQ(widest->getDefaultBandWidth(), "3");  // the first of equal widths
    EXPECT_EQ(widest->getCurPlaylistUrl(), "http://h/live/w3.m3u8");
}

TEST(DLHLSParserQueriesTest, ResolutionTexts) {
    const DLHLSParserPtr p = hlsParsed(
        "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=,RESOLUTION=1280x\na.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=70,RESOLUTION=720\nb.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=070,RESOLUTION=x4000\nc.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=9\nd.m3u8\n");
    // The list starts with an entry to show that the export replaces what it is given.
    std::vector<ResolutionItem> items{{1, 1, "stale", "stale"}};
    p->exportResolutionItems(items);
    // A variant is listed only if its resolution has a width: "1280x" and "720" count, while
    // "x4000" and the line without a resolution do not. A missing height is -1, but a lone number
    // serves as both sides.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].width, 1280);
    EXPECT_EQ(items[0].height, -1);
    EXPECT_EQ(items[0].bandwidth, "");
    EXPECT_EQ(items[1].width, 720);
    EXPECT_EQ(items[1].height, 720);
    EXPECT_EQ(items[1].url, "http://h/live/b.m3u8");
    // Bandwidths are compared as numbers, since as text "9" would beat "70". 70 and 070 are equal,
    // and the earlier spelling is kept.
    EXPECT_EQ(p->getMaxBandWidth(), "70");
    EXPECT_EQ(p->getHighestResolution(), "1280x");
    EXPECT_EQ(p->getHighestResolutionPlaylistIndex(), 0);
}

TEST(DLHLSParserQueriesTest, LiveMergeBySequenceNumbers) {
    const DLHLSParserPtr history = hlsParsed(hlsLiveText(10, 10, 5));
    const DLHLSParserPtr next = hlsParsed(hlsLiveText(12, 12, 5));
    // The newer parser receives the merge and the older one is only read. Numbers 12 to 14 are in
    // both and appear once, which leaves 10 to 16, or seven segments of 2000 ms.
    next->updateWithLiveBaseParser(history);
    EXPECT_EQ(hlsNames(*next),
              (std::vector<std::string>{"s10.ts", "s11.ts", "s12.ts", "s13.ts", "s14.ts", "s15.ts", "s16.ts"}));
    EXPECT_EQ(next->getSegmentStartPos(5), 10000);
    EXPECT_EQ(next->getSegmentStartPos(6), 12000);
    EXPECT_EQ(next->getTotalDurationMs(), 14000);
    // The sequence moves back to the oldest kept segment, so s16.ts is found at 16 - 10 = 6.
    EXPECT_EQ(next->getMediaSequence(), 10);
    EXPECT_EQ(next->getSegmentNoBySequenceNo("http://h/live/s16.ts", 16), 6);

    // A refresh after a gap: placeholders keep the numbering.
    const DLHLSParserPtr later = hlsParsed(hlsLiveText(17, 17, 5));
    later->updateWithLiveBaseParser(history);
    // History ends at 14 and the refresh starts at 17, so 15 and 16 become placeholders: 5 + 2 + 5
    // = 12.
    ASSERT_EQ(later->segmentCount(), 12);
    EXPECT_EQ(later->getSegmentUrlForIndex(5), "");
    EXPECT_EQ(later->getSegmentUrlForIndex(6), "");
    EXPECT_EQ(later->getSegmentUrlForIndex(7), "http://h/live/s17.ts");
    EXPECT_EQ(later->getSegmentNoBySequenceNo("http://h/live/s21.ts", 21), 11);

    // An old text adds nothing.
    const DLHLSParserPtr stale = hlsParsed(hlsLiveText(8, 8, 5));
    stale->updateWithLiveBaseParser(next);
    // Segments s8 and s9 lie before the table and are not put in front of it.
    EXPECT_EQ(stale->segmentCount(), 7);
    EXPECT_EQ(stale->getMediaSequence(), 10);
}

// A reload that skipped numbers leaves placeholders; a text that lagged
// behind it and lists them fills them in, in the merged table only.
TEST(DLHLSParserQueriesTest, LiveMergeFillsPlaceholdersFromALaggingText) {
    const DLHLSParserPtr history = hlsParsed(hlsLiveText(10, 10, 5));
    const DLHLSParserPtr skipped = hlsParsed(hlsLiveText(17, 17, 5));
    skipped->updateWithLiveBaseParser(history);
    ASSERT_EQ(skipped->segmentCount(), 12);
    struct Probe {
        int32_t index;
        bool placeholder;
    };
    // Indexes 4 and 7 are the real neighbours of the gap; -1 and 12 are outside the table and
    // count as no placeholder.
    for (const Probe p :
         {Probe{-1, false}, Probe{4, false}, Probe{5, true}, Probe{6, true}, Probe{7, false}, Probe{12, false}}) {
        EXPECT_EQ(skipped->isSegmentPlaceholder(p.index), p.placeholder) << p.index;
    }

    // Lists 14 to 17, which covers the gap at 15 and 16. Its segments last 3 seconds rather than
    // 2, yet the checks below hold the times to those of `skipped`.
    const DLHLSParserPtr lagging = hlsParsed(hlsLiveText(14, 14, 4, 3));
    lagging->updateWithLiveBaseParser(skipped);
    EXPECT_EQ(hlsNames(*lagging),
              (std::vector<std::string>{"s10.ts", "s11.ts", "s12.ts", "s13.ts", "s14.ts", "s15.ts", "s16.ts", "s17.ts",
                                        "s18.ts", "s19.ts", "s20.ts", "s21.ts"}));
    EXPECT_FALSE(lagging->isSegmentPlaceholder(5));
    EXPECT_EQ(lagging->getSegmentNoBySequenceNo("http://h/live/s16.ts", 16), 6);
    // The placeholders' time spans stay, so what follows keeps its start.
    EXPECT_EQ(lagging->getSegmentStartPos(5), skipped->getSegmentStartPos(5));
    EXPECT_EQ(lagging->getSegmentDuration(6), skipped->getSegmentDuration(6));
    EXPECT_EQ(lagging->getSegmentStartPos(7), skipped->getSegmentStartPos(7));
    EXPECT_EQ(lagging->getTotalDurationMs(), skipped->getTotalDurationMs());
    EXPECT_EQ(skipped->getSegmentUrlForIndex(5), "") << "the table merged onto is left as it was";
}

TEST(DLHLSParserQueriesTest, LiveMergeByContent) {
    const DLHLSParserPtr history = hlsParsed(hlsLiveText(-1, 0, 4));
    // Without sequence numbers the overlap is found by comparing segments: s2 and s3 match the end
    // of the history, so only s4 and s5 are added.
    const DLHLSParserPtr next = hlsParsed(hlsLiveText(-1, 2, 4));
    next->updateWithLiveBaseParser(history);
    EXPECT_EQ(hlsNames(*next), (std::vector<std::string>{"s0.ts", "s1.ts", "s2.ts", "s3.ts", "s4.ts", "s5.ts"}));
    EXPECT_EQ(next->getSegmentStartPos(5), 10000);
    // Same name, other duration: a new segment.
    const DLHLSParserPtr changed = hlsParsed(hlsLiveText(-1, 4, 2, 3));
    changed->updateWithLiveBaseParser(next);
    // Both 3 second segments are appended to the six of 2 seconds: 12000 + 6000 = 18000 ms.
    EXPECT_EQ(changed->segmentCount(), 8);
    EXPECT_EQ(changed->getTotalDurationMs(), 18000);
    // The last refresh of a stream that ended repeats nothing.
    const DLHLSParserPtr ended = hlsParsed(hlsLiveText(-1, 3, 3) + "#EXT-X-ENDLIST\n");
    ended->updateWithLiveBaseParser(next);
    EXPECT_EQ(hlsNames(*ended), (std::vector<std::string>{"s0.ts", "s1.ts", "s2.ts", "s3.ts", "s4.ts", "s5.ts"}));
}

TEST(DLHLSParserQueriesTest, LiveMergeRefusesAHugeGap) {
    const DLHLSParserPtr history = hlsParsed(hlsLiveText(0, 0, 3));
    const DLHLSParserPtr jump = hlsParsed(hlsLiveText(2000000000, 5, 2));
    // Filling the numbers from 3 up to the new start would take 1,999,999,997 placeholders. The
    // history is dropped instead, and the new table keeps its own numbering.
    jump->updateWithLiveBaseParser(history);
    EXPECT_EQ(hlsNames(*jump), (std::vector<std::string>{"s5.ts", "s6.ts"}));
    EXPECT_EQ(jump->getMediaSequence(), 2000000000);
}

TEST(DLHLSParserQueriesTest, SameSourceSwitchTakesOverRequestUrls) {
    const std::string text =
        "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-KEY:METHOD=AES-128,URI=\"k1\"\n#EXT-X-MAP:URI=\"init.mp4\"\n"
        "#EXTINF:4,\na.m4s\n#EXTINF:4,\nb.m4s\n#EXTINF:4,\nc.m4s\n#EXT-X-ENDLIST\n";
    const DLHLSParserPtr p = hlsParsed(text, "http://one/v/index.m3u8");
    const DLHLSParserPtr other = hlsParsed(
        "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-KEY:METHOD=AES-128,URI=\"k1\"\n"
        "#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:4,\na.m4s\n#EXTINF:4,\nb.m4s\n#EXT-X-ENDLIST\n",
        "http://two/v/index.m3u8");
    // Only the URLs used for requests change; the ones from the playlist text stay readable by
    // index. The other table has two segments, so the third keeps its own.
    p->updateUrlsWithSwitchParser(other);
    EXPECT_EQ(p->getSegmentUrlForIndex(1), "http://one/v/b.m4s");
    EXPECT_EQ(p->getSegmentUrlForRequest(1), "http://two/v/b.m4s");
    EXPECT_EQ(p->getSegmentUrlForRequest(2), "http://one/v/c.m4s");  // beyond the other's table
    EXPECT_EQ(p->getSegmentKeyUrlForIndex(0), "http://one/v/k1");
    EXPECT_EQ(p->getSegmentKeyUrlForRequest(0), "http://two/v/k1");
    EXPECT_EQ(p->getSegmentKeyUrlForRequest(2), "http://one/v/k1");
    EXPECT_EQ(p->getSegmentInitSectionUrlForRequest(0), "http://two/v/init.mp4");
    // Segments 0 and 2 share one key line and one map line, yet only the first takes the other
    // source's URLs: the takeover works per segment.
    EXPECT_EQ(p->getSegmentInitSectionUrlForRequest(2), "http://one/v/init.mp4");
    // Requests may come by either URL.
    EXPECT_EQ(p->getSegmentNo("http://two/v/b.m4s", 0), 1);
    EXPECT_EQ(p->getSegmentNo("http://one/v/b.m4s", 0), 1);
}

}  // namespace
}  // namespace velora
