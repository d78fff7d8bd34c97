/*
 * Drives the deferred deletion helper with a fake clock and a real looper, so that 300 ms passes
 * and the 30 s limits need no real waiting. Test objects record in shared counters how often they
 * were asked and deleted, and each test advances the clock and then compares those counts with the
 * helper's own state. The executor given to the helper runs a pass inline on the looper's thread,
 * or refuses it on request.
 */
#include "ostreo/r2/src/player/defer_destruct_helper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "ostreo/turbo/test_support.h"

namespace r2 {
namespace {

// Atomic because passes update the counts on the looper's thread while the test reads them on its
// own.
struct Counters {
    std::atomic<bool> allReady{false};  // the test's end: let everything go
    std::atomic<int> asked{0};
    std::atomic<int> deleted{0};
};

// The helper owns and deletes each instance, so a test may use its raw pointer only until a pass
// finds it ready. The counters are held by reference and must outlive the object.
class TestObject : public DeferDestructObject {
public:
    TestObject(std::string name, bool ready, Counters& counters, DeferDestructHelper* helper = nullptr)
        : name_(std::move(name)), ready_(ready), counters_(counters), helper_(helper) {}
    ~TestObject() override {
        // A whole player's destructor ends its play, whose statistics read the
        // helper's description: that must not deadlock.
        if (helper_ != nullptr) (void)helper_->stuckDescription();
        counters_.deleted.fetch_add(1);
    }
    std::string getDescribeInfo() override { return name_; }
    bool readyForDestroy() override {
        counters_.asked.fetch_add(1);
        return ready_.load() || counters_.allReady.load();
    }
    void setReady() { ready_ = true; }

private:
    std::string name_;
    std::atomic<bool> ready_;
    Counters& counters_;
    DeferDestructHelper* helper_;
};

class DeferDestructHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        looper = turbo::Looper::create("velora_Main", 0, clock);
        ASSERT_TRUE(looper->start());
        helper = std::make_unique<DeferDestructHelper>(clock, looper, [this](std::function<void()> pass) {
            if (refusePool) return false;
            pass();  // the pool's worker, here on the looper's thread
            return true;
        });
    }
    // Some tests leave unready objects behind, perhaps with polling already stopped. Making
    // everything ready and adding null arms a pass if none is pending, so one more delay empties
    // the helper before the counters go away.
    void TearDown() override {
        counters.allReady = true;
        helper->addObject(nullptr);
        Advance(DeferDestructHelper::kPassDelayUs);
        EXPECT_EQ(helper->pendingCount(), 0u);
    }
    // Moves time on and lets the looper run what fell due.
    void Advance(int64_t us) {
        clock->advanceUs(us);
        ASSERT_TRUE(clock->waitForPending(1));
    }

    std::shared_ptr<turbo::testkit::FakeClock> clock = std::make_shared<turbo::testkit::FakeClock>();
    std::shared_ptr<turbo::Looper> looper;
    bool refusePool = false;
    // Declared after the looper and the refusal flag so that it is destroyed before them; its
    // executor reads that flag.
    std::unique_ptr<DeferDestructHelper> helper;
    Counters counters;
};

TEST_F(DeferDestructHelperTest, AReadyObjectGoesInTheFirstPass) {
    helper->addObject(new TestObject("a", true, counters));
    EXPECT_TRUE(helper->isArmed());
    // One microsecond short of the delay nothing may run; the next step reaches it exactly.
    Advance(DeferDestructHelper::kPassDelayUs - 1);
    EXPECT_EQ(counters.deleted.load(), 0);
    Advance(1);
    EXPECT_EQ(counters.deleted.load(), 1);
    EXPECT_EQ(helper->pendingCount(), 0u);
    EXPECT_FALSE(helper->isArmed());
}

// What a process exit waits for: every handed-over object deleted.
TEST_F(DeferDestructHelperTest, DrainingWaitsForTheLastDeletion) {
    auto* object = new TestObject("a", false, counters);
    helper->addObject(object);
    EXPECT_FALSE(helper->waitUntilDrained(0));
    // This limit is 60 s of real time, which the fake clock does not shorten; it only bounds a
    // failing run.
    auto drained = std::async(std::launch::async, [&] { return helper->waitUntilDrained(60000000); });
    Advance(DeferDestructHelper::kPassDelayUs);  // asked, not ready: kept
    EXPECT_EQ(drained.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    object->setReady();
    Advance(DeferDestructHelper::kPassDelayUs);
    EXPECT_TRUE(drained.get());
    EXPECT_EQ(counters.deleted.load(), 1);
    EXPECT_TRUE(helper->waitUntilDrained(0));
}

TEST_F(DeferDestructHelperTest, OnlyReadyObjectsGoAndPollingGoesOn) {
    auto* first = new TestObject("first", false, counters);
    helper->addObject(first);
    // Ready at once, so the same pass deletes this one and keeps the first, which is what holds
    // the helper armed.
    helper->addObject(new TestObject("second", true, counters));
    Advance(DeferDestructHelper::kPassDelayUs);
    EXPECT_EQ(counters.deleted.load(), 1);
    EXPECT_EQ(helper->pendingCount(), 1u);
    EXPECT_TRUE(helper->isArmed());
    first->setReady();
    Advance(DeferDestructHelper::kPassDelayUs);
    EXPECT_EQ(counters.deleted.load(), 2);
    EXPECT_FALSE(helper->isArmed());
}

TEST_F(DeferDestructHelperTest, AStuckObjectIsDescribedOnceAndPollingStops) {
    auto* stuck = new TestObject("file:///stuck.mp4", false, counters);
    helper->addObject(stuck);
    int passes = 0;
    while (helper->isArmed() && passes < 200) {
        Advance(DeferDestructHelper::kPassDelayUs);
        ++passes;
    }
    EXPECT_FALSE(helper->isArmed()) << "no progress for 30 s: polling stops";
    // The first pass sets the progress mark, so pass n sees (n - 1) * 0.3 s without a deletion,
    // and 30 s is reached at n = 101. The object's age is then 30.3 s; at pass 100 it was exactly
    // 30 s, which is not yet over the limit, so the description is taken in the last pass.
    EXPECT_EQ(passes, 101) << "the first pass marks the start of the armed period";
    EXPECT_EQ(helper->stuckDescription(), "file:///stuck.mp4");
    const int asked = counters.asked.load();
    Advance(10 * DeferDestructHelper::kPassDelayUs);
    EXPECT_EQ(counters.asked.load(), asked) << "idle: nothing is looked at";

    // Another addition polls again; the stuck one goes once it is ready.
    helper->addObject(new TestObject("other", false, counters));
    stuck->setReady();
    Advance(DeferDestructHelper::kPassDelayUs);
    EXPECT_EQ(counters.deleted.load(), 1);
    EXPECT_EQ(helper->stuckDescription(), "file:///stuck.mp4") << "the description never changes";
}

TEST_F(DeferDestructHelperTest, AddingWhileArmedSchedulesNoSecondPass) {
    auto* a = new TestObject("a", false, counters);
    helper->addObject(a);
    helper->addObject(new TestObject("b", false, counters));
    Advance(DeferDestructHelper::kPassDelayUs);
    // A second scheduled pass would have asked both again and made this 4.
    EXPECT_EQ(counters.asked.load(), 2) << "one pass asked both once";
}

TEST_F(DeferDestructHelperTest, ANullObjectArmsAPassThatFindsNothing) {
    helper->addObject(nullptr);
    EXPECT_TRUE(helper->isArmed());
    Advance(DeferDestructHelper::kPassDelayUs);
    EXPECT_FALSE(helper->isArmed());
    EXPECT_EQ(helper->pendingCount(), 0u);
}

TEST_F(DeferDestructHelperTest, APassThePoolRefusesRunsAnyway) {
    // Set before the addition, so the pass already sees the refusal and runs directly on the
    // looper's thread.
    refusePool = true;
    helper->addObject(new TestObject("a", true, counters));
    Advance(DeferDestructHelper::kPassDelayUs);
    EXPECT_EQ(counters.deleted.load(), 1);
    EXPECT_FALSE(helper->isArmed());
}

TEST_F(DeferDestructHelperTest, ADestructorMayReadTheDescription) {
    // Given the helper, the object's destructor takes the helper's lock, which is not recursive:
    // deleting inside the locked part of the pass would hang here.
    helper->addObject(new TestObject("a", true, counters, helper.get()));
    Advance(DeferDestructHelper::kPassDelayUs);
    EXPECT_EQ(counters.deleted.load(), 1);
}

}  // namespace
}  // namespace r2
