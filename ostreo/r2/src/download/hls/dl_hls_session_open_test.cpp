/*
 * Drives session opens from a separate demuxer thread while the test thread plays the manager's
 * queue, then checks what the fake host and writer recorded. The first tests cover variant
 * take-over, refused or abandoned opens, the choice of address, segment opens and event routing.
 * The live tests add a fake clock and a looper, so playlist reloads happen when the test moves
 * time forward. In those, an answer only reaches the updater; the session parses it at the next
 * open, so most steps come as an answer followed by an open.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

extern "C" {
#include <libavutil/dict.h>
}

#include "ostreo/r2/src/download/cache/dl_asset_writer_listener.h"
#include "ostreo/r2/src/download/task/dl_m3u8_live_playlist_updater.h"
#include "ostreo/r2/src/download/hls/dl_hls_session.h"
#include "ostreo/r2/src/download/hls/testing/dl_hls_session_test_doubles.h"
#include "ostreo/r2/src/download/dl_types.h"
#include "ostreo/turbo/test_support.h"

namespace hls_session_open_test {

using hlssessiontest::HlsSessionRig;
using turbo::testkit::waitUntil;
using velora::DLHlsSession;

// An upper limit in real time for waits on other threads. A passing test goes on as soon as its
// condition holds, so the size does not slow it down.
constexpr std::chrono::seconds kGuard{20};

// The variant lines are relative; resolved against the master's address they become kLow and kMid.
// The two bandwidths differ, so a test can tell which variant's value was handed over.
const std::string kMasterText =
    "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\nlow/index.m3u8\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=1400000,RESOLUTION=1280x720\nmid/index.m3u8\n";
const std::string kLow = "http://origin.test/v/low/index.m3u8";
const std::string kMid = "http://origin.test/v/mid/index.m3u8";

// Opens on a demuxer thread while the test plays the manager's queue.
int openOnDemuxer(HlsSessionRig& rig, const std::string& name, AVDictionary** options = nullptr,
                  const std::function<void()>& beforeQueueRuns = nullptr) {
    // Starts at 1, so a run that stored no result cannot pass for the 0 of a successful open.
    int result = 1;
    std::thread demuxer([&] { result = rig.session->hlsOpenPlaylist(name, options); });
    // The queue may run only after the demuxer thread has posted; run earlier it would find
    // nothing, and the open would stay waiting.
    EXPECT_TRUE(waitUntil([&] { return rig.host->pendingCount() > 0; }, kGuard));
    // At this point the demuxer thread has done its part before the post and the queued part has
    // not begun, which lets a test check the order of the two.
    if (beforeQueueRuns) beforeQueueRuns();
    rig.host->runQueue();
    demuxer.join();
    return result;
}

// Follows three opens: a first variant, the same one again, and another. The counters show that
// the first and third restart the main download and the second does not.
TEST(HlsSessionOpenTest, VariantTakesTheMainDownloadOverOncePerName) {
    HlsSessionRig rig;
    rig.feed(kMasterText, {});
    ASSERT_EQ(openOnDemuxer(rig, kMid), 0);
    EXPECT_EQ(rig.host->getRedirUrl(), kMid);
    EXPECT_TRUE(rig.session->isHlsPlaylistOpened());
    // The take-over resets the parse state, so the type, the finished flag and the variant count
    // of the master are gone although the open succeeded.
    EXPECT_EQ(rig.session->getMediaType(), velora::kDLMediaTypeUnknown);
    EXPECT_FALSE(rig.session->isHlsParseFinished());
    EXPECT_EQ(rig.session->getParser()->getPlaylistCount(), 0);
    EXPECT_EQ(rig.host->countRecord("stopAllTasks"), 1u);
    EXPECT_EQ(rig.host->countRecord("restartMainDownload"), 1u);
    const std::string index = HlsSessionRig::kIndex;
    for (const std::string& call : {"deleteFile " + index, "resetUrlIndex " + index, "setDestUrl " + index + " " + kMid,
                                    "setBandWidth " + index + " 1400000"}) {
        // A count of exactly one per call, arguments included, shows that the entry was redirected
        // to kMid once and with that variant's own bandwidth.
        EXPECT_EQ(rig.host->writer->countCalls(call), 1u) << call;
    }
    // Still one event after this open; the take-over posts it without a task.
    ASSERT_EQ(rig.host->posted().size(), 1u);
    EXPECT_EQ(rig.host->posted()[0].event, velora::DLEventHlsPlaylistParsed);
    EXPECT_EQ(rig.host->posted()[0].task, nullptr);

    // The demuxer opens the playlist it already plays again: nothing restarts.
    ASSERT_EQ(openOnDemuxer(rig, kMid), 0);
    EXPECT_EQ(rig.host->countRecord("stopAllTasks"), 1u);
    EXPECT_EQ(rig.host->countRecord("deleteIdxAndContent"), 0u);

    // Another name first drops the cached entry, then restarts on it.
    ASSERT_EQ(openOnDemuxer(rig, kLow, nullptr,
                            [&] { EXPECT_EQ(rig.host->countRecord("deleteIdxAndContent " + index), 1u); }),
              0);
    EXPECT_EQ(rig.host->getRedirUrl(), kLow);
    EXPECT_EQ(rig.host->countRecord("stopAllTasks"), 2u);
    EXPECT_EQ(rig.host->countRecord("restartMainDownload"), 2u);
    // The master's variant table went with the first take-over.
    EXPECT_EQ(rig.host->writer->calls().back(), "setBandWidth " + index + " ");
}

// With the source already switched, the open records the new address and returns before it stops
// tasks or resets the parser.
TEST(HlsSessionOpenTest, SwitchedSourceKeepsItsDownload) {
    HlsSessionRig rig;
    rig.feed(kMasterText, {});
    rig.host->switchState = DLHlsSession::kSwitchStateSwitched;
    ASSERT_EQ(openOnDemuxer(rig, kMid), 0);
    EXPECT_EQ(rig.host->getRedirUrl(), kMid);
    EXPECT_EQ(rig.host->countRecord("handleSwitchSourceIfNeed"), 1u);
    EXPECT_EQ(rig.host->countRecord("stopAllTasks"), 0u);
    EXPECT_EQ(rig.host->countRecord("restartMainDownload"), 0u);
    // The type found in the master text is still there, which shows that resetParse was not
    // reached.
    EXPECT_EQ(rig.session->getMediaType(), velora::kDLMediaTypeM3u8Other);
}

TEST(HlsSessionOpenTest, ForceMemoryModeCountsWhateverItsValue) {
    HlsSessionRig rig;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "force_memory_mode", "", 0);
    ASSERT_EQ(openOnDemuxer(rig, kMid, &options), 0);
    av_dict_free(&options);
    EXPECT_EQ(rig.host->writer->countCalls("updateMemoryMode 1"), 1u);
    // This open passes no options, so the count stays at 1: the option acts on the open that
    // carries it.
    ASSERT_EQ(openOnDemuxer(rig, kMid), 0);
    EXPECT_EQ(rig.host->writer->countCalls("updateMemoryMode 1"), 1u);
}

// The refused task is destroyed inside the post, and its wake-up ends the wait. The open can
// therefore run on the test thread without anyone playing the queue.
TEST(HlsSessionOpenTest, RefusedPostEndsTheOpenAtOnce) {
    HlsSessionRig rig;
    rig.host->refuseTasks = true;
    EXPECT_EQ(rig.session->hlsOpenPlaylist(kMid, nullptr), 0);
    // The work itself did not run, so the address is untouched; the 0 above is merely the initial
    // result.
    EXPECT_EQ(rig.host->getRedirUrl(), "");
    EXPECT_EQ(rig.host->pendingCount(), 0u);
}

// One reason to abandon the wait: a name for the test's label and a function that puts the fake
// host into that state.
struct ExitCase {
    const char* name;
    std::function<void(hlssessiontest::HlsFakeHost&)> arrange;
};

class HlsOpenExitTest : public ::testing::TestWithParam<ExitCase> {};

// A queue that never gets to the open must not hold the demuxer once the
// play is interrupted or the manager is gone.
TEST_P(HlsOpenExitTest, WaitIsGivenUp) {
    HlsSessionRig rig;
    // Arranged before the open, so the first wait slice that passes without a wake-up is enough to
    // end it.
    GetParam().arrange(*rig.host);
    EXPECT_EQ(rig.session->hlsOpenPlaylist(kMid, nullptr), DLHlsSession::kHlsOpenExit);
    // The posted open still runs later, without a waiter.
    EXPECT_EQ(rig.host->runQueue(), 1u);
    // The late task still takes the variant over: it holds the session and its own wait object, so
    // the abandoned open did it no harm.
    EXPECT_EQ(rig.host->getRedirUrl(), kMid);
}

// One case for each of the four checks the wait loop makes after a slice, in a different order
// from the loop's.
INSTANTIATE_TEST_SUITE_P(
    Interruptions, HlsOpenExitTest,
    ::testing::Values(ExitCase{"Seek", [](auto& host) { host.provider->interruptedBySeek = true; }},
                      ExitCase{"ReadInterrupt", [](auto& host) { host.provider->readInterrupted = true; }},
                      ExitCase{"NotRunning", [](auto& host) { host.running = false; }},
                      ExitCase{"NoProvider", [](auto& host) { host.provider = nullptr; }}),
    [](const auto& info) { return std::string(info.param.name); });

// Fills the addresses in from the lowest rank upwards, so each new one has to beat those already
// set.
TEST(HlsSessionOpenTest, MainRequestUrlTakesTheFirstThatApplies) {
    velora::DLMainRequestUrls urls{"u", "redir", "", "", "", "https"};
    EXPECT_EQ(DLHlsSession::chooseMainRequestUrl(urls, false), "redir");
    // Ignoring redirects skips "redir", and the https address then comes before the plain "u".
    EXPECT_EQ(DLHlsSession::chooseMainRequestUrl(urls, true), "https");
    urls.recordSwitchUrl = "record";
    // The recorded switch address beats "redir" even though redirects are allowed here.
    EXPECT_EQ(DLHlsSession::chooseMainRequestUrl(urls, false), "record");
    urls.switchUrl = "switch";
    urls.switchRedirUrl = "switchRedir";
    EXPECT_EQ(DLHlsSession::chooseMainRequestUrl(urls, false), "switchRedir");
    // The same flag skips the switch's own redirect address, which leaves "switch" ahead of
    // "record".
    EXPECT_EQ(DLHlsSession::chooseMainRequestUrl(urls, true), "switch");
    EXPECT_EQ(DLHlsSession::chooseMainRequestUrl(velora::DLMainRequestUrls{"u", "", "", "", "", ""}, false), "u");
}

// Compares the two settings of the performance switch when the writer opens the segment, fails, or
// is missing. The rig's default configuration has the switch on.
TEST(HlsSessionOpenTest, SegmentOpenTellsTheScheduler) {
    HlsSessionRig rig;
    EXPECT_EQ(rig.session->hlsOpenTs("main_contents/3", 3), 0);
    EXPECT_EQ(rig.session->getHlsOpenType(), DLHlsSession::kHlsOpenTypeTs);
    // The writer opens the segment's own cache file, not the playlist's.
    EXPECT_EQ(rig.host->writer->countCalls("hlsOpenTs 3 main_contents/3"), 1u);
    ASSERT_EQ(rig.host->posted().size(), 1u);
    EXPECT_EQ(rig.host->posted()[0].event, velora::DLEventHlsOpenTs);
    EXPECT_EQ(rig.host->posted()[0].argument, 3);
    // With the performance switch a failing writer open is the answer.
    rig.host->writer->openTsResult = -5;
    EXPECT_EQ(rig.session->hlsOpenTs("http://origin.test/v/s4.ts", 4), -5);
    // Still the one event of the first open: the failed one returned before it could post.
    EXPECT_EQ(rig.host->posted().size(), 1u);
    rig.host->withWriter = false;
    EXPECT_EQ(rig.session->hlsOpenTs("http://origin.test/v/s4.ts", 4), -1);

    // With the switch off, the same failure and then a missing writer both give 0, and both opens
    // post their event.
    velora::DLHlsConfig plain;
    plain.enablePerformanceOptimize = false;
    HlsSessionRig other(plain);
    other.host->writer->openTsResult = -5;
    EXPECT_EQ(other.session->hlsOpenTs("http://origin.test/v/s4.ts", 4), 0);
    other.host->withWriter = false;
    EXPECT_EQ(other.session->hlsOpenTs("http://origin.test/v/s5.ts", 5), 0);
    EXPECT_EQ(other.host->posted().size(), 2u);
}

// Sends the same event three times: with a scheduler, without one, and with the manager stopped.
// Only the first reaches the scheduler's list.
TEST(HlsSessionOpenTest, EventsWithoutSchedulerOrWhileStoppedGoNowhere) {
    HlsSessionRig rig;
    rig.session->onDLEvent(velora::DLEventTaskFinish, nullptr, -1);
    EXPECT_EQ(rig.host->schedulerEvents.size(), 1u);
    rig.host->scheduler = false;
    turbo::testkit::LogCapture logs;
    rig.session->onDLEvent(velora::DLEventTaskFinish, nullptr, -1);
    // The 5 is the number of DLEventTaskFinish as the log line prints it.
    EXPECT_EQ(logs.count("_onDLEvent error no _DLScheduler 5"), 1u);
    rig.host->scheduler = true;
    rig.host->running = false;
    rig.session->onDLEvent(velora::DLEventTaskFinish, nullptr, -1);
    // The scheduler is back but the running check comes before the forwarding, so the list keeps
    // its single entry.
    EXPECT_EQ(rig.host->schedulerEvents.size(), 1u);
}

// --- Live playlists ---

std::string liveText(int sequence, int count, bool ended = false) {
    // Segment names carry their sequence number: liveText(10, 3) lists seg10.ts to seg12.ts, 6 s
    // each. Overlapping calls therefore name the same segments, which the merge tests rely on.
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(sequence) + "\n";
    for (int i = 0; i < count; ++i) text += "#EXTINF:6.0,\nseg" + std::to_string(sequence + i) + ".ts\n";
    if (ended) text += "#EXT-X-ENDLIST\n";
    return text;
}

// A session rig set up as a live stream, whose updater runs on a looper with a fake clock. Reloads
// become due when a test advances the clock, not with real time.
struct LiveRig {
    explicit LiveRig(std::string freeFlow = "") : freeFlowEnable(std::move(freeFlow)), rig(config()) {
        rig.host->liveStream = true;
        rig.host->proxy = true;
        rig.host->taskLooper = looper;
        // The first text, downloaded by the main task: three 6 s segments.
        rig.feed(liveText(10, 3), {40});
    }
    velora::DLHlsConfig config() {
        velora::DLHlsConfig c;
        c.liveUpdaterLooper = looper;
        c.freeFlowEnable = freeFlowEnable;
        return c;
    }
    // Waits until something is pending on the fake clock. Called after each advance, so the looper
    // has caught up before a test counts requests.
    void idle() { ASSERT_TRUE(clock->waitForPending(1)); }
    // The playlist request the updater made last.
    std::shared_ptr<dl::DLTask> reload(size_t n) {
        std::shared_ptr<dl::DLTask> task;
        // The request is made before the task starts it.
        EXPECT_TRUE(waitUntil(
            [&] {
                // Requests are counted from 1 by the callers, so the first reload is entry 0 of
                // the list.
                auto request = rig.host->requests.at(n - 1);
                task = request ? request->task() : nullptr;
                return task != nullptr;
            },
            kGuard));
        return task;
    }
    // Answers reload n and returns once the updater holds the body as its latest text. An open
    // right after this is then sure to see it.
    void answer(size_t n, const std::string& body) {
        auto task = reload(n);
        ASSERT_NE(task, nullptr);
        dl_owner_test::playAnswer(*task, 200, body);
        ASSERT_TRUE(
            waitUntil([&] { return rig.session->getLivePlaylistUpdater()->getLatestPlaylistData() == body; }, kGuard));
        idle();
    }

    std::shared_ptr<turbo::testkit::FakeClock> clock = std::make_shared<turbo::testkit::FakeClock>();
    std::shared_ptr<turbo::Looper> looper = turbo::Looper::create("hls_session_live_test", 0, clock);
    std::string freeFlowEnable;
    // Declared last because config() reads looper and freeFlowEnable while rig is being
    // constructed, and members are initialised in the order of their declaration.
    HlsSessionRig rig;
};

// Takes one stream through its life: a first open without a refreshed text, a merge, an unchanged
// text, and the end list that turns it into an on-demand playlist.
TEST(HlsSessionLiveTest, RefreshesMergeIntoStableSegmentNumbersUntilTheEndList) {
    LiveRig live;
    HlsSessionRig& rig = live.rig;
    const std::string name = rig.host->url;
    ASSERT_EQ(rig.session->getMediaType(), velora::kDLMediaTypeM3u8Live);

    // The first open starts the updater; it has no text yet.
    turbo::testkit::LogCapture logs;
    ASSERT_EQ(openOnDemuxer(rig, name), 0);
    ASSERT_NE(rig.session->getLivePlaylistUpdater(), nullptr);
    EXPECT_EQ(rig.host->writer->countCalls("updateMemoryMode 1"), 1u);
    EXPECT_EQ(logs.count("playlist not updated"), 1u);

    // Two segments more, two fewer at the front.
    const std::string second = liveText(12, 3);
    live.answer(1, second);
    EXPECT_EQ(rig.host->countRecord("doCreateDLTask " + name + " -1 -1 -1 1"), 1u);
    // Taken before the open, so the check after it counts the resets of this refresh alone.
    const size_t resetsBefore = rig.host->writer->countCalls("resetUrlIndex");
    ASSERT_EQ(openOnDemuxer(rig, name), 0);
    EXPECT_EQ(rig.host->writer->countCalls("resetUrlIndex"), resetsBefore + 1);
    auto parser = rig.session->getParser();
    // The first text has segments 10 to 12 and the second 12 to 14. Segment 12 is shared, so the
    // merge makes five, and seg10.ts stays in front though the new text no longer lists it.
    ASSERT_EQ(parser->segmentCount(), 5);
    EXPECT_EQ(parser->getSegmentUrlForIndex(0), "http://origin.test/v/seg10.ts");
    EXPECT_EQ(parser->getSegmentUrlForIndex(4), "http://origin.test/v/seg14.ts");
    // Four segments of 6000 ms come before index 4, so it starts at 24000.
    EXPECT_EQ(parser->getSegmentStartPos(4), 24000);
    EXPECT_EQ(rig.session->getM3U8SegmentNo("http://origin.test/v/seg13.ts", 0), 3);
    EXPECT_EQ(rig.session->getM3U8SegmentNoBySequenceNo("http://origin.test/v/seg14.ts", 14), 4);
    // A separate parser without any merge produces the expected text, so the check shows that the
    // cached playlist holds the refreshed segments only, not the merged five.
    std::string rewritten;
    {
        velora::DLHLSParser plain;
        plain.probe(second.data(), second.size());
        plain.setBaseUrl(name);
        plain.parse(second.data(), second.size(), rewritten);
        plain.parseFinish(rewritten);
    }
    const std::string index = HlsSessionRig::kIndex;
    EXPECT_EQ(rig.host->writer->file(index).substr(0, rewritten.size()), rewritten);
    EXPECT_EQ(rig.host->writer->calls().back(), "notifyProbeM3u8MediaType");
    // Two calls with the same size: the first text and this one have equal lengths, as their
    // sequence numbers all have two digits.
    EXPECT_EQ(rig.host->writer->countCalls("setFileSize " + index + " " + std::to_string(rewritten.size())), 2u);
    EXPECT_EQ(rig.host->writer->countCalls("setHlsURLs 5"), 1u);
    EXPECT_EQ(rig.session->getMediaType(), velora::kDLMediaTypeM3u8Live);

    // The same text again changes nothing that was numbered.
    ASSERT_EQ(openOnDemuxer(rig, name), 0);
    EXPECT_EQ(rig.session->getParser()->segmentCount(), 5);

    // The stream ends: an on-demand playlist from now on.
    live.clock->advanceUs(6100000);
    live.idle();
    live.answer(2, liveText(13, 3, true));
    ASSERT_EQ(openOnDemuxer(rig, name), 0);
    EXPECT_EQ(rig.session->getMediaType(), velora::kDLMediaTypeM3u8Vod);
    // The session let go of the updater by itself; later opens of this name no longer go through a
    // refresh.
    EXPECT_EQ(rig.session->getLivePlaylistUpdater(), nullptr);
    EXPECT_TRUE(rig.session->isHlsParseFinished());
    EXPECT_EQ(rig.host->getRedirUrl(), name);
    EXPECT_EQ(rig.host->writer->countCalls("updateDiskMode"), 1u);
    EXPECT_EQ(rig.host->writer->countCalls("setMediaType 2"), 1u);
    // The last text lists segments 13 to 15, of which only 15 is new, so five become six.
    EXPECT_EQ(rig.session->getParser()->segmentCount(), 6);
}

// The updater reloads every third of the playlist's duration, which the
// session hands it in microseconds from what it parsed last.
TEST(HlsSessionLiveTest, ReloadPeriodFollowsTheParsedDuration) {
    LiveRig live;
    HlsSessionRig& rig = live.rig;
    ASSERT_EQ(openOnDemuxer(rig, rig.host->url), 0);
    const std::string shortText =
        "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:11\n#EXTINF:2,\nseg11.ts\n"
        "#EXTINF:2,\nseg12.ts\n#EXTINF:2,\nseg13.ts\n";
    live.answer(1, shortText);
    // The refresh parses 6 s of segments: later reloads every 2 s.
    ASSERT_EQ(openOnDemuxer(rig, rig.host->url), 0);
    // The reload already planned keeps the period of the first text (18 s).
    live.clock->advanceUs(5900000);
    live.idle();
    EXPECT_EQ(rig.host->requests.count(), 1u);
    live.clock->advanceUs(200000);
    live.idle();
    ASSERT_EQ(rig.host->requests.count(), 2u);
    // No open follows this answer, so the session does not parse its 18 s and the updater keeps
    // the 2 s period.
    live.answer(2, liveText(12, 3));
    // The same check on both sides of the new period: 1.9 s brings no request, 2.1 s the third
    // one.
    live.clock->advanceUs(1900000);
    live.idle();
    EXPECT_EQ(rig.host->requests.count(), 2u);
    live.clock->advanceUs(200000);
    live.idle();
    EXPECT_EQ(rig.host->requests.count(), 3u);
}

// A refresh past the playlist cap is not taken: the cached text stays and
// the open still succeeds with it.
TEST(HlsSessionLiveTest, OversizedRefreshLeavesTheCachedPlaylist) {
    LiveRig live;
    HlsSessionRig& rig = live.rig;
    ASSERT_EQ(openOnDemuxer(rig, rig.host->url), 0);
    // Segments 11 to 13 after 10 to 12 add one, which is why four segments are expected at the
    // end.
    live.answer(1, liveText(11, 3));
    ASSERT_EQ(openOnDemuxer(rig, rig.host->url), 0);
    const std::string cached = rig.host->writer->file(HlsSessionRig::kIndex);
    const size_t sizeCalls = rig.host->writer->countCalls("setFileSize");
    live.clock->advanceUs(6100000);
    live.idle();
    auto task = live.reload(2);
    ASSERT_NE(task, nullptr);
    // The filler alone is one byte over the cap, and the header line in front adds a few more.
    const auto tooLarge = static_cast<size_t>(dl::DLM3u8LivePlaylistUpdater::kMaxPlaylistBytes + 1);
    task->dispatchDLTaskMessage(dl_owner_test::headMessage(200));
    task->dispatchDLTaskMessage(dl_owner_test::dataMessage("#EXTM3U\n" + std::string(tooLarge, '#')));
    live.idle();
    // Checked before the open, so the refresh is known to have been turned down when the session
    // asks for the latest text.
    ASSERT_EQ(rig.session->getLivePlaylistUpdater()->getLastErrorCode(), dl::kDLErrorPlaylistTooLarge);
    ASSERT_EQ(openOnDemuxer(rig, rig.host->url), 0);
    EXPECT_EQ(rig.host->writer->file(HlsSessionRig::kIndex), cached);
    EXPECT_EQ(rig.session->getParser()->segmentCount(), 4);
    EXPECT_EQ(rig.session->getMediaType(), velora::kDLMediaTypeM3u8Live);
    // One oversized answer does not stop the updater, so the open takes the normal refresh path
    // and not the error one.
    EXPECT_FALSE(rig.session->getLivePlaylistUpdater()->isStoppedByErrors());
    // The same latest text is parsed again; nothing new is numbered.
    EXPECT_EQ(rig.host->writer->countCalls("setFileSize"), sizeCalls + 1);
}

// Refresh bytes fetched through a proxy are reported as free-flow bytes only
// when the switch is exactly "1", as a running total.
TEST(HlsSessionLiveTest, FreeFlowCountsRefreshBytesOnlyWhenSwitchedOn) {
    // The second flag begins with "1" but is not equal to it, so a test by prefix or by non-zero
    // number would wrongly report its bytes.
    for (const std::string& flag : {std::string("1"), std::string("10")}) {
        LiveRig live(flag);
        HlsSessionRig& rig = live.rig;
        ASSERT_EQ(openOnDemuxer(rig, rig.host->url), 0);
        // No open is needed between the answers: the updater's data callback counts the bytes, not
        // the parsing.
        const std::string first = liveText(11, 3);
        live.answer(1, first);
        live.clock->advanceUs(6100000);
        live.idle();
        const std::string second = liveText(12, 3);
        live.answer(2, second);
        const auto infos = rig.host->infoList();
        if (flag != "1") {
            EXPECT_TRUE(infos.empty()) << flag;
            continue;
        }
        ASSERT_EQ(infos.size(), 2u);
        EXPECT_EQ(infos[0].type, DLInfoMsgFreeFlowBytes);
        EXPECT_EQ(infos[0].value1, static_cast<int64_t>(first.size()));
        // The second report holds both bodies together, while a report per answer would give only
        // the size of the second.
        EXPECT_EQ(infos[1].value1, static_cast<int64_t>(first.size() + second.size()));
        EXPECT_EQ(infos[1].value2, 0);
        EXPECT_EQ(rig.session->getFreeFlowDownloadedBytes(), static_cast<int64_t>(first.size() + second.size()));
    }
}

// Fails reload after reload with a 404 until the updater stops by itself, then expects the next
// open to report it.
TEST(HlsSessionLiveTest, FailedUpdaterFailsTheOpen) {
    LiveRig live;
    HlsSessionRig& rig = live.rig;
    ASSERT_EQ(openOnDemuxer(rig, rig.host->url), 0);
    auto updater = rig.session->getLivePlaylistUpdater();
    // The limit of 20 rounds turns an updater that would go on for good into a failed test instead
    // of an endless loop.
    for (size_t n = 1; !updater->isStoppedByErrors(); ++n) {
        ASSERT_LE(n, 20u);
        auto task = live.reload(n);
        ASSERT_NE(task, nullptr);
        task->dispatchDLTaskMessage(dl_owner_test::stateMessage(kDLTaskStateError, 404));
        live.idle();
        // Moves the clock far enough for the next attempt to be made, which the following round
        // then fetches as request n + 1.
        live.clock->advanceUs(4000000);
        live.idle();
    }
    // The last error was not the reload time-out, so the answer is the plain -1 and not
    // AVERROR(ETIMEDOUT).
    EXPECT_EQ(openOnDemuxer(rig, rig.host->url), -1);
}

}  // namespace hls_session_open_test
