/*
 * Runs a DLAssetWriter over a fake cache store and a fake listener and checks the mode it ends in,
 * the messages it sends and what it leaves on disk. The usual path is to set options, build the
 * writer, start it, feed it head, data and finished messages, and stop it. Write passes run apart
 * from the test's thread, so a test waits for a byte count, a file or a message before it checks.
 * `cacheOps` is a plain pointer into a store that the writer owns, so it is good only while that
 * writer lives.
 */
#include "ostreo/r2/src/download/cache/dl_asset_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/download/cache/testing/dl_asset_writer_test_fixture.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/test_support.h"

using velora::DLHoleList;
using velora::DLMediaType;
using velora::kDLMediaTypeFile;
using velora::kDLMediaTypeM3u8Live;
using velora::kDLMediaTypeM3u8Vod;

namespace writer_test {
namespace {

using Clock = std::chrono::steady_clock;

class AssetWriterTest : public WriterFixture {};

TEST_F(AssetWriterTest, WriterOutsideSharedPointerCannotPostItsTasks) {
    auto ops = std::make_unique<FakeCacheOps>(utils->getFileDir());
    DLAssetWriter plain(kWriterTestKey, utils, provider, listener, "", "", std::move(ops));
    // std::bad_weak_ptr is what shared_from_this throws when no shared_ptr owns the object. A
    // writer on the stack can therefore be built, but a call that posts work on its behalf fails
    // here and leaves no task that could outlive it.
    EXPECT_THROW(plain.checkDownloadPathAndNotifyCompleted(), std::bad_weak_ptr);
}

TEST_F(AssetWriterTest, EntryHeldByAnotherProcessGivesMemoryModeAfterFiveAttempts) {
    struct Case {
        const char* prepare;
        int64_t reason;
        bool retries;
    };
    // The shell text prepares the lock file while the holder keeps it locked, and `$$` is the
    // shell's own process number. Only a file that names its holder is worth further attempts; an
    // empty file or a text without a number gives memory mode after the first one.
    const Case cases[] = {
        {"printf %s $$ > \"$P\"", velora::status::kNoFsReasonLockHeld, true},  // a live holder that wrote its number
        {": > \"$P\"", velora::status::kNoFsReasonLockFileEmpty, false},       // locked, empty file
        {"printf abc > \"$P\"", velora::status::kNoFsReasonLockNoPid, false},  // locked, no number
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        mc_test::FlockHolder holder(lockPath(), c.prepare);
        ASSERT_TRUE(holder.ready());
        makeWriter();
        auto begin = Clock::now();
        // Set to zero just before the start, so that the count below covers this start's lock
        // attempts alone.
        listener->runningQueries = 0;
        ASSERT_EQ(writer->start(), 0);
        auto took = Clock::now() - begin;
        // Each lock attempt asks whether the manager still runs.
        const int attempts = listener->runningQueries.load();
        EXPECT_TRUE(writer->isMemoryMode());
        EXPECT_EQ(writer->noFsReason(), c.reason);
        EXPECT_FALSE(writer->isLocked());
        // The whole list is compared, so a second error message for the same start would fail too.
        // The 2 is DLInfoMsgError, and the message carries the same reason that noFsReason()
        // gives.
        EXPECT_EQ(listener->messagesOfType(DLInfoMsgError), (std::vector<InfoMsg>{{2, c.reason, 0, ""}}));
        if (c.retries) {
            EXPECT_EQ(attempts, 5);
            // The bound is 980 ms: five waits of 200 ms less 20 ms of slack. Four waits would come
            // to only about 800 ms, so the fifth attempt is followed by a wait as well.
            EXPECT_GE(took, std::chrono::milliseconds(5 * 200 - 20));  // a wait between attempts
        } else {
            EXPECT_EQ(attempts, 1);
        }
        writer->stop();
        writer.reset();
        // A listener keeps the messages it got. Without a new one, the next round's comparison
        // with a single error would also see this round's error.
        listener = std::make_shared<FakeWriterListener>();
    }
}

TEST_F(AssetWriterTest, ManagerStoppingDuringLockAttemptsLeavesDiskModeWithoutLock) {
    // The manager answers that it no longer runs from the first lock attempt on. The start still
    // returns 0 and the writer stays in disk mode, so disk mode alone does not prove that the lock
    // is held; isLocked() has to be asked.
    listener->running = false;
    makeWriter();
    ASSERT_EQ(writer->start(), 0);
    EXPECT_FALSE(writer->isMemoryMode());
    EXPECT_EQ(writer->noFsReason(), velora::status::kNoFsReasonDiskMode);
    EXPECT_FALSE(writer->isLocked());
    // The lock taken and given back: another process can have it now.
    mc_test::FlockHolder holder(lockPath(), "true");
    EXPECT_TRUE(holder.ready());
}

TEST_F(AssetWriterTest, SecondWriterOfThisProcessSharesTheLockAndLeavesItOnStop) {
    makeWriter();
    ASSERT_EQ(writer->start(), 0);
    ASSERT_TRUE(writer->isLocked());
    auto first = writer;

    // Built by hand with its own listener and store, since makeWriter would replace `writer` and
    // `cacheOps`. Both writers have the same key and the same cache folder, and so compete for one
    // lock file.
    auto secondListener = std::make_shared<FakeWriterListener>();
    auto secondOps = std::make_unique<FakeCacheOps>(utils->getFileDir());
    auto second =
        std::make_shared<DLAssetWriter>(kWriterTestKey, utils, provider, secondListener, "", "", std::move(secondOps));
    ASSERT_EQ(second->start(), 0);
    EXPECT_TRUE(second->isLocked());
    EXPECT_FALSE(second->isMemoryMode());
    // The second writer stops while the first still runs. Stopping must give up its share only: if
    // it released or deleted the lock file, another process could take the entry while the first
    // writer is still writing it.
    second->stop();

    // The first writer's lock file is still there and still held.
    EXPECT_TRUE(mc_test::exists(lockPath()));
    // The flock command runs as a process of its own, so it is refused although both writers here
    // could share the lock. The result is a wait status, where exit code 1 stands as 1 * 256.
    EXPECT_EQ(mc_test::run("flock -n -x '" + lockPath() + "' true"), 256);  // exit status 1: held
    first->stop();
    EXPECT_EQ(mc_test::run("flock -n -x '" + lockPath() + "' true"), 0);
}

TEST_F(AssetWriterTest, SetConfigReadsTheOptions) {
    provider->set("vl_cache_init_free", "512");
    provider->set("vl_cache_rw_time", "3000000");
    // A global limit of 0 does not count as a limit. The store is expected to get the 4096 of
    // vl_cache_max_mem and not 0.
    provider->set("rw.global.cache_max_mem", "0");
    provider->set("vl_cache_max_mem", "4096");
    provider->set("rw.global.allow_memory_cache", "0");
    makeWriter();
    writer->setConfig();
    EXPECT_EQ(writer->configCacheInitFree(), 512);
    EXPECT_EQ(writer->cacheReadTimeoutUs(), 3000000);
    EXPECT_EQ(cacheOps->getMaxMemorySize(), 4096);
    EXPECT_EQ(cacheOps->allowMemoryCache.load(), 0);
    EXPECT_FALSE(writer->isMemoryMode());

    // Texts that are no numbers fall back to the defaults; a download that
    // keeps the file needs only 1 MB free.
    provider->set("vl_cache_init_free", "lots");
    // A negative time is refused like a text that is no number: the time-out becomes the default
    // of 50000000 us, which is 50 seconds, and not -5.
    provider->set("vl_cache_rw_time", "-5");
    utils->setAgent(CacheUtils::kAgentDownload);
    writer->setConfig();
    EXPECT_EQ(writer->configCacheInitFree(), 1);
    EXPECT_EQ(writer->cacheReadTimeoutUs(), 50000000);
    // The default for the free space depends on the agent at the time of the call. The same
    // unreadable text gave 1 for the download agent and gives 300 for agent 0, so setConfig has to
    // run again after the agent changes.
    utils->setAgent(0);
    writer->setConfig();
    EXPECT_EQ(writer->configCacheInitFree(), 300);
}

TEST_F(AssetWriterTest, MemoryModeByOptionTakesNoLockAndOnlyTellsMemoryMode) {
    provider->set("rw.global.mem_mode", "1");
    makeWriter();
    ASSERT_EQ(writer->start(), 0);
    EXPECT_TRUE(writer->isMemoryMode());
    EXPECT_EQ(writer->noFsReason(), velora::status::kNoFsReasonRequested);
    EXPECT_FALSE(writer->isLocked());
    // The writer and its store each keep a memory mode flag and must switch together. If only the
    // writer's were set, the store would go on treating the entry as one on disk.
    EXPECT_TRUE(cacheOps->mMemoryMode.load());
    // Memory mode that was asked for is no error. The cases where the lock is held or space is
    // short send DLInfoMsgError with a reason; here the user gets the memory mode message alone.
    EXPECT_EQ(listener->messagesOfType(DLInfoMsgError).size(), 0u);
    EXPECT_EQ(listener->messagesOfType(DLInfoMsgMemoryMode).size(), 1u);
    mc_test::FlockHolder holder(lockPath(), "true");
    EXPECT_TRUE(holder.ready());
}

TEST_F(AssetWriterTest, StartCheckOfTheIndexMapsLoadResults) {
    struct Case {
        int load;
        int64_t cachedBefore;
        int64_t expected;
        int code;
        bool fails;
    };
    // The code and the failure are separate results. With nothing cached, 20 MB expected fails the
    // start, while 1 MB expected passes with the same code. With 20 MB expected, 1 MB cached
    // passes with the shortfall code and 15 MB cached passes with 0. Load results 1, -3 and 6
    // fail, each with its own code, but -1 is let through with code 0.
    const Case cases[] = {
        {0, 0, 20 << 20, velora::status::kLoadCheckNothingCached, true},
        {0, 0, 1 << 20, velora::status::kLoadCheckNothingCached, false},
        {0, 15 << 20, 20 << 20, 0, false},
        {0, 1 << 20, 20 << 20, velora::status::kLoadCheckShortfall, false},
        {1, 0, 20 << 20, velora::status::kLoadCheckIndexRead1, true},
        {-3, 0, 20 << 20, velora::status::kLoadCheckDataFileEmpty, true},
        {6, 0, 20 << 20, velora::status::kLoadCheckIndexRead6, true},
        {-1, 0, 20 << 20, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.load << " " << c.cachedBefore);
        provider->set("rw.instance.business_task_start_cur_size", std::to_string(c.expected));
        makeWriter(downloadDir, "movie.mp4");
        cacheOps->loadResult = c.load;
        // The check runs inside start(), so the cached bytes must be counted before it. Added
        // later, the 15 MB case would look like an entry with nothing cached.
        if (c.cachedBefore > 0) cacheOps->increaseWritedFileSize(kWriterTestKey, c.cachedBefore);
        EXPECT_EQ(writer->start(), c.fails ? -1 : 0);
        EXPECT_EQ(writer->loadIndexErrorCode(), c.code);
        // Only a failed start also records its code on the entry. A start that passes with the
        // shortfall code must leave the entry at 0, because reads of an entry with a recorded
        // error return that error instead of data.
        EXPECT_EQ(cacheOps->getErrorCode(kWriterTestKey), c.fails ? c.code : 0);
        EXPECT_EQ(listener->messagesOfType(DLInfoMsgError).size(), c.fails ? 1u : 0u);
        writer->stop();
        writer.reset();
        listener = std::make_shared<FakeWriterListener>();
    }
    // Without a move path the check passes whatever the load gave.
    makeWriter();
    // Load result 1 failed the start above, and the 20 MB expectation from the last case is still
    // set. The missing path is what makes this start pass.
    cacheOps->loadResult = 1;
    EXPECT_EQ(writer->start(), 0);
    EXPECT_EQ(writer->loadIndexErrorCode(), 0);
}

// Speed and size reports on a hand-driven clock.
class AssetWriterClockTest : public WriterFixture {
protected:
    void SetUp() override {
        WriterFixture::SetUp();
        clock = std::make_shared<turbo::testkit::FakeClock>();
        makeWriter("", "", clock);
        ASSERT_EQ(writer->start(), 0);
        cacheOps->setFileSize(kWriterTestKey, 1 << 20);
        // The writer's loop must be waiting on the clock before a test moves it. If the clock
        // moved first, the wait would be counted from the later time and the exact steps in the
        // tests would be off.
        ASSERT_TRUE(clock->waitForPending(1));
    }
    // Shared with the writer, for which time passes only when a test advances it. The microsecond
    // bounds below are therefore exact and do not depend on the machine's speed.
    std::shared_ptr<turbo::testkit::FakeClock> clock;
};

TEST_F(AssetWriterClockTest, FirstDataOpensTheWindowThenSizeAndSpeedFollowTheirCadence) {
    sendData(*writer, kWriterTestKey, 0, 1000);
    ASSERT_TRUE(clock->waitForPending(1));  // the write pass ran
    EXPECT_TRUE(listener->messagesOfType(DLInfoMsgSpeed).empty());
    EXPECT_TRUE(listener->messagesOfType(DLInfoMsgSize).empty());

    // The blocks at 0.4 s and 0.8 s fall into the window that the block at 0 s opened. The first
    // of them brings the size report, and the second brings nothing, because the window has had
    // its one report.
    clock->advanceUs(400000);
    sendData(*writer, kWriterTestKey, 1000, 1000);
    ASSERT_TRUE(clock->waitForPending(1));
    clock->advanceUs(400000);
    sendData(*writer, kWriterTestKey, 2000, 1000);
    ASSERT_TRUE(clock->waitForPending(1));
    // One unforced size report inside the first second, none after it.
    auto sizes = listener->messagesOfType(DLInfoMsgSize);
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0].b, 1 << 20);
    EXPECT_GT(sizes[0].a, 0);
    EXPECT_TRUE(listener->messagesOfType(DLInfoMsgSpeed).empty());

    clock->advanceUs(200000);  // one second after the window opened
    sendData(*writer, kWriterTestKey, 3000, 1000);
    auto speeds = listener->messagesOfType(DLInfoMsgSpeed);
    ASSERT_EQ(speeds.size(), 1u);
    EXPECT_EQ(speeds[0].a, 3000);                                   // three blocks after the opening one, in one second
    EXPECT_EQ(speeds[0].b, 4000);                                   // 4000 bytes over the second since the first data
    EXPECT_EQ(listener->messagesOfType(DLInfoMsgSize).size(), 2u);  // forced

    // Nothing for two seconds: the watchdog reports zero speed once.
    clock->advanceUs(1999999);
    // One microsecond short of two seconds after the last data. The next step of a single
    // microsecond must bring the zero report, which pins the limit to exactly two seconds.
    ASSERT_TRUE(clock->waitForPending(1));
    EXPECT_EQ(listener->messagesOfType(DLInfoMsgSpeed).size(), 1u);
    clock->advanceUs(1);
    ASSERT_TRUE(listener->waitForType(DLInfoMsgSpeed, 2));
    auto zero = listener->messagesOfType(DLInfoMsgSpeed)[1];
    EXPECT_EQ(zero.a, 0);
    // The average goes on through the silence: 4000 bytes over the 3 seconds since the first data
    // give 1333, rounded down, while the current speed is 0.
    EXPECT_EQ(zero.b, 4000 * 1000000LL / 3000000);
    clock->advanceUs(5000000);
    ASSERT_TRUE(clock->waitForPending(1));
    EXPECT_EQ(listener->messagesOfType(DLInfoMsgSpeed).size(), 2u);
}

TEST_F(AssetWriterClockTest, DataOfLengthZeroChangesNothing) {
    DLTaskMessage message;
    message._type = kDLTaskMessageData;
    message._urlIndex = kWriterTestKey;
    message._position = 0;
    message._length = 0;
    writer->handleDLTaskMessage(message, false);
    // If the empty message had opened the window, these three seconds would have ended it and the
    // next block would bring a speed report. That no report comes shows that the window opens with
    // the first real bytes.
    clock->advanceUs(3000000);
    sendData(*writer, kWriterTestKey, 0, 10);  // still the window's first message
    ASSERT_TRUE(clock->waitForPending(1));
    EXPECT_TRUE(listener->messagesOfType(DLInfoMsgSpeed).empty());
}

TEST_F(AssetWriterClockTest, IndexIsSavedAtMostOncePerSecond) {
    for (int i = 0; i < 5; ++i) {
        sendData(*writer, kWriterTestKey, i * 100, 100);
        ASSERT_TRUE(clock->waitForPending(1));
        clock->advanceUs(100000);
    }
    ASSERT_TRUE(clock->waitForPending(1));
    EXPECT_EQ(counters->saveIndex.load(), 0);
    clock->advanceUs(600000);  // one second after the first pass
    ASSERT_TRUE(clock->waitForPending(1));
    EXPECT_EQ(counters->saveIndex.load(), 1);
    sendData(*writer, kWriterTestKey, 500, 100);
    ASSERT_TRUE(clock->waitForPending(1));
    clock->advanceUs(999999);
    ASSERT_TRUE(clock->waitForPending(1));
    EXPECT_EQ(counters->saveIndex.load(), 1);
    clock->advanceUs(1);
    ASSERT_TRUE(clock->waitForPending(1));
    EXPECT_EQ(counters->saveIndex.load(), 2);
}

TEST_F(AssetWriterTest, OneWritePassAtATimeWritesEverythingPending) {
    makeWriter();
    ASSERT_EQ(writer->start(), 0);
    turbo::testkit::Gate gate;
    std::atomic<int> entered{0};
    // Only the first pass is held at the gate and later ones run straight through. A second pass
    // that started too early would thus overlap the held one and show in maxConcurrentWrites.
    cacheOps->beforeWrite = [&] {
        if (entered++ == 0) gate.wait();
    };
    sendData(*writer, kWriterTestKey, 0, 100);
    // The other blocks must be sent after the first pass has entered. Sent earlier, they could
    // simply be waiting when it begins, and the test would say nothing about blocks that arrive
    // during a pass.
    ASSERT_TRUE(turbo::testkit::waitUntil([&] { return entered.load() == 1; }));
    // While the pass is held, more blocks post at most one further pass.
    for (int i = 1; i < 50; ++i) sendData(*writer, kWriterTestKey, i * 100, 100);
    gate.open();
    ASSERT_TRUE(turbo::testkit::waitUntil([&] { return cacheOps->writedFileSize(kWriterTestKey) == 5000; }));
    // The held pass wrote all fifty blocks; the one posted meanwhile found
    // nothing left.
    EXPECT_EQ(counters->writePasses.load(), 1);
    EXPECT_EQ(counters->maxConcurrentWrites.load(), 1);
    EXPECT_EQ(mc_test::readFile(cacheOps->path(kWriterTestKey)).size(), 5000u);
}

TEST_F(AssetWriterTest, HeadAndFinishedMessagesSetTheSizeOnlyWhenTheyMay) {
    makeWriter();
    ASSERT_EQ(writer->start(), 0);
    sendHead(*writer, kWriterTestKey, 1000);
    EXPECT_EQ(cacheOps->getFileSize(kWriterTestKey), 1000);
    // A head message can only raise the size: 900 after 1000 is ignored.
    sendHead(*writer, kWriterTestKey, 900);  // not larger
    EXPECT_EQ(cacheOps->getFileSize(kWriterTestKey), 1000);
    listener->hlsParsing = true;
    sendHead(*writer, kWriterTestKey, 2000);
    EXPECT_EQ(cacheOps->getFileSize(kWriterTestKey), 1000);
    sendHead(*writer, "other", 2000);  // only the main entry waits for the parser
    EXPECT_EQ(cacheOps->getFileSize("other"), 2000);

    sendFinished(*writer, kWriterTestKey, 700, false);
    EXPECT_EQ(cacheOps->getFileSize(kWriterTestKey), 1000);
    // With the last argument true, the finished message may lower the size, here from 1000 to 700,
    // which a head message cannot do. It also works while the listener still says that the
    // playlist is being parsed.
    sendFinished(*writer, kWriterTestKey, 700, true);
    EXPECT_EQ(cacheOps->getFileSize(kWriterTestKey), 700);
}

TEST_F(AssetWriterTest, StopSavesIndexesOrRemovesALiveResource) {
    for (DLMediaType type : {kDLMediaTypeFile, kDLMediaTypeM3u8Live}) {
        SCOPED_TRACE(static_cast<int>(type));
        makeWriter();
        ASSERT_EQ(writer->start(), 0);
        writer->setMediaType(type);
        sendData(*writer, kWriterTestKey, 0, 100);
        // The file must exist before the stop. Otherwise the live case would find no file
        // afterwards even if stop() had removed nothing.
        ASSERT_TRUE(turbo::testkit::waitUntil([&] { return mc_test::exists(cacheOps->path(kWriterTestKey)); }));
        writer->stop();
        // The counts belong to the current writer: the live round expects 0 saves although the
        // file round before it made one.
        EXPECT_EQ(counters->saveIndexes.load(), type == kDLMediaTypeFile ? 1 : 0);
        EXPECT_EQ(counters->removeFileAndIndexes.load(), type == kDLMediaTypeFile ? 0 : 1);
        EXPECT_EQ(mc_test::exists(cacheOps->path(kWriterTestKey)), type == kDLMediaTypeFile);
        EXPECT_FALSE(writer->isLocked());
        EXPECT_FALSE(writer->insertBuffer(0, 1, nullptr, kWriterTestKey, 0));
        writer.reset();
    }
}

TEST_F(AssetWriterTest, FailedWritePassEntersMemoryModeWithTheError) {
    makeWriter();
    ASSERT_EQ(writer->start(), 0);
    sendData(*writer, kWriterTestKey, 0, 100);
    ASSERT_TRUE(turbo::testkit::waitUntil([&] { return cacheOps->writedFileSize(kWriterTestKey) == 100; }));
    // The data file is replaced by a folder: the next pass cannot write.
    ASSERT_EQ(::unlink(cacheOps->path(kWriterTestKey).c_str()), 0);
    // A folder under the file's name makes opening it for writing fail even for a user with full
    // rights, for whom taking away permissions would not be enough.
    ASSERT_EQ(::mkdir(cacheOps->path(kWriterTestKey).c_str(), 0700), 0);
    sendData(*writer, kWriterTestKey, 100, 100);
    ASSERT_TRUE(listener->waitForType(DLInfoMsgError));
    EXPECT_TRUE(writer->isMemoryMode());
    // The reason in the message is the write error's code with its sign turned, unlike the lock
    // and free space cases, which send their reason as it is.
    EXPECT_EQ(listener->messagesOfType(DLInfoMsgError)[0].a, -velora::status::kWriteOpenFailed);
    // No further pass is posted; the block stays readable from memory.
    sendData(*writer, kWriterTestKey, 200, 100);
    uint8_t buffer[100];
    EXPECT_EQ(writer->readBuffer(kWriterTestKey, 200, buffer, 100), 100);
    EXPECT_TRUE(isPattern(buffer, 200, 100));
    // The first pass wrote the block at 0 and the second failed. A third would mean that the block
    // at 200 was still sent towards the disk in memory mode.
    EXPECT_EQ(counters->writePasses.load(), 2);
}

TEST_F(AssetWriterTest, ProgressiveCompletionSendsSizeThenCompleted) {
    makeWriter();
    ASSERT_EQ(writer->start(), 0);
    writer->setMediaType(kDLMediaTypeFile);
    // The size has to be known for the entry to complete: with 300 set here, the third block of
    // 100 bytes is the one that fills it.
    sendHead(*writer, kWriterTestKey, 300);
    sendData(*writer, kWriterTestKey, 0, 100);
    ASSERT_TRUE(turbo::testkit::waitUntil([&] { return cacheOps->writedFileSize(kWriterTestKey) == 100; }));
    sendData(*writer, kWriterTestKey, 100, 100);  // the one unforced size report
    sendData(*writer, kWriterTestKey, 200, 100);
    ASSERT_TRUE(listener->waitForType(DLInfoMsgCompleted));
    auto all = listener->messages();
    std::vector<InfoMsg> tail;
    // Messages of other types can come in between, so only sizes and completions are kept. What
    // counts is their order: the report of 300 out of 300 comes directly before the completion.
    for (const auto& m : all) {
        if (m.type == DLInfoMsgSize || m.type == DLInfoMsgCompleted) tail.push_back(m);
    }
    ASSERT_GE(tail.size(), 2u);
    EXPECT_EQ(tail[tail.size() - 2], (InfoMsg{1, 300, 300, ""}));
    EXPECT_EQ(tail.back(), (InfoMsg{5, 1, 0, ""}));
    EXPECT_EQ(listener->messagesOfType(DLInfoMsgEntryComplete).back(), (InfoMsg{25, 300, 0, kWriterTestKey}));
    EXPECT_TRUE(cacheOps->downloadMark(kWriterTestKey));
}

TEST_F(AssetWriterTest, CompletionWithDownloadPathReportsMoveAndPlaylistFailures) {
    struct Case {
        DLMediaType type;
        int fix;
        bool playlistOk;
        std::vector<int> expected;  // the types of the last messages
        int64_t errorCode;
    };
    // A failure takes the place of the completion. Fix result 1 adds a moved message before the
    // size and the completion, and 2 ends with the move error alone. A playlist whose local copy
    // cannot be made ends with its own error, although all its bytes are saved.
    const Case cases[] = {
        {kDLMediaTypeFile, 1, true, {10, 1, 5}, 0},
        {kDLMediaTypeFile, 2, true, {2}, velora::status::kDLWriterMoveFailed},
        {kDLMediaTypeM3u8Vod, 0, false, {2}, velora::status::kDLWriterLocalPlaylistFailed},
        {kDLMediaTypeM3u8Vod, 0, true, {1, 5}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type) * 10 + c.fix);
        makeWriter(downloadDir, "movie.bin");
        cacheOps->fixPathResult = c.fix;
        cacheOps->localPlaylistOk = c.playlistOk;
        cacheOps->moveOk = true;
        ASSERT_EQ(writer->start(), 0);
        // The start already makes a move. Its message must be in before the data is sent, or it
        // could land among the last messages that are compared below.
        ASSERT_TRUE(listener->waitForType(DLInfoMsgMoved));  // the move at start
        writer->setMediaType(c.type);
        cacheOps->setFileSize(kWriterTestKey, 100);
        sendData(*writer, kWriterTestKey, 0, 100);
        // A progressive file completes by itself once its last byte is written. A playlist entry
        // does not, since its segments are separate entries, so the end has to be told to the
        // writer, and here only after the entry is saved.
        if (velora::DLUtils::isM3U8MediaType(c.type)) {
            ASSERT_TRUE(turbo::testkit::waitUntil([&] { return cacheOps->isSaveComplete(kWriterTestKey); }));
            writer->notifyM3u8DownloadCompleted();
        }
        const int last = c.expected.back();
        ASSERT_TRUE(listener->waitForType(last, last == 10 ? 2 : 1));
        auto all = listener->messages();
        std::vector<int> types;
        // Takes as many messages from the end as the case expects, so an extra one between them
        // fails the comparison. For {10, 1, 5} the last three must be moved, size and completed,
        // in that order.
        for (size_t i = all.size() - c.expected.size(); i < all.size(); ++i) types.push_back(all[i].type);
        EXPECT_EQ(types, c.expected);
        if (c.errorCode != 0) {
            EXPECT_EQ(all.back().a, c.errorCode);
        }
        EXPECT_TRUE(listener->messagesOfType(DLInfoMsgCompleted).size() <= 1u);
        writer->stop();
        writer.reset();
        listener = std::make_shared<FakeWriterListener>();
    }
}

TEST_F(AssetWriterTest, PlaylistCompletedWithFailedSegmentsSaysSo) {
    makeWriter();
    ASSERT_EQ(writer->start(), 0);
    writer->setMediaType(kDLMediaTypeM3u8Vod);
    writer->setHlsURLs({"a.ts", "b.ts"});
    const std::string prefix = CacheUtils::getTsUrlHashPrefix(kWriterTestKey);
    // The segment's key is made from the playlist's prefix, the URL and the index. The writer can
    // find these bytes for index 0 only if the test stores them under the same key.
    const std::string seg0 = CacheUtils::getTsUrlHashWithPrefix(prefix, "a.ts", 0);
    writer->onNewURL(seg0, 0, true);
    cacheOps->setFileSize(kWriterTestKey, 50);
    cacheOps->setFileSize(seg0, 100);
    sendData(*writer, kWriterTestKey, 0, 50);
    sendData(*writer, seg0, 0, 100);
    ASSERT_TRUE(turbo::testkit::waitUntil([&] { return cacheOps->isSaveComplete(seg0); }));
    EXPECT_FALSE(writer->isDataComplete(1, false));
    EXPECT_FALSE(writer->isDataComplete(2, false));  // the number of segments
    EXPECT_TRUE(writer->isDataComplete(-1, false));
    EXPECT_TRUE(writer->isDataComplete(0, false));
    // Segment 1 got no data, yet the download is closed as completed. The user can tell only from
    // the message's second number, which is 1 here and 0 after a completion without failures.
    writer->notifyM3u8DownloadRegardAsCompletedWhenError({1});
    ASSERT_TRUE(listener->waitForType(DLInfoMsgCompleted));
    EXPECT_EQ(listener->messagesOfType(DLInfoMsgCompleted).back(), (InfoMsg{5, 1, 1, ""}));
}

TEST_F(AssetWriterTest, MovesOfALiveOrDirectorylessResourceDoNothing) {
    makeWriter();
    ASSERT_EQ(writer->start(), 0);
    writer->moveFileToDownloadPath("", "x");
    writer->setMediaType(kDLMediaTypeM3u8Live);
    writer->moveFileToDownloadPath(downloadDir, "x");
    // The call with the empty directory gives nothing to wait for, so the refusal of the live one
    // is the signal. After it, neither call may have reached the store.
    ASSERT_TRUE(listener->waitForType(DLInfoMsgMoveRefused));
    EXPECT_EQ(counters->moves.load(), 0);
    EXPECT_EQ(writer->configCacheInitFree(), 1);

    // A failed first move is made again the other way when the mark is set.
    writer->setMediaType(kDLMediaTypeFile);
    cacheOps->moveOk = false;
    cacheOps->downloadMarkForMove = true;
    writer->moveFileToDownloadPath(downloadDir, "x");
    ASSERT_TRUE(listener->waitForType(DLInfoMsgMovedSecondMethod));
    EXPECT_EQ(counters->moves.load(), 2);
}

}  // namespace
}  // namespace writer_test

namespace writer_test {
namespace {

class AssetWriterSpaceTest : public WriterFixture {};

TEST_F(AssetWriterSpaceTest, TooLittleFreeSpaceCleansOnceThenEntersMemoryMode) {
    provider->set("vl_cache_init_free", "100000000");  // more than any volume here
    auto ops = std::make_unique<FakeCacheOps>(utils->getFileDir());
    // Taken before the store is handed to the writer, because `ops` is empty afterwards.
    cacheOps = ops.get();
    std::atomic<int> cleans{0};
    std::atomic<int32_t> asked{0};
    std::atomic<int> using_{0}, released{0};
    DLAssetWriter::Environment env;
    env.cleaner = {};
    env.cleaner.cleanSync = [&](int32_t minFreeMb) {
        ++cleans;
        asked = minFreeMb;
    };
    env.cleaner.notifyCacheUsingWithBlock = [&](const std::string& key) { using_ += key == kWriterTestKey; };
    env.cleaner.notifyCacheReleased = [&](const std::string& key) { released += key == kWriterTestKey; };
    writer = std::make_shared<DLAssetWriter>(kWriterTestKey, utils, provider, listener, "", "", std::move(ops), env);
    ASSERT_EQ(writer->start(), 0);
    EXPECT_EQ(using_.load(), 1);
    // The check for free space ends after start() has returned, so its outcome has to be waited
    // for, while the notice that the cache is in use is already there. The cleaner gets the same
    // figure that the option asks for, and memory mode follows only because the space is still too
    // small after cleaning.
    ASSERT_TRUE(listener->waitForType(DLInfoMsgError));
    EXPECT_EQ(cleans.load(), 1);
    EXPECT_EQ(asked.load(), 100000000);
    EXPECT_TRUE(writer->isMemoryMode());
    EXPECT_EQ(writer->noFsReason(), velora::status::kNoFsReasonLowFreeSpace);
    EXPECT_EQ(listener->messagesOfType(DLInfoMsgError)[0].a, velora::status::kNoFsReasonLowFreeSpace);
    // In memory mode no write pass runs: nothing reaches the data file.
    sendData(*writer, kWriterTestKey, 0, 100);
    sendData(*writer, kWriterTestKey, 100, 100);
    writer->stop();
    EXPECT_EQ(released.load(), 1);
    EXPECT_FALSE(mc_test::exists(cacheOps->path(kWriterTestKey)));
    // The cleaner's callbacks refer to counters on this test's stack, while `writer` belongs to
    // the fixture and would outlive them. It must go before the test body ends.
    writer.reset();
}

}  // namespace
}  // namespace writer_test

namespace writer_test {
namespace {

class AssetWriterForwardTest : public WriterFixture {};

TEST_F(AssetWriterForwardTest, FieldsForwardOnlyWhileRunning) {
    makeWriter();
    ASSERT_EQ(writer->start(), 0);
    const std::string key = kWriterTestKey;
    writer->setDestUrl(key, "http://d/");
    writer->setSupportRangeRequest(key, 1);
    writer->setSwitchUrlHeader(key, "H: v");
    EXPECT_EQ(writer->getDestUrl(key), "http://d/");
    EXPECT_EQ(writer->getSupportRangeRequest(key), 1);
    EXPECT_EQ(writer->getSwitchUrlHeader(key), "H: v");
    DLHoleList holes;
    writer->findTargetHoles(key, 0, 9, holes);
    EXPECT_EQ(holes.size(), 1u);
    writer->setFileSize(key, 42);
    writer->stop();

    // Stopped: getters give their empty values, setters and queries do nothing.
    writer->setDestUrl(key, "http://other/");
    // Asks the store directly, since the writer's own getter is empty by now. The old value shows
    // that the late setter did not reach the entry.
    EXPECT_EQ(cacheOps->prop(key, "DestUrl"), "http://d/");
    EXPECT_EQ(writer->getDestUrl(key), "");
    EXPECT_EQ(writer->getSupportRangeRequest(key), -1);
    EXPECT_EQ(writer->getSwitchUrlHeader(key), "");
    EXPECT_EQ(writer->getFileFullPath(), "");
    const int before = cacheOps->holeQueries.load();
    writer->findTargetHoles(key, 0, 9, holes);
    int64_t start = 0, end = 0;
    EXPECT_FALSE(writer->findFirstHole(key, start, end));
    std::map<int64_t, int64_t> ranges;
    EXPECT_EQ(writer->getCacheRanges(key, ranges, true, true), 0);
    // The hole count must stand still: the stopped writer answers these queries itself and does
    // not ask the store.
    EXPECT_EQ(cacheOps->holeQueries.load(), before);
    // These do not depend on running.
    EXPECT_EQ(writer->getFileSize(key), 42);
    writer->resetFileSize(key);
    EXPECT_EQ(writer->getFileSize(key), -1);
}

TEST_F(AssetWriterForwardTest, StatisticsCarryTheWritersFigures) {
    // 100000 us allow a read one empty wait before it gives up, which keeps the miss below short
    // and its count exact.
    provider->set("vl_cache_rw_time", "100000");
    makeWriter();
    ASSERT_EQ(writer->start(), 0);
    // The size lies beyond the 100 bytes sent, so the read at 100 waits for data and times out. If
    // the entry ended at 100, that read would return 0 at once as the end of the data.
    cacheOps->setFileSize(kWriterTestKey, 1000);
    sendData(*writer, kWriterTestKey, 0, 100);
    ASSERT_TRUE(turbo::testkit::waitUntil([&] { return cacheOps->writedFileSize(kWriterTestKey) == 100; }));
    uint8_t buffer[200];
    EXPECT_EQ(writer->readBuffer(kWriterTestKey, 0, buffer, 200), 100);   // one hit
    EXPECT_EQ(writer->readBuffer(kWriterTestKey, 100, buffer, 10), -60);  // one miss, one wait
    writer->stop();

    velora::VeloraStat stat(7);
    writer->onCollectStat(&stat);
    writer->onCollectStat(nullptr);
    EXPECT_EQ(stat.get(velora::VeloraStat::STAT_KEY_CACHE_HIT), "1");
    EXPECT_EQ(stat.get(velora::VeloraStat::STAT_KEY_CACHE_MISS), "1");
    // Counts what was cached when the writer started. The 100 bytes came later and do not belong
    // to it.
    EXPECT_EQ(stat.get(velora::VeloraStat::STAT_KEY_INIT_CACHED_BYTES), "0");
    EXPECT_EQ(stat.get(velora::VeloraStat::STAT_KEY_CACHE_NO_FS), "");  // disk mode
    EXPECT_EQ(stat.get(velora::VeloraStat::STAT_KEY_CACHE_WFS_FAIL), "");
    // The free space differs from machine to machine, so only its presence is checked.
    EXPECT_FALSE(stat.get(velora::VeloraStat::STAT_KEY_DOWNLOAD_END_STORAGE_FREEMB).empty());
}

}  // namespace
}  // namespace writer_test
