// The manager's watch-later marks and segment queries over a running cache
// writer (with recording cache operations) in a fresh cache tree.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostreo/r2/src/download/dl_asset_writer_test_fixture.h"
#include "ostreo/r2/src/download/manager/dl_manager_services_test_support.h"

namespace svctest {
namespace {

using Peer = dl::DLManagerServicesTestPeer;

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
    ASSERT_TRUE(turbo::testkit::waitUntil([&] { return cacheOps->watchLaterCalls().size() == 2; }));
    const std::string dir = CacheUtils::getCacheDir();
    using Call = writer_test::FakeCacheOps::WatchLaterCall;
    EXPECT_EQ(cacheOps->watchLaterCalls(),
              (std::vector<Call>{{writer_test::kWriterTestKey, dir + ".later/", writer_test::kWriterTestKey, true},
                                 {writer_test::kWriterTestKey, dir + (dir.back() == '/' ? "" : "/"),
                                  writer_test::kWriterTestKey, false}}));
}

TEST_F(DLManagerWriterTest, WatchLaterInfoComesFromTheOpenWriter) {
    EXPECT_EQ(svc->manager->getWatchLaterInfo("http://127.0.0.1:9/unrelated.mp4"), writer->getWatchLaterInfo());
}

TEST_F(DLManagerWriterTest, SegmentFilledPrefixIsItsCachedBytes) {
    auto& m = *svc->manager;
    const std::string segment2 = CacheUtils::getTsUrlHash(writer_test::kWriterTestKey, "", 2);
    writer->onNewURL(segment2, 2, true);
    sendData(*writer, segment2, 0, 1000);
    ASSERT_TRUE(turbo::testkit::waitUntil([&] { return cacheOps->writedFileSize(segment2) == 1000; }));
    EXPECT_EQ(m.findTsFilledBytePosition(2), 1000);
    EXPECT_EQ(m.findTsFilledBytePosition(3), -1);
}

}  // namespace
}  // namespace svctest
