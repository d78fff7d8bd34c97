// Randomised playlists through the parser, in random pieces: nothing may
// crash or read out of bounds (run under the sanitizers), and what is parsed
// must not depend on where the input was split.

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/hls/parser/dl_hls_parser.h"
#include "tests/support/fuzz_input.h"

namespace velora {
namespace {

// What one parse leaves behind, in a form that compares with ==, so a run over the whole text and
// a run over pieces can be checked field by field.
struct HlsFuzzResult {
    int32_t type = 0;
    std::string out;
    std::vector<std::string> urls;
    // Six values per segment in the order hlsFuzzParse pushes them, so the values of segment i
    // start at index 6 * i.
    std::vector<int64_t> numbers;
};

// Feeds the text to a fresh parser, split at the given ascending offsets; an empty list gives it
// in one piece.
HlsFuzzResult hlsFuzzParse(const std::string& text, const std::vector<std::size_t>& cuts) {
    HlsFuzzResult r;
    DLHLSParser p;
    p.setBaseUrl("https://h/a/b/index.m3u8?x=1");
    // The probe sees the full text in both kinds of run, so only the splitting of parse differs
    // between them.
    r.type = p.probe(text.data(), text.size());
    std::size_t at = 0;
    for (const std::size_t cut : cuts) {
        // Skips a cut that would give an empty piece or reach past the text.
        if (cut <= at || cut > text.size()) continue;
        p.parse(text.data() + at, cut - at, r.out);
        at = cut;
    }
    // The remainder has to go in before parseFinish, which ends the input.
    p.parse(text.data() + at, text.size() - at, r.out);
    r.type = p.parseFinish(r.out);
    r.urls = p.getSegmentUrls();
    for (int32_t i = 0; i < p.segmentCount(); ++i) {
        r.numbers.push_back(p.getSegmentStartPos(i));
        r.numbers.push_back(p.getSegmentDuration(i));
        r.numbers.push_back(p.getSegmentOffset(i));
        r.numbers.push_back(p.getSegmentSize(i));
        r.numbers.push_back(p.getSegmentRequestEnd(i));
        r.numbers.push_back(p.getSegmentInitSectionNo(i));
        (void)p.getSegmentKeyUrlForRequest(i);
        (void)p.getSegmentInitSectionUrlForRequest(i);
    }
    // The sampled set and the discarded results below are not compared; these calls just exercise
    // the getters on odd tables.
    std::set<int32_t> sampled;
    p.getTsNoSetWithInterval(997, sampled);
    (void)p.getSegmentTsNo(5000);
    (void)p.getHighestResolution();
    (void)p.getMaxBandWidth();
    std::vector<ResolutionItem> items;
    p.exportResolutionItems(items);
    (void)p.getCurPlaylistUrl();
    return r;
}

TEST(DLHLSParserFuzzTest, RandomPlaylistsInRandomPieces) {
    const std::vector<std::string> seeds = {
        "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:3\n#EXTINF:4.5,t\ns0.ts\n#EXTINF:2,\n"
        "../x/s1.ts?q=1#f\n#EXT-X-ENDLIST\n",
        "#EXTM3U\r\n#EXT-X-TARGETDURATION:4\r\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\\\"ey\",IV=0x00ff\r\n"
        "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"100@0\"\r\n#EXTINF:4,\r\n#EXT-X-BYTERANGE:500@100\r\nall.m4s\r\n"
        "#EXTINF:4,\r\n#EXT-X-BYTERANGE:500\r\nall.m4s\r\n#EXT-X-DISCONTINUITY\r\n",
        "\xEF\xBB\xBF#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,URI=\"a.m3u8\"\n#EXT-X-STREAM-INF:BANDWIDTH=10,"
        "RESOLUTION=640x360\nlow.m3u8\n#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=1,BANDWIDTH=20\n//cdn/high.m3u8\n",
        "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:99999999999999999999,\n#EXT-X-BYTERANGE:"
        "99999999999999999999@99999999999999999999\nfile:///etc/passwd\n#EXTINF:1,\n/abs.ts\n",
    };
    std::mt19937_64 rng(testsupport::fuzzinput::RandomSeed());
    testsupport::fuzzinput::ForEachInput(seeds, [&](const std::string& text) {
        const HlsFuzzResult whole = hlsFuzzParse(text, {});
        for (std::string url : whole.urls) {
            // Lower case lets the scheme test accept any spelling; the cast is needed because
            // tolower is undefined for negative char values.
            for (char& c : url) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            ASSERT_TRUE(url.starts_with("http://") || url.starts_with("https://")) << url;
        }
        // Every line written ends in CR LF.
        for (std::size_t at = whole.out.find('\n'); at != std::string::npos; at = whole.out.find('\n', at + 1)) {
            // Testing at > 0 first keeps at - 1 from wrapping when the output starts with a line
            // feed.
            ASSERT_TRUE(at > 0 && whole.out[at - 1] == '\r');
        }
        // A NUL ends a line only at the end of a piece, so only NUL-free
        // texts must parse alike however they are split.
        if (text.find('\0') != std::string::npos || text.empty()) return;
        std::vector<std::size_t> cuts;
        // Pieces are 1 to 64 bytes long, short enough to cut through tags, URLs and CR LF pairs.
        for (std::size_t at = 1 + rng() % 64; at < text.size(); at += 1 + rng() % 64) cuts.push_back(at);
        const HlsFuzzResult split = hlsFuzzParse(text, cuts);
        ASSERT_EQ(split.type, whole.type);
        ASSERT_EQ(split.out, whole.out);
        ASSERT_EQ(split.urls, whole.urls);
        ASSERT_EQ(split.numbers, whole.numbers);
    });
}

}  // namespace
}  // namespace velora
