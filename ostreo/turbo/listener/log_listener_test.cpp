#include "ostreo/turbo/listener/log_listener.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cctype>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/turbo/log.h"
#include "ostreo/turbo/test_support.h"

namespace turbo {
namespace {

using namespace std::chrono_literals;
using turbo::testkit::FakeClock;
using turbo::testkit::waitUntil;

// Collects the batches an action receives, split into lines.
class RecordingAction : public r2::IVeloraAction {
public:
    int execute(void* in, void*) override {
        const auto& map = *static_cast<std::map<std::string, std::string>*>(in);
        std::vector<std::string> lines;
        const std::string& text = map.at(r2::kVeloraLogTextKey);
        size_t pos = 0;
        for (size_t hit; (hit = text.find(r2::kVeloraLogBatchSeparator, pos)) != std::string::npos; pos = hit + 2) {
            lines.push_back(text.substr(pos, hit - pos));
        }
        if (onExecute) onExecute();
        std::lock_guard lock(mutex);
        batches.push_back(std::move(lines));
        return 0;
    }
    size_t batchCount() const {
        std::lock_guard lock(mutex);
        return batches.size();
    }
    std::vector<std::vector<std::string>> taken() const {
        std::lock_guard lock(mutex);
        return batches;
    }

    std::function<void()> onExecute;
    mutable std::mutex mutex;
    std::vector<std::vector<std::string>> batches;
};

// Runs `body` on its own thread; a hang is a deadlock, reported at once
// instead of at the test runner's time-out.
void runWithDeadline(const std::function<void()>& body, const char* what) {
    std::promise<void> done;
    std::thread t([&] {
        body();
        done.set_value();
    });
    if (done.get_future().wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << what << " deadlocked";
        std::_Exit(1);
    }
    t.join();
}

// Keeps the system sink quiet and the run-time level known for a test.
class QuietLog {
public:
    QuietLog() {
        setLogSink([](const char*) {});
        // The looper's own debug lines would join the batches.
        setRuntimeLogLevel(kLogInfo);
    }
    ~QuietLog() {
        setRuntimeLogLevel(kLogDebug);
        setLogSink(nullptr);
    }
};

class LogListenerTest : public ::testing::Test {
protected:
    VeloraLogListenerManager::Options options() {
        VeloraLogListenerManager::Options o;
        o.clock = clock_;
        o.findAction = [this] { return foundAction_; };
        return o;
    }
    void feed(VeloraLogListenerManager& m, int from, int count) {
        for (int i = from; i < from + count; ++i) m.logToListener(kLogInfo, ("line " + std::to_string(i)).c_str());
    }

    QuietLog quiet_;
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::shared_ptr<RecordingAction> action_ = std::make_shared<RecordingAction>();
    std::shared_ptr<r2::IVeloraAction> foundAction_ = action_;
};

TEST(ListenerLineTest, PrefixIsLocalTimeToTheMillisecondWithProcessAndThread) {
    struct Case {
        int ms;
        const char* expected;
    };
    const Case cases[] = {
        {7, "2024-05-01 13:45:09.007 [812-34567] line"},
        {0, "2024-05-01 13:45:09.000 [812-34567] line"},
        {999, "2024-05-01 13:45:09.999 [812-34567] line"},
    };
    tm local{};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 4;
    local.tm_mday = 1;
    local.tm_hour = 13;
    local.tm_min = 45;
    local.tm_sec = 9;
    local.tm_isdst = -1;
    const auto base = std::chrono::system_clock::from_time_t(mktime(&local));
    for (const auto& c : cases) {
        char out[kListenerLineBuffer];
        const auto when = base + std::chrono::milliseconds(c.ms) + std::chrono::microseconds(400);
        EXPECT_EQ(formatListenerLine(out, when, 812, 34567, "line"), std::string(c.expected).size());
        EXPECT_STREQ(out, c.expected);
    }
}

TEST(ListenerLineTest, LongLinesAreCutAt1023Characters) {
    const std::string longLine(2000, 'x');
    char out[kListenerLineBuffer];
    EXPECT_EQ(formatListenerLine(out, std::chrono::system_clock::now(), 1, 2, longLine.c_str()), 1023u);
    EXPECT_EQ(std::string(out).size(), 1023u);
}

TEST_F(LogListenerTest, QuietLinesArriveAsOneBatchAfterTheDelay) {
    VeloraLogListenerManager m(options());
    m.enableVeloraLogListener(true);
    feed(m, 0, 10);
    clock_->advanceUs(kListenerFlushDelayUs - 1);
    ASSERT_TRUE(clock_->waitForPending(1));
    EXPECT_EQ(action_->batchCount(), 0u);

    clock_->advanceUs(1);
    ASSERT_TRUE(waitUntil([&] { return action_->batchCount() == 1; }));
    const auto batches = action_->taken();
    ASSERT_EQ(batches[0].size(), 10u);
    EXPECT_EQ(batches[0].front(), "line 0");
    EXPECT_EQ(batches[0].back(), "line 9");
    EXPECT_EQ(m.stats().delayedPosts, 1u);
    EXPECT_EQ(m.stats().immediatePosts, 0u);
}

TEST_F(LogListenerTest, FiftiethLineFlushesAtOnceAndBurstsPostOneFlush) {
    // Hold the first batch inside the listener so later lines pile up.
    std::promise<void> entered;
    std::shared_future<void> release;
    std::promise<void> releaseSetter;
    release = releaseSetter.get_future().share();
    bool first = true;
    action_->onExecute = [&] {
        if (first) {
            first = false;
            entered.set_value();
            release.wait();
        }
    };
    VeloraLogListenerManager m(options());
    m.enableVeloraLogListener(true);

    feed(m, 0, 50);  // no time passes on the looper's clock
    // Only a hang guard: the looper thread may start late on a busy machine.
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(m.stats().immediatePosts, 1u);

    // The count restarted at the flush: the 50th line behind it posts one
    // immediate flush and the rest of the burst posts no other. The delayed
    // flush of the first line is still pending, so none is added either.
    feed(m, 50, 99);
    EXPECT_EQ(m.stats().immediatePosts, 2u);
    EXPECT_EQ(m.stats().delayedPosts, 1u);
    releaseSetter.set_value();

    ASSERT_TRUE(waitUntil([&] { return action_->batchCount() == 2; }));
    auto batches = action_->taken();
    EXPECT_EQ(batches[0].size(), 50u);
    ASSERT_EQ(batches[1].size(), 99u);
    EXPECT_EQ(batches[1].front(), "line 50");
    EXPECT_EQ(batches[1].back(), "line 148");

    // The delayed flush still due finds nothing left.
    clock_->advanceUs(kListenerFlushDelayUs);
    ASSERT_TRUE(clock_->waitForPending(1));
    EXPECT_EQ(action_->batchCount(), 2u);
}

TEST_F(LogListenerTest, WithoutActionLinesAreDroppedUntilSwitchedOnAgain) {
    foundAction_ = nullptr;
    VeloraLogListenerManager m(options());
    m.enableVeloraLogListener(true);
    feed(m, 0, 60);
    clock_->advanceUs(kListenerFlushDelayUs);
    ASSERT_TRUE(clock_->waitForPending(1));
    EXPECT_EQ(m.stats().immediatePosts + m.stats().delayedPosts, 0u);

    // Registered later: found only at the next switch-on.
    foundAction_ = action_;
    feed(m, 60, 1);
    EXPECT_EQ(m.stats().delayedPosts, 0u);
    m.enableVeloraLogListener(false);
    m.enableVeloraLogListener(true);
    feed(m, 100, 50);
    ASSERT_TRUE(waitUntil([&] { return action_->batchCount() == 1; }));
    EXPECT_EQ(action_->taken()[0].front(), "line 100");
}

TEST_F(LogListenerTest, SwitchingOffDiscardsBufferedLines) {
    VeloraLogListenerManager m(options());
    m.enableVeloraLogListener(true);
    feed(m, 0, 30);
    m.enableVeloraLogListener(false);
    EXPECT_FALSE(m.isEnabled());
    feed(m, 30, 60);  // off: ignored
    clock_->advanceUs(kListenerFlushDelayUs);
    m.enableVeloraLogListener(true);
    clock_->advanceUs(kListenerFlushDelayUs);
    ASSERT_TRUE(clock_->waitForPending(1));
    EXPECT_EQ(action_->batchCount(), 0u);
}

TEST_F(LogListenerTest, ActionThatIsGoneDropsLines) {
    VeloraLogListenerManager m(options());
    m.enableVeloraLogListener(true);
    foundAction_.reset();
    action_.reset();  // the manager holds it weakly
    feed(m, 0, 60);
    EXPECT_EQ(m.stats().immediatePosts + m.stats().delayedPosts, 0u);
}

// A line logged while the manager lock is held (here by the action lookup,
// which runs under it) comes back into the manager on the same thread.
TEST_F(LogListenerTest, LineLoggedUnderTheLockDoesNotDeadlock) {
    std::atomic<int> lookups{0};
    auto opts = options();
    opts.findAction = [&lookups]() -> std::shared_ptr<r2::IVeloraAction> {
        ++lookups;
        VLOGW("looking the log action up");
        // Nobody keeps it, so every switch-on looks again.
        return std::make_shared<RecordingAction>();
    };
    auto m = std::make_unique<VeloraLogListenerManager>(opts);
    runWithDeadline(
        [&] {
            m->enableVeloraLogListener(true);
            m->enableVeloraLogListener(true);  // now the log output feeds this manager
            m->enableVeloraLogListener(true);
        },
        "switching the listener on");
    EXPECT_EQ(lookups.load(), 3);
    // The nested lines were dropped, not buffered.
    EXPECT_EQ(m->stats().delayedPosts, 0u);
    m.reset();
}

TEST_F(LogListenerTest, ListenerMayLogFromItsCallback) {
    VeloraLogListenerManager m(options());
    action_->onExecute = [] { VLOGI("from the listener"); };
    m.enableVeloraLogListener(true);
    for (int i = 0; i < 50; ++i) VLOGI("burst %d", i);
    ASSERT_TRUE(waitUntil([&] { return action_->batchCount() == 1; }));
    clock_->advanceUs(kListenerFlushDelayUs);
    ASSERT_TRUE(waitUntil([&] { return action_->batchCount() == 2; }));
    const auto batches = action_->taken();
    ASSERT_EQ(batches[1].size(), 1u);
    EXPECT_NE(batches[1][0].find("from the listener"), std::string::npos);
    m.enableVeloraLogListener(false);
}

TEST_F(LogListenerTest, LogMacroLinesCarryTheListenerPrefix) {
    VeloraLogListenerManager m(options());
    m.enableVeloraLogListener(true);
    setRuntimeLogLevel(7);
    VLOGE("silenced");
    setRuntimeLogLevel(kLogInfo);
    for (int i = 0; i < 50; ++i) VLOGI("value=%d %s", i, "%d kept");
    ASSERT_TRUE(waitUntil([&] { return action_->batchCount() == 1; }));
    m.enableVeloraLogListener(false);

    const auto lines = action_->taken()[0];
    ASSERT_EQ(lines.size(), 50u);
    const std::string ids = "[" + std::to_string(getpid()) + "-" + std::to_string(syscall(SYS_gettid)) + "]";
    // "YYYY-MM-DD HH:MM:SS.mmm [pid-tid] " and then the system line.
    const std::string stampShape = "dddd-dd-dd dd:dd:dd.ddd ";
    ASSERT_GT(lines[0].size(), stampShape.size());
    for (size_t i = 0; i < stampShape.size(); ++i) {
        if (stampShape[i] == 'd') {
            EXPECT_TRUE(isdigit(static_cast<unsigned char>(lines[0][i]))) << lines[0];
        } else {
            EXPECT_EQ(lines[0][i], stampShape[i]) << lines[0];
        }
    }
    const std::string rest = lines[0].substr(stampShape.size());
    EXPECT_EQ(rest.substr(0, ids.size() + 1), ids + " ");
    const std::string system = rest.substr(ids.size() + 1);
    const std::string head = "[velora 2.20.5.109] [I] [log_listener_test.cpp:";
    EXPECT_EQ(system.substr(0, head.size()), head) << system;
    EXPECT_TRUE(system.ends_with("] TestBody - value=0 %d kept")) << system;
    EXPECT_NE(lines[49].find("value=49"), std::string::npos);
}

// Switching on and off while other threads log and flushes run must neither
// deadlock nor race.
TEST_F(LogListenerTest, SwitchingWhileLoggingAndFlushing) {
    VeloraLogListenerManager m(options());
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 3; ++t) {
        loggers.emplace_back([&, t] {
            int i = 0;
            while (!stop.load()) {
                VLOGI("t%d line %d", t, i++);
                if (i % 64 == 0) std::this_thread::yield();
            }
        });
    }
    // Switching off detaches the log looper, which waits for a running
    // flush; the flush must not be left waiting for the manager lock.
    runWithDeadline(
        [&] {
            for (int round = 0; round < 40; ++round) {
                m.enableVeloraLogListener(true);
                clock_->advanceUs(kListenerFlushDelayUs);
                std::this_thread::sleep_for(1ms);
                m.enableVeloraLogListener(false);
            }
        },
        "switching the listener off");
    stop = true;
    for (auto& t : loggers) t.join();
    // A loaded machine may not have flushed within the short rounds; once
    // switched on, a logged line does reach the action.
    m.enableVeloraLogListener(true);
    VLOGI("after the switching");
    EXPECT_TRUE(testkit::waitUntil(
        [&] {
            clock_->advanceUs(kListenerFlushDelayUs);
            return action_->batchCount() > 0;
        },
        std::chrono::milliseconds(30000)));
    m.enableVeloraLogListener(false);
}

}  // namespace
}  // namespace turbo
