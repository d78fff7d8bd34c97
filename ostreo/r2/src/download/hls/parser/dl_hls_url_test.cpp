/*
 * Checks one resolution rule through two routes. The table test first calls the static resolver
 * with a base and a reference, then puts the same reference into a small playlist and lets a
 * parser resolve it, so both routes have to give the same URL. The second test pins how the size
 * argument limits the length of the result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostreo/r2/src/download/hls/parser/dl_hls_parser.h"

namespace velora {
namespace {

struct HlsUrlCase {
    const char* base;
    const char* relative;
    const char* expected;
};

TEST(DLHLSUrlTest, ResolvesAgainstThePlaylistUrl) {
    const std::vector<HlsUrlCase> cases = {
        // no base: as written, without the fragment
        {"", "a/b.ts#t", "a/b.ts"},
        // root-relative and scheme-relative
        {"http://h/x/y/z.m3u8?q=1", "/p.ts", "http://h/p.ts"},
        {"http://h/x/y/z.m3u8?q=1", "//cdn/p.ts", "http://cdn/p.ts"},
        {"https://h:8443/x/z.m3u8", "/p.ts#f", "https://h:8443/p.ts"},
        {"http://h?list=1", "/p.ts", "http://h/p.ts"},
        // absolute: copied, fragment cut; "://" inside a query is no scheme
        {"http://h/x/z.m3u8", "https://o/a.ts#f", "https://o/a.ts"},
        {"http://h/x/z.m3u8", "a.ts?u=http://o/", "http://h/x/a.ts?u=http://o/"},
        // relative: the base's directory, its query dropped
        {"http://h/x/y/z.m3u8?q=1", "s.ts", "http://h/x/y/s.ts"},
        {"http://h/x/y/z.m3u8?q=1", "s.ts#frag", "http://h/x/y/s.ts"},
        {"http://h/x/y/z.m3u8?q=1", "?v=2", "http://h/x/y/z.m3u8?v=2"},
        {"http://h", "a.ts", "http://h/a.ts"},
        // "../" walks up, never above the host
        {"http://h/x/y/z.m3u8?q=1", "../a/b.ts", "http://h/x/a/b.ts"},
        {"http://h/x/y/z.m3u8", "../../a.ts", "http://h/a.ts"},
        {"http://h/x/z.m3u8", "../../../a.ts", "http://h/a.ts"},
        {"http://h/x/../z.m3u8", "../a.ts", "http://h/x/../../a.ts"},
        // local paths
        {"/data/v/index.m3u8", "seg0.ts", "/data/v/seg0.ts"},
        {"/data/v/index.m3u8", "/abs/seg0.ts", "/abs/seg0.ts"},
        {"index.m3u8", "../seg0.ts", "../seg0.ts"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DLHLSParser::dl_make_absolute_url(c.base, c.relative), c.expected)
            << "base " << c.base << " relative " << c.relative;
        // A row with an empty base has only the direct call to check; there is nothing to give the
        // parser as its base.
        if (*c.base == '\0') continue;
        // Segment and variant lines of a playlist resolve the same way.
        const std::string text = std::string("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n") + c.relative +
                                 "\n#EXT-X-STREAM-INF:BANDWIDTH=1\n" + c.relative + "\n";
        // A new parser for each row, so that segment 0 and the stored bandwidth can only come from
        // this row's text.
        DLHLSParser parser;
        parser.setBaseUrl(c.base);
        std::string out;
        parser.probe(text.data(), text.size());
        parser.parse(text.data(), text.size(), out);
        EXPECT_EQ(parser.getSegmentUrlForIndex(0), c.expected) << "base " << c.base << " relative " << c.relative;
        // The lookup key is the resolved URL, so "1" comes back only if the variant line was
        // stored under its absolute form.
        EXPECT_EQ(parser.getCurrentBandWidth(c.expected), "1") << "base " << c.base << " relative " << c.relative;
    }
}

TEST(DLHLSUrlTest, ResultIsCutToTheBufferSize) {
    // Has to be longer than kUrlBufferSize, or nothing would be cut.
    const std::string relative(20000, 'a');
    const std::string url = DLHLSParser::dl_make_absolute_url("http://h/x/z.m3u8", relative);
    EXPECT_EQ(url.size(), DLHLSParser::kUrlBufferSize - 1);
    EXPECT_EQ(url.substr(0, 11), "http://h/x/");
    EXPECT_EQ(DLHLSParser::dl_make_absolute_url("http://h/x/z.m3u8", "abc", 12), "http://h/x/");
    EXPECT_EQ(DLHLSParser::dl_make_absolute_url("http://h/x/z.m3u8", "abc", 0), "");
}

}  // namespace
}  // namespace velora
