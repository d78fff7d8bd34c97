/*
 * Drives a source switch of one download manager from the request to its result, with a fake
 * scheduler, writer and provider around it. A test calls switchSameSource, takes the check task
 * the manager made, and feeds it headers, data and a finish message by hand. The manager's verdict
 * is then read from its switch state, its failure type and code, and the listener's result
 * message. Work is posted to a queue, so each step is followed by drain() before the outcome is
 * looked at. The plain-file tests begin with 100 cached bytes of 1000, while the playlist tests
 * begin with a parsed VOD playlist.
 */
#include <gtest/gtest.h>

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/download/manager/testing/dl_manager_test_fixture.h"
#include "ostreo/turbo/test_support.h"

namespace mgrtest {
namespace {

using Peer = dl::DLManagerPathsTestPeer;
const std::string kMirror = "http://mirror.test/v/movie.mp4";

// Each row stands alone, because the starting state is forced before the change is asked for. Row
// {2, 3, 1} must answer true and leave 3, while row {2, 0, 0} must answer false and leave 2. A
// refused change therefore never moves the state.
TEST(DLManagerSwitchStateTest, OnlyTheAllowedChangesAreTaken) {
    // from, to, allowed
    const int table[][3] = {
        {0, 1, 1}, {0, 2, 0}, {1, 2, 1}, {1, 3, 0}, {2, 3, 1}, {2, 0, 0}, {2, 6, 1}, {2, 5, 0}, {3, 4, 1}, {3, 0, 1},
        {4, 5, 1}, {4, 3, 1}, {4, 1, 1}, {4, 0, 0}, {4, 6, 1}, {5, 0, 1}, {5, 1, 0}, {6, 0, 1}, {6, 6, 1}, {3, 7, 1},
    };
    auto manager = std::make_shared<dl::DLManager>("key", nullptr, nullptr);
    for (const auto& row : table) {
        // The peer sets the state without asking changeSwitchState, so a row can begin in a state
        // that an earlier row could not have reached.
        Peer::setSwitchState(*manager, row[0]);
        EXPECT_EQ(manager->changeSwitchState(row[1]), row[2] == 1) << row[0] << " -> " << row[1];
        EXPECT_EQ(Peer::switchState(*manager), row[2] == 1 ? row[1] : row[0]) << row[0] << " -> " << row[1];
    }
}

// A plain file of 1000 bytes with bytes 0 to 99 cached and the reader at byte 40. The size and the
// read position decide what the check task asks for and which answers match.
class ManagerSwitchTest : public ManagerFixture {
protected:
    void SetUp() override {
        ManagerFixture::SetUp();
        attachWriter();
        writer->setFileSize(kKey, 1000);
        // The writer gets a heap copy that nothing here frees. strdup stops at the first zero
        // byte, so pattern() must produce none in this range, or the copy would be shorter than
        // the 100 bytes announced.
        writer->insertBuffer(0, 100, reinterpret_cast<uint8_t*>(strdup(pattern(0, 100).c_str())), kKey, 0);
        // The writer may count the bytes later than the call that hands them over, so the set-up
        // waits for them instead of checking once.
        ASSERT_TRUE(turbo::testkit::waitUntil([&] { return writer->getDataSize(kKey) >= 100; },
                                              std::chrono::milliseconds(30000)));
        provider->readPosition = 40;
    }

    // Starts a switch and answers with the check task's task object.
    std::shared_ptr<dl::DLTask> startSwitch(const std::string& url, const dl::DLManager::Options& headers = {}) {
        // The fourth argument asks for an immediate switch without a check, and the fifth forces a
        // switch to the URL already in use. Both are off here, so a check task must appear.
        EXPECT_TRUE(manager->switchSameSource(url, headers, {}, false, false, false));
        // The check task is made by posted work and can only be fetched once the queue has run.
        drain();
        auto task = Peer::switchTask(*manager);
        EXPECT_NE(task, nullptr);
        EXPECT_EQ(Peer::switchState(*manager), dl::kDLSwitchStateChecking);
        return task;
    }
    // Answers the check like a range server. The total after the slash is what gets compared with
    // the known file size: 1000 lets the switch succeed, 1001 makes it fail.
    void answer(const std::shared_ptr<dl::DLTask>& task, int64_t total, const std::string& body) {
        send(task,
             headMessage(kKey, 206,
                         {{"Content-Range", "bytes 40-140/" + std::to_string(total)}, {"Content-Type", "video/mp4"}}));
        send(task, dataMessage(kKey, 40, body));
        // The finish comes last, after the headers and the body, because the verdict is expected
        // once the check task has ended.
        send(task, stateMessage(kKey, kDLTaskStateFinished, 0));
        drain();
    }
};

TEST_F(ManagerSwitchTest, SameUrlIsRefusedUnlessForced) {
    EXPECT_FALSE(manager->switchSameSource(kUrl, {}, {}, false, false, false));
    EXPECT_TRUE(manager->switchSameSource(kUrl, {}, {}, false, true, false));
}

TEST_F(ManagerSwitchTest, PlainFileOfSameSizeSwitchesWithoutPersistingHeaders) {
    // Capturing starts before the switch, so every line logged on the way is included in the
    // search for the token.
    turbo::testkit::LogCapture logs;
    // An open-ended task stands for the download in progress. It is the only one running, and the
    // switch is expected to fail it so that it starts over from the new URL.
    auto running = makeTask(0, -1);
    Peer::addRunningTask(*manager, running);
    auto check = startSwitch(kMirror, {{"Authorization", "Bearer s3cr3t-token"}});
    {
        // The lock covers only these checks. It is released before answer(), whose messages may
        // lead the manager to record further requests.
        std::lock_guard guard(requestsMutex);
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back()->url, kMirror);
        // About a hundred bytes at the reader's place.
        EXPECT_EQ(requests.back()->intParams[5], 40);
        // The range starts at the reader's position and ends 100 further on: 40 + 100 = 140.
        EXPECT_EQ(requests.back()->intParams[6], 140);
    }
    answer(check, 1000, pattern(40, 100));

    EXPECT_EQ(Peer::switchState(*manager), dl::kDLSwitchStateSucceeded);
    auto results = listener->ofType(DLInfoMsgSwitchSourceResult);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].a, 1);
    // The scheduler is told once, separately from the result message that the listener gets.
    EXPECT_EQ(scheduler->count(velora::DLEventSwitchSourceSucceeded), 1);
    EXPECT_EQ(running->getErrorCode(), velora::status::kDLTaskErrorSwitchUrl);
    EXPECT_EQ(Peer::mainRequestUrl(*manager), kMirror);
    EXPECT_EQ(writer->getSwitchUrl(kKey), kMirror);
    // The header stays with this manager; the index never holds it.
    EXPECT_EQ(Peer::switchHeader(*manager), "Authorization: Bearer s3cr3t-token\r\n");
    EXPECT_EQ(writer->getSwitchUrlHeader(kKey), "");
    EXPECT_EQ(logs.count("s3cr3t"), 0u);
    // The check task's bytes never reach the cache.
    std::string out(100, '\0');
    // Bytes 0 to 99 were cached and the read starts at 40, so 100 - 40 = 60 bytes are there to be
    // read.
    EXPECT_EQ(writer->readDownloadedBytes(kKey, 40, reinterpret_cast<uint8_t*>(out.data()), 60), 60);
    EXPECT_EQ(out.substr(0, 60), pattern(40, 60));
}

TEST_F(ManagerSwitchTest, PlainFileOfOtherSizeFails) {
    auto check = startSwitch(kMirror);
    // One byte of difference in the total, 1001 against 1000, is enough to refuse the source.
    answer(check, 1001, pattern(40, 100));

    EXPECT_EQ(Peer::switchState(*manager), dl::kDLSwitchStateFailed);
    EXPECT_EQ(Peer::switchFailedType(*manager), 11);
    EXPECT_EQ(Peer::switchFailedCode(*manager), 11);
    auto results = listener->ofType(DLInfoMsgSwitchSourceResult);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].a, 0);
    // The main request URL is the mirror after a failed check as well, so it cannot serve as a
    // sign of success. The switch state tells the two apart.
    EXPECT_EQ(Peer::mainRequestUrl(*manager), kMirror);
    EXPECT_TRUE(check->isStopped());
}

// The resource is a plain file, but the answer is playlist text. The mismatch of kinds has its own
// failure type, 9, apart from the 11 of a wrong size.
TEST_F(ManagerSwitchTest, PlaylistSourceForPlainFileFails) {
    auto check = startSwitch(kMirror);
    const std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\na.ts\n#EXT-X-ENDLIST\n";
    send(check, headMessage(kKey, 200, {{"Content-Length", std::to_string(playlist.size())}}));
    send(check, dataMessage(kKey, 0, playlist));
    send(check, stateMessage(kKey, kDLTaskStateFinished, 0));
    drain();
    EXPECT_EQ(Peer::switchFailedType(*manager), 9);
}

TEST_F(ManagerSwitchTest, CheckTaskErrorEndsTheSwitchWithItsCode) {
    auto check = startSwitch(kMirror);
    // The error is raised on the task itself, with no server answer. Type 7 then says that the
    // check task failed, and the code carries the task's own 404 through.
    check->forceError(404);
    drain();
    EXPECT_EQ(Peer::switchState(*manager), dl::kDLSwitchStateFailed);
    EXPECT_EQ(Peer::switchFailedType(*manager), 7);
    EXPECT_EQ(Peer::switchFailedCode(*manager), 404);
}

TEST_F(ManagerSwitchTest, RequestWhileCheckingIsRefused) {
    // The check task is left unanswered on purpose, which keeps the switch in the checking state
    // while the second request arrives.
    startSwitch(kMirror);
    EXPECT_FALSE(manager->switchSameSource("http://third.test/v/movie.mp4", {}, {}, false, false, false));
    EXPECT_EQ(Peer::switchState(*manager), dl::kDLSwitchStateChecking);
}

// A master playlist only lists variants, so the manager needs the bandwidth in use to choose one.
// Without a recorded bandwidth the switch ends with type 4. With 2000000 recorded, the middle
// entry matches.
TEST_F(ManagerSwitchTest, MasterPlaylistSourceNeedsRecordedBandwidth) {
    const std::string master =
        "#EXTM3U\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=1000000,RESOLUTION=640x360\nlow.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=1280x720\nmid.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=4000000,RESOLUTION=1920x1080\nhigh.m3u8\n";
    auto feed = [&](const std::shared_ptr<dl::DLTask>& check) {
        send(check, headMessage(kKey, 200, {{"Content-Length", std::to_string(master.size())}}));
        send(check, dataMessage(kKey, 0, master));
        send(check, stateMessage(kKey, kDLTaskStateFinished, 0));
        drain();
    };
    const std::string mirror = "http://mirror.test/v/index.m3u8";
    feed(startSwitch(mirror));
    EXPECT_EQ(Peer::switchFailedType(*manager), 4);

    writer->setBandWidth(kKey, "2000000");
    // Takes the failed first switch back to idle, so that the second one can start from there.
    ASSERT_TRUE(manager->changeSwitchState(dl::kDLSwitchStateIdle));
    auto check = startSwitch("http://mirror2.test/v/index.m3u8");
    feed(check);
    // The variant of the current bandwidth is checked next.
    EXPECT_EQ(Peer::switchState(*manager), dl::kDLSwitchStateChecking);
    std::lock_guard guard(requestsMutex);
    // The variant's name is relative and is resolved against the master's own address: index.m3u8
    // on mirror2.test gives mid.m3u8 in the same folder.
    EXPECT_EQ(requests.back()->url, "http://mirror2.test/v/mid.m3u8");
}

// With the immediate flag no check is awaited. The running task is failed at once with the switch
// code, the main request moves to the mirror, and the scheduler hears one task error.
TEST_F(ManagerSwitchTest, ImmediateSwitchFailsRunningTasksOntoNewUrl) {
    auto running = makeTask(0, -1);
    Peer::addRunningTask(*manager, running);
    EXPECT_TRUE(manager->switchSameSource(kMirror, {}, {}, true, false, false));
    drain();
    EXPECT_EQ(running->getErrorCode(), velora::status::kDLTaskErrorSwitchUrl);
    EXPECT_EQ(Peer::mainRequestUrl(*manager), kMirror);
    EXPECT_EQ(scheduler->count(velora::DLEventTaskError), 1);
}

// The fallbacks have an order: first the recorded redirect target, then the HTTPS form of the
// original host. The third and fourth errors find nothing left and answer false.
TEST_F(ManagerSwitchTest, UrlFallbacksAreEachTriedOnce) {
    Peer::setRecordedRedirect(*manager, "http://edge.test/v/movie.mp4");
    Peer::setTryHttps(*manager, true);

    EXPECT_TRUE(manager->tryChangeUrlWhenErrorIfNeeded(500));
    EXPECT_EQ(Peer::mainRequestUrl(*manager), "http://edge.test/v/movie.mp4");
    EXPECT_TRUE(manager->tryChangeUrlWhenErrorIfNeeded(500));
    EXPECT_EQ(Peer::httpsUrl(*manager), "https://media.test/v/movie.mp4");
    // The HTTPS form is dropped at the next error and not offered again.
    EXPECT_FALSE(manager->tryChangeUrlWhenErrorIfNeeded(500));
    EXPECT_EQ(Peer::httpsUrl(*manager), "");
    EXPECT_FALSE(manager->tryChangeUrlWhenErrorIfNeeded(500));
}

TEST_F(ManagerSwitchTest, UserThatRetriesItselfGetsNoFallback) {
    Peer::setRecordedRedirect(*manager, "http://edge.test/v/movie.mp4");
    // A retry count above zero means that the user repeats failed requests itself, so the recorded
    // redirect stays unused and the URL unchanged.
    provider->userRetryCount = 2;
    EXPECT_FALSE(manager->tryChangeUrlWhenErrorIfNeeded(500));
    EXPECT_EQ(Peer::mainRequestUrl(*manager), kUrl);
}

TEST_F(ManagerSwitchTest, FailedAutomaticSwitchRetriesOnceOnFirstSegmentServerError) {
    Peer::setAutoSwitched(*manager, true);
    auto check = startSwitch(kMirror);
    // Past the error limit the automatic switch gives up.
    check->forceError(404);
    drain();
    ASSERT_EQ(Peer::switchState(*manager), dl::kDLSwitchStateFailed);
    const int before = suggest->starts.load();

    // A 302 must not start anything. The 404 that follows starts exactly one new attempt, and a
    // second 404 starts none.
    manager->switchUrlWhenTsErrorIfNeeded(302);
    EXPECT_EQ(suggest->starts.load(), before);
    manager->switchUrlWhenTsErrorIfNeeded(404);
    EXPECT_EQ(suggest->starts.load(), before + 1);
    // Starts still in the queue have to be counted before the new baseline is taken, or they would
    // look like a second retry.
    drain();
    const int after = suggest->starts.load();
    manager->switchUrlWhenTsErrorIfNeeded(404);
    EXPECT_EQ(suggest->starts.load(), after);
}

// Two tasks are running here, unlike the single one of the plain-file test. Without the option
// both keep error code 0 after the switch, and with it both get the switch code.
TEST_F(ManagerSwitchTest, ImmediateOptionFailsEveryRunningTaskAfterTheSwitch) {
    for (const bool immediate : {false, true}) {
        SCOPED_TRACE(immediate);
        provider->set("rw.instance.switch_same_source_imm", immediate ? "1" : "0");
        std::vector<std::shared_ptr<dl::DLTask>> running = {makeTask(0, 499), makeTask(500, -1)};
        for (const auto& task : running) Peer::addRunningTask(*manager, task);
        ASSERT_TRUE(manager->changeSwitchState(dl::kDLSwitchStateIdle));
        // The rounds use different URLs, because a switch to the URL already in use is refused
        // unless forced.
        auto check = startSwitch(immediate ? kMirror : "http://mirror3.test/v/movie.mp4");
        answer(check, 1000, pattern(40, 100));
        ASSERT_EQ(Peer::switchState(*manager), dl::kDLSwitchStateSucceeded);
        // With two tasks running only the option makes them start over.
        for (const auto& task : running)
            EXPECT_EQ(task->getErrorCode(), immediate ? velora::status::kDLTaskErrorSwitchUrl : 0);
        // In the first round the tasks were not failed, so they are stopped here to keep them from
        // running on into the second.
        for (const auto& task : running) task->stop();
    }
}

// Counts the runs of one step. Nothing runs before a header has arrived. Both a.test URLs share an
// origin, so the first data counts once, giving 1, and the later call gives 2. The move to
// b.test:8080 starts afresh: the "after" call is skipped, and the next first data gives 3.
TEST(DLManagerFirstRecvHelperTest, PersistStepRunsOnceAfterEachNewOrigin) {
    dl::DLManagerFirstRecvHelper helper;
    int runs = 0;
    auto step = [&runs] { ++runs; };
    helper.runIfFirstDataReceived(step);
    EXPECT_EQ(runs, 0);
    helper.setUrlAtHeaderReceived("http://a.test/x.mp4");
    helper.setUrlAtHeaderReceived("http://a.test/y.mp4?sig=1");
    helper.runIfFirstDataReceived(step);
    helper.runIfFirstDataReceived(step);
    EXPECT_EQ(runs, 1);
    helper.runIfAfterFirstDataReceived(step);
    EXPECT_EQ(runs, 2);
    helper.setUrlAtHeaderReceived("http://b.test:8080/x.mp4");
    helper.runIfAfterFirstDataReceived(step);
    EXPECT_EQ(runs, 2);
    helper.runIfFirstDataReceived(step);
    EXPECT_EQ(runs, 3);
}

// A current media playlist and switch sources that match it or not.
class ManagerPlaylistSwitchTest : public ManagerFixture {
protected:
    // The key line goes in front of the first segment and so applies to all three. An empty key
    // gives the clear playlist that the current source uses.
    static std::string playlist(const std::string& key) {
        std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n" + key;
        for (int i = 0; i < 3; ++i) text += "#EXTINF:10,\nseg" + std::to_string(i) + ".ts\n";
        return text + "#EXT-X-ENDLIST\n";
    }
    void SetUp() override {
        ManagerFixture::SetUp();
        attachWriter();
        scheduler->kind = 1;
        velora::DLHLSParserPtr parser(new velora::DLHLSParser());
        const std::string text = playlist("");
        std::string out;
        parser->probe(text.data(), text.size());
        // The base URL is set before parsing, since the segment names are relative and are to
        // resolve to media.test.
        parser->setBaseUrl("http://media.test/v/index.m3u8");
        parser->parse(text.data(), text.size(), out);
        ASSERT_EQ(parser->parseFinish(out), velora::kDLMediaTypeM3u8Vod);
        // The test and the manager share this parser, so changes made by the switch show up in
        // current.
        current = parser;
        Peer::setHlsParser(*manager, parser);
        Peer::setMediaType(*manager, velora::kDLMediaTypeM3u8Vod);
        // The text is exactly 10 bytes long, counting the CR, the LF and the last '#', to match
        // the length passed in.
        writer->insertBuffer(0, 10, reinterpret_cast<uint8_t*>(strdup("#EXTM3U\r\n#")), kKey, 0);
        ASSERT_TRUE(turbo::testkit::waitUntil([&] { return writer->getDataSize(kKey) >= 10; },
                                              std::chrono::milliseconds(30000)));
    }
    // Runs a switch up to its verdict and leaves judging it to the caller. A failed ASSERT here
    // leaves only this helper, not the test that called it.
    void switchTo(const std::string& text) {
        ASSERT_TRUE(manager->switchSameSource("http://mirror.test/v/index.m3u8", {}, {}, false, false, false));
        drain();
        auto check = Peer::switchTask(*manager);
        ASSERT_NE(check, nullptr);
        send(check, headMessage(kKey, 200, {{"Content-Length", std::to_string(text.size())}}));
        send(check, dataMessage(kKey, 0, text));
        send(check, stateMessage(kKey, kDLTaskStateFinished, 0));
        drain();
    }
    velora::DLHLSParserPtr current;
};

TEST_F(ManagerPlaylistSwitchTest, SamePlaylistElsewhereTakesOverSegmentUrls) {
    switchTo(playlist(""));
    ASSERT_EQ(Peer::switchState(*manager), dl::kDLSwitchStateSucceeded);
    // Segments keep their cache names and come from the new host.
    EXPECT_EQ(current->getSegmentUrlForRequest(1), "http://mirror.test/v/seg1.ts");
    // The URL by index is the original one and must not change, while the URL for requests moves
    // to the mirror.
    EXPECT_EQ(current->getSegmentUrlForIndex(1), "http://media.test/v/seg1.ts");
    // The cached playlist is the rewritten text of the new source.
    const int64_t size = writer->getFileSize(kKey);
    ASSERT_GT(size, 0);
    std::string cachedText(static_cast<size_t>(size), '\0');
    ASSERT_EQ(
        writer->readDownloadedBytes(kKey, 0, reinterpret_cast<uint8_t*>(cachedText.data()), static_cast<int32_t>(size)),
        size);
    EXPECT_NE(cachedText.find("http://mirror.test/v/seg2.ts\r\n"), std::string::npos);
    EXPECT_EQ(listener->ofType(DLInfoMsgSwitchSourceResult).back().a, 1);
}

TEST_F(ManagerPlaylistSwitchTest, OtherKeyMethodFails) {
    switchTo(playlist("#EXT-X-KEY:METHOD=AES-128,URI=\"k.key\"\n"));
    EXPECT_EQ(Peer::switchState(*manager), dl::kDLSwitchStateFailed);
    EXPECT_EQ(Peer::switchFailedType(*manager), 10);
    // The refused source left the parser alone, so segments are still requested from the old host.
    EXPECT_EQ(current->getSegmentUrlForRequest(1), "http://media.test/v/seg1.ts");
}

TEST_F(ManagerPlaylistSwitchTest, LivePlaylistSourceFails) {
    std::string live = playlist("");
    // Erases from the end tag to the end of the text, leaving a playlist that could still grow.
    live.erase(live.find("#EXT-X-ENDLIST"));
    // The check task's body ends without an end list: a live source.
    ASSERT_TRUE(manager->switchSameSource("http://mirror.test/v/index.m3u8", {}, {}, false, false, false));
    drain();
    auto check = Peer::switchTask(*manager);
    ASSERT_NE(check, nullptr);
    // No header message is sent first, so no length is announced and only the finish message ends
    // the body. That is why switchTo() is not used here.
    send(check, dataMessage(kKey, 0, live));
    send(check, stateMessage(kKey, kDLTaskStateFinished, 0));
    drain();
    EXPECT_EQ(Peer::switchFailedType(*manager), 1);
}

}  // namespace
}  // namespace mgrtest
