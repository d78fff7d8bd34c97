/*
 * Runs the watcher's scans against concurrent lookups, rescans and a stop, with a fake clock so
 * that each tick happens when the test asks for it. The partition source counts its calls, and the
 * tests use that count to know that a scan has begun before they go on. Removal callbacks add to
 * an atomic counter, which is then compared with the number of unplugs the source has played.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sylvane/common/testing/wait.h"
#include "sylvane/domain/service/local_device_watcher.h"

namespace sylvane::service {
namespace {

// Lookups from several threads while ticks replace the device map and a
// removable disk comes and goes; then a stop while scans run.
TEST(LocalDeviceWatcherRace, LookupsDuringScansAndStop) {
  auto clock = std::make_shared<runtime::FakeClock>();
  auto ctx = runtime::Context::Background(clock);
  std::atomic<int> scans{0};
  auto source = [&]() -> clienterror::Result<std::vector<entity::DiskPartition>> {
    // Even-numbered scans list the removable disk and odd ones leave it out, so the device map
    // changes with each scan.
    const int n = ++scans;
    std::vector<entity::DiskPartition> parts{{"/dev/x", "/", "ext4", "DRIVE_FIXED", 1, {}, ""}};
    if (n % 2 == 0) parts.push_back({"/dev/y", "/media/s", "ext4", "DRIVE_REMOVABLE", 0xbeef, {}, "S"});
    return parts;
  };
  auto w = LocalDeviceWatcher::New(
      ctx, kDeviceScanPeriod, [] { return clienterror::Result<std::string>("box"); }, source, "",
      log::GetDefaultLogger());
  ASSERT_TRUE(w);
  auto watcher = *w;
  std::atomic<int> removals{0};
  watcher->RegisterOnDeviceRemoveCallback("u", [&](const auto& devs) { removals += static_cast<int>(devs.size()); });
  ASSERT_FALSE(watcher->Start());
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        (void)watcher->GetDeviceByPath(ctx, "/media/s/f");
        (void)watcher->GetMountPointByFsID(ctx, "BEEF", "beef");
        (void)watcher->IsLocalDevice("box");
        // The device is a copy, so its partitions can be searched while a scan replaces the map it
        // came from.
        if (auto d = watcher->GetDeviceByName(ctx, "box")) (void)watcher->GetPartitionByPath(ctx, *d, "/x");
      }
    });
  for (int i = 0; i < 40; ++i) {
    const int before = scans.load();
    // An advance made before the loop waits again would be lost.
    ASSERT_TRUE(clock->WaitForPending(1, std::chrono::seconds(120)));
    clock->Advance(kDeviceScanPeriod);
    ASSERT_TRUE(testutil::WaitUntil([&] { return scans.load() > before; }, std::chrono::seconds(120)));
  }
  // Stop runs beside one more advance, so it may meet a loop that is idle or one that is just
  // scanning; both have to end in a finished join.
  std::thread stopper([&] { watcher->Stop(); });
  clock->Advance(kDeviceScanPeriod);
  stopper.join();
  stop = true;
  for (auto& t : readers) t.join();
  // Start makes scan 1 without the disk and the 40 ticks make scans 2 to 41. The disk vanishes in
  // the odd scans from 3 to 41, which is 20 removals, so the bound leaves room for one less.
  EXPECT_GE(removals.load(), 19);  // every other scan drops the removable disk
}

// Callers' rescans (a mapping being made) beside the ticker's: each unplug
// is reported once, however many scans see it.
TEST(LocalDeviceWatcherRace, RescansBesideTicksReportEachUnplugOnce) {
  auto clock = std::make_shared<runtime::FakeClock>();
  auto ctx = runtime::Context::Background(clock);
  std::atomic<bool> plugged{true};
  std::atomic<int> scans{0};
  auto source = [&]() -> clienterror::Result<std::vector<entity::DiskPartition>> {
    ++scans;
    std::vector<entity::DiskPartition> parts{{"/dev/x", "/", "ext4", "DRIVE_FIXED", 1, {}, ""}};
    if (plugged) parts.push_back({"/dev/y", "/media/s", "ext4", "DRIVE_REMOVABLE", 0xbeef, {}, "S"});
    return parts;
  };
  auto w = LocalDeviceWatcher::New(
      ctx, kDeviceScanPeriod, [] { return clienterror::Result<std::string>("box"); }, source, "",
      log::GetDefaultLogger());
  ASSERT_TRUE(w);
  auto watcher = *w;
  std::atomic<int> removals{0};
  watcher->RegisterOnDeviceRemoveCallback("u", [&](const auto& devs) { removals += static_cast<int>(devs.size()); });
  ASSERT_FALSE(watcher->Start());
  for (int round = 0; round < 20; ++round) {
    // Even rounds unplug the disk and odd rounds plug it in again. Round 0 starts from the plugged
    // state that Start has seen.
    plugged = round % 2 == 1;
    ASSERT_TRUE(clock->WaitForPending(1, std::chrono::seconds(120)));
    // Read after the loop is waiting again and before the new callers start, so the four scans
    // awaited below belong to this round.
    const int before = scans.load();
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) callers.emplace_back([&] { (void)watcher->Rescan(); });
    clock->Advance(kDeviceScanPeriod);
    for (auto& t : callers) t.join();
    // Three callers and one tick make four scans. They run one at a time, so when the fourth is
    // counted the first three have finished, callbacks and map swap included.
    ASSERT_TRUE(testutil::WaitUntil([&] { return scans.load() >= before + 4; }, std::chrono::seconds(120)));
    // Rounds 0, 1, 2 and 3 expect 1, 1, 2 and 2: the total grows by one in each unplugging round,
    // although four scans see the disk missing.
    EXPECT_EQ(removals.load(), (round + 2) / 2) << "round " << round;
    EXPECT_EQ(watcher->IsLocalDevice("BEEF"), plugged.load());
  }
  watcher->Stop();
  EXPECT_FALSE(watcher->Rescan());  // a stopped watcher no longer scans
  const int after = scans.load();
  (void)watcher->Rescan();
  EXPECT_EQ(scans.load(), after);
}

}  // namespace
}  // namespace sylvane::service
