// Fuzz loops over the URL and string helpers that read text from playlists,
// servers and the application: no crash or undefined behaviour whatever the
// input, and the laws each helper promises.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/utils/percent_decode.h"
#include "ostreo/r2/src/download/utils/string_utils.h"
#include "ostreo/r2/src/download/utils/url_utils.h"
#include "tests/support/fuzz_input.h"
#include "ostreo/turbo/query/query_string.h"

namespace velora {
namespace {

// Entries 0, 2 and 3 also serve by index as the other side of the makeFullURL calls below, so
// inserting a seed before them changes those pairs. The empty string covers the branches for no
// text at all.
const std::vector<std::string> kUrlSeeds = {"https://user:p@ss@host.example:8443/a/b/c.m3u8?token=x&y=%41#frag",
                                            "http://http//host/path",
                                            "//cdn.example/seg-1.ts",
                                            "../../up/one.ts",
                                            "./here.ts",
                                            "/rooted/path?q=1",
                                            "cachedfile://key/0",
                                            "file:///tmp/a%20b",
                                            "url:http%3A%2F%2Fh%2Fv.mp4|headers:Cookie=a%3Db&Referer=r|options:k=v",
                                            "%%41%4%g%+%2",
                                            "a=1&b=&=c&&d==e",
                                            ""};

TEST(TextFuzzTest, UrlAndStringHelpersHoldForAnyText) {
    testsupport::fuzzinput::ForEachInput(kUrlSeeds, [](const std::string& in) {
        // Decoding may keep or shrink the text but not grow it: the three bytes "%41" become one.
        // Both values of the flag have to obey this.
        for (bool stop : {false, true}) EXPECT_LE(detail::percentDecode(in, stop).size(), in.size());
        EXPECT_LE(StringUtils::urlDecode(in).size(), in.size());
        EXPECT_LE(dl::URLUtils::UrlDecode(in).size(), in.size());

        const std::string fixed = StringUtils::fixInvalidUTFString(in);
        EXPECT_LE(fixed.size(), in.size());
        const std::string escaped = StringUtils::escapeJson(in);
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there
        // and fail the comparison with 0x20.
        for (const char c : escaped) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << in;

        unsigned char* bytes = nullptr;
        const int n = StringUtils::hexToBytes(in, &bytes);
        if (n > 0) {
            // Two hex digits make one byte, so 4 bytes back mean exactly 8 characters in. A
            // positive count is therefore only right when the whole input was converted.
            EXPECT_EQ(static_cast<std::size_t>(n) * 2, in.size());
            EXPECT_EQ(StringUtils::bytesToHexString(bytes, n).size(), in.size());
        }
        // Reached on success and failure alike: the pointer starts out null and free(nullptr) does
        // nothing. A buffer handed out by hexToBytes belongs to the caller and must come from
        // malloc or its relatives.
        std::free(bytes);

        // A piece without a name, such as "=c" in the seeds, must not produce an entry.
        for (const auto& [k, v] : StringUtils::urlEncodeStringToMap(in)) EXPECT_FALSE(k.empty()) << in;
        (void)StringUtils::parseSwitchVideoOptionValue(in);
        (void)StringUtils::trim(in, " \t");
        (void)StringUtils::removeProtocolHeader(in);
        (void)StringUtils::isInvalidMediaName(in);

        // A redacted URL never keeps what stood before an "@" of its authority.
        const std::string redacted = dl::URLUtils::getRedactedURL(in);
        EXPECT_LE(redacted.size(), in.size());
        if (in.find("://") != std::string::npos && in.find_first_of("?#") == std::string::npos) {
            const std::size_t a = redacted.find("://") + 3;
            const std::size_t slash = redacted.find('/', a);
            // Only the part up to the first "/" is checked, since a path may keep its "@".
            EXPECT_EQ(redacted.substr(a, slash == std::string::npos ? std::string::npos : slash - a).find('@'),
                      std::string::npos)
                << in;
        }
        std::string domain;
        std::string path;
        dl::URLUtils::getDomainAndPath(in, domain, path);
        (void)dl::URLUtils::getOriginFromURL(in);
        (void)dl::URLUtils::isAbsoluteUrl(in.c_str());
        (void)dl::URLUtils::isM3u8Url(in);
        // The next two helpers edit their argument in place and the input is const. The second one
        // sees the text as the first left it.
        std::string copy = in;
        dl::URLUtils::fixErrorProtocolUrlIfNeeded(copy);
        (void)dl::URLUtils::convertHttpUrlToHttpsUrl(copy);
        std::pair<std::string, std::string> header;
        dl::URLUtils::splitHeader(in, header, ":");

        // The text against the seeds, both ways round.
        for (const auto& other : {kUrlSeeds[0], kUrlSeeds[2], kUrlSeeds[3]}) {
            (void)dl::URLUtils::makeFullURL(in, other);
            (void)dl::URLUtils::makeFullURL(other, in);
        }

        // Only a C string is passed on, so text behind an embedded NUL byte plays no part in this
        // check.
        turbo::QueryString query(in.c_str());
        std::vector<turbo::_Pair> items;
        query.getItems(items);
        for (const auto& item : items) {
            EXPECT_FALSE(item.key.empty());
            EXPECT_EQ(item.key.find('&'), std::string::npos);
            EXPECT_EQ(item.key.find('='), std::string::npos);
        }
    });
}

}  // namespace
}  // namespace velora
