// The manager's watch-later marks and segment queries over a running cache
// writer (with recording cache operations) in a fresh cache tree.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostreo/r2/src/download/cache/testing/dl_asset_writer_test_fixture.h"
#include "ostreo/r2/src/download/manager/testing/dl_manager_services_test_support.h"

namespace svctest {
namespace {

using Peer = dl::DLManagerServicesTestPeer;

// Joins a started writer to a manager built on the same key, so segment names hashed from that key
// in the tests match those the manager looks up.
class DLManagerWriterTest : public writer_test::WriterFixture {
protected:
    void SetUp() override {
        writer_test::WriterFixture::SetUp();
        makeWriter();
        ASSERT_EQ(writer->start(), 0);
        svc = std::make_unique<SvcManager>(writer_test::kWriterTestKey);
        Peer::setWriter(*svc->manager, writer);
    }
    void TearDown() override {
        // Undoes the setup in reverse: the manager lets go of the writer and is destroyed before
        // the base fixture tears down what it set up.
        Peer::setWriter(*svc->manager, nullptr);
        svc.reset();
        writer_test::WriterFixture::TearDown();
    }
    std::unique_ptr<SvcManager> svc;
};

TEST_F(DLManagerWriterTest, WatchLaterMarkMovesToTheSuffixedFolderAndBack) {
    auto& m = *svc->manager;
    EXPECT_EQ(m.markWatchLater(true), 0);
    EXPECT_EQ(m.markWatchLater(false), 0);
    // Both marks can return before the cache operations have recorded them, so the test waits for
    // two calls before comparing.
    ASSERT_TRUE(turbo::testkit::waitUntil([&] { return cacheOps->watchLaterCalls().size() == 2; }));
    const std::string dir = CacheUtils::getCacheDir();
    using Call = writer_test::FakeCacheOps::WatchLaterCall;
    // The suffix joins the directory without a separator, while the way back ends in exactly one
    // slash: "/c/" gives "/c/.later/" then "/c/", and "/c" gives "/c.later/" then "/c/".
    EXPECT_EQ(cacheOps->watchLaterCalls(),
              (std::vector<Call>{{writer_test::kWriterTestKey, dir + ".later/", writer_test::kWriterTestKey, true},
                                 {writer_test::kWriterTestKey, dir + (dir.back() == '/' ? "" : "/"),
                                  writer_test::kWriterTestKey, false}}));
}

TEST_F(DLManagerWriterTest, WatchLaterInfoComesFromTheOpenWriter) {
    // The URL differs from the manager's key on purpose: equal results show that the writer was
    // asked and the argument played no part.
    EXPECT_EQ(svc->manager->getWatchLaterInfo("http://127.0.0.1:9/unrelated.mp4"), writer->getWatchLaterInfo());
}

TEST_F(DLManagerWriterTest, SegmentFilledPrefixIsItsCachedBytes) {
    auto& m = *svc->manager;
    const std::string segment2 = CacheUtils::getTsUrlHash(writer_test::kWriterTestKey, "", 2);
    writer->onNewURL(segment2, 2, true);
    sendData(*writer, segment2, 0, 1000);
    ASSERT_TRUE(turbo::testkit::waitUntil([&] { return cacheOps->writedFileSize(segment2) == 1000; }));
    // Bytes 0 to 999 of segment 2 are stored, so its filled prefix ends at 1000. Segment 3 was
    // never announced to the writer and gives -1, not 0.
    EXPECT_EQ(m.findTsFilledBytePosition(2), 1000);
    EXPECT_EQ(m.findTsFilledBytePosition(3), -1);
}

// A completely cached segment is downloaded: no task asks for it again (a
// second play of a cached playlist must make no request for it).
TEST_F(DLManagerWriterTest, OnlyAWhollyCachedSegmentCountsAsDownloaded) {
    auto& m = *svc->manager;
    velora::DLHLSParserPtr parser(new velora::DLHLSParser());
    parser->setBaseUrl("http://127.0.0.1:9/v/index.m3u8");
    const std::string text =
        "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\ns0.ts\n#EXTINF:2,\ns1.ts\n"
        "#EXTINF:2,\ns2.ts\n#EXT-X-ENDLIST\n";
    std::string out;
    parser->probe(text.data(), text.size());
    parser->parse(text.data(), text.size(), out);
    Peer::setParser(m, parser);
    struct Case {
        int32_t segment;
        int64_t cached;  // of 1000 bytes; -1: never seen
        bool downloaded;
    };
    const Case cases[] = {{0, 1000, true}, {1, 500, false}, {2, -1, false}};
    for (const auto& c : cases) {
        // Segment 2 is in the playlist but the writer never hears of it, which covers the lookup
        // of an unknown segment.
        if (c.cached < 0) continue;
        const std::string name = CacheUtils::getTsUrlHash(writer_test::kWriterTestKey, "", c.segment);
        writer->onNewURL(name, c.segment, true);
        sendHead(*writer, name, 1000);
        sendData(*writer, name, 0, c.cached);
        // Only the full segment is finished; segment 1 stays at 500 of the 1000 bytes its head
        // announced.
        if (c.cached == 1000) sendFinished(*writer, name, 1000, false);
        ASSERT_TRUE(turbo::testkit::waitUntil([&] { return cacheOps->writedFileSize(name) == c.cached; }));
    }
    // Checked after all the writes, so each answer must hold while the other segments are in the
    // cache too.
    for (const auto& c : cases) EXPECT_EQ(m.isM3u8TsDownloaded(c.segment), c.downloaded) << c.segment;
}

// A key open names no segment: the key's URL finds one, the next segment
// first, so a seek past a key change gets the new key.
TEST_F(DLManagerWriterTest, AKeyUrlFindsTheSegmentThatNamesIt) {
    auto& m = *svc->manager;
    velora::DLHLSParserPtr parser(new velora::DLHLSParser());
    parser->setBaseUrl("http://127.0.0.1:9/v/index.m3u8");
    const std::string text =
        "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-KEY:METHOD=AES-128,URI=\"k0.bin\"\n"
        "#EXTINF:2,\ns0.ts\n#EXTINF:2,\ns1.ts\n#EXTINF:2,\ns2.ts\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"k1.bin\"\n#EXTINF:2,\ns3.ts\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"k0.bin\"\n#EXTINF:2,\ns4.ts\n#EXT-X-ENDLIST\n";
    std::string out;
    parser->probe(text.data(), text.size());
    parser->parse(text.data(), text.size(), out);
    Peer::setParser(m, parser);
    // The playlist names its keys relatively; lookups use the full URL, resolved against the base
    // URL set above.
    const std::string k0 = "http://127.0.0.1:9/v/k0.bin";
    const std::string k1 = "http://127.0.0.1:9/v/k1.bin";
    struct Case {
        std::string url;
        int32_t from;
        int32_t expected;
    };
    // Segments 0 to 2 use k0, 3 uses k1 and 4 uses k0 again. The search includes the starting
    // segment (k0 from 1 gives 1) and runs forward (k0 from 3 gives 4). With no match ahead it
    // restarts at the beginning: k0 from 5 gives 0, not the nearer 4, and k1 from 4 gives 3. A
    // negative start finds segment 0; an unlisted or empty URL gives -1.
    const Case cases[] = {
        {k1, 1, 3}, {k0, 1, 1}, {k0, 3, 4}, {k0, 5, 0}, {k1, 4, 3}, {k0, -2, 0}, {"http://127.0.0.1:9/v/k2.bin", 0, -1},
        {"", 0, -1}};
    for (const auto& c : cases) EXPECT_EQ(m.getM3u8KeySegmentNo(c.url, c.from), c.expected) << c.url << " " << c.from;
}

}  // namespace
}  // namespace svctest
