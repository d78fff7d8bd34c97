/*
 * Tests DLSimpleTask by playing network answers into its range tasks while its queue runs on a
 * looper. SimpleTaskFixture joins the task to a RequestLog and a ResultRecorder; a test waits for
 * attempt i, sends a head, blocks and a final state, then waits for the recorder to hold a result.
 * Because the work goes on beside the test, checks follow a waitUntil() or, for things that must
 * not happen, a settle().
 */
#include "ostreo/r2/src/download/task/dl_simple_task.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/task/testing/dl_task_owner_test_support.h"
#include "ostreo/turbo/test_support.h"

namespace dl_simple_task_test {

using dl_owner_test::dataMessage;
using dl_owner_test::headMessage;
using dl_owner_test::playAnswer;
using dl_owner_test::RequestLog;
using dl_owner_test::stateMessage;
using turbo::testkit::waitUntil;

// Bounds the waits, so a result that fails to come ends in a failed check and not in a hang.
constexpr std::chrono::seconds kGuard{20};
// The two indexes select different size limits: the cap test below expects kMaxKeyBytes for the
// first and kMaxPieceBytes for the second.
const char* const kKeyIndex = "0123456789abcdef0123456789abcdef_contents/12.key";
const char* const kInitIndex = "0123456789abcdef0123456789abcdef_contents/3.inis";

// The task calls in from its queue while the test reads, so the mutex covers both members and
// successBodies() returns a copy.
class ResultRecorder : public dl::DLSimpleTaskListener {
public:
    void onSuccess(const std::shared_ptr<dl::DLSimpleTask>&, const std::string& body) override {
        std::lock_guard lock(_mutex);
        bodies.push_back(body);
    }
    void onFail(const std::shared_ptr<dl::DLSimpleTask>&) override {
        std::lock_guard lock(_mutex);
        failures += 1;
    }
    // Adds successes and failures, so a wait on it ends with either outcome and the test then
    // checks which one came.
    size_t results() {
        std::lock_guard lock(_mutex);
        return bodies.size() + static_cast<size_t>(failures);
    }
    std::vector<std::string> successBodies() {
        std::lock_guard lock(_mutex);
        return bodies;
    }
    int failureCount() {
        std::lock_guard lock(_mutex);
        return failures;
    }

private:
    std::mutex _mutex;
    std::vector<std::string> bodies;
    int failures = 0;
};

struct SimpleTaskFixture {
    // The task holds the listener weakly, so the fixture's reference keeps it alive. task is
    // declared last because its construction uses looper and requests.
    explicit SimpleTaskFixture(const std::string& index = kInitIndex, int32_t retries = 2, int64_t start = -1,
                               int64_t end = -1)
        : task(std::make_shared<dl::DLSimpleTask>(index, "http://origin/piece", "", retries, start, end,
                                                  requests.env(looper))) {
        task->setListener(listener);
    }
    ~SimpleTaskFixture() { task->stop(); }

    // The range task of attempt i, once its request is out.
    std::shared_ptr<dl::DLTask> attempt(size_t i) {
        std::shared_ptr<dl::DLTask> started;
        // The request is made before the task starts it.
        EXPECT_TRUE(waitUntil(
            [&] {
                auto request = requests.at(i);
                started = request ? request->task() : nullptr;
                return started != nullptr;
            },
            kGuard))
            << "attempt " << i;
        return started;
    }
    // attempt(i) waits for the request first, so fail(1) right after fail(0) reaches the retry and
    // not the ended attempt.
    void fail(size_t i) {
        auto t = attempt(i);
        ASSERT_NE(t, nullptr);
        t->dispatchDLTaskMessage(stateMessage(kDLTaskStateError, 404));
    }
    bool waitForResult() {
        return waitUntil([&] { return listener->results() > 0; }, kGuard);
    }
    // Lets everything posted so far run, so a "nothing more" check is fair.
    void settle() {
        ASSERT_TRUE(waitUntil([&] { return looper->pendingTaskCount() == 0; }, kGuard));
    }

    std::shared_ptr<turbo::Looper> looper = turbo::Looper::create("simple_task_test", 0);
    RequestLog requests;
    std::shared_ptr<ResultRecorder> listener = std::make_shared<ResultRecorder>();
    std::shared_ptr<dl::DLSimpleTask> task;
};

TEST(DLSimpleTaskTest, WholeResourceGivesTheBodyOfTheAnnouncedLength) {
    SimpleTaskFixture f(kKeyIndex);
    ASSERT_EQ(f.task->start(), 0);
    auto t = f.attempt(0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(f.requests.at(0)->rangeStart, -1) << "no range for the whole resource";
    playAnswer(*t, 200, "0123456789abcdef", {{"Content-Length", "16"}});
    ASSERT_TRUE(f.waitForResult());
    EXPECT_EQ(f.listener->successBodies(), std::vector<std::string>{"0123456789abcdef"});
    EXPECT_EQ(f.listener->failureCount(), 0);
}

TEST(DLSimpleTaskTest, BodyMustMatchTheRangeLength) {
    struct Case {
        size_t bodySize;
        bool success;
    };
    // The range 100 to 199 includes both ends and is 100 bytes long, so one byte less or more must
    // fail. Three retries are allowed, yet one request is expected at the end.
    for (const Case c : {Case{100, true}, Case{99, false}, Case{101, false}}) {
        SCOPED_TRACE(c.bodySize);
        SimpleTaskFixture f(kInitIndex, 3, 100, 199);
        ASSERT_EQ(f.task->start(), 0);
        auto t = f.attempt(0);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(f.requests.at(0)->rangeStart, 100);
        EXPECT_EQ(f.requests.at(0)->rangeEnd, 199);
        // The server's own figures do not count when a range was asked for.
        playAnswer(*t, 206, std::string(c.bodySize, 'i'),
                   {{"Content-Range", "bytes 100-199/5000"}, {"Content-Length", "100"}});
        ASSERT_TRUE(f.waitForResult());
        EXPECT_EQ(f.listener->successBodies().size(), c.success ? 1u : 0u);
        EXPECT_EQ(f.listener->failureCount(), c.success ? 0 : 1);
        f.settle();
        EXPECT_EQ(f.requests.count(), 1u) << "a wrong length is not retried";
    }
}

TEST(DLSimpleTaskTest, HeadWithoutLengthTakesAnyBody) {
    SimpleTaskFixture f;
    ASSERT_EQ(f.task->start(), 0);
    auto t = f.attempt(0);
    ASSERT_NE(t, nullptr);
    // Without a length header the expected length is not positive, and notifyFinished() skips the
    // comparison.
    playAnswer(*t, 200, "whatever came");
    ASSERT_TRUE(f.waitForResult());
    EXPECT_EQ(f.listener->successBodies(), std::vector<std::string>{"whatever came"});
}

TEST(DLSimpleTaskTest, ErrorsAreRetriedAtLeastOnceThenFail) {
    for (const int32_t retries : {0, 1, 3}) {
        SCOPED_TRACE(retries);
        SimpleTaskFixture f(kInitIndex, retries);
        ASSERT_EQ(f.task->start(), 0);
        // The retry limit plus the first attempt: 0 and 1 both give two requests, 3 gives four.
        const size_t attempts = static_cast<size_t>(std::max(1, retries)) + 1;
        for (size_t i = 0; i < attempts; ++i) {
            EXPECT_EQ(f.listener->results(), 0u);
            f.fail(i);
            if (i > 0) {
                // retry() stops the earlier range task on the queue, so the end of its request has
                // to be waited for.
                EXPECT_TRUE(waitUntil([&] { return f.requests.at(i - 1)->isDestroyed(); }, kGuard));
            }
        }
        ASSERT_TRUE(f.waitForResult());
        EXPECT_EQ(f.listener->failureCount(), 1);
        f.settle();
        EXPECT_EQ(f.requests.count(), attempts);
    }
}

TEST(DLSimpleTaskTest, RetryDeliversOnlyTheBodyOfTheGoodAttempt) {
    SimpleTaskFixture f;
    ASSERT_EQ(f.task->start(), 0);
    auto first = f.attempt(0);
    ASSERT_NE(first, nullptr);
    first->dispatchDLTaskMessage(headMessage(200, {{"Content-Length", "8"}}));
    // Leaves 4 of 8 bytes behind. If the second head did not clear them, the body would be
    // "halfcomplete", 12 bytes against 8, and the fetch would fail.
    first->dispatchDLTaskMessage(dataMessage("half"));
    first->dispatchDLTaskMessage(stateMessage(kDLTaskStateError, 20000 + 104));
    auto second = f.attempt(1);
    ASSERT_NE(second, nullptr);
    playAnswer(*second, 200, "complete", {{"Content-Length", "8"}});
    ASSERT_TRUE(f.waitForResult());
    EXPECT_EQ(f.listener->successBodies(), std::vector<std::string>{"complete"});
}

TEST(DLSimpleTaskTest, ReleasedListenerIsNotCalled) {
    SimpleTaskFixture f;
    ASSERT_EQ(f.task->start(), 0);
    auto t = f.attempt(0);
    ASSERT_NE(t, nullptr);
    std::weak_ptr<ResultRecorder> weak = f.listener;
    // Drops the last strong reference, so the task finds its weak pointer expired. waitForResult()
    // cannot be used from here on, as it reads f.listener.
    f.listener.reset();
    playAnswer(*t, 200, "late");
    f.settle();
    EXPECT_TRUE(weak.expired());
}

struct CapCase {
    const char* index;
    size_t announced;  // 0: no length in the head
    size_t bodySize;
    bool success;
};

TEST(DLSimpleTaskTest, BodyLargerThanThePieceMayBeFailsWithoutRetry) {
    const size_t key = dl::DLSimpleTask::kMaxKeyBytes;
    const size_t piece = dl::DLSimpleTask::kMaxPieceBytes;
    // 65,536 bytes is the largest key; 65,537 fails as a key but passes as an init piece, whose
    // limit is 4,194,304. The third case fails on its announced length, although its 16 bytes
    // would fit.
    const std::vector<CapCase> cases = {
        {kKeyIndex, 0, key, true},       {kKeyIndex, 0, key + 1, false},
        {kKeyIndex, key + 1, 16, false},  // refused at the head already
        {kInitIndex, 0, key + 1, true},  {kInitIndex, 0, piece + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.index) + " " + std::to_string(c.bodySize));
        SimpleTaskFixture f(c.index, 3);
        ASSERT_EQ(f.task->start(), 0);
        auto t = f.attempt(0);
        ASSERT_NE(t, nullptr);
        net::qo::HeaderMap headers;
        if (c.announced > 0) headers.emplace("Content-Length", std::to_string(c.announced));
        t->dispatchDLTaskMessage(headMessage(200, headers));
        // In blocks, as a network delivers it.
        const std::string block(32768, 'b');
        // The last block is cut to what is left: 65,537 bytes go out as 32,768, 32,768 and 1, so
        // for a key the third block passes the cap.
        for (size_t sent = 0; sent < c.bodySize; sent += block.size()) {
            t->dispatchDLTaskMessage(dataMessage(block.substr(0, std::min(block.size(), c.bodySize - sent))));
        }
        t->dispatchDLTaskMessage(stateMessage(kDLTaskStateFinished, static_cast<int64_t>(c.bodySize)));
        ASSERT_TRUE(f.waitForResult());
        // Settled before counting, so that a second callback or a late retry would show.
        f.settle();
        EXPECT_EQ(f.listener->failureCount(), c.success ? 0 : 1);
        EXPECT_EQ(f.listener->successBodies().size(), c.success ? 1u : 0u);
        if (c.success) {
            EXPECT_EQ(f.listener->successBodies()[0].size(), c.bodySize);
        } else {
            EXPECT_TRUE(t->isStopped()) << "the fetch stops at the cap";
        }
        EXPECT_EQ(f.requests.count(), 1u);
    }
}

TEST(DLSimpleTaskTest, StopEndsTheAttemptAndPreventsRetries) {
    SimpleTaskFixture f;
    ASSERT_EQ(f.task->start(), 0);
    f.fail(0);
    // The request is logged before its task starts, but retry() holds the task lock until
    // startLocked() returns, so stop() waits for that and ends the second attempt, not the first.
    ASSERT_TRUE(waitUntil([&] { return f.requests.count() == 2; }, kGuard));
    f.task->stop();
    EXPECT_TRUE(f.requests.at(1)->isDestroyed());
    // stop() reports no result of its own, so the recorder must still be empty after this.
    f.settle();
    EXPECT_EQ(f.requests.count(), 2u);
    EXPECT_EQ(f.listener->results(), 0u);
}

}  // namespace dl_simple_task_test
