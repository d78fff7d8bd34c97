#include "ostreo/r2/src/action/velora_action_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace r2 {
namespace {

using Defs = d2::VeloraActionTypeDefinitions;

class CountingAction : public IVeloraAction {
public:
    int execute(void*, void*) override { return ++calls; }
    std::atomic<int> calls{0};
};

TEST(VeloraActionManagerTest, NamesHoldTheirOwnText) {
    EXPECT_STREQ(Defs::NOTIFY_SUBTITLE, "NOTIFY_SUBTITLE");
    EXPECT_STREQ(Defs::DNS_RESOLVE, "DNS_RESOLVE");
    EXPECT_STREQ(Defs::NOTIFY_PREVIEW, "NOTIFY_PREVIEW");
    EXPECT_STREQ(Defs::UPDATE_HEADER, "UPDATE_HEADER");
    EXPECT_STREQ(Defs::NOTIFY_VELORA_LOG, "NOTIFY_VELORA_LOG");
    EXPECT_STREQ(Defs::GLOBAL_GROUP_ID, "GLOBAL_GROUP_ID");
}

TEST(VeloraActionManagerTest, SingleInstance) {
    EXPECT_EQ(&VeloraActionManager::getInstance(), &VeloraActionManager::getInstance());
}

TEST(VeloraActionManagerTest, EmptyActionChangesNothing) {
    VeloraActionManager m;
    auto a = std::make_shared<CountingAction>();
    ASSERT_TRUE(m.setAction("p1", Defs::NOTIFY_SUBTITLE, a));
    EXPECT_FALSE(m.setAction("p1", Defs::NOTIFY_SUBTITLE, nullptr));
    EXPECT_EQ(m.getAction("p1", Defs::NOTIFY_SUBTITLE), a);
}

TEST(VeloraActionManagerTest, GroupsAreSeparateAndClearedWhole) {
    VeloraActionManager m;
    auto a1 = std::make_shared<CountingAction>();
    auto a2 = std::make_shared<CountingAction>();
    auto preview = std::make_shared<CountingAction>();
    m.setAction("p1", Defs::NOTIFY_SUBTITLE, a1);
    m.setAction("p1", Defs::NOTIFY_PREVIEW, preview);
    m.setAction("p2", Defs::NOTIFY_SUBTITLE, a2);
    EXPECT_EQ(m.getAction("p1", Defs::NOTIFY_SUBTITLE), a1);
    EXPECT_EQ(m.getAction("p2", Defs::NOTIFY_SUBTITLE), a2);

    m.clearActions("p1");
    EXPECT_EQ(m.getAction("p1", Defs::NOTIFY_SUBTITLE), nullptr);
    EXPECT_EQ(m.getAction("p1", Defs::NOTIFY_PREVIEW), nullptr);
    EXPECT_EQ(m.getAction("p2", Defs::NOTIFY_SUBTITLE), a2);
    m.clearActions("never-registered");  // harmless
}

TEST(VeloraActionManagerTest, MissingGroupOrNameGivesEmpty) {
    VeloraActionManager m;
    EXPECT_EQ(m.getAction("nobody", Defs::NOTIFY_SUBTITLE), nullptr);
    m.setAction("p1", Defs::NOTIFY_SUBTITLE, std::make_shared<CountingAction>());
    EXPECT_EQ(m.getAction("p1", Defs::DNS_RESOLVE), nullptr);
    EXPECT_EQ(m.getAction("", ""), nullptr);
}

TEST(VeloraActionManagerTest, ReplacedActionStaysAliveForItsHolders) {
    VeloraActionManager m;
    std::weak_ptr<CountingAction> firstWeak;
    std::shared_ptr<IVeloraAction> held;
    {
        auto first = std::make_shared<CountingAction>();
        firstWeak = first;
        m.setAction(Defs::GLOBAL_GROUP_ID, Defs::NOTIFY_VELORA_LOG, first);
    }
    held = m.getAction(Defs::GLOBAL_GROUP_ID, Defs::NOTIFY_VELORA_LOG);
    auto second = std::make_shared<CountingAction>();
    ASSERT_TRUE(m.setAction(Defs::GLOBAL_GROUP_ID, Defs::NOTIFY_VELORA_LOG, second));
    EXPECT_EQ(m.getAction(Defs::GLOBAL_GROUP_ID, Defs::NOTIFY_VELORA_LOG), second);
    ASSERT_FALSE(firstWeak.expired());
    EXPECT_EQ(held->execute(nullptr, nullptr), 1);
    held.reset();
    EXPECT_TRUE(firstWeak.expired());
}

TEST(VeloraActionManagerTest, RemoveAlwaysSucceedsAndKeepsTheGroup) {
    VeloraActionManager m;
    EXPECT_TRUE(m.removeAction("nobody", "x"));
    auto a = std::make_shared<CountingAction>();
    m.setAction("p1", "x", a);
    EXPECT_TRUE(m.removeAction("p1", "x"));
    EXPECT_EQ(m.getAction("p1", "x"), nullptr);
    EXPECT_TRUE(m.removeAction("p1", "x"));
    // The emptied group takes new actions again.
    EXPECT_TRUE(m.setAction("p1", "y", a));
    EXPECT_EQ(m.getAction("p1", "y"), a);
}

// Lookups, executes and replacements from many threads at once.
TEST(VeloraActionManagerTest, ConcurrentUse) {
    VeloraActionManager m;
    std::atomic<bool> stop{false};
    std::atomic<int> executed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                if (auto a = m.getAction("g", "n")) {
                    a->execute(nullptr, nullptr);
                    executed.fetch_add(1);
                }
            }
        });
    }
    for (int i = 0; i < 300; ++i) {
        m.setAction("g", "n", std::make_shared<CountingAction>());
        if (i % 7 == 0) m.removeAction("g", "n");
        if (i % 11 == 0) m.clearActions("g");
    }
    m.setAction("g", "n", std::make_shared<CountingAction>());
    while (executed.load() == 0) std::this_thread::yield();
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_GT(executed.load(), 0);
}

}  // namespace
}  // namespace r2
