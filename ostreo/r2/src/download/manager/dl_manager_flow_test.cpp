// The manager's pause and resume, flow-control limits, buffer-limit resumes,
// task-count changes, preview announcements, specific data and main-user
// changes.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/cache/testing/dl_asset_writer_test_doubles.h"
#include "ostreo/r2/src/download/hls/parser/dl_hls_parser.h"
#include "ostreo/r2/src/download/manager/testing/dl_manager_services_test_support.h"
#include "ostreo/r2/src/download/suggest_switch_same_source_manager.h"
#include "ostreo/r2/src/utils/network_util.h"

namespace svctest {
namespace {

using Peer = dl::DLManagerServicesTestPeer;

// Restores the process-wide network type a test changes.
class FlowNetworkType {
public:
    // The constructor saves the value found at entry, and the destructor puts it back even when a
    // failed ASSERT leaves the test early. Declare it before the first setNetworkType call, or it
    // would save the changed value.
    FlowNetworkType() : _saved(velora::NetworkUtil::getNetworkType()) {}
    ~FlowNetworkType() { velora::NetworkUtil::setNetworkType(_saved); }

private:
    int32_t _saved;
};

// Two adjoining ranges with svcTask's default scheduler and one distant range tagged for the
// sub-scheduler, all under the same key. Tests use the split to tell a pause of one scheduler's
// tasks from a pause of the whole manager.
struct FlowTasks {
    std::shared_ptr<dl::DLTask> main1 = svcTask("svckey", 0, 999);
    std::shared_ptr<dl::DLTask> main2 = svcTask("svckey", 1000, 1999);
    std::shared_ptr<dl::DLTask> sub = svcTask("svckey", 5000, 5999, velora::kTaskSchedulerSub);
    void addTo(dl::DLManager& m) {
        // The manager is handed the same task objects this struct holds, so a test reads each
        // task's pause state straight from its own pointers.
        for (const auto& t : {main1, main2, sub}) Peer::addTask(m, t);
    }
};

TEST(DLManagerFlowTest, PauseThenResumeMovesEveryTask) {
    SvcManager s;
    auto& m = *s.manager;
    FlowTasks tasks;
    tasks.addTo(m);
    EXPECT_EQ(m.pause(velora::kDLManagerPauseReasonStopCaching), 0);
    // State is read after a flush, so the checks do not depend on which part of pause() acts at
    // once and which part runs on the manager's queue.
    Peer::flush(m);
    EXPECT_TRUE(m.isPaused());
    EXPECT_TRUE(m.isDataDownloadPaused());
    EXPECT_EQ(Peer::pauseReason(m), velora::kDLManagerPauseReasonStopCaching);
    for (const auto& t : {tasks.main1, tasks.main2, tasks.sub}) {
        EXPECT_TRUE(t->isPaused());
        // The tasks carry the manager-paused reason, not the stop-caching reason given to pause().
        // The caller's reason stays on the manager, as the check before the loop shows.
        EXPECT_EQ(t->getPauseReason(), dl::DLManager::kDLTaskPauseReasonManagerPaused);
    }
    EXPECT_EQ(m.resume(), 0);
    Peer::flush(m);
    EXPECT_FALSE(m.isPaused());
    EXPECT_EQ(Peer::pauseReason(m), 0);
    for (const auto& t : {tasks.main1, tasks.main2, tasks.sub}) EXPECT_FALSE(t->isPaused());
    // The whole message list is compared, so a second paused or running message, or the reverse
    // order, fails here too.
    EXPECT_EQ(s.listener->infos(), (std::vector<SvcInfo>{{DLInfoMsgPaused, 0, 0, ""}, {DLInfoMsgRunning, 0, 0, ""}}));
}

TEST(DLManagerFlowTest, ResumeLeavesTasksTheSchedulerHolds) {
    // With precise off, the paused sub-scheduler is the one hold left and the two main tasks run
    // again. With precise on, all three tasks must stay paused after resume().
    for (bool precise : {false, true}) {
        SvcManager s;
        auto& m = *s.manager;
        auto scheduler = std::make_shared<SvcScheduler>(s.manager, s.manager);
        scheduler->subPaused = true;
        scheduler->setPreciseFlowControlPaused(precise);
        Peer::setScheduler(m, scheduler);
        FlowTasks tasks;
        tasks.addTo(m);
        // No flush separates the two calls, so whatever they leave on the queue runs in order
        // inside the one flush that follows.
        m.pause(velora::kDLManagerPauseReasonStopCaching);
        m.resume();
        Peer::flush(m);
        // Precise flow control holds every task; a paused sub-scheduler its own.
        EXPECT_EQ(tasks.main1->isPaused(), precise);
        EXPECT_EQ(tasks.main2->isPaused(), precise);
        EXPECT_TRUE(tasks.sub->isPaused());
        // The scheduler was built with pointers to this manager, so it is detached before the next
        // round builds a new pair.
        Peer::setScheduler(m, nullptr);
    }
}

TEST(DLManagerFlowTest, ResumeWithoutPauseChangesNothing) {
    SvcManager s;
    auto& m = *s.manager;
    FlowTasks tasks;
    tasks.addTo(m);
    // This pauses the sub task directly while the manager itself is not paused. The resume() after
    // it still returns 0, but it must send no running message and must not lift a pause it did not
    // make.
    m.handlePauseTasks(velora::kTaskSchedulerSub, velora::kDLTaskPauseReasonControl);
    EXPECT_EQ(m.resume(), 0);
    Peer::flush(m);
    EXPECT_TRUE(s.listener->infos().empty());
    EXPECT_TRUE(tasks.sub->isPaused());
    EXPECT_FALSE(tasks.main1->isPaused());
}

TEST(DLManagerFlowTest, NoTaskIsPausedBeforeTheManagerRuns) {
    auto clock = std::make_shared<turbo::testkit::FakeClock>();
    dl::DLManagerEnv env;
    env.clock = clock;
    // The looper and the environment get the same fake clock, so no real time passes in the test.
    env.looper = turbo::Looper::create("svc_idle", 0, clock);
    auto m = std::make_shared<dl::DLManager>("svckey", nullptr, nullptr, env);
    FlowTasks tasks;
    tasks.addTo(*m);
    // This manager is built by hand instead of through SvcManager and has not been started. A
    // refused pause returns false and leaves the task's own state alone.
    EXPECT_FALSE(m->pauseDLTasks(velora::kTaskSchedulerNone, velora::kDLTaskPauseReasonControl));
    EXPECT_FALSE(tasks.main1->isPaused());
    m->stop();
}

TEST(DLManagerFlowTest, FlowControlLimitsByNetworkAndTaskCount) {
    FlowNetworkType restore;
    struct Case {
        int32_t network;
        bool needMobile;
        bool ignoreWithSeveral;
        int32_t taskCount;
        int64_t max;
        int64_t min;
    };
    // In the max and min columns, -1 means that no limit was taken. The last two rows differ in
    // the setting that ignores limits for several tasks: three tasks with it on give -1, and two
    // tasks with it off get the Wi-Fi pair again.
    const Case cases[] = {
        {1, false, true, 1, 30000, 10000},                                      // Wi-Fi
        {-2, false, true, 1, 30000, 10000},                                     // nothing reported yet counts as Wi-Fi
        {0, true, true, 1, 8000, 4000},                                         // mobile with its own limits
        {0, false, true, 1, -1, -1},                                            // mobile without them
        {7, true, true, 1, 8000, 4000},                                         // any other type is mobile
        {1, true, true, 2, -1, -1},                                             // several tasks pace themselves
        {0, true, true, 3, -1, -1},         {1, true, false, 2, 30000, 10000},  // unless the setting is off
    };
    for (const auto& c : cases) {
        // A new manager for each row keeps limits accepted in one row from showing up in a later
        // row that expects -1.
        SvcManager s;
        auto& m = *s.manager;
        velora::NetworkUtil::setNetworkType(c.network);
        Peer::setIgnoreFlowControlWithSeveralTasks(m, c.ignoreWithSeveral);
        // Both counts get the same value, so the row does not depend on which of the two the limit
        // check reads.
        Peer::setTaskCounts(m, c.taskCount, c.taskCount);
        m.setFlowControlLimit(true, 30000, 10000, c.needMobile, 8000, 4000);
        EXPECT_EQ(m.getFlowControlLimitMaxTimeMs(), c.max) << c.network << " " << c.needMobile << " " << c.taskCount;
        EXPECT_EQ(m.getFlowControlLimitMinTimeMs(), c.min) << c.network << " " << c.needMobile << " " << c.taskCount;
        // The precise flag is taken from the first argument even in rows where both limits stay
        // -1, so the two are decided separately.
        EXPECT_TRUE(m.isEnabledPreciseFlowControl());
    }
}

TEST(DLManagerFlowTest, FlowControlLimitIsIgnoredWhilePreviewRuns) {
    FlowNetworkType restore;
    velora::NetworkUtil::setNetworkType(1);
    SvcManager s;
    auto& m = *s.manager;
    Peer::setMediaType(m, velora::kDLMediaTypeM3u8Vod, true);
    Peer::setPreview(m, true, false);
    // An ASSERT, because the checks below mean nothing unless preview is really on: they would
    // then measure the ordinary Wi-Fi path.
    ASSERT_TRUE(m.isPreviewSchedulerEnabled());
    // The entire call is dropped, not just the numbers: the limits stay at -1 and the precise flag
    // stays off although the first argument is true.
    m.setFlowControlLimit(true, 30000, 10000, true, 8000, 4000);
    EXPECT_EQ(m.getFlowControlLimitMaxTimeMs(), -1);
    EXPECT_FALSE(m.isEnabledPreciseFlowControl());
}

TEST(DLManagerFlowTest, BufferLimitResumesOnlyMainFileTasksNearThePlayer) {
    SvcManager s;
    auto& m = *s.manager;
    // With one byte per millisecond, the range starts 10000 and 50000 stand for 10,000 ms and
    // 50,000 ms. The window passed below is in microseconds, so 20000000 is 20,000 ms.
    s.provider->bytesPerMs = 1;  // byte position = media ms
    auto near = svcTask("svckey", 10000, 19999);
    auto far = svcTask("svckey", 50000, 59999);
    // This task has a segment key, not the manager's own key. Its range starts at 0, nearest to
    // the player, so it can stay paused only because of the key.
    auto segment = svcTask("svckey_ts_0", 0, 999);
    for (const auto& t : {near, far, segment}) {
        Peer::addTask(m, t);
        // The tasks are paused with the buffer-limit reason, the kind of pause this resume path is
        // meant to lift.
        t->pause(true, dl::DLManager::kDLTaskPauseReasonBufferLimit);
    }
    Peer::setBufferLimitPaused(m, true);
    // 10 s ahead of play is within 20 s; 50 s is not.
    EXPECT_TRUE(m.onCheckDLBufferLimitResume(nullptr, 0, 20000000, false));
    EXPECT_FALSE(near->isPaused());
    EXPECT_TRUE(far->isPaused());
    EXPECT_TRUE(segment->isPaused());
    // The manager's flag is cleared once something has resumed, even though the far task is still
    // held. That is why the flag is set again before the forced call.
    EXPECT_FALSE(Peer::bufferLimitPaused(m));

    Peer::setBufferLimitPaused(m, true);
    m.handleResumeTaskIfPausedByDLBufferLimit();  // forced
    EXPECT_FALSE(far->isPaused());
    // Forcing drops the distance check but not the key check: the far task runs again and the
    // segment task stays paused.
    EXPECT_TRUE(segment->isPaused());
}

TEST(DLManagerFlowTest, BufferLimitTimeFarOffDoesNotWrap) {
    SvcManager s;
    auto& m = *s.manager;
    // A position that maps to a time whose microseconds exceed int64: held at
    // the limit, so the task stays paused (and nothing overflows).
    s.provider->fixedTimeMs = std::numeric_limits<int64_t>::max() / 10;
    // The fixed time is about 9.2e17 ms. Times 1000 that is about 9.2e20 us, well past the int64
    // maximum of about 9.2e18.
    auto task = svcTask("svckey", 0, 999);
    Peer::addTask(m, task);
    task->pause(true, dl::DLManager::kDLTaskPauseReasonBufferLimit);
    Peer::setBufferLimitPaused(m, true);
    // The play position is hugely negative, so subtracting it from a time held at the int64
    // maximum would overflow as well: about 9.2e18 plus 4.6e18. Both steps have to be held at the
    // limit for the task to count as far away.
    EXPECT_FALSE(m.onCheckDLBufferLimitResume(nullptr, std::numeric_limits<int64_t>::min() / 2, 20000000, false));
    EXPECT_TRUE(task->isPaused());
    // Nothing resumed, so the flag stays set and a later check can try again.
    EXPECT_TRUE(Peer::bufferLimitPaused(m));
}

TEST(DLManagerFlowTest, BufferLimitWithoutTasksOrProvider) {
    SvcManager s;
    auto& m = *s.manager;
    Peer::setBufferLimitPaused(m, true);
    m.setDownloadInfoProvider(nullptr);
    // Without a provider the check gives up before touching the flag, even though the last
    // argument is true.
    EXPECT_FALSE(m.onCheckDLBufferLimitResume(nullptr, 0, 0, true));
    EXPECT_TRUE(Peer::bufferLimitPaused(m));
    m.setDownloadInfoProvider(s.provider);
    // With a provider but no tasks, nothing resumes and the result is again false, yet the flag is
    // cleared because no task is left for it to describe.
    EXPECT_FALSE(m.onCheckDLBufferLimitResume(nullptr, 0, 0, true));
    EXPECT_FALSE(Peer::bufferLimitPaused(m));
}

TEST(DLManagerFlowTest, MaxTaskCountChangesReachTheScheduler) {
    SvcManager s;
    auto& m = *s.manager;
    auto scheduler = std::make_shared<SvcScheduler>(s.manager, s.manager);
    Peer::setScheduler(m, scheduler);
    Peer::setTaskCounts(m, 2, 2);
    // Zero is refused and 2 equals the current count, so neither call may reach the scheduler as
    // an event.
    m.setMaxTaskCount(0);
    m.setMaxTaskCount(2);
    Peer::flush(m);
    EXPECT_TRUE(scheduler->events.empty());
    m.setMaxTaskCount(3);
    Peer::flush(m);
    EXPECT_EQ(m.getConfigMaxTaskCount(), 3);
    // One accepted change gives exactly one event; the two ignored calls must not add late ones.
    EXPECT_EQ(scheduler->events, std::vector<velora::DLEventType>{velora::DLEventMaxTaskCountChanged});

    // The large interleaved strategy takes its count from the option, 5 by
    // default.
    m.handleSwitchToLargeInterleavedAVDLStrategy(2);
    // The argument passed is 2, yet the count becomes 5 and later 4, so the count does not come
    // from the argument.
    EXPECT_EQ(m.getConfigMaxTaskCount(), 5);
    {
        // The inner scope releases the provider's lock before the manager is called, because the
        // strategy switch reads this option through the same provider.
        std::lock_guard guard(s.provider->mutex);
        s.provider->options["vl_lilav_cache_thread"] = "4";
    }
    m.handleSwitchToLargeInterleavedAVDLStrategy(2);
    EXPECT_EQ(m.getConfigMaxTaskCount(), 4);
    Peer::setScheduler(m, nullptr);
}

// A cache writer that falls back to memory can hold only one task's data:
// it brings the manager down to one task and keeps it there until it writes
// to disk again.
TEST(DLManagerFlowTest, MemoryModeHoldsTheManagerAtOneTask) {
    SvcManager s;
    auto& m = *s.manager;
    auto scheduler = std::make_shared<SvcScheduler>(s.manager, s.manager);
    Peer::setScheduler(m, scheduler);
    Peer::setTaskCounts(m, 3, 3);
    // The writer is built with the manager as its last pointer argument before the paths, which is
    // how a mode change made on the writer can reach the manager.
    auto writer = std::make_shared<DLAssetWriter>("svckey", nullptr, s.provider, s.manager, "", "",
                                                  std::make_unique<writer_test::FakeCacheOps>("/nonexistent/"));
    Peer::setWriter(m, writer);
    writer->updateMemoryMode(true);
    ASSERT_TRUE(m.isMemoryMode());
    Peer::flush(m);
    // The second flush covers work that tasks run by the first one may have queued in turn.
    Peer::flush(m);
    // The count falls from 3 to 1 without any setMaxTaskCount call from the test, and the
    // scheduler hears of it once.
    EXPECT_EQ(m.getConfigMaxTaskCount(), 1);
    EXPECT_EQ(scheduler->events, std::vector<velora::DLEventType>{velora::DLEventMaxTaskCountChanged});

    // While the writer is in memory mode every one of these requests is turned down. The event
    // count is checked as well, since a refused change must not be announced.
    for (int32_t refused : {2, 3, 5}) m.setMaxTaskCount(refused);
    Peer::flush(m);
    EXPECT_EQ(m.getConfigMaxTaskCount(), 1);
    EXPECT_EQ(scheduler->events.size(), 1u);

    writer->updateDiskMode();
    // The test asks for 3 again after the return to disk. This time the request is accepted and
    // produces the second event.
    m.setMaxTaskCount(3);
    Peer::flush(m);
    EXPECT_EQ(m.getConfigMaxTaskCount(), 3);
    EXPECT_EQ(scheduler->events.size(), 2u);
    // The manager holds the writer and the writer was given the manager, so the test takes them
    // apart before both go out of scope.
    Peer::setWriter(m, nullptr);
    Peer::setScheduler(m, nullptr);
}

// ---- Preview and specific data ----

TEST(DLManagerPreviewTest, EnablePreviewReadsOnlyOneOrOff) {
    SvcManager s;
    auto& m = *s.manager;
    Peer::setMediaType(m, velora::kDLMediaTypeM3u8Vod, true);
    {
        std::lock_guard guard(s.provider->mutex);
        s.provider->options["rw.instance.preview_scheduler_params"] = "{\"interval\":10}";
    }
    // The mobile argument is true here so that the later needMobileFlowControl check can see
    // enablePreview clear it. The first argument is false, which leaves precise flow control off.
    m.setFlowControlLimit(false, 1, 1, true, 1, 1);
    // An empty value changes nothing: preview stays off here, and the same call further down
    // leaves it on after "1" has enabled it.
    m.enablePreview(3, "");
    EXPECT_FALSE(m.isPreviewSchedulerEnabled());
    m.enablePreview(3, "1");
    EXPECT_TRUE(m.isPreviewSchedulerEnabled());
    EXPECT_FALSE(Peer::needMobileFlowControl(m));
    EXPECT_EQ(m.getPreviewSchedulerParams(), "{\"interval\":10}");
    m.enablePreview(3, "");
    EXPECT_TRUE(m.isPreviewSchedulerEnabled());
    // The value is compared as a whole, so "10" is not taken for "1" and switches preview off.
    m.enablePreview(3, "10");
    EXPECT_FALSE(m.isPreviewSchedulerEnabled());
    // Preview is turned on again first, so that "0" has something to switch off.
    m.enablePreview(3, "1");
    m.enablePreview(3, "0");
    EXPECT_FALSE(m.isPreviewSchedulerEnabled());
    Peer::flush(m);
}

int flowCountSegments(const std::string& json) {
    int n = 0;
    // Each entry has one "no": key, so a text with entries for segments 3 and 5 counts 2. The
    // search goes on from at + 1; starting at the same position would find the same match forever.
    for (size_t at = json.find("\"no\":"); at != std::string::npos; at = json.find("\"no\":", at + 1)) ++n;
    return n;
}

TEST(DLManagerPreviewTest, SegmentAnnouncementsComeInBatchesOfAHundred) {
    SvcManager s;
    auto& m = *s.manager;
    Peer::setMediaType(m, velora::kDLMediaTypeM3u8Vod, true);
    Peer::setPreview(m, true, false);
    // The burst runs as one piece of work on the manager's queue, so a delayed send cannot split
    // it. It leaves 250 - 100 - 100 = 50 segments pending, and a second entry for 7 would make
    // that 51.
    Peer::onQueue(m, [&] {
        for (int32_t no = 0; no < 250; ++no) m.handlePreviewTsWriteCompleted(no);
        // Announced again: no second entry.
        m.handlePreviewTsWriteCompleted(7);
    });
    auto batches = s.listener->infosOf(DLInfoMsgPreviewInfo);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(flowCountSegments(batches[0].text), 100);
    EXPECT_EQ(flowCountSegments(batches[1].text), 100);
    // In these batches arg1 is -1, not a segment number; the numbers travel in the text.
    EXPECT_EQ(batches[0].arg1, -1);
    EXPECT_EQ(Peer::pendingPreviewSegments(m).size(), 50u);

    // The rest goes out once, 100 ms after the burst.
    s.clock->advanceUs(99000);
    ASSERT_TRUE(s.clock->waitForPending(1));
    Peer::flush(m);
    // At 99 ms the delay has not run out, so still just the two full batches have been sent. The
    // next 1000 us bring the clock to exactly 100 ms.
    EXPECT_EQ(s.listener->infosOf(DLInfoMsgPreviewInfo).size(), 2u);
    s.clock->advanceUs(1000);
    ASSERT_TRUE(s.clock->waitForPending(1));
    Peer::flush(m);
    batches = s.listener->infosOf(DLInfoMsgPreviewInfo);
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(flowCountSegments(batches[2].text), 50);
    // Segment 249 is the last of the burst, so finding it here shows that the remainder holds the
    // tail and not a repeat of an earlier batch.
    EXPECT_NE(batches[2].text.find("\"no\":249"), std::string::npos);
    EXPECT_TRUE(Peer::pendingPreviewSegments(m).empty());
}

TEST(DLManagerPreviewTest, SegmentWhoseKeyIsMissingWaits) {
    SvcManager s;
    auto& m = *s.manager;
    velora::DLHLSParserPtr parser(new velora::DLHLSParser());
    parser->setBaseUrl("http://127.0.0.1:9/v/index.m3u8");
    const std::string text =
        "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nplain0.ts\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"k.key\"\n#EXTINF:2,\nseg1.ts\n#EXT-X-ENDLIST\n";
    std::string out;
    // The playlist is probed, parsed and finished before the parser goes to the manager. The key
    // tag stands between the two entries, so plain0.ts has no key and seg1.ts needs k.key.
    parser->probe(text.data(), text.size());
    parser->parse(text.data(), text.size(), out);
    parser->parseFinish(out);
    Peer::setParser(m, parser);
    Peer::setMediaType(m, velora::kDLMediaTypeM3u8Vod, true);
    Peer::setPreview(m, true, false);
    Peer::onQueue(m, [&] {
        // The segment with the missing key is announced first, which also shows that it does not
        // hold up segment 0 behind it.
        m.handlePreviewTsWriteCompleted(1);
        m.handlePreviewTsWriteCompleted(0);
    });
    // Only the segment without a key is queued; the other waits for its key.
    EXPECT_EQ(Peer::pendingPreviewSegments(m), std::set<int32_t>{0});
}

TEST(DLManagerPreviewTest, PlainFileWithoutAPreviewActionAnnouncesNothing) {
    SvcManager s;
    auto& m = *s.manager;
    auto writer = std::make_shared<DLAssetWriter>("svckey", nullptr, s.provider, s.manager, "", "",
                                                  std::make_unique<writer_test::FakeCacheOps>("/nonexistent/"));
    Peer::setWriter(m, writer);
    Peer::setMediaType(m, velora::kDLMediaTypeFile, true);
    Peer::setPreview(m, true, false);
    Peer::onQueue(m, [&] {
        // At 120 entries the loop passes the batch size of 100, so a plain file treated like a
        // playlist would already have sent a message from inside it.
        for (int i = 0; i < 120; ++i)
            m.handlePreviewDataDownloadCompleted(std::make_shared<velora::DLPreviewInfo>(i, i * 1000, i * 100, 50));
    });
    // The clock moves 200 ms, twice the delay used for the last batch, so a delayed announcement
    // would have come out by now.
    s.clock->advanceUs(200000);
    ASSERT_TRUE(s.clock->waitForPending(1));
    Peer::flush(m);
    EXPECT_TRUE(s.listener->infos().empty());
    Peer::setWriter(m, nullptr);
}

TEST(DLManagerPreviewTest, SpecificDataWaitsForEverySegmentThenSendsTheirPaths) {
    SvcManager s;
    auto& m = *s.manager;
    auto ops = std::make_unique<writer_test::FakeCacheOps>("/nonexistent/");
    // The raw pointer is taken before the ops move into the writer. The writer then owns the
    // object, so the pointer is valid only as long as the writer lives.
    auto* fake = ops.get();
    auto writer = std::make_shared<DLAssetWriter>("svckey", nullptr, s.provider, s.manager, "", "", std::move(ops));
    Peer::setWriter(m, writer);
    const std::string prefix = CacheUtils::getTsUrlHashPrefix("svckey");
    // Marks a segment as fully downloaded under the hash made from the manager's key and the
    // segment number. The prefix must come from the same "svckey", or the manager would look under
    // another index.
    auto mark = [&](int32_t no) {
        fake->updateDownloadMark(CacheUtils::getTsUrlHashWithPrefix(prefix, "", no), true, false);
    };

    // A plain file takes no specific data.
    Peer::setMediaType(m, velora::kDLMediaTypeFile, true);
    m.downloadSpecificData("3,5,5");
    Peer::flush(m);
    EXPECT_FALSE(m.isSpecificDataSchedulerEnabled());

    Peer::setMediaType(m, velora::kDLMediaTypeM3u8Vod, true);
    mark(3);
    m.downloadSpecificData("3,5,5");
    Peer::flush(m);
    // The repeated 5 collapses in the set. Segment 3 was already marked before the request but
    // stays listed, because the paths go out together once 5 is there too.
    EXPECT_EQ(m.getM3u8SubSchedulerSpecificTsNos(), (std::set<int32_t>{3, 5}));
    EXPECT_TRUE(s.listener->infosOf(DLInfoMsgSpecificDataPaths).empty());

    mark(5);
    // The mark is set before this call, which then finds both segments complete. In the other
    // order 5 would still look unfinished.
    Peer::onQueue(m, [&] { m.checkM3U8SpecificTsWriteCompleted(5); });
    // The writer is not running, so its folder is empty and the paths are the
    // bare file names.
    EXPECT_EQ(s.listener->infosOf(DLInfoMsgSpecificDataPaths),
              (std::vector<SvcInfo>{{DLInfoMsgSpecificDataPaths, 0, 0,
                                     "{\"ts\":[{\"no\":3,\"path\":\"3\"},\n{\"no\":5,\"path\":\"5\"}]}"}}));
    // Sending the paths ends the request, so the specific-data scheduler is switched off.
    EXPECT_FALSE(m.isSpecificDataSchedulerEnabled());
    Peer::setWriter(m, nullptr);
}

class FlowSuggest final : public velora::SuggestSwitchSameSourceManager {
public:
    // The suggestion calls do nothing; the tests need an object whose pointer they can recognise.
    bool suggestSwitchSourceIfNeeded(int32_t, int64_t) override { return false; }
    void notifyStartSwitchSameSource() override {}
    void notifySwitchSameSourceState(int32_t) override {}
    int64_t getSuggestSwitchSourceConnectTimeUs() override { return 0; }
};

class FlowSuggestProvider final : public DownloadUserInfoProvider {
public:
    std::string getSettingOption(const std::string&) override { return {}; }
    std::string getSettingOption(const std::string&, const std::string&, const std::string&,
                                 const std::string& fallback) override {
        // Returning the caller's fallback leaves every option read this way at its default.
        return fallback;
    }
    std::shared_ptr<velora::SuggestSwitchSameSourceManager> getSuggestSwitchSameSourceManager() override {
        return suggest;
    }
    std::shared_ptr<velora::SuggestSwitchSameSourceManager> suggest = std::make_shared<FlowSuggest>();
};

TEST(DLManagerWatchLaterTest, WatchLaterInfoWithoutAWriterComesFromTheStoredIndex) {
    SvcManager s;
    const std::string url = "http://127.0.0.1:9/never-cached.mp4";
    // Nothing was stored for this address, so both sides go through the index lookup by hash. The
    // test fixes that they agree, not what the text says.
    EXPECT_EQ(s.manager->getWatchLaterInfo(url), CacheUtils::getWatchLaterInfo(CacheUtils::hashUrl(url)));
}

TEST(DLManagerWatchLaterTest, MainUserChangeTakesTheNewUsersSuggestionManager) {
    SvcManager s;
    auto& m = *s.manager;
    auto provider = std::make_shared<FlowSuggestProvider>();
    m.setDownloadInfoProvider(provider);
    m.notifyMainUserChanged();
    Peer::flush(m);
    // This compares pointers: the manager must hold the very object the new provider hands out,
    // not an equal one.
    EXPECT_EQ(Peer::suggestManager(m), provider->suggest);
    // Without a provider the manager keeps what it has.
    m.setDownloadInfoProvider(nullptr);
    m.notifyMainUserChanged();
    Peer::flush(m);
    EXPECT_EQ(Peer::suggestManager(m), provider->suggest);
}

}  // namespace
}  // namespace svctest
