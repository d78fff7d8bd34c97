/*
 * Checks the stream registry and the request's reading, idle delays, pausing, failure and
 * teardown. ScriptedStream decides what each read returns, RecordingDelegate turns callbacks into
 * strings such as data:10, and a fake clock moves only when a test advances it. A typical test
 * starts a request, waits for events or reads, calls settle so that the loop has nothing due, and
 * then compares exact counts. Without settle a read still on its way could be missed. Tests on
 * looper_ call destroyAndWait, so no task outlives them.
 */
#include "ostreo/r2/src/download/net/stream/stream_request.h"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostreo/r2/src/download/net/front/testing/recording_delegate.h"
#include "ostreo/r2/src/download/net/stream/stream_manager.h"
#include "ostreo/turbo/test_support.h"

namespace stream {
namespace {

using net::qo::requesttest::RecordingDelegate;
using turbo::testkit::FakeClock;

// The app's stream, answering from a script: a step hands out its bytes, or,
// when it has none, returns its result. Past the script every read answers
// like the last step.
class ScriptedStream final : public MediaInputStream {
public:
    // A step with bytes ignores result. With none, the default result 0 means no data yet, -1 the
    // end and a lower value an error.
    struct Step {
        std::string bytes;
        int result = 0;
        bool hold = false;  // the read waits for release()
    };

    explicit ScriptedStream(std::vector<Step> script) : _script(std::move(script)) {}

    int read(char* buffer, int offset, int length) override {
        std::unique_lock lock(_mutex);
        // The index stays on the last step: with two steps, the sixth read (_reads 5) still uses
        // step 1. The script must not be empty, as size() - 1 would wrap.
        const Step& step = _script[std::min(_reads, _script.size() - 1)];
        ++_reads;
        _changed.notify_all();
        // Keeps the loop thread inside read so a test can act during it; wait gives up _mutex,
        // which lets release in.
        if (step.hold) {
            _held = true;
            _changed.notify_all();
            _changed.wait(lock, [&] { return _released; });
        }
        if (step.bytes.empty()) return step.result;
        const int n = std::min(length, static_cast<int>(step.bytes.size()));
        std::memcpy(buffer + offset, step.bytes.data(), static_cast<size_t>(n));
        return n;
    }
    void close() override {
        std::lock_guard lock(_mutex);
        ++_closes;
    }

    size_t reads() const {
        std::lock_guard lock(_mutex);
        return _reads;
    }
    int closes() const {
        std::lock_guard lock(_mutex);
        return _closes;
    }
    // The five second limit, here and in waitForReads, turns a read that never comes into a failed
    // assertion instead of a hang.
    bool waitUntilHeld() const {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(5), [&] { return _held; });
    }
    void release() {
        std::lock_guard lock(_mutex);
        _released = true;
        _changed.notify_all();
    }
    bool waitForReads(size_t n) const {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(5), [&] { return _reads >= n; });
    }

private:
    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    std::vector<Step> _script;
    size_t _reads = 0;
    int _closes = 0;
    bool _held = false;
    bool _released = false;
};

// Requests on a loop driven by a fake clock, so idle delays are exact.
class StreamRequestTest : public ::testing::Test {
protected:
    // Passing looper_ keeps the request from making its own queue, so its delays follow clock_.
    std::shared_ptr<StreamRequest> makeRequest(std::shared_ptr<ScriptedStream> stream) {
        return StreamRequest::CreateRequest(std::move(stream), looper_);
    }
    // Waits until the loop sleeps with nothing due.
    bool settle() { return clock_->waitForPending(1); }

    // The caller must hold the only other reference. A count of 1 then shows that the queued tasks
    // and the pool task have let go, so the events are final.
    static void destroyAndWait(std::shared_ptr<StreamRequest>& request) {
        request->DestroyRequest();
        ASSERT_TRUE(turbo::testkit::waitUntil([&] { return request.use_count() == 1; }));
    }

    // Declared before looper_, whose initializer uses it.
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::shared_ptr<turbo::Looper> looper_ = turbo::Looper::create("velora_StreamRequest", 0, clock_);
};

TEST(StreamManagerTest, StreamUrlsAreRecognisedByTheirPrefixOnly) {
    struct Case {
        const char* url;
        bool stream;
    };
    // The rejected cases have a character before the scheme, one slash too few, the scheme later
    // in the URL and no text at all.
    for (const Case c : {Case{"cestream://a", true}, Case{"xcestream://a", false}, Case{"cestream:/a", false},
                         Case{"http://h/cestream://a", false}, Case{"", false}}) {
        EXPECT_EQ(StreamManager::isStreamPlay(c.url), c.stream) << c.url;
    }
}

TEST(StreamManagerTest, RegistryHandsOutClosesAndForgetsStreams) {
    auto* manager = StreamManager::getInstance();
    auto first = std::make_shared<ScriptedStream>(std::vector<ScriptedStream::Step>{{"", -1}});
    auto second = std::make_shared<ScriptedStream>(std::vector<ScriptedStream::Step>{{"", -1}});
    EXPECT_FALSE(manager->addStream("http://h/a", first));
    EXPECT_FALSE(manager->addStream("cestream://registry", nullptr));
    ASSERT_TRUE(manager->addStream("cestream://registry", first));
    EXPECT_EQ(manager->getStreamByUrl("cestream://registry"), first);
    EXPECT_EQ(manager->getStreamByUrl(""), nullptr);

    ASSERT_TRUE(manager->addStream("cestream://registry", second));
    EXPECT_EQ(first->closes(), 1) << "a replaced stream is closed";
    manager->removeStreamByUrl("cestream://registry");
    manager->removeStreamByUrl("cestream://registry");
    manager->removeStreamByUrl("");
    EXPECT_EQ(second->closes(), 1);
    EXPECT_EQ(manager->getStreamByUrl("cestream://registry"), nullptr);
}

TEST(StreamManagerTest, RequestForAnUnregisteredUrlFailsAtStart) {
    auto request = StreamManager::CreateRequest("cestream://nobody");
    ASSERT_NE(request, nullptr);
    auto delegate = std::make_shared<RecordingDelegate>();
    request->Start(delegate);
    // Start reports on the calling thread here, since the null stream keeps the loop from
    // starting, so no wait is needed.
    EXPECT_EQ(delegate->events(), std::vector<std::string>{"error:" + std::to_string(net::qo::kNetErrorStreamStart) +
                                                           ":TaskQueue Start Failed:0"});
    request->DestroyRequest();
}

TEST_F(StreamRequestTest, DeliversUntilTheEndAndIsNotReadAgain) {
    auto stream = std::make_shared<ScriptedStream>(std::vector<ScriptedStream::Step>{{"0123456789"}, {"", -1}});
    auto request = makeRequest(stream);
    auto delegate = std::make_shared<RecordingDelegate>();
    request->Start(delegate);
    ASSERT_TRUE(delegate->waitForEvents(3));
    ASSERT_TRUE(settle());
    EXPECT_EQ(delegate->events(), (std::vector<std::string>{"started:200", "data:10", "succeeded:10"}));
    EXPECT_EQ(delegate->body(), "0123456789");
    EXPECT_EQ(stream->reads(), 2u);

    // An ended stream stays ended: ReadData neither reads nor reports again.
    request->ReadData();
    // One second is far beyond the 32 ms cap, so any read still scheduled would fall due here.
    clock_->advanceUs(1000000);
    ASSERT_TRUE(settle());
    EXPECT_EQ(stream->reads(), 2u);
    EXPECT_EQ(request->state(), StreamRequest::kStateCompleted);

    destroyAndWait(request);
    EXPECT_EQ(delegate->events().size(), 3u) << "no cancel after the end";
}

TEST_F(StreamRequestTest, ReadErrorsFailTheRequest) {
    struct Case {
        const char* name;
        std::vector<ScriptedStream::Step> script;
        std::vector<std::string> events;
    };
    // -7 is below -1 and fails after three bytes, which the error reports as its count. 65537 is
    // one more than the buffer holds and fails with 0; the script has no bytes there, so nothing
    // is written past the end.
    const std::vector<Case> cases = {
        {"error code",
         {{"abc"}, {"", -7}},
         {"started:200", "data:3", "error:" + std::to_string(net::qo::kNetErrorRead) + "::3"}},
        {"count beyond the buffer",
         {{"", StreamRequest::kReadBufferSize + 1}},
         {"started:200", "error:" + std::to_string(net::qo::kNetErrorRead) + "::0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = std::make_shared<ScriptedStream>(c.script);
        auto request = makeRequest(stream);
        auto delegate = std::make_shared<RecordingDelegate>();
        request->Start(delegate);
        ASSERT_TRUE(delegate->waitForEvents(c.events.size()));
        // ReadData must not revive a failed request: the state stays failed and no further read is
        // made.
        request->ReadData();
        clock_->advanceUs(1000000);
        ASSERT_TRUE(settle());
        EXPECT_EQ(delegate->events(), c.events);
        EXPECT_EQ(stream->reads(), c.script.size());
        EXPECT_EQ(request->state(), StreamRequest::kStateFailed);
        destroyAndWait(request);
        // Teardown adds no canceled event, since the error already took the delegate.
        EXPECT_EQ(delegate->events(), c.events);
    }
}

TEST_F(StreamRequestTest, PauseStopsAfterTheReadInProgressAndReadDataResumes) {
    auto stream = std::make_shared<ScriptedStream>(std::vector<ScriptedStream::Step>{{"x"}});
    auto request = makeRequest(stream);
    auto delegate = std::make_shared<RecordingDelegate>();
    int chunks = 0;
    // Runs on the loop during delivery, so pausing here stops the chain before the next read. Only
    // the loop touches chunks, so it needs no lock.
    delegate->onData = [&](net::qo::IRequest& r, int32_t) {
        ++chunks;
        if (chunks == 1 || chunks == 3) r.Pause();
    };
    request->Start(delegate);
    ASSERT_TRUE(stream->waitForReads(1));
    ASSERT_TRUE(settle());
    EXPECT_EQ(stream->reads(), 1u);

    request->ReadData();
    ASSERT_TRUE(stream->waitForReads(3));
    ASSERT_TRUE(settle());
    // The resumed chain makes reads 2 and 3, and the pause on the third chunk ends it.
    EXPECT_EQ(stream->reads(), 3u);
    EXPECT_EQ(delegate->body(), "xxx");

    destroyAndWait(request);
}

TEST_F(StreamRequestTest, IdleStreamIsPolledWithGrowingBoundedDelays) {
    // Seven empty answers, then data and the end.
    std::vector<ScriptedStream::Step> script(7, ScriptedStream::Step{"", 0});
    script.push_back({"abc"});
    script.push_back({"", -1});
    auto stream = std::make_shared<ScriptedStream>(script);
    auto request = makeRequest(stream);
    auto delegate = std::make_shared<RecordingDelegate>();
    request->Start(delegate);
    ASSERT_TRUE(stream->waitForReads(1));

    // The delay after each empty answer doubles from 1 ms and stays at the 32 ms cap for the
    // seventh.
    const int64_t delays[] = {1000, 2000, 4000, 8000, 16000, 32000, 32000};
    size_t reads = 1;
    // Each pass stops 1 us short to show that no read comes early, then adds that 1 us and expects
    // the next read.
    for (int64_t delay : delays) {
        SCOPED_TRACE(delay);
        ASSERT_TRUE(settle());
        ASSERT_EQ(stream->reads(), reads) << "no read before the delay is over";
        clock_->advanceUs(delay - 1);
        ASSERT_TRUE(settle());
        ASSERT_EQ(stream->reads(), reads);
        clock_->advanceUs(1);
        ASSERT_TRUE(stream->waitForReads(++reads));
    }
    // Data follows the last empty answer; the read after data comes at once.
    ASSERT_TRUE(delegate->waitForEvents(3));
    ASSERT_TRUE(settle());
    EXPECT_EQ(delegate->events(), (std::vector<std::string>{"started:200", "data:3", "succeeded:3"}));
    EXPECT_EQ(stream->reads(), 9u);
    destroyAndWait(request);
}

TEST_F(StreamRequestTest, ResumeReadsAtOnceInsteadOfWaitingOutTheIdleDelay) {
    auto stream = std::make_shared<ScriptedStream>(std::vector<ScriptedStream::Step>{{"", 0}});
    auto request = makeRequest(stream);
    auto delegate = std::make_shared<RecordingDelegate>();
    request->Start(delegate);
    ASSERT_TRUE(stream->waitForReads(1));
    ASSERT_TRUE(settle());
    clock_->advanceUs(1000);
    ASSERT_TRUE(stream->waitForReads(2));
    ASSERT_TRUE(settle());  // waiting 2 ms now
    request->Pause();
    request->ReadData();
    // The clock has not moved since the pause, so this read can only come from the resume.
    ASSERT_TRUE(stream->waitForReads(3));
    ASSERT_TRUE(settle());
    EXPECT_EQ(stream->reads(), 3u);
    clock_->advanceUs(999);  // the next delay starts again from 1 ms
    ASSERT_TRUE(settle());
    EXPECT_EQ(stream->reads(), 3u);
    clock_->advanceUs(1);
    ASSERT_TRUE(stream->waitForReads(4));
    destroyAndWait(request);
}

TEST_F(StreamRequestTest, PausesAndResumesDuringOneReadLeaveOneReadChain) {
    auto stream = std::make_shared<ScriptedStream>(std::vector<ScriptedStream::Step>{{"", 0, true}, {"", 0}});
    auto request = makeRequest(stream);
    auto delegate = std::make_shared<RecordingDelegate>();
    request->Start(delegate);
    ASSERT_TRUE(stream->waitUntilHeld());
    request->Pause();
    request->ReadData();
    request->Pause();
    // Both resumes wait behind the held read. That read then finds the request paused and
    // schedules nothing, the first resume clears the pause and reads at once, and the second finds
    // no pause and returns.
    request->ReadData();
    stream->release();
    ASSERT_TRUE(stream->waitForReads(2));
    ASSERT_TRUE(settle());
    EXPECT_EQ(stream->reads(), 2u);
    clock_->advanceUs(1000);
    ASSERT_TRUE(stream->waitForReads(3));
    ASSERT_TRUE(settle());
    // A second chain would add a read here and make the count 4.
    EXPECT_EQ(stream->reads(), 3u);
    destroyAndWait(request);
}

TEST_F(StreamRequestTest, TeardownOfARunningRequestCancelsOnceAndBlocksRestart) {
    auto stream = std::make_shared<ScriptedStream>(std::vector<ScriptedStream::Step>{{"", 0}});
    auto request = makeRequest(stream);
    auto delegate = std::make_shared<RecordingDelegate>();
    request->Start(delegate);
    ASSERT_TRUE(stream->waitForReads(1));
    destroyAndWait(request);
    // The finalizer's stopAll finds the delegate still set, as an idle stream neither ends nor
    // fails.
    EXPECT_EQ(delegate->events(), (std::vector<std::string>{"started:200", "canceled"}));

    auto again = std::make_shared<RecordingDelegate>();
    // The destroyed mark makes Start fail, and the error goes to the new delegate only.
    request->Start(again);
    EXPECT_EQ(again->events(), std::vector<std::string>{"error:" + std::to_string(net::qo::kNetErrorStreamStart) +
                                                        ":TaskQueue Start Failed:0"});
    EXPECT_EQ(request->GetMetricInfoArray(),
              (std::vector<std::string>{"0", "0", "", "0", "", "-1", "-1", "1", "0", "0"}));
}

}  // namespace
}  // namespace stream
