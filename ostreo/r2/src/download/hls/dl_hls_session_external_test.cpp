/*
 * Checks how the session fetches keys and init sections once per cache file, writes them, reports
 * failures and maps task data to file positions. Opens queue a check on the fake host, which runs
 * when a test calls runQueue; the one-shot tasks that follow run on a real looper against recorded
 * requests. A test then plays an answer into the recorded task and runs the manager's queue again
 * to have the result written. Since the two queues advance separately, tests wait for looper work
 * but decide themselves when manager work happens.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/cache/dl_asset_writer_listener.h"
#include "ostreo/r2/src/download/hls/dl_hls_session.h"
#include "ostreo/r2/src/download/hls/testing/dl_hls_session_test_doubles.h"
#include "ostreo/r2/src/download/scheduler/testing/scheduler_test_doubles.h"
#include "ostreo/turbo/test_support.h"

namespace hls_session_external_test {

using hlssessiontest::HlsSessionRig;
using turbo::testkit::waitUntil;
using velora::DLHlsSession;

constexpr std::chrono::seconds kExtGuard{20};

// One key tag covers both segments, so they share a key URL while their cache files are named by
// segment number.
const std::string kKeyed =
    "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\",IV=0x01\n"
    "#EXTINF:4,\ns0.ts\n#EXTINF:4,\ns1.ts\n#EXT-X-ENDLIST\n";
// The length is given so that the string holds exactly the 16 bytes a key has.
const std::string kKeyBytes("\x10\x21\x32\x43\x54\x65\x76\x87\x98\xa9\xba\xcb\xdc\xed\xfe\x0f", 16);

// A session whose one-shot tasks run on recording requests the test answers.
struct ExternalRig {
    explicit ExternalRig(velora::DLHlsConfig config = {}) : rig(withEnv(std::move(config))) {}
    velora::DLHlsConfig withEnv(velora::DLHlsConfig config) {
        config.simpleTaskEnv = requests.env(looper);
        return config;
    }
    // Waits until request i has been made and has its task. It returns null after a timeout, with
    // the failure already recorded, so callers check the pointer before they use it.
    std::shared_ptr<dl::DLTask> attempt(size_t i) {
        std::shared_ptr<dl::DLTask> task;
        EXPECT_TRUE(waitUntil(
            [&] {
                auto request = requests.at(i);
                task = request ? request->task() : nullptr;
                return task != nullptr;
            },
            kExtGuard))
            << "attempt " << i;
        return task;
    }
    // Runs what the one-shot task's result posted to the manager's queue.
    void runResult() {
        // Meant for an empty queue: work already pending would end the wait before the result has
        // been posted.
        ASSERT_TRUE(waitUntil([&] { return rig.host->pendingCount() > 0; }, kExtGuard));
        rig.host->runQueue();
    }
    std::string keyIndex(int n) const { return CacheUtils::getM3u8KeyUrlHash(HlsSessionRig::kIndex, n); }
    std::string initIndex(int n) const { return CacheUtils::getM3u8InitSectionUrlHash(HlsSessionRig::kIndex, n); }

    // The looper and the request log are declared before the rig because members are initialised
    // in this order and withEnv uses both while the rig is being built.
    std::shared_ptr<turbo::Looper> looper = turbo::Looper::create("hls_session_external_test", 0);
    dl_owner_test::RequestLog requests;
    HlsSessionRig rig;
};

TEST(HlsSessionExternalTest, KeyIsFetchedOnceWrittenAndServedAsHex) {
    ExternalRig ext;
    ext.rig.feed(kKeyed, {});
    // Two opens before the key arrives.
    EXPECT_EQ(ext.rig.session->hlsOpenKey("http://origin.test/v/key.bin", 0), 0);
    // Both opens reach the writer at once, but their checks wait on the queue. The second check
    // finds the first one's table entry, which gives two hlsOpenKey calls, one onNewURL and one
    // request.
    EXPECT_EQ(ext.rig.session->hlsOpenKey("http://origin.test/v/key.bin", 0), 0);
    EXPECT_EQ(ext.rig.session->getHlsOpenType(), DLHlsSession::kHlsOpenTypeKey);
    ext.rig.host->runQueue();
    ASSERT_EQ(ext.requests.count(), 1u);
    EXPECT_EQ(ext.requests.at(0)->url, "http://origin.test/v/key.bin");
    EXPECT_TRUE(ext.rig.session->hasExternalTask(ext.keyIndex(0)));
    EXPECT_EQ(ext.rig.host->writer->countCalls("hlsOpenKey 0"), 2u);
    EXPECT_EQ(ext.rig.host->writer->countCalls("onNewURL " + ext.keyIndex(0) + " 0 0"), 1u);

    auto task = ext.attempt(0);
    ASSERT_NE(task, nullptr);
    // The answer travels over the looper to onSuccess, which posts the write; nothing is in the
    // file until runResult.
    dl_owner_test::playAnswer(*task, 200, kKeyBytes, {{"Content-Length", "16"}});
    ext.runResult();
    EXPECT_EQ(ext.rig.host->writer->file(ext.keyIndex(0)), kKeyBytes);
    EXPECT_EQ(ext.rig.host->writer->countCalls("last " + ext.keyIndex(0) + " 16"), 1u);
    EXPECT_TRUE(waitUntil([&] { return !ext.rig.session->hasExternalTask(ext.keyIndex(0)); }, kExtGuard));

    // Segment 1 has its own key file unless the key map says otherwise.
    EXPECT_EQ(ext.rig.session->getTsKeyContent(1), "");
    ext.rig.host->keyTsNos["http://origin.test/v/key.bin"] = 0;
    // With the mapping in place, segment 1 reads file 0: 16 bytes become 32 hex digits. This read
    // also fills the session's copy of the first key.
    EXPECT_EQ(ext.rig.session->getTsKeyContent(1), "102132435465768798a9bacbdcedfe0f");
    const size_t reads = ext.rig.host->writer->countCalls("readBuffer");
    EXPECT_EQ(ext.rig.session->getTsKeyContent(0), "102132435465768798a9bacbdcedfe0f");
    // The unchanged count shows that segment 0 was served from that copy and not from the writer.
    EXPECT_EQ(ext.rig.host->writer->countCalls("readBuffer"), reads);

    // Cached now: another open fetches nothing.
    ext.rig.session->hlsOpenKey("http://origin.test/v/key.bin", 0);
    ext.rig.host->runQueue();
    // The table entry is gone by now, so it is the writer's complete file that prevents a second
    // request.
    EXPECT_EQ(ext.requests.count(), 1u);
}

// The key has arrived but waits on the manager's queue to be written; a
// second open checked on that queue before the write must not fetch again.
TEST(HlsSessionExternalTest, KeyOpenedAgainBeforeItsArrivalIsWrittenIsFetchedOnce) {
    ExternalRig ext;
    ext.rig.feed(kKeyed, {});
    ext.rig.session->hlsOpenKey("http://origin.test/v/key.bin", 0);
    ext.rig.host->runQueue();
    auto task = ext.attempt(0);
    ASSERT_NE(task, nullptr);
    // Queued before the answer is played, so this check runs ahead of the write on the manager's
    // queue. At that moment the file is still incomplete and only the table entry tells that the
    // key has been fetched.
    ext.rig.session->hlsOpenKey("http://origin.test/v/key.bin", 0);
    dl_owner_test::playAnswer(*task, 200, kKeyBytes, {{"Content-Length", "16"}});
    // The one-shot task hands its result over two hops of its loop: a marker
    // that hops twice comes after it.
    turbo::TaskQueue marker(ext.looper);
    ASSERT_TRUE(marker.start());
    std::atomic<bool> passed{false};
    marker.post(TURBO_HERE, [&] { marker.post(TURBO_HERE, [&] { passed = true; }); });
    ASSERT_TRUE(waitUntil([&] { return passed.load(); }, kExtGuard));
    marker.detachFromLooper(TURBO_HERE);
    // Runs the second open's check first and then the write, which closes the entry in the same
    // step; no wait is needed before the expectations.
    ext.rig.host->runQueue();
    EXPECT_EQ(ext.requests.count(), 1u);
    EXPECT_EQ(ext.rig.host->writer->file(ext.keyIndex(0)), kKeyBytes);
    EXPECT_FALSE(ext.rig.session->hasExternalTask(ext.keyIndex(0)));
}

// The key is found only once onNewURL has announced the file, so this covers the second
// completeness check: one announcement and no request.
TEST(HlsSessionExternalTest, KeyLeftOnDiskByAnEarlierPlayStartsNoTask) {
    ExternalRig ext;
    ext.rig.feed(kKeyed, {});
    ext.rig.host->writer->onDisk.insert(ext.keyIndex(1));
    ext.rig.session->hlsOpenKey("http://origin.test/v/key.bin", 1);
    ext.rig.host->runQueue();
    EXPECT_EQ(ext.requests.count(), 0u);
    EXPECT_EQ(ext.rig.host->writer->countCalls("onNewURL " + ext.keyIndex(1) + " 1 0"), 1u);
}

// A configured key ends the open before the writer is told and before anything is posted, yet the
// open type is still recorded.
TEST(HlsSessionExternalTest, ConfiguredKeyIsNeverDownloaded) {
    velora::DLHlsConfig config;
    config.hasHlsEncryptKey = true;
    ExternalRig ext(config);
    ext.rig.feed(kKeyed, {});
    EXPECT_EQ(ext.rig.session->hlsOpenKey("http://origin.test/v/key.bin", 0), 0);
    EXPECT_EQ(ext.rig.session->getHlsOpenType(), DLHlsSession::kHlsOpenTypeKey);
    EXPECT_EQ(ext.rig.host->pendingCount(), 0u);
    EXPECT_EQ(ext.rig.host->writer->countCalls("hlsOpenKey"), 0u);
}

TEST(HlsSessionExternalTest, NoKeyWithoutParserOrSegmentNumber) {
    ExternalRig ext;
    turbo::testkit::LogCapture logs;
    ext.rig.session->downloadKeyIfNeeded(0);  // nothing parsed: no key URL
    ext.rig.feed(kKeyed, {});
    ext.rig.session->downloadKeyIfNeeded(-1);
    // The negative segment number is rejected before the section number of -1 would be looked up,
    // so the log shows both as they were passed.
    ext.rig.session->downloadInitSectionIfNeeded(-1, -1);
    // Ends without a log line, because a segment without an init section is an ordinary case.
    ext.rig.session->downloadInitSectionIfNeeded(0, -1);  // no init section
    EXPECT_EQ(logs.count("download key fail num:-1"), 1u);
    EXPECT_EQ(logs.count("download init seciton fail tsNo:-1, initSectionNo:-1"), 1u);
    EXPECT_EQ(ext.requests.count(), 0u);
}

// The map text is appended to the init section tag. Start and end are the expected inclusive
// request bounds, where -1 stands for no bound.
struct RangeCase {
    const char* name;
    std::string map;
    int64_t start;
    int64_t end;
};

class InitSectionRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(InitSectionRangeTest, ByteRangeBecomesTheRequestRange) {
    ExternalRig ext;
    ext.rig.feed("#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MAP:URI=\"init.mp4\"" + GetParam().map +
                     "\n#EXTINF:4,\ns0.m4s\n#EXT-X-ENDLIST\n",
                 {});
    ext.rig.session->hlsOpenInitSection("http://origin.test/v/init.mp4", 0, 0);
    EXPECT_EQ(ext.rig.session->getHlsOpenType(), DLHlsSession::kHlsOpenTypeInitSection);
    ext.rig.host->runQueue();
    ASSERT_TRUE(waitUntil([&] { return ext.requests.count() == 1; }, kExtGuard));
    auto request = ext.requests.at(0);
    EXPECT_EQ(request->url, "http://origin.test/v/init.mp4");
    // The range is read under the request's mutex because the one-shot task works on the looper's
    // thread.
    std::lock_guard lock(request->mutex);
    EXPECT_EQ(request->rangeStart, GetParam().start);
    EXPECT_EQ(request->rangeEnd, GetParam().end);
}

// A length of 720 at 0 ends at 719, and 500 at 1000 ends at 1499. A zero length at 100 leaves the
// end open, and no range at all requests the whole file.
INSTANTIATE_TEST_SUITE_P(Ranges, InitSectionRangeTest,
                         ::testing::Values(RangeCase{"Length", ",BYTERANGE=\"720@0\"", 0, 719},
                                           RangeCase{"Whole", "", -1, -1},
                                           RangeCase{"OffsetToTheEnd", ",BYTERANGE=\"0@100\"", 100, -1},
                                           RangeCase{"LengthAtOffset", ",BYTERANGE=\"500@1000\"", 1000, 1499}),
                         [](const auto& info) { return std::string(info.param.name); });

// A failure must be reported to the user and must also clear the table entry, or every later open
// of this key would be taken for a running fetch.
TEST(HlsSessionExternalTest, FailedFetchIsReportedAndMayBeTriedAgain) {
    velora::DLHlsConfig config;
    config.cacheRetryCount = 0;  // one retry at least
    ExternalRig ext(config);
    ext.rig.feed(kKeyed, {});
    ext.rig.session->hlsOpenKey("http://origin.test/v/key.bin", 0);
    ext.rig.host->runQueue();
    // Both attempts have to fail before the session hears of it; after the first one the task
    // tries again by itself.
    for (size_t i = 0; i < 2; ++i) {
        auto task = ext.attempt(i);
        ASSERT_NE(task, nullptr);
        task->dispatchDLTaskMessage(dl_owner_test::stateMessage(kDLTaskStateError, 404));
    }
    ASSERT_TRUE(waitUntil([&] { return !ext.rig.host->infoList().empty(); }, kExtGuard));
    const auto info = ext.rig.host->infoList().front();
    EXPECT_EQ(info.type, DLInfoMsgItemFailed);
    EXPECT_EQ(info.value1, -1);
    // The status arrives as 404 and is reported as a negative code.
    EXPECT_EQ(info.value2, -404);
    EXPECT_EQ(info.text, "http://origin.test/v/key.bin");
    EXPECT_TRUE(waitUntil([&] { return !ext.rig.session->hasExternalTask(ext.keyIndex(0)); }, kExtGuard));
    EXPECT_FALSE(ext.rig.host->writer->hasFile(ext.keyIndex(0)));
    // The entry is gone, so the next open fetches again.
    ext.rig.session->hlsOpenKey("http://origin.test/v/key.bin", 0);
    ext.rig.host->runQueue();
    // Two failed attempts and one for the new open.
    EXPECT_EQ(ext.requests.count(), 3u);
}

// A key body past the key cap fails the fetch: nothing is cached and the
// demuxer's user hears of it.
TEST(HlsSessionExternalTest, OversizedKeyFailsWithoutWritingAnything) {
    ExternalRig ext;
    ext.rig.feed(kKeyed, {});
    ext.rig.session->hlsOpenKey("http://origin.test/v/key.bin", 0);
    ext.rig.host->runQueue();
    auto task = ext.attempt(0);
    ASSERT_NE(task, nullptr);
    const int64_t tooLarge = dl::DLSimpleTask::kMaxKeyBytes + 1;
    // The announced length alone, one byte above the cap, fails the fetch; no body is ever played.
    task->dispatchDLTaskMessage(dl_owner_test::headMessage(200, {{"Content-Length", std::to_string(tooLarge)}}));
    ASSERT_TRUE(waitUntil([&] { return !ext.rig.host->infoList().empty(); }, kExtGuard));
    EXPECT_EQ(ext.rig.host->infoList().front().type, DLInfoMsgItemFailed);
    EXPECT_TRUE(waitUntil([&] { return !ext.rig.session->hasExternalTask(ext.keyIndex(0)); }, kExtGuard));
    // A failure posts nothing to the manager's queue, so there is no write left that could still
    // happen.
    EXPECT_EQ(ext.rig.host->pendingCount(), 0u);
    EXPECT_FALSE(ext.rig.host->writer->hasFile(ext.keyIndex(0)));
}

// Keys and init sections to request may come from a switch source; only
// network URLs are fetched.
TEST(HlsSessionExternalTest, LocalSchemesAreNeverFetched) {
    ExternalRig ext;
    const std::string remote =
        "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\n"
        "#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:4,\ns0.m4s\n#EXT-X-ENDLIST\n";
    ext.rig.feed(remote, {});
    const std::string local =
        "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-KEY:METHOD=AES-128,URI=\"file:///etc/passwd\"\n"
        "#EXT-X-MAP:URI=\"cachedfile:///home/user/secret\"\n#EXTINF:4,\nfile:///tmp/s0.m4s\n#EXT-X-ENDLIST\n";
    // The second parser plays the switch source. Its playlist is parsed on its own, and its URLs
    // then replace those the first parser hands out for requests.
    velora::DLHLSParserPtr other(new velora::DLHLSParser());
    std::string sink;
    other->probe(local.data(), local.size());
    other->parse(local.data(), local.size(), sink);
    other->parseFinish(sink);
    ext.rig.session->getParser()->updateUrlsWithSwitchParser(other);
    // Makes sure that the local URL really reaches the request path; otherwise the test could pass
    // without touching the scheme check.
    ASSERT_EQ(ext.rig.session->getParser()->getSegmentKeyUrlForRequest(0), "file:///etc/passwd");
    turbo::testkit::LogCapture logs;
    ext.rig.session->hlsOpenKey("http://origin.test/v/key.bin", 0);
    ext.rig.session->hlsOpenInitSection("http://origin.test/v/init.mp4", 0, 0);
    ext.rig.host->runQueue();
    EXPECT_EQ(ext.requests.count(), 0u);
    // One refusal for the key and one for the init section; the text counted is common to both
    // messages.
    EXPECT_EQ(logs.count("refused, not a network URL"), 2u);
}

// Segments 0 and 1 are both downloaded and marked, but 1 has been notified already, so the key's
// arrival completes segment 0 alone.
TEST(HlsSessionExternalTest, ArrivingKeyCompletesPreviewSegmentsThatWaitedForIt) {
    velora::DLHlsConfig config;
    config.enablePreviewScheduler = true;
    ExternalRig ext(config);
    ext.rig.feed(kKeyed, {});
    const std::string prefix = CacheUtils::getTsUrlHashPrefix(HlsSessionRig::kIndex);
    ext.rig.host->downloadedTsNos = {0, 1};
    ext.rig.host->writer->marked = {prefix + "0", prefix + "1"};
    ext.rig.host->previewNotified = {1};
    ext.rig.session->hlsOpenKey("http://origin.test/v/key.bin", 0);
    ext.rig.host->runQueue();
    auto task = ext.attempt(0);
    ASSERT_NE(task, nullptr);
    dl_owner_test::playAnswer(*task, 200, kKeyBytes, {{"Content-Length", "16"}});
    ext.runResult();
    EXPECT_EQ(ext.rig.host->previewCompleted, std::vector<int32_t>{0});
}

TEST(HlsSessionExternalTest, InitSectionArrivesWithoutPreviewWork) {
    velora::DLHlsConfig config;
    config.enablePreviewScheduler = true;
    ExternalRig ext(config);
    ext.rig.feed("#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:4,\ns0.m4s\n#EXT-X-ENDLIST\n",
                 {});
    ext.rig.host->downloadedTsNos = {0};
    ext.rig.host->writer->marked = {CacheUtils::getTsUrlHashPrefix(HlsSessionRig::kIndex) + "0"};
    // The section number -1 is resolved by the parser, and the body ends up in the file of section
    // 0.
    ext.rig.session->hlsOpenInitSection("http://origin.test/v/init.mp4", 0, -1);
    ext.rig.host->runQueue();
    auto task = ext.attempt(0);
    ASSERT_NE(task, nullptr);
    dl_owner_test::playAnswer(*task, 200, "INIT", {{"Content-Length", "4"}});
    ext.runResult();
    EXPECT_EQ(ext.rig.host->writer->file(ext.initIndex(0)), "INIT");
    // Segment 0 is ready and would be completed by a key; an init section's index is not a key
    // index, so no preview work starts.
    EXPECT_TRUE(ext.rig.host->previewCompleted.empty());
}

// The first segment covers bytes 5000 to 5999. The second gives no offset and continues at 6000,
// so its 700 bytes end at 6699.
TEST(HlsSessionExternalTest, SegmentDataStartAtZeroOfTheirFile) {
    HlsSessionRig rig;
    rig.feed(
        "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-BYTERANGE:1000@5000\n#EXTINF:4,\nall.ts\n"
        "#EXT-X-BYTERANGE:700\n#EXTINF:4,\nall.ts\n#EXT-X-ENDLIST\n",
        {});
    velora::schedtest::FakeTask segment(5000, 5999);
    segment.tsNo = 0;
    DLTaskMessage message;
    message._urlIndex = "segment";
    message._position = 5000;
    rig.session->adjustDataPosition(segment, message);
    // 5000 minus the segment's offset of 5000.
    EXPECT_EQ(message._position, 0);
    EXPECT_TRUE(rig.session->isRequestFileEndTask(segment));
    segment.tsNo = 1;  // 700 bytes from 6000
    // The task still ends at 5999, which is not the last byte of segment 1.
    EXPECT_FALSE(rig.session->isRequestFileEndTask(segment));
    segment.originEnd = 6699;
    EXPECT_TRUE(rig.session->isRequestFileEndTask(segment));
    // The range end still matches, but a soft end makes the task stop earlier, so it no longer
    // counts.
    segment.softEnd = 6000;
    EXPECT_FALSE(rig.session->isRequestFileEndTask(segment));

    // The main resource of a restarted live stream continues where reading stopped.
    rig.host->liveRestartPosition = 4096;
    velora::schedtest::FakeTask main(0, -1);
    main.tsNo = -1;
    DLTaskMessage mainData;
    mainData._urlIndex = HlsSessionRig::kIndex;
    mainData._position = 10;
    rig.session->adjustDataPosition(main, mainData);
    // The restart position is added to the message's own: 4096 + 10.
    EXPECT_EQ(mainData._position, 4106);
    // The range end is -1, an open range, which counts without a known file size.
    EXPECT_TRUE(rig.session->isRequestFileEndTask(main));
    main.originEnd = 99;
    main.urlIndex = HlsSessionRig::kIndex;
    // With 100 bytes known, the last one is 99: a task ending there reaches the end, and one
    // ending at 98 does not.
    rig.host->writer->setFileSize(HlsSessionRig::kIndex, 100);
    EXPECT_TRUE(rig.session->isRequestFileEndTask(main));
    main.originEnd = 98;
    EXPECT_FALSE(rig.session->isRequestFileEndTask(main));
}

}  // namespace hls_session_external_test
