/*
 * Exercises a download manager end to end: reads that block, fail, hit a deleted cache file or
 * resume a paused task, and how seeks, completion, stream information and hole queries are
 * handled. Tests put the manager into a state through Peer or the writer, act on it as a reader, a
 * task or the writer would, then check the manager, the scheduler and the listener. The manager
 * does part of its work on its own queue, so tests call drain() before checking what a queued step
 * changes. Reads expected to block run on a std::async thread while the test thread supplies the
 * bytes or the stop. The last two tests use a writer backed by real cache files.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ostreo/r2/src/download/dl_read_codes.h"
#include "ostreo/r2/src/download/hls/parser/dl_hls_parser.h"
#include "ostreo/r2/src/download/manager/testing/dl_manager_test_fixture.h"
#include "ostreo/r2/src/utils/network_util.h"
#include "ostreo/turbo/gate.h"

namespace mgrtest {
namespace {

using Peer = dl::DLManagerPathsTestPeer;
// What read() returns when a stop ends it. It is negative, so a caller can tell it from a byte
// count and from the 0 of end of data.
constexpr int kExitRequest = -1414092869;

class ManagerReadTest : public ManagerFixture {};

TEST_F(ManagerReadTest, ReadWithoutWriterIsAnErrorNotEndOfData) {
    uint8_t buffer[16];
    const int n = manager->read(kKey, 0, buffer, sizeof(buffer));
    // The sign is checked apart from the exact code because a player would take 0 for a normal end
    // of the stream.
    EXPECT_LT(n, 0);
    EXPECT_EQ(n, dl::kDLManagerErrorNoWriter);
}

TEST_F(ManagerReadTest, ReadOnStoppedManagerFollowsThePerformanceSwitch) {
    attachWriter();
    // Only the running flag is cleared; the writer stays attached, so the answers below come from
    // the stopped state and not from a missing writer.
    Peer::setRunning(*manager, false);
    uint8_t buffer[16];
    Peer::setPerformanceOptimize(*manager, true);
    EXPECT_EQ(manager->read(kKey, 0, buffer, sizeof(buffer)), kExitRequest);
    Peer::setPerformanceOptimize(*manager, false);
    EXPECT_EQ(manager->read(kKey, 0, buffer, sizeof(buffer)), 0);
}

TEST_F(ManagerReadTest, ConfiguredKeyReplacesDownloadedOne) {
    attachWriter();
    std::vector<uint8_t> key(16);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
    Peer::setEncryptKey(*manager, key, 3);
    uint8_t buffer[32] = {};
    // The buffer has room for 32 bytes, yet the result is 16, the length of the key. The caller
    // must go by the returned count, as the rest of the buffer holds no key bytes.
    ASSERT_EQ(manager->read(kKey, 0, buffer, sizeof(buffer)), 16);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 16), key);
    // A buffer too small for it reads the cache as usual.
    uint8_t small[8];
    // With a file size of 0, offset 0 is already the end, so the read below answers 0 at once and
    // does not wait for bytes that never come.
    writer->setFileSize(kKey, 0);
    EXPECT_EQ(manager->read(kKey, 0, small, sizeof(small)), 0);
}

TEST_F(ManagerReadTest, BlockedReadWakesWhenTaskDataArrives) {
    attachWriter();
    // The size is known but no byte is cached, so a read at 0 has something to wait for and does
    // not take the position for the end of the file.
    writer->setFileSize(kKey, 4096);
    auto reading = std::async(std::launch::async, [this] {
        std::string out(100, '\0');
        int n = manager->read(kKey, 0, reinterpret_cast<uint8_t*>(out.data()), 100);
        return std::make_pair(n, out);
    });
    auto task = makeTask();
    // Covers bytes 0 to 99, just what the reader asked for. The message may arrive before or after
    // the read begins; both orders must give the same result.
    send(task, dataMessage(kKey, 0, pattern(0, 100)));
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto [n, out] = reading.get();
    ASSERT_EQ(n, 100);
    EXPECT_EQ(out, pattern(0, 100));
}

TEST_F(ManagerReadTest, BlockedReadEndsWithExitRequestWhenManagerStops) {
    attachWriter();
    // No data is ever sent in this test, so the stop is the only thing that can end the read.
    writer->setFileSize(kKey, 4096);
    auto reading = std::async(std::launch::async, [this] {
        uint8_t buffer[64];
        return manager->read(kKey, 0, buffer, sizeof(buffer));
    });
    // Whether the reader is blocked yet or not, the answer is the same.
    manager->stop();
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(reading.get(), kExitRequest);
}

TEST_F(ManagerReadTest, DeletedCacheFileIsRescuedOnceAndReadAgain) {
    attachWriter();
    writer->setFileSize(kKey, 4096);
    auto running = makeTask();
    Peer::addRunningTask(*manager, running);
    // strdup() copies up to the first zero byte, so this relies on pattern() having none in the
    // range. The heap copy is handed to the writer; the test keeps no pointer to it and does not
    // free it.
    writer->insertBuffer(0, 200, reinterpret_cast<uint8_t*>(strdup(pattern(0, 200).c_str())), kKey, 0);
    ASSERT_TRUE(
        turbo::testkit::waitUntil([&] { return writer->getDataSize(kKey) >= 200; }, std::chrono::milliseconds(30000)));
    // Removed behind the writer's back, and only after it has reported the 200 bytes. The manager
    // thus still believes they are cached when the read comes.
    ASSERT_EQ(::unlink(cacheOps->getFileFullPath(kKey).c_str()), 0);

    auto reading = std::async(std::launch::async, [this] {
        std::string out(50, '\0');
        int n = manager->read(kKey, 0, reinterpret_cast<uint8_t*>(out.data()), 50);
        return std::make_pair(n, out);
    });
    // The rescue stops the tasks and resets the entry; then the bytes come again.
    // The count goes up as the rescue begins; its task stop follows.
    ASSERT_TRUE(
        turbo::testkit::waitUntil([&] { return Peer::cacheFileDeletedCount(*manager) == 1 && running->isStopped(); },
                                  std::chrono::milliseconds(30000)));
    // Must follow the wait above: bytes inserted while the rescue is still resetting the entry
    // could be dropped with it, and the reader would keep waiting.
    writer->insertBuffer(0, 200, reinterpret_cast<uint8_t*>(strdup(pattern(0, 200).c_str())), kKey, 0);
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto [n, out] = reading.get();
    EXPECT_EQ(n, 50);
    EXPECT_EQ(out, pattern(0, 50));
    // Still 1 after the read has succeeded, so the blocked reader did not start a second rescue
    // while it waited for the new bytes.
    EXPECT_EQ(Peer::cacheFileDeletedCount(*manager), 1);
}

TEST_F(ManagerReadTest, RecordedErrorClearsOnlyWhenReadingAtFirstMissingByte) {
    attachWriter();
    writer->setFileSize(kKey, 4096);
    // Bytes 0 to 99 are cached, which makes 100 the first missing byte. The two reads below differ
    // only in whether they start there.
    writer->insertBuffer(0, 100, reinterpret_cast<uint8_t*>(strdup(pattern(0, 100).c_str())), kKey, 0);
    ASSERT_TRUE(
        turbo::testkit::waitUntil([&] { return writer->getDataSize(kKey) >= 100; }, std::chrono::milliseconds(30000)));
    // The recorded code comes back from read() negated, so 404 is seen as -404 and cannot be
    // mistaken for a byte count.
    writer->setErrorCode(kKey, 404);
    Peer::setSchedulePausedByError(*manager, true);
    uint8_t buffer[10];

    // Elsewhere: the error stays and is the answer.
    EXPECT_EQ(manager->read(kKey, 300, buffer, sizeof(buffer)), -404);
    EXPECT_EQ(writer->getErrorCode(kKey), 404);

    // At the first missing byte the scheduler retries the range.
    manager->read(kKey, 100, buffer, 0);
    // The read at 100 asked for zero bytes, so none need to arrive for it to return; its position
    // alone triggers the retry. The error, the event and the pause flag are settled on the queue,
    // hence the drain before checking them.
    drain();
    EXPECT_EQ(writer->getErrorCode(kKey), 0);
    EXPECT_EQ(scheduler->count(velora::DLEventHlsOpen), 1);
    EXPECT_FALSE(Peer::schedulePausedByError(*manager));
}

TEST_F(ManagerReadTest, UnexpectedSeeksCoalesceWhileOneIsQueued) {
    turbo::Gate gate;
    // Hold the queue so both notices meet a pending event.
    Peer::queue(*manager).post(TURBO_HERE, [&gate] { gate.wait(); });
    manager->notifySeeked(ReadPositionChangeReason::SeekForward);
    manager->notifySeeked(ReadPositionChangeReason::SeekBackward);
    gate.open();
    // Besides letting the event be handled, this makes sure the posted lambda is done with the
    // gate, which it holds by reference, before the test returns.
    drain();
    // Two notices, one event. Had the queue been free, the first event could have been handled
    // before the second notice came, and the count could be 2.
    EXPECT_EQ(scheduler->count(velora::DLEventUnexpectedSeek), 1);

    // This reason takes another path: it raises a plain seek event, counted apart from the
    // unexpected one above.
    manager->notifySeeked(ReadPositionChangeReason::SeekWhileReadingFirstPackets);
    drain();
    EXPECT_EQ(scheduler->count(velora::DLEventSeek), 1);
}

TEST_F(ManagerReadTest, SeeksOfServerWithoutRangesOnlyUpdateRanges) {
    // With a range result of 0, seek reasons that raise events in the test above raise none.
    // Without ranges a server cannot start a download in the middle of the file.
    Peer::setRangeResult(*manager, 0);
    manager->notifySeeked(ReadPositionChangeReason::SeekForward);
    manager->notifySeeked(ReadPositionChangeReason::SeekWhileReadingFirstPackets);
    // Needed for the zero counts to mean anything: without it an event could still be waiting in
    // the queue.
    drain();
    EXPECT_EQ(scheduler->count(velora::DLEventUnexpectedSeek), 0);
    EXPECT_EQ(scheduler->count(velora::DLEventSeek), 0);
}

// Restores the process's network type.
struct NetworkTypeGuard {
    // Runs as well when a failed ASSERT leaves the test early. The type is shared by the whole
    // process, so a leftover value would change how later tests behave.
    ~NetworkTypeGuard() { velora::NetworkUtil::setNetworkType(velora::NetworkUtil::kTypeUnknown); }
};

TEST_F(ManagerReadTest, CellularAllowancePausesRunAheadTaskAndWifiReadResumesIt) {
    NetworkTypeGuard restore;
    attachWriter();
    writer->setFileSize(kKey, 4096);
    // The reader stays at 0, so the distance a task has run ahead equals its own position. The
    // first block takes it to 300, past the allowance of 100, and the 10 bytes after it bring the
    // pause.
    Peer::setMobileAllowance(*manager, true, 100);
    provider->readPosition = 0;
    velora::NetworkUtil::setNetworkType(0);
    auto task = makeTask(0, -1);
    Peer::addRunningTask(*manager, task);
    ASSERT_EQ(task->start(), 0);
    // Declared outside the locked block so that the request outlives it: the lock covers only the
    // copy from the shared list, and respond() and data() run without it.
    std::shared_ptr<dltasktest::FakeRequest> request;
    {
        std::lock_guard guard(requestsMutex);
        ASSERT_FALSE(requests.empty());
        request = requests.back();
    }
    request->respond(206, {{"Content-Range", "bytes 0-4095/4096"}, {"Content-Length", "4096"}});
    request->data(pattern(0, 300));
    // The task moves its position once the block is handed over; the next
    // block is judged with the first one counted.
    request->data(pattern(300, 10));
    drain();
    EXPECT_TRUE(task->isPaused());
    EXPECT_TRUE(Peer::pausedForMobileCache(*manager));

    velora::NetworkUtil::setNetworkType(1);
    uint8_t buffer[10];
    // Bytes 0 to 309 were delivered before the pause, so this read is served from the cache and
    // need not wait for the paused task. The read itself is what makes the manager look at the
    // network type again and resume.
    EXPECT_EQ(manager->read(kKey, 0, buffer, sizeof(buffer)), 10);
    drain();
    EXPECT_FALSE(task->isPaused());
    EXPECT_FALSE(Peer::pausedForMobileCache(*manager));
}

// Scheduler with fixed answers and no segment adjustment of its own, so a test can state which
// segments count as downloaded without running any download.
class SegmentsScheduler final : public velora::DLScheduler {
public:
    using velora::DLScheduler::DLScheduler;
    int getType() const override { return 1; }
    bool isSubDLSchedulerTaskPaused() override { return false; }
    bool dealWithSpecialEvent(velora::DLEventType, const velora::DLTaskPtr&, int) override { return true; }
    void adjustSegmentsIfNeeded(velora::DLEventType) override {}
    // Replaces the inherited set without taking a lock, so call it before the scheduler is given
    // to the manager.
    void setDownloaded(std::set<int32_t> nos) { _downloadedTsNos = std::move(nos); }
};

TEST_F(ManagerReadTest, PlayableRangesOfPlaylistJoinConsecutiveSegments) {
    attachWriter();
    velora::DLHLSParserPtr parser(new velora::DLHLSParser());
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n";
    for (int i = 0; i < 7; ++i) text += "#EXTINF:10,\nhttp://media.test/s" + std::to_string(i) + ".ts\n";
    text += "#EXT-X-ENDLIST\n";
    std::string out;
    // The probe answers live even though the text ends with an end tag. The type becomes VOD only
    // in parseFinish(), so the order probe, parse, finish matters.
    ASSERT_EQ(parser->probe(text.data(), text.size()), velora::kDLMediaTypeM3u8Live);
    parser->setBaseUrl("http://media.test/index.m3u8");
    parser->parse(text.data(), text.size(), out);
    ASSERT_EQ(parser->parseFinish(out), velora::kDLMediaTypeM3u8Vod);
    Peer::setHlsParser(*manager, parser);
    Peer::setMediaType(*manager, velora::kDLMediaTypeM3u8Vod);
    auto segments = std::make_shared<SegmentsScheduler>(manager, manager);
    // Segments 3 and 4 are left out to make a gap, so the result must have two ranges.
    segments->setDownloaded({0, 1, 2, 5, 6});
    Peer::setScheduler(*manager, segments);

    manager->_onRange2Position(true);
    // The listener's fields are shared with the manager's threads, so they are read under its
    // mutex.
    std::lock_guard guard(listener->mutex);
    ASSERT_EQ(listener->rangeReports, 1);
    // Times are in milliseconds, with 10 seconds a segment. Segments 0 to 2 join into 0 to 30000;
    // 5 and 6 start after five segments, at 50000, and end at 70000. The total is the playable
    // time, 30000 + 20000 = 50000, and not the end of the last range.
    EXPECT_EQ(listener->ranges, (velora::DLManagerListener::PlayableRanges{{0, 30000}, {50000, 70000}}));
    EXPECT_EQ(listener->rangesTotal, 50000);
}

TEST_F(ManagerReadTest, WriterCompletionStopsTimerAndIsRelayed) {
    attachWriter();
    manager->onInfo(DLInfoMsgCompleted, 0, 0, "");
    // onInfo() only queues the message, so neither the flag nor the listener can be relied on
    // before this.
    drain();
    EXPECT_TRUE(Peer::fileCacheCompleted(*manager));
    EXPECT_EQ(listener->ofType(DLInfoMsgCompleted).size(), 1u);
}

// A variant takes the main download over after the master was told complete:
// the completion must neither hold nor stop the scheduler for the variant,
// whether the manager handled it before the take-over or only after.
TEST_F(ManagerReadTest, ARestartedMainDownloadIsNotCompleteAndIsScheduled) {
    attachWriter();
    manager->onInfo(DLInfoMsgCompleted, 0, 0, "");
    drain();
    ASSERT_TRUE(Peer::fileCacheCompleted(*manager));
    ASSERT_FALSE(Peer::schedulerTimerStarted(*manager));
    // Posted, so that it runs on the manager's queue after the completion has been handled; this
    // is the first of the two orders.
    Peer::post(*manager, [&] { manager->restartMainDownload(); });
    drain();
    EXPECT_FALSE(Peer::fileCacheCompleted(*manager));
    EXPECT_TRUE(Peer::schedulerTimerStarted(*manager));

    // Told before the restart, handled after it: stale. The manager's queue
    // is held until the restart has run.
    std::promise<void> release;
    // share() gives a handle that can be copied along with the lambda, which a plain future would
    // not allow.
    Peer::post(*manager, [held = release.get_future().share()] { held.wait(); });
    manager->onInfo(DLInfoMsgCompleted, 0, 0, "");
    // Called directly this time. Posted, it would line up behind the held step and the completion,
    // and the order under test would be lost.
    manager->restartMainDownload();
    release.set_value();
    drain();
    // The completion was queued before the restart, so it belongs to the old download and must not
    // mark the new one complete, though it is handled later.
    EXPECT_FALSE(Peer::fileCacheCompleted(*manager));
    EXPECT_TRUE(Peer::schedulerTimerStarted(*manager));

    // The restarted download's own completion counts.
    manager->onInfo(DLInfoMsgCompleted, 0, 0, "");
    drain();
    EXPECT_TRUE(Peer::fileCacheCompleted(*manager));
    EXPECT_FALSE(Peer::schedulerTimerStarted(*manager));
}

TEST_F(ManagerReadTest, WriterEntryNoticesGoToProviderNotListener) {
    attachWriter();
    manager->onInfo(DLInfoMsgEntryPartial, 0, 0, "seg");
    // Sent right after the entry notice as a control: since the error reaches the listener with
    // its code intact, the missing notice was held back and not merely late.
    manager->onInfo(DLInfoMsgError, -5, 0, "");
    drain();
    EXPECT_TRUE(listener->ofType(DLInfoMsgEntryPartial).empty());
    auto errors = listener->ofType(DLInfoMsgError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].a, -5);
}

// ---- Stream information ----

TEST_F(ManagerReadTest, StreamInfoReachesSchedulerAndHandsOnTheStoredResolutions) {
    const std::string stored = R"({"resolutionList":[{"width":1280,"height":720,"bandwidth":"800000","url":"a"}]})";
    struct Case {
        const char* name;
        bool withWriter;
        std::string resolutions;
    };
    // Order matters. The cases share one fixture, and a writer attached by a later case stays
    // attached, so the case without one must come first.
    const Case cases[] = {
        {"no writer", false, ""},
        {"nothing stored, no variants", true, ""},
        {"stored resolutions", true, stored},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Events and messages pile up across the cases, so each one is judged by the increase over
        // these counts.
        const int before = scheduler->count(velora::DLEventStreamInfoParsed);
        const size_t infosBefore = listener->ofType(DLInfoMsgResolutionInfo).size();
        if (c.withWriter && !writer) attachWriter();
        if (writer) writer->setResolutionInfo(kKey, c.resolutions);
        manager->notifyStreamInfoParsed();
        drain();
        EXPECT_EQ(scheduler->count(velora::DLEventStreamInfoParsed), before + 1);
        auto infos = listener->ofType(DLInfoMsgResolutionInfo);
        // Without resolutions the listener hears nothing, yet the scheduler event above is still
        // expected; the two do not depend on each other.
        if (c.resolutions.empty()) {
            EXPECT_EQ(infos.size(), infosBefore);
        } else {
            ASSERT_EQ(infos.size(), infosBefore + 1);
            EXPECT_EQ(infos.back().text, c.resolutions);
        }
    }
}

// Without stored resolutions the variants of a parsed master playlist are
// turned into them, stored with the writer and handed on.
TEST_F(ManagerReadTest, StreamInfoOfMasterPlaylistStoresAndHandsOnItsVariants) {
    attachWriter();
    // Type and parse state are put back to undecided so that the message sent below is examined as
    // a possible playlist.
    Peer::setMediaType(*manager, velora::kDLMediaTypeUnknown);
    Peer::setHlsParseFinished(*manager, false);
    velora::DLHLSParserPtr parser(new velora::DLHLSParser());
    parser->setBaseUrl(kUrl);
    Peer::setHlsParser(*manager, parser);
    const std::string master =
        "#EXTM3U\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=1280x720\nlow.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=1920x1080\nhigh.m3u8\n";
    auto task = makeTask();
    send(task, dataMessage(kKey, 0, master));
    // The end of the task completes the parse. Only then is the playlist known to be a master,
    // which the type check below confirms before the variants are asked for.
    send(task, stateMessage(kKey, kDLTaskStateFinished, 0));
    drain();
    ASSERT_EQ(Peer::mediaType(*manager), velora::kDLMediaTypeM3u8Other);

    manager->notifyStreamInfoParsed();
    drain();
    auto infos = listener->ofType(DLInfoMsgResolutionInfo);
    ASSERT_EQ(infos.size(), 1u);
    // The parts come from both variants: width 1280 from the low one, height 1080 and bandwidth
    // 2000000 from the high one. Sizes are JSON numbers, while the bandwidth is a quoted string.
    for (const char* part : {"\"width\":1280", "\"height\":1080", "\"bandwidth\":\"2000000\"", "resolutionList"}) {
        EXPECT_NE(infos[0].text.find(part), std::string::npos) << part << " in " << infos[0].text;
    }
    // The writer must hold the very text the listener got, so that a later request can be answered
    // from the store.
    EXPECT_EQ(writer->getResolutionInfo(kKey), infos[0].text);
}

// ---- Hole queries over the real cache files ----

class ManagerDiskCacheTest : public ManagerFixture {
protected:
    void SetUp() override {
        ManagerFixture::SetUp();
        attachDiskWriter();
    }
    // Caches bytes of one cache entry the way range tasks deliver them, and
    // waits until the writer has them in its file.
    void cache(const std::string& index, int64_t size, std::vector<std::pair<int64_t, int64_t>> blocks,
               int32_t segment = -1) {
        // Compared below with all the bytes the writer holds for the entry. Blocks must therefore
        // not overlap, and the entry must be empty at the start, or the two never match and the
        // wait runs out.
        int64_t total = 0;
        for (const auto& [pos, len] : blocks) {
            auto task = makeTask(pos, pos + len - 1, segment);
            // Ranges include their last byte: the block {2000, 500} of a 5000-byte entry becomes
            // "bytes 2000-2499/5000" with a length of 500.
            send(task, headMessage(index, 206,
                                   {{"Content-Range", "bytes " + std::to_string(pos) + "-" +
                                                          std::to_string(pos + len - 1) + "/" + std::to_string(size)},
                                    {"Content-Length", std::to_string(len)}}));
            send(task, dataMessage(index, pos, pattern(pos, len)));
            total += len;
        }
        drain();
        ASSERT_TRUE(
            turbo::testkit::waitUntil([&] { return writer->getDownloadFileSize(index) == total; }, kWriterGuard));
    }
    static constexpr std::chrono::milliseconds kWriterGuard{60000};
};

TEST_F(ManagerDiskCacheTest, NextFillPositionIsTheFirstMissingByteFromTheReader) {
    cache(kKey, 5000, {{0, 1000}, {2000, 500}});
    struct Case {
        int64_t reader;
        int64_t expected;
    };
    // Bytes 0 to 999 and 2000 to 2499 are cached. A reader inside a cached block gets the byte
    // after it, so 999 gives 1000 and 2499 gives 2500; one in a hole, such as 1500, gets its own
    // position. A reader at -1 is treated like one at 0.
    const Case cases[] = {{-1, 1000}, {0, 1000}, {999, 1000}, {1500, 1500}, {2000, 2500}, {2499, 2500}, {4000, 4000}};
    for (const Case& c : cases) {
        provider->readPosition = c.reader;
        // The argument does not move the search: the reader does.
        for (int64_t limit : {int64_t{0}, int64_t{4999}}) {
            EXPECT_EQ(manager->findNextFillBytePosition(limit), c.expected) << "reader " << c.reader;
        }
    }
}

TEST_F(ManagerDiskCacheTest, SegmentIsDownloadedOnlyWhenItsCacheFileIsComplete) {
    velora::DLHLSParserPtr parser(new velora::DLHLSParser());
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n";
    for (int i = 0; i < 3; ++i) text += "#EXTINF:10,\nhttp://media.test/s" + std::to_string(i) + ".ts\n";
    text += "#EXTINF:10,\nfile:///media/local.ts\n#EXT-X-ENDLIST\n";
    std::string out;
    ASSERT_EQ(parser->probe(text.data(), text.size()), velora::kDLMediaTypeM3u8Live);
    // A local playlist may name local segments.
    parser->setBaseUrl("file:///media/index.m3u8");
    parser->parse(text.data(), text.size(), out);
    ASSERT_EQ(parser->parseFinish(out), velora::kDLMediaTypeM3u8Vod);
    ASSERT_EQ(parser->getSegmentUrlForIndex(3), "file:///media/local.ts");
    Peer::setHlsParser(*manager, parser);
    Peer::setMediaType(*manager, velora::kDLMediaTypeM3u8Vod);
    // As the playlist's first bytes do: the entry becomes a playlist whose
    // segments have cache files of their own.
    writer->notifyProbeM3u8MediaType();
    writer->setMediaType(velora::kDLMediaTypeM3u8Vod);
    auto name = [&](int32_t segment) {
        // The cache name depends on the key, the segment's address and its index, so all three
        // must match what the manager uses or its lookup finds no file.
        return CacheUtils::getTsUrlHash(kKey, parser->getSegmentUrlForIndex(segment), segment);
    };
    // Segments 0 and 1 need an entry before their bytes arrive. Segment 2 gets none, which makes
    // it the case with nothing cached.
    for (int32_t segment : {0, 1}) writer->onNewURL(name(segment), segment, true);
    cache(name(0), 300, {{0, 300}}, 0);
    // The response declares 300 bytes in all but only 0 to 119 arrive. The segment is therefore
    // incomplete, and its first missing byte is 120, as checked below.
    cache(name(1), 300, {{0, 120}}, 1);

    EXPECT_TRUE(manager->isM3u8TsDownloaded(0));
    EXPECT_FALSE(manager->isM3u8TsDownloaded(1)) << "partly cached";
    EXPECT_FALSE(manager->isM3u8TsDownloaded(2)) << "nothing cached";
    EXPECT_TRUE(manager->isM3u8TsDownloaded(3)) << "a local file needs no download";
    EXPECT_FALSE(manager->isM3u8TsDownloaded(4)) << "no such segment";
    EXPECT_EQ(manager->findTsFilledBytePosition(1), 120);
    // A stopped writer answers nothing, which is no proof of a download.
    writer->stop();
    // The same segment counted as downloaded a moment ago and its file has not changed; only the
    // writer's state differs.
    EXPECT_FALSE(manager->isM3u8TsDownloaded(0));
}

}  // namespace
}  // namespace mgrtest
