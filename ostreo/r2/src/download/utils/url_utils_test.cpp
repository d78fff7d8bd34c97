/*
 * Pins the results of the URL helpers, mostly with tables of inputs and expected texts, including
 * ones a standard URL parser would treat differently. Each table runs through one loop whose
 * message names the input or the helper's result is compared directly. Helpers that edit their
 * argument are checked on the returned value and on the string left behind. One test calls the
 * scheme repair from eight threads at once.
 */
#include "ostreo/r2/src/download/utils/url_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace dl {
namespace {

// These two put "://" at index 19 and 20, the last accepted position and the first refused one.
const std::string kScheme19(19, 's');
const std::string kScheme20(20, 's');

TEST(URLUtilsTest, MakeFullUrl) {
    struct Case {
        std::string ref, base, expected;
    };
    // The bases with a query show that it disappears together with the last component. Those
    // without a path show that a slash is supplied when the reference lacks one, and that "../"
    // stops at the host.
    const Case cases[] = {
        {"c.ts", "http://h:8080/a/b.m3u8?t=1", "http://h:8080/a/c.ts"},
        {"/x/c.ts", "http://h:8080/a/b.m3u8?t=1", "http://h:8080/x/c.ts"},
        {"./c.ts", "http://h:8080/a/b.m3u8?t=1", "http://h:8080/a/c.ts"},
        {"", "http://h:8080/a/b.m3u8?t=1", "http://h:8080/a/"},
        {"c.ts", "http://h", "http://h/c.ts"},
        {"/c.ts", "http://h", "http://h/c.ts"},
        {"./c.ts", "http://h", "http://h/c.ts"},
        {"", "http://h", "http://h"},
        {"b.ts", "https://h/a/", "https://h/a/b.ts"},
        {"", "https://h/a/", "https://h/a/"},
        {"c.ts?k=1#f", "http://h/a/b", "http://h/a/c.ts?k=1#f"},
        // References the plain rules cannot resolve.
        {"//cdn/x.ts", "https://h/a/b", "https://cdn/x.ts"},
        {"../x.ts", "http://h/a/b/c.m3u8", "http://h/a/x.ts"},
        {"../../../x.ts", "http://h/a/b/c.m3u8", "http://h/x.ts"},
        {"../x.ts", "http://h", "http://h/x.ts"},
        {"c.ts", "h/a/b", "h/a/c.ts"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(URLUtils::makeFullURL(c.ref, c.base), c.expected) << c.ref << " against " << c.base;
    }
}

TEST(URLUtilsTest, DomainAndPath) {
    struct Case {
        std::string url, domain, path;
    };
    // Covers the directory rule, the fallback to "/" and both sides of the scheme limit. In
    // "/a/b?u=x/y" the last slash lies in the query, so the cut happens there.
    const Case cases[] = {
        {"http://h/a/b/c.ts?x=1", "h", "/a/b"},
        {"http://h/a/b/", "h", "/a/b"},
        {"http://h/c.ts", "h", "/"},
        {"http://h/", "h", "/"},
        {"http://h", "h", "/"},
        {"http://h:81/a/b?u=x/y", "h", "/a/b?u=x"},
        {kScheme20 + "://h/a/b", "", ""},
        {kScheme19 + "://h/a/b", "h", "/a"},
        {"h/a/b", "", ""},
    };
    for (const auto& c : cases) {
        // Filled beforehand so that the refused URLs prove the outputs are really cleared.
        std::string domain = "old", path = "old";
        URLUtils::getDomainAndPath(c.url, domain, path);
        EXPECT_EQ(domain, c.domain) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
    }
}

TEST(URLUtilsTest, DomainAndOrigin) {
    EXPECT_EQ(URLUtils::getDomainFromURL("http://h:8080/x"), "h");
    EXPECT_EQ(URLUtils::getDomainFromURL("h/x"), "h");
    EXPECT_EQ(URLUtils::getDomainFromURL(""), "");
    // "/" and ":" end the domain, a "?" does not.
    EXPECT_EQ(URLUtils::getDomainFromURL("http://h?x"), "h?x");

    EXPECT_EQ(URLUtils::getOriginFromURL("http://h/x"), "http://h:80");
    EXPECT_EQ(URLUtils::getOriginFromURL("https://h/x"), "https://h:443");
    EXPECT_EQ(URLUtils::getOriginFromURL("https://h:8443/x"), "https://h:8443");
    // The scheme is matched by case, so no default port is added here.
    EXPECT_EQ(URLUtils::getOriginFromURL("HTTP://h/x"), "HTTP://h");
    EXPECT_EQ(URLUtils::getOriginFromURL("h/x"), "h");
}

TEST(URLUtilsTest, RedactedUrlKeepsNoCredentials) {
    struct Case {
        std::string url, expected;
    };
    // Among the edge cases are an "@" inside the password, one in the path that must stay, and one
    // in the query that goes with it. The last rows have no "://" or leading "//", so no authority
    // is recognised and the text passes unchanged.
    const Case cases[] = {
        {"https://user:SECRET@h/v.mp4", "https://h/v.mp4"},
        {"https://user@h:8443/v.mp4", "https://h:8443/v.mp4"},
        {"https://u:p@ss:w@h/v", "https://h/v"},
        {"https://h/v.mp4#access_token=SECRET", "https://h/v.mp4"},
        {"https://h/v.mp4?sig=SECRET#t=1", "https://h/v.mp4"},
        {"https://h#frag?x=SECRET", "https://h"},
        {"https://h/a@b/c.mp4", "https://h/a@b/c.mp4"},
        {"https://h?u=a@b", "https://h"},
        {"//user:SECRET@h/v", "//h/v"},
        {"rtmp://user:SECRET@h/live", "rtmp://h/live"},
        {"http://@h/", "http://h/"},
        {"https://", "https://"},
        {"file:///m/a.mp4", "file:///m/a.mp4"},
        {"/m/a.mp4", "/m/a.mp4"},
        {"user:SECRET@h", "user:SECRET@h"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(URLUtils::getRedactedURL(c.url), c.expected) << c.url;
}

TEST(URLUtilsTest, Predicates) {
    EXPECT_TRUE(URLUtils::isFullURL("http://h"));
    EXPECT_TRUE(URLUtils::isFullURL(kScheme19 + "://h"));
    EXPECT_FALSE(URLUtils::isFullURL(kScheme20 + "://h"));
    EXPECT_FALSE(URLUtils::isFullURL("h/x"));
    EXPECT_FALSE(URLUtils::isFullURL("ab"));

    EXPECT_TRUE(URLUtils::isM3u8Url("http://h/a.m3u8?x=1"));
    EXPECT_TRUE(URLUtils::isM3u8Url("http://h/a.M3U"));
    // The four accepted endings are all lower or all upper case; a mixed one is refused.
    EXPECT_FALSE(URLUtils::isM3u8Url("http://h/a.M3u8"));
    EXPECT_FALSE(URLUtils::isM3u8Url("http://h/a.m3u8#f"));

    EXPECT_TRUE(URLUtils::isAbsoluteUrl("/x"));
    EXPECT_TRUE(URLUtils::isAbsoluteUrl("http://h/x?u=y"));
    // The first "://" stands before the "?", so the second one in the parameter does not matter.
    EXPECT_TRUE(URLUtils::isAbsoluteUrl("http://h/x?u=http://z"));
    EXPECT_FALSE(URLUtils::isAbsoluteUrl("x?u=http://z"));
    EXPECT_FALSE(URLUtils::isAbsoluteUrl("x"));

    EXPECT_TRUE(URLUtils::isLocalFileUrl("/tmp/x"));
    EXPECT_TRUE(URLUtils::isLocalFileUrl("file:///tmp/x"));
    EXPECT_FALSE(URLUtils::isLocalFileUrl("File:///tmp/x"));
    EXPECT_TRUE(URLUtils::isHttpUrl("http://h"));
    EXPECT_FALSE(URLUtils::isHttpUrl("https://h"));

    EXPECT_EQ(URLUtils::PROTOCOL_CACHED_FILE, "cachedfile://");
    EXPECT_TRUE(URLUtils::isCachedFileUrl("cachedfile://abc"));
    EXPECT_FALSE(URLUtils::isCachedFileUrl("CachedFile://abc"));
}

TEST(URLUtilsTest, FixErrorProtocol) {
    struct Case {
        std::string in, out;
        bool changed;
    };
    // The four doubled prefixes cover each pairing of http and https. The last two rows are the
    // ones that must report no change: a prefix with no host, and a URL that was right already.
    const Case cases[] = {
        {"http://http//h/x", "http://h/x", true},    {"http://https//h/x", "https://h/x", true},
        {"https://https//h/x", "https://h/x", true}, {"https://http//h/x", "https://h/x", true},
        {"http://http//", "http://http//", false},   {"http://h/x", "http://h/x", false},
    };
    for (const auto& c : cases) {
        std::string url = c.in;
        EXPECT_EQ(URLUtils::fixErrorProtocolUrlIfNeeded(url), c.changed) << c.in;
        EXPECT_EQ(url, c.out);
    }
}

TEST(URLUtilsTest, FixErrorProtocolFirstCallFromManyThreads) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so no element moves while they write. With int each thread
    // has an object of its own; vector<bool> would pack the flags into shared bytes and make the
    // writes a race.
    std::vector<int> ok(8, 0);
    for (int i = 0; i < 8; ++i) {
        // i is captured by value because the loop goes on changing it while the thread runs; ok is
        // taken by reference and outlives the threads, which are joined below.
        threads.emplace_back([&ok, i] {
            std::string url = "http://https//h";
            ok[i] = URLUtils::fixErrorProtocolUrlIfNeeded(url) && url == "https://h";
        });
    }
    // Joining first makes the threads' writes visible to the checks that follow.
    for (auto& t : threads) t.join();
    for (int v : ok) EXPECT_EQ(v, 1);
}

TEST(URLUtilsTest, RemovePortAndHttps) {
    struct Case {
        std::string in, out;
    };
    // Only the first row has a "/" behind the port and changes. "h" and "//" have no text behind a
    // double slash to search.
    const Case ports[] = {
        {"http://h:8080/x", "http://h/x"},
        {"http://h:8080", "http://h:8080"},
        {"http://h:8080?x", "http://h:8080?x"},
        {"h", "h"},
        {"//", "//"},
    };
    for (const auto& c : ports) {
        std::string url = c.in;
        EXPECT_EQ(URLUtils::removePort(url), c.out);
        EXPECT_EQ(url, c.out);
    }

    std::string url = "http://h:80/x";
    EXPECT_EQ(URLUtils::convertHttpUrlToHttpsUrl(url), "https://h/x");
    EXPECT_EQ(url, "https://h/x");
    // The counterpart: an https URL is not touched, even though its port is the default one.
    url = "https://h:443/x";
    EXPECT_EQ(URLUtils::convertHttpUrlToHttpsUrl(url), "https://h:443/x");
    EXPECT_EQ(url, "https://h:443/x");
}

TEST(URLUtilsTest, UrlDecodeDiffersOnlyAtTheEnd) {
    struct Case {
        std::string in, out;
    };
    // One hex digit is enough to decode, also when a non-digit follows: "%4g" gives the single
    // byte 4 and the "g" is consumed. A "%" with no hex digit directly behind it stays, and "+"
    // becomes a space.
    const Case cases[] = {
        {"a%4", std::string("a\x04", 2)},
        {"%41%42+c", "AB c"},
        {"100%", "100%"},  // nothing behind it: the "%" stays
        {"%zz", "%zz"},
        {"%g1", "%g1"},
        {"%4g", std::string("\x04", 1)},
    };
    // The brackets show spaces at the ends of an input in a failure message.
    for (const auto& c : cases) EXPECT_EQ(URLUtils::UrlDecode(c.in), c.out) << "[" << c.in << "]";
}

TEST(URLUtilsTest, SplitHeader) {
    // Starts out filled so that the first call can show it leaves the pair alone when there is no
    // separator.
    std::pair<std::string, std::string> p{"k", "v"};
    URLUtils::splitHeader("no separator", p, ":");
    EXPECT_EQ(p, (std::pair<std::string, std::string>{"k", "v"}));
    URLUtils::splitHeader("Content-Type:  text/html ", p, ":");
    EXPECT_EQ(p, (std::pair<std::string, std::string>{"Content-Type", "text/html"}));
    // An empty separator is found at index 0, so the name is empty and the whole trimmed line
    // becomes the value.
    URLUtils::splitHeader(" whole ", p, "");
    EXPECT_EQ(p, (std::pair<std::string, std::string>{"", "whole"}));
}

}  // namespace
}  // namespace dl
