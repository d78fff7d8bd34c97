/*
 * Drives the collector with a hand-moved clock through a repeated start, an unmatched stop, a
 * short, an empty and an open interval, then reads back the statistics.
 */
#include "ostreo/d2/gl/render_feature_stat_collector.h"

#include <gtest/gtest.h>

#include <memory>

#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/test_support.h"

namespace d2 {
namespace {

TEST(RenderFeatureStatCollectorTest, TotalsInMillisecondsPerFeature) {
    auto clock = std::make_shared<turbo::testkit::FakeClock>();
    RenderFeatureStatCollector collector(clock);
    collector.onFeatureActivated("hifps_render");
    clock->advanceUs(1000);
    collector.onFeatureActivated("hifps_render");  // keeps the first start
    clock->advanceUs(2500);
    collector.onFeatureDeactivated("hifps_render");
    collector.onFeatureDeactivated("never");  // nothing
    collector.onFeatureActivated("short");
    clock->advanceUs(999);
    collector.onFeatureDeactivated("short");
    collector.onFeatureActivated("idle");
    collector.onFeatureDeactivated("idle");
    collector.onFeatureActivated("open");
    clock->advanceUs(5000);

    // hifps_render ran 1000 + 2500 = 3500 us, which truncates to 3; a restarted interval would
    // give 2. short has 999 us and is still written, as 0, because only totals below 1 us are
    // skipped. idle has a total of 0 and open has none yet, so neither gets a key.
    velora::VeloraStat stat(0xFFFF);
    collector.onCollectStat(&stat);
    velora::StatMap values;
    stat.getStat(values);
    EXPECT_EQ(values["an_ft_dur_hifps_render"], "3");
    EXPECT_EQ(values["an_ft_dur_short"], "0");
    EXPECT_EQ(values.count("an_ft_dur_idle"), 0u);
    EXPECT_EQ(values.count("an_ft_dur_open"), 0u);
    EXPECT_EQ(values.count("an_ft_dur_never"), 0u);
}

}  // namespace
}  // namespace d2
