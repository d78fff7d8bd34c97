/*
 * Checks whom the collector calls, in what order, and what a round leaves behind. Recorders append
 * each call to a log shared through the fixture, so one vector shows the order across listeners,
 * and they also write into a real VeloraStat.
 */
#include "ostreo/r2/src/stat/statistics_collector.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ostreo/r2/src/stat/velora_stat.h"

namespace velora {
namespace {

struct Recorder : CollectStatisticsListener {
    Recorder(std::string name, std::vector<std::string>& calls) : name(std::move(name)), calls(calls) {}
    void onCollectStat(VeloraStat* stat) override {
        calls.push_back("collect:" + name);
        stat->appendValue("an_rp", name);
        // Runs inside the collector's round, which lets a test call back into the collector from a
        // listener.
        if (onCollect) onCollect();
    }
    void onStatEnd(StatisticsCollector* collector) override {
        calls.push_back("end:" + name);
        lastCollector = collector;
    }
    std::string name;
    std::vector<std::string>& calls;
    StatisticsCollector* lastCollector = nullptr;
    std::function<void()> onCollect;
};

class StatisticsCollectorTest : public ::testing::Test {
protected:
    // The collector holds listeners weakly, so a test must keep the returned pointer for as long
    // as it expects calls.
    std::shared_ptr<Recorder> make(const std::string& name) { return std::make_shared<Recorder>(name, calls); }
    std::vector<std::string> calls;
    StatisticsCollector collector;
    VeloraStat stat{7};
};

TEST_F(StatisticsCollectorTest, EmptyCollectorCallsNobody) {
    collector.collectStatisticsData(&stat);
    collector.onStatEnd();
    EXPECT_TRUE(calls.empty());
}

TEST_F(StatisticsCollectorTest, ListenersWriteInRegistrationOrderDuplicatesIncluded) {
    auto a = make("a");
    auto b = make("b");
    collector.addCollectStatListener(a);
    collector.addCollectStatListener(b);
    collector.addCollectStatListener(a);
    collector.collectStatisticsData(&stat);
    EXPECT_EQ(calls, (std::vector<std::string>{"collect:a", "collect:b", "collect:a"}));
    // appendValue joins with a bar, so the double registration shows in the value too.
    EXPECT_EQ(stat.get("an_rp"), "a|b|a");
    collector.onStatEnd();
    // Three collect calls plus three end calls: the end round also visits a twice.
    EXPECT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[3], "end:a");
    EXPECT_EQ(b->lastCollector, &collector);
}

TEST_F(StatisticsCollectorTest, DestroyedListenerIsSkipped) {
    auto a = make("a");
    auto b = make("b");
    auto c = make("c");
    collector.addCollectStatListener(a);
    collector.addCollectStatListener(b);
    collector.addCollectStatListener(c);
    b.reset();
    collector.collectStatisticsData(&stat);
    EXPECT_EQ(calls, (std::vector<std::string>{"collect:a", "collect:c"}));
}

TEST_F(StatisticsCollectorTest, StatEndForgetsEveryone) {
    auto a = make("a");
    collector.addCollectStatListener(a);
    collector.onStatEnd();
    // The first end emptied the list, so neither this one nor the collection after it reaches a.
    collector.onStatEnd();
    collector.collectStatisticsData(&stat);
    EXPECT_EQ(calls, (std::vector<std::string>{"end:a"}));
    collector.addCollectStatListener(a);
    collector.collectStatisticsData(&stat);
    EXPECT_EQ(calls.back(), "collect:a");
}

TEST_F(StatisticsCollectorTest, ListenerAddedDuringCollectionWaitsForTheNext) {
    auto a = make("a");
    auto late = make("late");
    bool added = false;
    a->onCollect = [&] {
        // The guard keeps the second round from registering late again.
        if (!added) collector.addCollectStatListener(late);
        added = true;
    };
    collector.addCollectStatListener(a);
    collector.collectStatisticsData(&stat);
    // The round walks a copy taken before the first callback, so the new entry is not in it.
    EXPECT_EQ(calls, (std::vector<std::string>{"collect:a"}));
    collector.collectStatisticsData(&stat);
    EXPECT_EQ(calls, (std::vector<std::string>{"collect:a", "collect:a", "collect:late"}));
}

}  // namespace
}  // namespace velora
