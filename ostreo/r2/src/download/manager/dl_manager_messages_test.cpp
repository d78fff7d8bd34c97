/*
 * Feeds task messages to a DLManager and checks what reaches the writer, the scheduler and the
 * listener. A test typically makes a task, sends it heads, data or states, and calls drain before
 * looking, because the manager handles messages on its own queue and the checks would otherwise
 * race with it. Peer sets and reads private state; the media type, the parse flag and the range
 * result have to be set before the first message, since they decide its path. Later tests create
 * real tasks through createDLTask and inspect or answer the request behind them.
 */
#include <gtest/gtest.h>

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/download/manager/testing/dl_manager_test_fixture.h"

namespace mgrtest {
namespace {

using Peer = dl::DLManagerPathsTestPeer;

class ManagerMessagesTest : public ManagerFixture {
protected:
    void SetUp() override {
        // This override replaces the fixture's SetUp, which gtest then does not call by itself.
        ManagerFixture::SetUp();
        attachWriter();
    }
    // Reads what the writer serves at pos, without blocking for more.
    std::string cached(int64_t pos, int len) {
        // The buffer starts at full length and is cut to what was really read. A read that gives
        // nothing or fails turns into an empty string, so expecting "" means nothing is cached at
        // that position.
        std::string out(static_cast<size_t>(len), '\0');
        int n = writer->readDownloadedBytes(kKey, pos, reinterpret_cast<uint8_t*>(out.data()), len);
        return n > 0 ? out.substr(0, static_cast<size_t>(n)) : std::string();
    }
};

TEST_F(ManagerMessagesTest, RangeHeadReachesWriterAndReportsContentLengthOnce) {
    auto task = makeTask(0, 999);
    const net::qo::HeaderMap head = {
        {"Content-Range", "bytes 0-999/5000"}, {"Content-Length", "1000"}, {"Content-Type", "video/mp4"}};
    send(task, headMessage(kKey, 206, head));
    // The same head again, as a second range task would bring it. The scheduler hears of both, but
    // the length is not reported twice because updateContentLength has already stored 5000.
    send(task, headMessage(kKey, 206, head));
    drain();

    // The size is the total after the slash in Content-Range, not the 1000 bytes of this one
    // answer.
    EXPECT_EQ(writer->getFileSize(kKey), 5000);
    // Users ask by the URL index they read: the demuxer's size query.
    EXPECT_EQ(manager->getFileSize(kKey), 5000);
    auto lengths = listener->ofType(DLInfoMsgContentLength);
    ASSERT_EQ(lengths.size(), 1u);
    EXPECT_EQ(lengths[0].a, 5000);
    EXPECT_EQ(scheduler->count(velora::DLEventTaskNormalHeader), 2);
    EXPECT_EQ(Peer::transferKind(*manager), 1);
}

TEST_F(ManagerMessagesTest, RedirectHeadIsNeitherCheckedNorCached) {
    // Verification is on and the head below has no Content-Type, which gets a 206 rejected in the
    // NoTypeWhileVerifying case. The redirect passing shows that it is not checked.
    Peer::setVerifyContentType(*manager, true);
    auto task = makeTask();
    send(task, headMessage(kKey, 302, {{"Location", "http://other.test/a.mp4"}, {"Content-Length", "10"}}));
    drain();

    // -1 means no size is known, so the Content-Length of 10, which belongs to the redirect's own
    // body, was not taken for the file.
    EXPECT_EQ(writer->getFileSize(kKey), -1);
    EXPECT_EQ(scheduler->count(velora::DLEventTaskNormalHeader), 0);
    EXPECT_EQ(scheduler->count(velora::DLEventTaskError), 0);
    EXPECT_FALSE(task->isStopped());
}

TEST_F(ManagerMessagesTest, DataIsCachedCountedAndReported) {
    auto task = makeTask();
    send(task, dataMessage(kKey, 0, pattern(0, 300)));
    send(task, dataMessage(kKey, 300, pattern(300, 200)));
    drain();

    EXPECT_EQ(cached(0, 500), pattern(0, 500));
    EXPECT_EQ(Peer::downloadedMediaBytes(*manager), 500);
    // The 300 and 200 bytes added when the blocks were posted have been taken off again by the
    // handling.
    EXPECT_EQ(Peer::queuedDataSize(*manager), 0);
    auto bytes = listener->ofType(DLInfoMsgDataBytes);
    ASSERT_EQ(bytes.size(), 2u);
    // A notice carries the size of its own block, not the running total of 500.
    EXPECT_EQ(bytes[1].a, 200);
    EXPECT_EQ(bytes[1].b, 200);
    // The last byte is inclusive: 500 bytes from position 0 end at 499.
    EXPECT_EQ(task->getLastProcessedByte(), 499);
}

TEST_F(ManagerMessagesTest, BurstIsQueuedTogetherAndHandledInOrder) {
    auto task = makeTask();
    std::promise<void> release;
    // Blocks the queue until release is set, so the burst is still waiting when the queued size is
    // read. The shared future lets the lambda be copied.
    Peer::post(*manager, [held = release.get_future().share()] { held.wait(); });
    manager->postDLTaskMessages(task, {dataMessage(kKey, 0, pattern(0, 300)), dataMessage(kKey, 300, pattern(300, 200)),
                                       dataMessage(kKey, 500, pattern(500, 100))});
    // Counted for flow control from the post on, like single messages.
    EXPECT_EQ(Peer::queuedDataSize(*manager), 600);
    // Has to come before drain, which would otherwise wait behind the blocked task.
    release.set_value();
    drain();

    EXPECT_EQ(cached(0, 600), pattern(0, 600));
    EXPECT_EQ(Peer::queuedDataSize(*manager), 0);
    EXPECT_EQ(Peer::downloadedMediaBytes(*manager), 600);
    EXPECT_EQ(listener->ofType(DLInfoMsgDataBytes).size(), 3u);
    EXPECT_EQ(task->getLastProcessedByte(), 599);

    task->stop();
    // Refused at the isStopped check, before any byte is counted, so both totals stay as they
    // were.
    manager->postDLTaskMessages(task, {dataMessage(kKey, 600, pattern(600, 100))});
    drain();
    EXPECT_EQ(Peer::queuedDataSize(*manager), 0);
    EXPECT_EQ(Peer::downloadedMediaBytes(*manager), 600) << "a stopped task's burst is dropped";
}

TEST_F(ManagerMessagesTest, EmptyDataChangesNothing) {
    auto task = makeTask();
    // A length of 0 skips the queue accounting on both sides, since posting and handling each ask
    // for more than 0.
    send(task, dataMessage(kKey, 0, ""));
    drain();

    EXPECT_EQ(Peer::downloadedMediaBytes(*manager), 0);
    EXPECT_TRUE(listener->ofType(DLInfoMsgDataBytes).empty());
    EXPECT_EQ(cached(0, 10), "");
}

TEST_F(ManagerMessagesTest, MessagesOfStoppedTaskAreDropped) {
    auto task = makeTask();
    // Stopped before anything is sent, so the data block and the error state must both vanish: no
    // bytes counted, none left queued and no event raised.
    task->stop();
    send(task, dataMessage(kKey, 0, pattern(0, 100)));
    send(task, stateMessage(kKey, kDLTaskStateError, 500));
    drain();

    EXPECT_EQ(Peer::downloadedMediaBytes(*manager), 0);
    EXPECT_EQ(Peer::queuedDataSize(*manager), 0);
    EXPECT_EQ(scheduler->count(velora::DLEventTaskError), 0);
}

TEST_F(ManagerMessagesTest, FirstBytesOfUnknownResourceGoToPlaylistDetectionNotCache) {
    // An unknown type with parsing unfinished is the state in which first bytes are examined as a
    // possible playlist.
    Peer::setMediaType(*manager, velora::kDLMediaTypeUnknown);
    Peer::setHlsParseFinished(*manager, false);
    auto task = makeTask();
    // Too short to tell what it is: nothing reaches the cache yet.
    send(task, dataMessage(kKey, 0, "\x00\x00"));
    drain();
    EXPECT_EQ(cached(0, 2), "");
    EXPECT_EQ(Peer::mediaType(*manager), velora::kDLMediaTypeUnknown);
}

TEST_F(ManagerMessagesTest, MediaByteOffsetSkipsPlaylistDetection) {
    Peer::setMediaType(*manager, velora::kDLMediaTypeUnknown);
    Peer::setHlsParseFinished(*manager, false);
    // The same unknown starting state as above, but with an offset set the type becomes plain
    // file. The bytes are cached at the position of the message, 0; the offset is not added to it.
    provider->mediaByteOffset = 4096;
    auto task = makeTask();
    send(task, dataMessage(kKey, 0, pattern(0, 64)));
    drain();

    EXPECT_EQ(Peer::mediaType(*manager), velora::kDLMediaTypeFile);
    EXPECT_EQ(cached(0, 64), pattern(0, 64));
}

TEST_F(ManagerMessagesTest, RawPlaylistBytesAfterParseNeverOverwriteRewrittenText) {
    // The cache holds the rewritten playlist; the task still delivers raw
    // bytes at raw positions after the end list.
    Peer::setMediaType(*manager, velora::kDLMediaTypeM3u8Vod);
    // With the type known and parsing finished, blocks no longer go through detection, which is
    // the state the late raw block has to meet.
    Peer::setHlsParseFinished(*manager, true);
    auto task = makeTask();
    const std::string rewritten = "#EXTM3U\r\n#EXTINF:10,\r\nhttp://media.test/v/0.ts\r\n#EXT-X-ENDLIST\r\n";
    send(task, dataMessage(kKey, 0, rewritten));
    drain();
    // The reference is what the cache gives at this point and not the text sent, so the test asks
    // only that the later block changes nothing.
    const std::string before = cached(0, static_cast<int>(rewritten.size()));

    // Position 20 lies inside the compared range, so an overwrite would show. Raw and rewritten
    // text differ in line ends and in relative against full addresses, so equal offsets do not
    // mean equal content.
    send(task, dataMessage(kKey, 20, "0.ts\n#EXTINF:10,\n1.ts\n"));
    drain();
    EXPECT_EQ(cached(0, static_cast<int>(rewritten.size())), before);
}

TEST_F(ManagerMessagesTest, PlaylistParsedAtTaskEndLeavesStrayRawBlocksOut) {
    Peer::setMediaType(*manager, velora::kDLMediaTypeUnknown);
    Peer::setHlsParseFinished(*manager, false);
    velora::DLHLSParserPtr parser(new velora::DLHLSParser());
    // A real parser is needed, since the text has to be parsed for the type to be found and the
    // segment addresses to be rewritten.
    Peer::setHlsParser(*manager, parser);
    auto task = makeTask();
    const std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\na.ts\n#EXTINF:10,\nb.ts\n";
    // Starts 200 bytes past the end of the text, so a gap stays open and the block cannot be
    // joined to it.
    const int64_t stray = static_cast<int64_t>(text.size()) + 200;
    // A block past a gap waits in the parser cache; it is raw playlist text.
    send(task, dataMessage(kKey, stray, "#EXTINF:10,\nz.ts\n"));
    send(task, dataMessage(kKey, 0, text));
    // The text has no end list tag, so it is the finished state that tells the manager no more
    // will come; for the same reason the result is a live playlist and not a finished one.
    send(task, stateMessage(kKey, kDLTaskStateFinished, 0));
    drain();

    ASSERT_EQ(Peer::mediaType(*manager), velora::kDLMediaTypeM3u8Live);
    const int64_t size = writer->getFileSize(kKey);
    // Stops the test here if no size is known: cached would turn a negative length into a huge
    // string size.
    ASSERT_GT(size, 0);
    const std::string rewritten = cached(0, static_cast<int>(size));
    // The relative b.ts has become a full address and its line end \r\n, so this is the rewritten
    // text and not the raw bytes.
    EXPECT_NE(rewritten.find("http://media.test/v/b.ts\r\n"), std::string::npos);
    // 17 is the length of the stray block, so not one byte of it may have reached the cache at its
    // raw position.
    EXPECT_EQ(cached(stray, 17), "");
}

TEST_F(ManagerMessagesTest, PlainFileFromUnknownTypeIsCachedUnchanged) {
    Peer::setMediaType(*manager, velora::kDLMediaTypeUnknown);
    Peer::setHlsParseFinished(*manager, false);
    velora::DLHLSParserPtr parser(new velora::DLHLSParser());
    Peer::setHlsParser(*manager, parser);
    auto task = makeTask();
    // A later block arrives first; it waits in the parser cache.
    send(task, dataMessage(kKey, 1000, pattern(1000, 200)));
    // The four-byte box length is given with an explicit size, because a C string would end at its
    // first zero byte. With "ftypisom" and 988 pattern bytes the block is 4 + 8 + 988 = 1000 long
    // and meets the waiting block at 1000 exactly. The ftyp box marks the data as a media file.
    send(task, dataMessage(kKey, 0, std::string("\x00\x00\x00\x18", 4) + "ftypisom" + pattern(12, 988)));
    drain();

    EXPECT_EQ(Peer::mediaType(*manager), velora::kDLMediaTypeFile);
    EXPECT_EQ(cached(1000, 200), pattern(1000, 200));
    EXPECT_EQ(cached(4, 8), "ftypisom");
}

TEST_F(ManagerMessagesTest, ErrorStateRaisesTaskErrorAndSuggestsSwitch) {
    auto task = makeTask();
    task->forceError(503);
    drain();

    EXPECT_EQ(scheduler->count(velora::DLEventTaskError), 1);
    std::lock_guard guard(suggest->mutex);
    ASSERT_EQ(suggest->suggestions.size(), 1u);
    // The pair is the reason and the code as suggestSwitchOnTaskError hands them on, so the task's
    // 503 arrives unchanged.
    EXPECT_EQ(suggest->suggestions[0], std::make_pair(1, int64_t{503}));
}

TEST_F(ManagerMessagesTest, FinishedStateTellsSchedulerAndCounts) {
    // The end is inclusive: 0 to 99 is 100 bytes, which the single block below fills completely.
    auto task = makeTask(0, 99);
    send(task, dataMessage(kKey, 0, pattern(0, 100)));
    send(task, stateMessage(kKey, kDLTaskStateFinished, 100));
    drain();

    EXPECT_EQ(scheduler->count(velora::DLEventTaskFinish), 1);
    EXPECT_EQ(Peer::finishedTasks(*manager), 1);
}

// Answers a finished task the way a scheduler may: with an info message of
// the manager, from inside the event.
class InfoOnFinishScheduler final : public velora::DLScheduler {
public:
    InfoOnFinishScheduler(const std::shared_ptr<dl::DLManager>& m) : velora::DLScheduler(m, m), _manager(m.get()) {}
    int getType() const override { return 0; }
    bool isSubDLSchedulerTaskPaused() override { return false; }
    bool dealWithSpecialEvent(velora::DLEventType type, const velora::DLTaskPtr&, int) override {
        // _onInfo locks _stopLock and then _stateLock, so this call from inside the event would
        // hang if the manager raised the event while holding either.
        if (type == velora::DLEventTaskFinish) _manager->_onInfo(DLInfoMsgTargetSizeReached, 100, 0, "");
        return true;
    }
    void adjustSegmentsIfNeeded(velora::DLEventType) override {}

private:
    // A plain pointer, because the manager is given this scheduler to hold, and a shared_ptr back
    // would keep both alive.
    dl::DLManager* _manager;
};

TEST_F(ManagerMessagesTest, SchedulerMayAnswerFinishedTaskWithInfo) {
    Peer::setScheduler(*manager, std::make_shared<InfoOnFinishScheduler>(manager));
    auto task = makeTask(0, 99);
    send(task, stateMessage(kKey, kDLTaskStateFinished, 100));
    // Generous: only a loop stuck on its own lock would miss it.
    for (int i = 0; i < 3; ++i) {
        // An empty task finishes only after those queued before it. Handling a message can queue
        // further events, which is why one round may not be enough; the time limit turns a hang
        // into a failure.
        ASSERT_EQ(Peer::queue(*manager).postAndWait(TURBO_HERE, 60000000, [] {}), turbo::TaskStatus::Finished);
    }
    EXPECT_EQ(listener->ofType(DLInfoMsgTargetSizeReached).size(), 1u);
}

TEST_F(ManagerMessagesTest, InterceptedRequestSendsTextAndTaskError) {
    auto task = makeTask();
    send(task, stateMessage(kKey, kDLTaskStateIntercept, velora::status::kDLTaskErrorIntercepted, "blocked host"));
    drain();

    auto intercepted = listener->ofType(DLInfoMsgIntercepted);
    ASSERT_EQ(intercepted.size(), 1u);
    // The listener gets the text, while the scheduler sees an ordinary task error.
    EXPECT_EQ(intercepted[0].text, "blocked host");
    EXPECT_EQ(scheduler->count(velora::DLEventTaskError), 1);
}

TEST_F(ManagerMessagesTest, RedirectOfMainResourceIsRecorded) {
    auto task = makeTask();
    send(task, stateMessage(kKey, kDLTaskStateRedirect, 0, "http://edge.test/v/movie.mp4"));
    drain();

    // The target is kept in two places: in the manager, where getMainRequestUrl can pick it for
    // later requests, and in the writer under the resource's index.
    EXPECT_EQ(Peer::redirUrl(*manager), "http://edge.test/v/movie.mp4");
    EXPECT_EQ(writer->getDestUrl(kKey), "http://edge.test/v/movie.mp4");
}

// ---- Response head checks ----

struct HeadCase {
    // Becomes part of the test's name, for which gtest allows only letters, digits and
    // underscores.
    const char* name;
    bool verifyType;
    // -1: not yet known, 0: no ranges, 1: ranges supported.
    int32_t rangeResult;
    // 0 leaves the writer without a size; any other value is set as it is, including -1 for
    // unknown.
    int64_t cachedSize;
    // First byte the task asks for; -1 makes a task without a range.
    int64_t taskStart;
    int32_t status;
    net::qo::HeaderMap headers;
    int32_t rejectedWith;  // 0: accepted
};

class ManagerHeadCheckTest : public ManagerMessagesTest, public ::testing::WithParamInterface<HeadCase> {};

TEST_P(ManagerHeadCheckTest, AcceptsOrRejects) {
    const HeadCase& c = GetParam();
    Peer::setVerifyContentType(*manager, c.verifyType);
    Peer::setRangeResult(*manager, c.rangeResult);
    if (c.cachedSize != 0) writer->setFileSize(kKey, c.cachedSize);
    auto task = makeTask(c.taskStart, -1);
    send(task, headMessage(kKey, c.status, c.headers));
    drain();

    // Each branch checks both events, so a head that is accepted and rejected at the same time
    // fails as well.
    if (c.rejectedWith == 0) {
        EXPECT_FALSE(task->isStopped());
        EXPECT_EQ(scheduler->count(velora::DLEventTaskNormalHeader), 1);
        EXPECT_EQ(scheduler->count(velora::DLEventTaskError), 0);
    } else {
        EXPECT_TRUE(task->isStopped());
        EXPECT_EQ(task->getErrorCode(), c.rejectedWith);
        EXPECT_EQ(scheduler->count(velora::DLEventTaskNormalHeader), 0);
        EXPECT_EQ(scheduler->count(velora::DLEventTaskError), 1);
    }
}

const net::qo::HeaderMap kMp4 = {{"Content-Type", "video/mp4"}, {"Content-Length", "1000"}};

// Neighbouring cases mostly differ in the one thing that decides. "Text/HTML" shows that the type
// is compared without regard to case. A 200 to a task starting at 500 is refused only when ranges
// are known to work, since such an answer begins at byte 0; while support is unknown it is
// accepted. A total of 4097 against a cached 4096 means another file, so one byte is enough, but a
// cached size of -1 leaves nothing to compare with.
INSTANTIATE_TEST_SUITE_P(
    Heads, ManagerHeadCheckTest,
    ::testing::Values(HeadCase{"TextWhileVerifying",
                               true,
                               -1,
                               0,
                               0,
                               200,
                               {{"Content-Type", "Text/HTML"}},
                               velora::status::kDLTaskErrorInvalidContentType},
                      HeadCase{"NoTypeWhileVerifying",
                               true,
                               -1,
                               0,
                               0,
                               206,
                               {{"Content-Length", "10"}},
                               velora::status::kDLTaskErrorInvalidContentType},
                      HeadCase{"TextNotVerified", false, -1, 0, 0, 200, {{"Content-Type", "text/html"}}, 0},
                      HeadCase{"Unexpected200", false, 1, 0, 500, 200, kMp4, velora::status::kDLTaskErrorRangeIgnored},
                      HeadCase{"Plain200WhileRangeUnknown", false, -1, 0, 500, 200, kMp4, 0},
                      HeadCase{"Plain200WithoutRange", false, 1, 0, -1, 200, kMp4, 0},
                      HeadCase{"FileReplaced",
                               false,
                               1,
                               4096,
                               0,
                               206,
                               {{"Content-Range", "bytes 0-99/4097"}},
                               velora::status::kDLTaskErrorFileReplaced},
                      HeadCase{"SameSize", false, 1, 4096, 0, 206, {{"Content-Range", "bytes 0-99/4096"}}, 0},
                      HeadCase{"UnknownCachedSize", false, 1, -1, 0, 206, {{"Content-Range", "bytes 0-99/4097"}}, 0}),
    [](const ::testing::TestParamInfo<HeadCase>& info) { return std::string(info.param.name); });

TEST_F(ManagerMessagesTest, ServerErrorHeadIsNotANormalHeader) {
    auto task = makeTask();
    send(task, headMessage(kKey, 503, {{"Content-Type", "text/plain"}}));
    drain();
    // Not 200/206: the check lets it pass but nothing treats it as a usable head.
    EXPECT_EQ(writer->getFileSize(kKey), -1);
}

TEST_F(ManagerMessagesTest, CdnCacheHeaderCountsHitsAndMisses) {
    auto task = makeTask();
    // Five answers give two hits and one miss, so letter case does not matter for a hit, and a
    // value can count as neither.
    for (const char* value : {"HIT from proxy", "hit", "TCP_MISS", "MISS from edge", "EXPIRED"}) {
        send(task, headMessage(kKey, 206, {{"Content-Range", "bytes 0-9/10"}, {"X-Cache", value}}));
    }
    drain();
    EXPECT_EQ(Peer::cdnHits(*manager), 2);
    EXPECT_EQ(Peer::cdnMisses(*manager), 1);
}

TEST_F(ManagerMessagesTest, PlaylistReportsRangeSupportOnceWhateverDetectionFound) {
    Peer::setMediaType(*manager, velora::kDLMediaTypeM3u8Vod);
    // Detection says no ranges, yet the notice must carry 1: for a playlist type the manager
    // stores 1 before it looks at the result. The second call then ends at the rangeResultNotified
    // check.
    Peer::setRangeResult(*manager, 0);
    manager->notifySupportRangeRequestResultIfNeeded();
    manager->notifySupportRangeRequestResultIfNeeded();
    drain();
    auto notices = listener->ofType(DLInfoMsgRangeSupport);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].a, 1);
}

TEST_F(ManagerMessagesTest, RangeSupportWaitsWhileMediaTypeUnknown) {
    Peer::setMediaType(*manager, velora::kDLMediaTypeUnknown);
    // The result is known but the type is not. This call must return without marking the notice as
    // sent, or the one made after the type is set would stay silent.
    Peer::setRangeResult(*manager, 1);
    manager->notifySupportRangeRequestResultIfNeeded();
    drain();
    EXPECT_TRUE(listener->ofType(DLInfoMsgRangeSupport).empty());
    Peer::setMediaType(*manager, velora::kDLMediaTypeFile);
    manager->notifySupportRangeRequestResultIfNeeded();
    drain();
    EXPECT_EQ(listener->ofType(DLInfoMsgRangeSupport).size(), 1u);
}

TEST_F(ManagerMessagesTest, InfoIsNotRelayedAfterStop) {
    manager->stop();
    // Called directly and not through the queue, so no drain is needed: it returns at the running
    // check before it gets to the listener.
    manager->_onInfo(DLInfoMsgRunning, 0, 0, "");
    EXPECT_TRUE(listener->ofType(DLInfoMsgRunning).empty());
}

// A segment open goes through the HLS session to the scheduler, and no event
// reaches the scheduler once the manager has stopped running.
TEST_F(ManagerMessagesTest, SegmentOpenReachesTheSchedulerOnlyWhileRunning) {
    // The segment is named by its playlist's index, "_contents/" and its number; the number comes
    // back as the event's argument.
    EXPECT_EQ(manager->hlsOpenTs(std::string(kKey) + "_contents/2", 2), 0);
    drain();
    // An ASSERT, because the loop below checks nothing when no such event is there and would pass
    // silently.
    ASSERT_EQ(scheduler->count(velora::DLEventHlsOpenTs), 1);
    for (const auto& [type, task, arg] : scheduler->snapshot()) {
        if (type == velora::DLEventHlsOpenTs) {
            EXPECT_EQ(arg, 2);
        }
    }
    Peer::setRunning(*manager, false);
    manager->_onDLEvent(velora::DLEventHlsOpenTs, nullptr, 3);
    // Still the one event from before: the open of segment 3 was turned away because the manager
    // is no longer running.
    EXPECT_EQ(scheduler->count(velora::DLEventHlsOpenTs), 1);
}

// ---- Task creation ----

// Only the manager's own URL carries a configured method and body; every
// other request is a plain GET, and no task is left to guess the method.
TEST_F(ManagerMessagesTest, TasksGoOutAsGetUnlessTheManagersUrlIsPosted) {
    // Starts before the first task is created, so a warning from any of the rows is caught.
    turbo::testkit::LogCapture log;
    struct Case {
        const char* name;
        const char* configured;
        std::string url;
        const char* taskMethod;
        const char* sentMethod;  // "<unset>": the request stays a GET
        const char* sentBody;
    };
    // The second and third rows both have the method configured and differ in the URL, which is
    // what decides. The lower-case "post" of the last row must go out as "POST".
    const Case cases[] = {
        {"nothing configured", "", kUrl, "GET", "<unset>", "<unset>"},
        {"segment of a posted resource", "POST", "http://media.test/v/seg1.ts", "GET", "<unset>", "<unset>"},
        {"posted resource", "post", kUrl, "POST", "POST", "q=1"},
    };
    for (const Case& c : cases) {
        // All rows share one manager, so method and body are set anew for each and nothing carries
        // over from the row before.
        Peer::setUrlMethod(*manager, c.configured, "q=1");
        auto task = manager->createDLTask(kKey, c.url, 0, 99, -1, false, nullptr);
        ASSERT_NE(task, nullptr) << c.name;
        EXPECT_EQ(task->getHttpMethod(), c.taskMethod) << c.name;
        // The request made by the createDLTask call just above, so it has to be fetched before the
        // next row creates another.
        auto request = lastRequest();
        ASSERT_NE(request, nullptr) << c.name;
        EXPECT_EQ(request->url, c.url) << c.name;
        {
            std::lock_guard guard(request->mutex);
            EXPECT_EQ(request->method, c.sentMethod) << c.name;
        }
        EXPECT_EQ(request->textParam(net::qo::RequestParamsType::kPostBody), c.sentBody) << c.name;
        task->stop();
    }
    EXPECT_EQ(log.count("unsupported http method"), 0u);
}

// ---- Range-support detection of real task answers ----

// A body the server compresses cannot be fetched by byte ranges, even when
// its Content-Range says otherwise; the same answer uncompressed can.
TEST_F(ManagerMessagesTest, CompressedAnswerMeansNoRanges) {
    struct Case {
        const char* encoding;
        int32_t fileResult;
        int32_t segmentResult;
        const char* record;
    };
    const Case cases[] = {
        {"", 1, 1, ""},
        {"gzip", 0, 0, "0:206:0:1023"},
        {"x-gzip", 0, 0, "0:206:0:1023"},
    };
    for (const Case& c : cases) {
        // Back to unknown for each row: a result left by the previous row would no longer count as
        // undecided, and its record would be mistaken for this one's.
        Peer::setRangeResult(*manager, -1);
        Peer::clearDetectRecord(*manager);
        net::qo::HeaderMap head = {{"Content-Range", "bytes 0-1023/5000"}, {"Content-Length", "1024"}};
        // An empty encoding leaves the header out altogether instead of sending it without a
        // value.
        if (*c.encoding != '\0') head.emplace("Content-Encoding", c.encoding);
        auto task = manager->createDLTask(kKey, kUrl, 0, 1023, -1, false, nullptr);
        ASSERT_NE(task, nullptr);
        auto request = lastRequest();
        ASSERT_NE(request, nullptr);
        // Answers the real request instead of sending a made-up message, so the task reads the
        // head itself and sets its compressed flag from it.
        request->respond(206, head);
        drain();
        // In this table compression is the only reason for a result of 0, so fileResult also tells
        // whether the task must be compressed.
        EXPECT_EQ(task->isCompressed(), c.fileResult == 0) << c.encoding;
        EXPECT_EQ(manager->getSupportRangeDetectResult(), c.fileResult) << c.encoding;
        EXPECT_EQ(Peer::detectRecord(*manager), c.record) << c.encoding;
        // A segment of a playlist is judged by the same rule.
        const net::qo::HttpParams params(dltasktest::FakeResponse(206, head));
        // The result is the return value, worked out at once from the same head, so no drain is
        // needed here.
        EXPECT_EQ(manager->getTsSupportRangeRequestResult(task, &params), c.segmentResult) << c.encoding;
        task->stop();
        // Lets whatever the stopped task still has in the queue run out before the next row resets
        // the detection.
        drain();
    }
}

}  // namespace
}  // namespace mgrtest
