// The manager's answers to its schedulers and their requests: provider
// queries and defaults, fast errors, task stop and reuse, tasks by scheduler,
// error reports, shared keys, and the range-support detection steps.

#include <gtest/gtest.h>

#include <climits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/download/cache/testing/dl_asset_writer_test_doubles.h"
#include "ostreo/r2/src/download/task/testing/dl_task_test_doubles.h"
#include "ostreo/r2/src/download/hls/parser/dl_hls_parser.h"
#include "ostreo/r2/src/download/manager/testing/dl_manager_services_test_support.h"
#include "ostreo/r2/src/download/net/http_params.h"
#include "ostreo/r2/src/download/suggest_switch_same_source_manager.h"

namespace svctest {
namespace {

using Peer = dl::DLManagerServicesTestPeer;

// The same getters are asked with a provider first and without one afterwards, so the defaults
// can't be mistaken for values the fixture happened to hold.
TEST(DLManagerServicesTest, ProviderQueriesAnswerTheDefaultsWithoutAProvider) {
    SvcManager s;
    auto& m = *s.manager;
    s.provider->bitRate = 800000;
    s.provider->maxBufferTimeMs = 999;
    EXPECT_EQ(m.getBitRate(), 800000);
    // 999 × 1.2 in single precision is 1198.8, truncated.
    EXPECT_EQ(m.getCurrentNeedBufferTimeMs(), 1198);

    // From here on the manager has nobody to ask. Rates, durations and positions that are unknown
    // answer -1, while amounts, counts and conversions answer 0, so callers have to test for the
    // right one of the two.
    m.setDownloadInfoProvider(nullptr);
    EXPECT_EQ(m.getBitRate(), -1);
    EXPECT_EQ(m.getDurationMs(), -1);
    EXPECT_EQ(m.getCurrentNeedBufferTimeMs(), 0);
    EXPECT_EQ(m.getReadFrameRetryCount(), 0);
    EXPECT_EQ(m.getTimePositionMsByBytePosition(5000), 0);
    EXPECT_EQ(m.getBytePositionByTimePositionMs(5000), 0);
    EXPECT_EQ(m.getMaxContinuousTaskErrorCount(velora::kDLMediaTypeFile, 3), -1);
    EXPECT_EQ(m.getSettingOption("vl_cache_thread"), "");
    EXPECT_FALSE(m.isBuffering());
    EXPECT_EQ(m.getUnexpectedSeekCount(), 0);
    EXPECT_EQ(m.getCurrentReadPosition(), -1);
    // Without a writer and with the playlist parse finished.
    Peer::setMediaType(m, velora::kDLMediaTypeFile, true);
    EXPECT_EQ(m.getFileContentLength(), -1);
    EXPECT_EQ(m.findTsFilledBytePosition(3), -1);
    EXPECT_EQ(m.findNextFillBytePosition(100), 0);
    EXPECT_EQ(m.getFileSegmentStatus(0, 10), 0);
    EXPECT_FALSE(m.isAllowNoRangeRequest());
}

// The urgent span is the configured 30 s at the media file's bit rate, which
// the file states: a huge rate makes everything ahead urgent, nothing wraps.
TEST(DLManagerServicesTest, UrgentDataSpanOfHugeBitRates) {
    constexpr int64_t kMax = LLONG_MAX;
    // One question to the manager: is the byte at `position` urgent for a reader at `read`, given
    // this bit rate?
    struct Case {
        int64_t bitRate;
        int64_t read;
        int64_t position;
        bool urgent;
    } cases[] = {
        {800000, 1000, 1000 + 3000000 - 1, true},  // 100 KB/s for 30 s
        {800000, 1000, 1000 + 3000000, false},    {kMax, 1000, 5000, true}, {kMax, 1000, kMax - 1, true},
        {kMax, kMax - 10, kMax - 1, true},        {kMax, 1000, 999, false},
    };
    // 800000 bits per second are 100000 bytes per second, or 3000000 bytes in 30 s. With the
    // reader at 1000, position 3000999 is the last urgent one and 3001000 the first that is not.
    // At the largest rate, position 999 is still not urgent because it lies behind the reader.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bitRate);
        SvcManager s;
        Peer::setMediaType(*s.manager, velora::kDLMediaTypeFile, true);
        s.provider->streamInfoParsed = true;
        s.provider->bitRate = c.bitRate;
        s.provider->readPosition = c.read;
        EXPECT_EQ(s.manager->shouldCallbackDataAsSoonAsPossible(-1, c.position), c.urgent) << c.position;
    }
}

// Three conditions have to hold together: the code is in the configured list, the provider is
// playing, and the stream info is not parsed yet. The cases break them one at a time.
TEST(DLManagerServicesTest, FastErrorsOnlyWhilePlayingBeforeStreamInfo) {
    struct Case {
        const char* codes;
        bool playing;
        bool parsed;
        int32_t error;
        bool expected;
    };
    // Error 40 against "403|404" expects false because a code has to match a whole entry, not a
    // part of one. "*" accepts an arbitrary code such as 12345, but still gives way once the
    // stream info is parsed.
    const Case cases[] = {
        {"403|404", true, false, 404, true},   {"403|404", true, false, 403, true}, {"403|404", true, false, 40, false},
        {"403|404", true, false, 500, false},  {"*", true, false, 12345, true},     {"*", true, true, 404, false},
        {"403|404", false, false, 404, false}, {"", true, false, 404, false},
    };
    // One manager serves the whole table, so each case sets the codes and both provider flags
    // again and inherits nothing from the case before.
    SvcManager s;
    for (const auto& c : cases) {
        Peer::setFastErrorCodes(*s.manager, c.codes);
        s.provider->playing = c.playing;
        s.provider->streamInfoParsed = c.parsed;
        EXPECT_EQ(s.manager->isSchedulerFastError(c.error), c.expected)
            << c.codes << " playing " << c.playing << " parsed " << c.parsed << " error " << c.error;
    }
    // Everything is set up for a true answer first, so the false below can only come from the
    // missing provider.
    Peer::setFastErrorCodes(*s.manager, "*");
    s.provider->playing = true;
    s.provider->streamInfoParsed = false;
    s.manager->setDownloadInfoProvider(nullptr);
    EXPECT_FALSE(s.manager->isSchedulerFastError(404));
}

// A stop request ends in one of three ways: the task is parked for reuse, it is stopped, or it is
// left alone because the manager doesn't run it. The counters tell these outcomes apart.
TEST(DLManagerServicesTest, StopPoolsOnlyATaskThatOwesBytesAndMayBeReused) {
    SvcManager s;
    auto& m = *s.manager;
    s.provider->allowReuse = true;
    // Nothing of 0 to 999 has arrived, so this task still owes 1000 bytes and is worth keeping.
    auto owes = svcTask("svckey", 0, 999);
    auto openEnded = svcTask("svckey", 1000, -1);  // owes nothing it knows of
    auto stranger = svcTask("svckey", 5000, 5999);
    Peer::addTask(m, owes);
    Peer::addTask(m, openEnded);

    // Reuse is allowed by both the argument and the provider here, yet the open-ended task is
    // stopped, and without known missing bytes it doesn't count as interrupted either.
    m.handleStopDLTask(openEnded, true, velora::kStopDLTaskReasonNormal);
    EXPECT_TRUE(openEnded->isStopped());
    EXPECT_EQ(Peer::parkedCount(m), 0u);
    EXPECT_EQ(Peer::interruptedTasks(m), 0);

    m.handleStopDLTask(owes, true, velora::kStopDLTaskReasonNormal);
    // A parked task leaves the running list but is not stopped; stopping it would make the later
    // reuse impossible.
    EXPECT_FALSE(owes->isStopped());
    EXPECT_EQ(Peer::parkedCount(m), 1u);
    EXPECT_EQ(m.getRunningTaskCount(), 0);

    // Not in the list: neither stopped nor counted; a bad task is counted.
    m.handleStopDLTask(stranger, false, velora::kStopDLTaskReasonBadTask);
    // The stranger was never added to the list, so its state is untouched. The bad-task counter
    // depends on the reason alone and rises to 1 even so.
    EXPECT_FALSE(stranger->isStopped());
    EXPECT_EQ(Peer::interruptedTasks(m), 0);
    EXPECT_EQ(Peer::restartedBadTasks(m), 1);

    // Without reuse a task that owes bytes is stopped and counted.
    auto second = svcTask("svckey", 0, 999);
    Peer::addTask(m, second);
    // The provider still allows reuse at this point; the false argument alone is enough to have
    // the task stopped.
    m.handleStopDLTask(second, false, velora::kStopDLTaskReasonNormal);
    EXPECT_TRUE(second->isStopped());
    EXPECT_EQ(Peer::interruptedTasks(m), 1);

    // The user forbids reuse: stopped.
    s.provider->allowReuse = false;
    auto third = svcTask("svckey", 0, 999);
    Peer::addTask(m, third);
    // The opposite split: the argument asks for reuse and the provider refuses. Parking needs the
    // consent of both.
    m.handleStopDLTask(third, true, velora::kStopDLTaskReasonNormal);
    EXPECT_TRUE(third->isStopped());
}

TEST(DLManagerServicesTest, PooledTaskIsShortenedOnlyWhenTheRequestEndsEarlier) {
    // The end of the parked task, the end of the new request, and the end the task should have
    // after it has been taken from the pool.
    struct Case {
        int64_t taskEnd;
        int64_t requestEnd;
        int64_t expectedEnd;
    };
    const Case cases[] = {
        {9999, 4999, 4999},   // ends beyond the request: soft end
        {9999, 19999, 9999},  // ends before it: keeps its end
        {-1, 4999, 4999},     // open task: soft end
        {9999, -1, 9999},     // open request: keeps its end
        {9999, 0, 9999},      // end 0 counts as none
    };
    for (const auto& c : cases) {
        SvcManager s;
        auto& m = *s.manager;
        auto task = svcTask("svckey", 1000, c.taskEnd, velora::kTaskSchedulerSub);
        // The parked task stands at byte 1000, the same place the request below starts from, so
        // only the two ends differ between the cases.
        task->setLastProcessedByte(1000);
        Peer::parkInPool(m, task);
        // Parking has to pause the task, otherwise the check further down that reuse resumes it
        // would prove nothing.
        ASSERT_TRUE(task->isPaused());
        EXPECT_EQ(m.handleCreateNormalDLTask(1000, c.requestEnd, false, velora::kTaskSchedulerMain), 0);
        // For 9999 against 4999 the task is cut to 4999; for 9999 against 19999 it stays at 9999,
        // and the bytes after that are left to a later request.
        EXPECT_EQ(task->readEndPosition(), c.expectedEnd) << c.taskEnd << " " << c.requestEnd;
        EXPECT_FALSE(task->isPaused());
        // The task was parked by the sub scheduler and is requested by the main one, so reuse has
        // to hand it over; otherwise counts and stops by scheduler would miss it.
        EXPECT_EQ(task->getTaskScheduler(), velora::kTaskSchedulerMain);
        EXPECT_EQ(Peer::reusedTasks(m), 1);
        ASSERT_EQ(m.exportRunningDLTasks().size(), 1u);
        // Comparing the pointer shows that the parked object itself runs again and that no second
        // task was created beside it.
        EXPECT_EQ(m.exportRunningDLTasks()[0], task);
    }
}

TEST(DLManagerServicesTest, TasksAreCountedExportedAndStoppedByScheduler) {
    SvcManager s;
    auto& m = *s.manager;
    auto main1 = svcTask("svckey", 0, 99);
    auto sub1 = svcTask("svckey", 100, 199, velora::kTaskSchedulerSub);
    auto main2 = svcTask("svckey", 200, 299);
    // The sub task is added between the two main ones, so the filtered exports also show that the
    // order of adding is kept.
    for (const auto& t : {main1, sub1, main2}) Peer::addTask(m, t);
    EXPECT_EQ(m.getRunningTaskCount(), 3);
    EXPECT_EQ(m.getRunningTaskCount(velora::kTaskSchedulerMain), 2);
    EXPECT_EQ(m.exportRunningDLTasks(velora::kTaskSchedulerSub), velora::DLTaskList{sub1});
    EXPECT_EQ(m.exportRunningDLTasks(velora::kTaskSchedulerMain), (velora::DLTaskList{main1, main2}));

    // Stopping one scheduler's tasks takes them out of the list as well, and the other scheduler's
    // task keeps running.
    m.handleStopTasks(velora::kTaskSchedulerMain);
    EXPECT_TRUE(main1->isStopped());
    EXPECT_TRUE(main2->isStopped());
    EXPECT_FALSE(sub1->isStopped());
    EXPECT_EQ(m.exportRunningDLTasks(), velora::DLTaskList{sub1});
}

TEST(DLManagerServicesTest, NormalErrorIsSilentWhileRangeDetectionRuns) {
    // Steps 1, 2 and 3 are the ones in which detection is under way. Each gets a fresh manager, so
    // an error state left by one step can't leak into the next.
    for (int32_t step : {1, 2, 3}) {
        SvcManager s;
        Peer::setDetect(*s.manager, step, false);
        // The same error outside detection pauses scheduling and reaches the listener, as the next
        // test shows; during detection a refused request is an expected answer.
        s.manager->handleNormalError(velora::status::kDLErrorNoRangeForbidden);
        EXPECT_TRUE(s.listener->infos().empty()) << "step " << step;
        EXPECT_FALSE(s.manager->isSchedulePausedByError());
    }
}

// The same kind of error is reported in two ways, depending on whether a task is still running
// when it arrives.
TEST(DLManagerServicesTest, NormalErrorReportsAndFailsOnlyWithoutRunningTasks) {
    SvcManager s;
    auto& m = *s.manager;
    auto task = svcTask("svckey", 0, 99);
    Peer::addTask(m, task);
    // With a task still running, the listener gets an item failure that carries the negated code
    // as its second value and the URL as its text, and no final error.
    m.handleNormalError(velora::status::kDLErrorNoRangeForbidden);
    EXPECT_TRUE(m.isSchedulePausedByError());
    EXPECT_EQ(s.listener->infos(),
              (std::vector<SvcInfo>{{DLInfoMsgItemFailed, -1, -velora::status::kDLErrorNoRangeForbidden,
                                     "http://127.0.0.1:9/media.mp4"}}));

    // This empties the running list, so the next error has nothing left that could carry the
    // download on and is reported as final, with its code as the first value.
    m.handleStopTasks(velora::kTaskSchedulerMain);
    m.handleNormalError(-403);
    EXPECT_EQ(s.listener->infosOf(DLInfoMsgError), (std::vector<SvcInfo>{{DLInfoMsgError, -403, 0, ""}}));
}

TEST(DLManagerServicesTest, PlaylistWithTooManyGivenUpSegmentsFails) {
    SvcManager s;
    // The status code goes in as a positive 404 and comes out as -404 in the error message, the
    // sign that listeners have to expect.
    s.manager->handleAllM3u8TsDownloadStatus(velora::kM3U8DownloadTooManyGivenUp, {3, 4}, 404);
    EXPECT_TRUE(s.manager->isSchedulePausedByError());
    EXPECT_EQ(s.listener->infos(), (std::vector<SvcInfo>{{DLInfoMsgError, -404, 0, ""}}));
}

TEST(DLManagerServicesTest, ConcurrenceErrorFallsBackToOneTask) {
    SvcManager s;
    Peer::setTaskCounts(*s.manager, 4, 4);
    // The maximum starts at 4 and drops straight to 1 instead of being lowered step by step.
    s.manager->handleConcurrenceError();
    EXPECT_EQ(s.listener->infos(), (std::vector<SvcInfo>{{DLInfoMsgConcurrencyFailed, 0, 0, ""}}));
    EXPECT_EQ(s.manager->getConfigMaxTaskCount(), 1);
}

// Builds a finished parser from playlist text. The base URL is set first because the segment and
// key names in the playlists are relative to it, and parseFinish comes last to close the list. The
// text collected in `out` is not needed here.
velora::DLHLSParserPtr svcPlaylist(const std::string& text) {
    velora::DLHLSParserPtr parser(new velora::DLHLSParser());
    parser->setBaseUrl("http://127.0.0.1:9/v/index.m3u8");
    std::string out;
    parser->probe(text.data(), text.size());
    parser->parse(text.data(), text.size(), out);
    parser->parseFinish(out);
    return parser;
}

TEST(DLManagerServicesTest, KeySharedBySegmentsIsRequestedUnderTheFirstIndex) {
    SvcManager s;
    auto& m = *s.manager;
    // Segments are numbered from 0 in playlist order, and a key tag covers the segments after it
    // up to the next key tag: none for 0, the first key for 1 and 2, the second for 3.
    Peer::setParser(m, svcPlaylist("#EXTM3U\n#EXT-X-TARGETDURATION:2\n"
                                   "#EXTINF:2,\nplain0.ts\n"
                                   "#EXT-X-KEY:METHOD=AES-128,URI=\"k1.key\"\n"
                                   "#EXTINF:2,\nseg1.ts\n#EXTINF:2,\nseg2.ts\n"
                                   "#EXT-X-KEY:METHOD=AES-128,URI=\"k2.key\"\n"
                                   "#EXTINF:2,\nseg3.ts\n#EXT-X-ENDLIST\n"));
    Peer::setMediaType(m, velora::kDLMediaTypeM3u8Vod, true);
    std::vector<int32_t> fetched;
    // The fetcher records the index and downloads nothing, so no key ever becomes cached and a
    // repeated request for the same segment asks again.
    m.setM3u8ItemFetchers([&](int32_t keyIndex) { fetched.push_back(keyIndex); }, nullptr);

    for (int32_t segment : {0, 1, 2, 3, 2}) m.handleDownloadM3u8KeyIfNeeded(segment);
    // Segment 0 has no key; 1 and 2 share one (the first fetch, index 1, is
    // repeated for segment 2 until the key is cached); 3 has its own.
    EXPECT_EQ(fetched, (std::vector<int32_t>{1, 1, 3, 1}));
    // 4 is the status of a segment that has no key to wait for; 0 belongs to one whose key was
    // asked for but has not arrived.
    EXPECT_EQ(m.getM3u8TsKeyDownloadStatus(0), 4);
    EXPECT_EQ(m.getM3u8TsKeyDownloadStatus(2), 0);
}

// ---- Slow connections ----

class SlowSuggest final : public velora::SuggestSwitchSameSourceManager {
public:
    // The limit is fixed at construction; passing 0 makes this double stand for a configuration
    // without a connect-time check.
    explicit SlowSuggest(int64_t limitUs) : limitUs(limitUs) {}
    // The manager calls this from its queue while the test thread reads the list, hence the lock.
    // Returning true accepts the suggestion.
    bool suggestSwitchSourceIfNeeded(int32_t reason, int64_t value) override {
        std::lock_guard guard(mutex);
        suggestions.emplace_back(reason, value);
        return true;
    }
    void notifyStartSwitchSameSource() override {}
    void notifySwitchSameSourceState(int32_t) override {}
    int64_t getSuggestSwitchSourceConnectTimeUs() override { return limitUs; }
    // Returns a copy made under the lock, so the caller can inspect it while further suggestions
    // may still come in.
    std::vector<std::pair<int32_t, int64_t>> taken() {
        std::lock_guard guard(mutex);
        return suggestions;
    }

    const int64_t limitUs;
    // Guards `suggestions`; `limitUs` is const and needs no lock.
    std::mutex mutex;
    std::vector<std::pair<int32_t, int64_t>> suggestions;
};

// A task still connecting when the configured time has passed is reported
// with its connecting time; one that answered, was redirected or is gone is
// not, and no limit means no check.
TEST(DLManagerSlowConnectionTest, OnlyATaskStillConnectingAtTheLimitIsSuggested) {
    constexpr int64_t kLimitUs = 3000000;
    // What happens to the task in the last microsecond before the limit is reached.
    enum class Then { Nothing, Answered, Redirected, Removed, NoLimit };
    struct Case {
        const char* name;
        Then then;
        bool suggested;
    };
    const Case cases[] = {
        {"still connecting", Then::Nothing, true},     {"answered in time", Then::Answered, false},
        {"redirected since", Then::Redirected, false}, {"no longer running", Then::Removed, false},
        {"no limit configured", Then::NoLimit, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SvcManager s;
        auto& m = *s.manager;
        auto suggest = std::make_shared<SlowSuggest>(c.then == Then::NoLimit ? 0 : kLimitUs);
        Peer::setSuggestManager(m, suggest);
        std::shared_ptr<dltasktest::FakeRequest> request;
        dl::DLTaskEnv env;
        env.clock = s.clock;
        env.looper = s.looper;
        // Keeps a handle on the request the task creates, so that the test can play the server
        // later. `request` is captured by reference and has to be declared before `env` for that.
        env.createRequest = [&request](const std::string& url, bool fromRedirect) {
            request = std::make_shared<dltasktest::FakeRequest>(url, fromRedirect);
            return std::static_pointer_cast<net::qo::IRequest>(request);
        };
        auto task = std::make_shared<dl::DLTask>(
            dl::DLTaskOptions{
                .index = "svckey", .url = "http://127.0.0.1:9/media.mp4", .rangeStart = 0, .rangeEnd = 999},
            env);
        task->setListener(s.manager);
        ASSERT_EQ(task->start(), 0);
        // The check is about connecting tasks, so a task that had already left that state would
        // make the negative cases pass for the wrong reason.
        ASSERT_TRUE(task->isConnecting());
        // The check finds its task by id in the running list, so the task has to be added before
        // its time runs out.
        Peer::addTask(m, task);
        // The redirect count is handed over as it stands now; a redirect before the limit makes
        // the later comparison fail, and the task is not reported.
        m.checkIfTaskConnectTimeExceedSwitchSameSourceConfig(task->getTaskId(), task->getRedirectCount());

        // The clock moves only when told to, which makes 2999999 µs a sharp boundary: the timer is
        // armed but not due.
        s.clock->advanceUs(kLimitUs - 1);
        ASSERT_TRUE(s.clock->waitForPending(1));
        EXPECT_TRUE(suggest->taken().empty()) << "not before the limit";
        switch (c.then) {
            case Then::Answered:
                request->respond(206, {{"Content-Range", "bytes 0-999/5000"}, {"Content-Length", "1000"}});
                break;
            case Then::Redirected:
                request->redirect("http://127.0.0.2:9/media.mp4");
                break;
            case Then::Removed:
                m.handleStopDLTask(task, false, static_cast<velora::StopDLTaskReason>(0));
                break;
            default:
                break;
        }
        // The missing microsecond completes 3000000 µs, so a task that is still connecting reports
        // exactly the limit as its connecting time.
        s.clock->advanceUs(1);
        ASSERT_TRUE(s.clock->waitForPending(1));
        // Lets the check on the manager's queue finish before the suggestions are read; otherwise
        // an empty list could just mean that it had not run yet.
        Peer::flush(m);
        const auto taken = suggest->taken();
        if (c.suggested) {
            ASSERT_EQ(taken.size(), 1u);
            EXPECT_EQ(taken[0].first, velora::SuggestSwitchSameSourceManager::kReasonSlowConnection);
            EXPECT_EQ(taken[0].second, kLimitUs);
        } else {
            EXPECT_TRUE(taken.empty());
        }
        task->stop();
        Peer::flush(m);
    }
}

// ---- Range-support detection ----

net::qo::HttpParams svcResponse(int32_t status, net::qo::HeaderMap headers) {
    // `headers` is a by-value parameter, so moving from it leaves the caller's case table intact.
    return net::qo::HttpParams(dltasktest::FakeResponse(status, std::move(headers)));
}

TEST(DLManagerDetectTest, FirstResponseDecidesTheResult) {
    // A result of 1 means ranges are supported, 0 that they are not, and -1 that the answer
    // decided nothing. `record` is what the manager notes down about a negative decision.
    struct Case {
        const char* name;
        int32_t status;
        net::qo::HeaderMap headers;
        int64_t start;
        int64_t end;
        int32_t expected;
        const char* record;
    };
    const Case cases[] = {
        {"206 within the request",
         206,
         {{"Content-Range", "bytes 0-1023/5000"}, {"Content-Length", "1024"}},
         0,
         1023,
         1,
         ""},
        {"206 beyond the request",
         206,
         {{"Content-Range", "bytes 0-4999/5000"}, {"Content-Length", "5000"}},
         0,
         1023,
         0,
         "0:206:0:1023"},
        {"200 with the whole file", 200, {{"Content-Length", "5000"}}, 0, 1023, 0, "0:200:0:1023"},
        {"200 for a later range", 200, {{"Content-Length", "5000"}}, 1024, 2047, 0, "0:200:1024:2047"},
        {"200 shorter than asked", 200, {{"Content-Length", "500"}}, 0, 1023, -1, ""},
        {"404", 404, {{"Content-Length", "10"}}, 0, 1023, -1, ""},
    };
    // A 206 for 0-1023 that stays inside the request proves support, while one reaching to 4999
    // shows that the end was ignored. A 200 with 5000 bytes covers more than was asked and counts
    // as no support; with 500 bytes, fewer than the 1024 asked for, it settles nothing, and
    // neither does a 404.
    for (const auto& c : cases) {
        SvcManager s;
        auto& m = *s.manager;
        auto task = svcTask("svckey", c.start, c.end);
        Peer::addTask(m, task);
        const auto params = svcResponse(c.status, c.headers);
        m.updateSupportRangeRequestFlagIfNeeded(task, &params);
        EXPECT_EQ(m.getSupportRangeDetectResult(), c.expected) << c.name;
        // Detection jumps to its final step 4 as soon as a result is known and stays at 0 while it
        // is open.
        EXPECT_EQ(Peer::detectStep(m), c.expected == -1 ? 0 : 4) << c.name;
        // The record joins a leading 0, the status and the requested start and end: status 206 for
        // 0 to 1023 gives "0:206:0:1023".
        EXPECT_EQ(Peer::detectRecord(m), c.record) << c.name;
    }
}

TEST(DLManagerDetectTest, ThreeServerErrorsWithAReaderConcludeNoRanges) {
    SvcManager s;
    auto& m = *s.manager;
    // isAllowNoRangeRequest needs a writer; a reader waiting is enough then.
    s.provider->readPosition = 0;
    auto writer = std::make_shared<DLAssetWriter>("svckey", nullptr, s.provider, s.manager, "", "",
                                                  std::make_unique<writer_test::FakeCacheOps>("/nonexistent/"));
    Peer::setWriter(m, writer);
    auto task = svcTask("svckey", 0, 1023);
    const auto params = svcResponse(503, {});
    // Two server errors may be a passing fault and leave the result at -1; the third one tips it
    // to 0.
    for (int i = 0; i < 2; ++i) m.updateSupportRangeRequestFlagIfNeeded(task, &params);
    EXPECT_EQ(m.getSupportRangeDetectResult(), -1);
    m.updateSupportRangeRequestFlagIfNeeded(task, &params);
    EXPECT_EQ(m.getSupportRangeDetectResult(), 0);
    // This conclusion is noted with a leading 1 and the status alone, which sets it apart from a
    // decision made on a single response.
    EXPECT_EQ(Peer::detectRecord(m), "1:503");
    // The third error fixes the result but leaves the step where it was; moving to 4 is left to
    // the next response.
    EXPECT_EQ(Peer::detectStep(m), 0);
    // The next examined response finds the result known.
    m.updateSupportRangeRequestFlagIfNeeded(task, &params);
    EXPECT_EQ(Peer::detectStep(m), 4);
    Peer::setWriter(m, nullptr);
}

TEST(DLManagerDetectTest, StepOneCountsConcurrencyWhenItsLastTaskAnswers) {
    SvcManager s;
    auto& m = *s.manager;
    Peer::setTaskCounts(m, 4, 1);
    // Raising the task count to 3 is what starts the probe, with detection entering step 1.
    m.handleMaxTaskCountChanged(3);
    ASSERT_EQ(Peer::detectStep(m), 1);
    ASSERT_TRUE(Peer::detectLaunched(m));
    std::vector<std::shared_ptr<dl::DLTask>> tasks;
    for (int i = 0; i < 3; ++i) {
        tasks.push_back(svcTask("svckey", i * 1000, i * 1000 + 999));
        Peer::addTask(m, tasks.back());
        // Marks the task as belonging to step 1; the count waits for the answers of tasks with
        // that mark.
        Peer::setTaskStep(m, tasks.back(), 1);
    }
    const auto unavailable = svcResponse(503, {});
    for (int i = 0; i < 3; ++i) {
        m.checkSupportRangeRequestIfNeeded(tasks[i], &unavailable);
        // INT_MAX stands for a maximum that is not determined yet, and it has to stay until the
        // last of the three tasks has answered.
        if (i < 2) {
            EXPECT_EQ(m.getDetectMaxSupportTaskCount(), INT_MAX) << i;
            EXPECT_EQ(Peer::detectStep(m), 1) << i;
        }
    }
    // Every step-1 answer failed: the maximum is 1, never 0, and step 2 probes
    // ranges with a single task.
    EXPECT_EQ(m.getDetectMaxSupportTaskCount(), 1);
    EXPECT_EQ(Peer::detectStep(m), 2);
    EXPECT_TRUE(m.isDetectingSupportRangeButNotSupportConcurrent());
}

TEST(DLManagerDetectTest, StepOneMaximumIsAnswersMinusErrors) {
    SvcManager s;
    auto& m = *s.manager;
    Peer::setTaskCounts(m, 4, 1);
    m.handleMaxTaskCountChanged(3);
    std::vector<std::shared_ptr<dl::DLTask>> tasks;
    for (int i = 0; i < 3; ++i) {
        tasks.push_back(svcTask("svckey", 0, 999));
        Peer::addTask(m, tasks.back());
        Peer::setTaskStep(m, tasks.back(), 1);
    }
    // Answers that leave range support open: one server error, two short 200s.
    const auto bad = svcResponse(503, {});
    // A 200 with 10 bytes is shorter than the 1000 requested, so it says nothing about ranges, yet
    // for the concurrency count it is an answer and not an error.
    const auto shortAnswer = svcResponse(200, {{"Content-Length", "10"}});
    m.checkSupportRangeRequestIfNeeded(tasks[0], &bad);
    m.checkSupportRangeRequestIfNeeded(tasks[1], &shortAnswer);
    // The third step-1 task is still out: no maximum yet.
    EXPECT_EQ(m.getDetectMaxSupportTaskCount(), INT_MAX);
    // The third answer goes straight to the counting method. Three answers with one error among
    // them give 3 - 1 = 2.
    m.detectMaxSupportTaskCount(tasks[2], &shortAnswer);
    EXPECT_EQ(m.getDetectMaxSupportTaskCount(), 2);
}

TEST(DLManagerDetectTest, StepTwoWithoutNoRangeAllowanceEndsUnknown) {
    SvcManager s;
    auto& m = *s.manager;
    // Without a writer requests without ranges are not allowed, so step 2
    // ends in 4 with the result still unknown.
    Peer::setDetect(m, 2, false);
    EXPECT_FALSE(m.isAllowNoRangeRequest());
    auto task = svcTask("svckey", 0, 999);
    Peer::addTask(m, task);
    // Without the step mark the response would not count as the answer to the step 2 probe.
    Peer::setTaskStep(m, task, 2);
    const auto unavailable = svcResponse(503, {});
    m.updateSupportRangeRequestFlagIfNeeded(task, &unavailable);
    EXPECT_EQ(Peer::detectStep(m), 4);
    EXPECT_EQ(m.getSupportRangeDetectResult(), -1);
}

TEST(DLManagerDetectTest, ConcurrenceErrorDuringAProbeResetsTheDetection) {
    SvcManager s;
    auto& m = *s.manager;
    Peer::setTaskCounts(m, 4, 1);
    m.handleMaxTaskCountChanged(3);
    ASSERT_EQ(Peer::detectStep(m), 1);
    // The error arrives while step 1 is still open. Together with the drop to one task it has to
    // wipe the step, the launched flag and the maximum, or a later probe would start from stale
    // values.
    m.handleConcurrenceError();
    m.handleMaxTaskCountChanged(1);
    EXPECT_EQ(Peer::detectStep(m), 0);
    EXPECT_FALSE(Peer::detectLaunched(m));
    EXPECT_EQ(m.getDetectMaxSupportTaskCount(), INT_MAX);
}

TEST(DLManagerDetectTest, SegmentRangeSupportTable) {
    SvcManager s;
    auto& m = *s.manager;
    struct Case {
        int32_t status;
        net::qo::HeaderMap headers;
        int64_t end;
        int32_t expected;
    };
    // An open-ended request has no end that the response could overrun, so its 206 counts as
    // support. Unlike the detection for the whole file, a single 500 already means no support
    // here, and there is no undecided answer.
    const Case cases[] = {
        {206, {{"Content-Range", "bytes 100-199/1000"}}, 199, 1},
        {206, {{"Content-Range", "bytes 100-999/1000"}}, 199, 0},
        {206, {{"Content-Range", "bytes 0-999/1000"}}, -1, 1},
        {200, {{"Content-Length", "1000"}}, 199, 0},
        {500, {}, 199, 0},
    };
    // The manager is shared by the cases on purpose: the answer for a segment has to follow from
    // its own response, not from an earlier one.
    for (const auto& c : cases) {
        auto task = svcTask("svckey_ts", 100, c.end);
        const auto params = svcResponse(c.status, c.headers);
        EXPECT_EQ(m.getTsSupportRangeRequestResult(task, &params), c.expected) << c.status << " end " << c.end;
    }
}

}  // namespace
}  // namespace svctest
