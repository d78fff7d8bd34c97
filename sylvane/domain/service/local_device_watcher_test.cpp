/*
 * Checks grouping, removal reports, failure handling and lookups of the watcher against a
 * partition list held in memory. The fixture makes a watcher named by the host name "box" but
 * leaves Start to each test, so a test can first change the list, add a callback or set another
 * source. Ticks come from a fake clock, and the count of list reads shows that a scan has begun.
 * Because the count rises before the device map is swapped, tests that look for a change after a
 * tick wait for it instead of checking at once.
 */
#include "sylvane/domain/service/local_device_watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "sylvane/common/testing/log_capture.h"
#include "sylvane/common/testing/wait.h"

namespace sylvane::service {
namespace {

using entity::DiskPartition;

DiskPartition Fixed(std::string mount, std::uint64_t id) {
  return {"/dev/x", std::move(mount), "ext4", "DRIVE_FIXED", id, {}, ""};
}
DiskPartition Removable(std::string mount, std::uint64_t id, std::string label = "Stick") {
  return {"/dev/y", std::move(mount), "ext4", "DRIVE_REMOVABLE", id, {}, std::move(label)};
}

// The machine's partitions as the test sets them; counts the scans.
struct FakeMachine {
  std::mutex mu;
  std::vector<DiskPartition> parts;
  bool fail = false;
  std::atomic<int> scans{0};

  LocalDeviceWatcher::PartitionSource Source() {
    return [this]() -> clienterror::Result<std::vector<DiskPartition>> {
      std::lock_guard l(mu);
      ++scans;
      if (fail) return std::unexpected(clienterror::Plain("mount table unreadable"));
      return parts;
    };
  }
  void Set(std::vector<DiskPartition> p, bool failing = false) {
    std::lock_guard l(mu);
    parts = std::move(p);
    fail = failing;
  }
};

class LocalDeviceWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Covers both kinds: two fixed partitions that should merge into "box", and two removable ones
    // that should become "ABC0" and "7".
    machine_.Set({Fixed("/", 0x1a2b), Fixed("/home", 0xff), Removable("/media/a", 0xabc0), Removable("/media/b", 7)});
    auto w = LocalDeviceWatcher::New(
        ctx_, kDeviceScanPeriod, [] { return clienterror::Result<std::string>("box"); }, machine_.Source(), devName_,
        log::GetDefaultLogger());
    ASSERT_TRUE(w);
    watcher_ = *w;
    watcher_->RegisterOnDeviceRemoveCallback("u1", [this](const auto& devs) { Removed("u1", devs); });
  }
  // Joins the scan thread while the fixture is whole. The removal list and its mutex are declared
  // after the watcher and so destroyed before it, and a callback arriving then would use dead
  // members.
  void TearDown() override { watcher_->Stop(); }
  void Removed(const std::string& who, const std::vector<entity::DeviceModel>& devs) {
    // Callbacks run on the scan thread while the test reads on its own, so the list needs this
    // lock.
    std::lock_guard l(removedMu_);
    for (const auto& d : devs) removed_.push_back(who + ":" + d.DeviceName);
  }
  std::vector<std::string> RemovedSoFar() {
    std::lock_guard l(removedMu_);
    return removed_;
  }
  // One tick, and the scan it starts.
  void Tick() {
    const int before = machine_.scans.load();
    clock_->Advance(kDeviceScanPeriod);
    // Returns when the scan has read its list, which may be before callbacks have run and the new
    // map is in place.
    ASSERT_TRUE(testutil::WaitUntil([&] { return machine_.scans.load() > before; }));
  }

  testutil::ScopedLogCapture logs_;  // before the watcher, which keeps the default logger
  std::shared_ptr<runtime::FakeClock> clock_ = std::make_shared<runtime::FakeClock>();
  runtime::Context ctx_ = runtime::Context::Background(clock_);
  std::string devName_;
  FakeMachine machine_;
  std::shared_ptr<LocalDeviceWatcher> watcher_;
  std::mutex removedMu_;
  std::vector<std::string> removed_;
};

TEST_F(LocalDeviceWatcherTest, FixedPartitionsFormOneDeviceEachRemovableItsOwn) {
  // An empty error is false, so ASSERT_FALSE here means that the start succeeded.
  ASSERT_FALSE(watcher_->Start());
  auto mac = watcher_->GetDeviceByName(ctx_, "box");
  ASSERT_TRUE(mac);
  EXPECT_EQ(mac->DeviceType.Value, "mac");
  EXPECT_EQ(mac->DeviceInfo, "mac.box");
  // "/" and "/home" have different ids but are both fixed, so they end up in one device.
  EXPECT_EQ(mac->PartitionMap.size(), 2u);
  EXPECT_EQ(mac->PartitionMap.at("/home").DeviceName, "box");
  auto usb = watcher_->GetDeviceByName(ctx_, "ABC0");  // upper-case file-system id
  ASSERT_TRUE(usb);
  EXPECT_EQ(usb->DeviceType.Value, "usb");
  EXPECT_EQ(usb->DeviceInfo, "usb.Stick");
  EXPECT_EQ(usb->PartitionMap.at("/media/a").DeviceName, "Stick");
  EXPECT_TRUE(watcher_->IsLocalDevice("7"));
  // The lookup is by exact name: "abc0" is the id as text, "ABC0" the device's name.
  EXPECT_FALSE(watcher_->IsLocalDevice("abc0"));
}

TEST(LocalDeviceWatcherGroup, DevNameNamesTheMachineAndEqualMountsMerge) {
  auto devices = LocalDeviceWatcher::GroupDevices({Fixed("/", 1), Fixed("/", 2), Fixed("/data", 3)}, "box", "my-mac");
  ASSERT_EQ(devices.size(), 1u);
  const auto& d = devices.at("my-mac");
  // The given name replaces only the device's name; the info is still built from the host name
  // "box".
  EXPECT_EQ(d.DeviceInfo, "mac.box");
  ASSERT_EQ(d.PartitionMap.size(), 2u);
  EXPECT_EQ(d.PartitionMap.at("/").VolumeSN, 2u);  // the later one replaces the earlier
}

TEST_F(LocalDeviceWatcherTest, AnUnpluggedDiskIsReportedOnceToEveryUser) {
  watcher_->RegisterOnDeviceRemoveCallback("u2", [this](const auto& devs) { Removed("u2", devs); });
  ASSERT_FALSE(watcher_->Start());
  machine_.Set({Fixed("/", 0x1a2b), Fixed("/home", 0xff), Removable("/media/b", 7)});
  Tick();
  // Two entries are expected because each of the two keys gets its own call for the one lost disk.
  ASSERT_TRUE(testutil::WaitUntil([&] { return RemovedSoFar().size() == 2; }));
  Tick();  // still gone: not reported again
  // "/home" is missing from this list too, but "box" still has "/", so the device remains and no
  // removal follows from it.
  machine_.Set({Fixed("/", 0x1a2b), Removable("/media/a", 0xabc0), Removable("/media/b", 7)});
  Tick();  // plugged in again: nothing reported
  ASSERT_TRUE(testutil::WaitUntil([&] { return watcher_->IsLocalDevice("ABC0"); }));
  // Callbacks are called in key order, which puts u1 before u2.
  EXPECT_EQ(RemovedSoFar(), (std::vector<std::string>{"u1:ABC0", "u2:ABC0"}));
}

TEST_F(LocalDeviceWatcherTest, AFailingListKeepsTheDevicesAndReportsNothing) {
  ASSERT_FALSE(watcher_->Start());
  // The list is empty as well as failing. If a failure were taken for an empty list, all devices
  // would be reported as removed.
  machine_.Set({}, true);
  Tick();
  Tick();
  EXPECT_TRUE(watcher_->IsLocalDevice("ABC0"));
  EXPECT_TRUE(watcher_->IsLocalDevice("box"));
  // The next good list is compared with the devices from before the failures.
  machine_.Set({Fixed("/", 0x1a2b), Removable("/media/b", 7)});
  Tick();
  ASSERT_TRUE(testutil::WaitUntil([&] { return !watcher_->IsLocalDevice("ABC0"); }));
  // Callbacks run before the map is swapped, so once ABC0 is gone from the lookups its report is
  // already here and needs no further wait.
  EXPECT_EQ(RemovedSoFar(), (std::vector<std::string>{"u1:ABC0"}));
}

// A set partition manager is the watcher's only source from then on: the
// machine's list is no longer read, and its failures act as the machine's.
TEST_F(LocalDeviceWatcherTest, APartitionManagerReplacesTheMachinesList) {
  struct Manager final : StoragePartitionManager {
    std::atomic<int> asked{0};
    std::atomic<bool> fail{false};
    clienterror::Result<std::vector<DiskPartition>> GetPartitionList() override {
      ++asked;
      if (fail) return std::unexpected(clienterror::Plain("manager unavailable"));
      return std::vector<DiskPartition>{Fixed("/", 0x1a2b), Removable("/mnt/card", 0x5d)};
    }
  };
  auto manager = std::make_shared<Manager>();
  // Set before Start, so even the first scan goes to the manager and the machine's counter stays
  // at 0.
  watcher_->SetPartitionManager(manager);
  ASSERT_FALSE(watcher_->Start());
  EXPECT_EQ(machine_.scans.load(), 0);
  EXPECT_EQ(manager->asked.load(), 1);
  EXPECT_TRUE(watcher_->IsLocalDevice("5D"));
  EXPECT_FALSE(watcher_->IsLocalDevice("ABC0")) << "the machine's removable disk is not seen";
  manager->fail = true;
  // Unlike a tick, a direct call hands the error back to its caller, and the map still keeps its
  // devices.
  EXPECT_TRUE(watcher_->Rescan());
  EXPECT_TRUE(watcher_->IsLocalDevice("5D")) << "a failed list keeps the devices";
  EXPECT_EQ(machine_.scans.load(), 0);
}

TEST_F(LocalDeviceWatcherTest, AFirstScanThatFailsFailsStart) {
  machine_.Set({}, true);
  EXPECT_TRUE(watcher_->Start());
  // No earlier map exists to fall back on, so after a failed first scan even the machine's own
  // device is unknown.
  EXPECT_FALSE(watcher_->IsLocalDevice("box"));
}

TEST_F(LocalDeviceWatcherTest, StartAndStopActOnce) {
  ASSERT_FALSE(watcher_->Start());
  ASSERT_FALSE(watcher_->Start());
  watcher_->Stop();
  watcher_->Stop();
  // Taken before TearDown, whose own Stop would log the second message once more.
  auto msgs = logs_.sink().Messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "LocalDeviceWatcherAlreadyStart"), 1);
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "LocalDeviceWatcherAlreadyStop"), 1);
  // The one scan is the first Start's own. The second Start returns before scanning, and the clock
  // has not moved yet.
  EXPECT_EQ(machine_.scans.load(), 1);
  // A stopped watcher never scans again.
  clock_->Advance(kDeviceScanPeriod * 3);
  EXPECT_EQ(machine_.scans.load(), 1);
}

TEST_F(LocalDeviceWatcherTest, LookupsByPathNameAndFsID) {
  // The mount names are textual prefixes of one another, so a lookup that compared plain strings
  // would mix up Disk, Disk2 and Disk2data.
  machine_.Set({Fixed("/", 0x1a2b), Removable("/Volumes/Disk", 5), Removable("/Volumes/Disk2", 6),
                Fixed("/Volumes/Disk2data", 9)});
  ASSERT_FALSE(watcher_->Start());
  // No test that the path lies under the mount point: the shortest relative
  // path wins, so a path outside every volume belongs to the machine.
  auto byPath = watcher_->GetDeviceByPath(ctx_, "/Users/me/a");
  ASSERT_TRUE(byPath);
  EXPECT_EQ(byPath->DeviceName, "box");
  // "/" leaves "Volumes/Disk2/x" (15 characters) and "/Volumes/Disk2" leaves "x" (1), so device 6
  // wins. Seen from "/Volumes/Disk" the path starts with "..", which rules it out.
  byPath = watcher_->GetDeviceByPath(ctx_, "/Volumes/Disk2/x");
  ASSERT_TRUE(byPath);
  EXPECT_EQ(byPath->DeviceName, "6");
  // A relative path cannot be placed under an absolute mount point, so not even "/" matches.
  EXPECT_FALSE(watcher_->GetDeviceByPath(ctx_, "relative/path"));

  auto mac = *watcher_->GetDeviceByName(ctx_, "box");
  // Both of the machine's mounts contain this path; the remainder "f" is shorter than
  // "Volumes/Disk2data/f", so the deeper mount is chosen.
  auto part = watcher_->GetPartitionByPath(ctx_, mac, "/Volumes/Disk2data/f");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->Mountpoint, "/Volumes/Disk2data");
  // Built by hand to put both mounts into one device, which a scan would not do for two different
  // ids. It also shows that the search uses the device passed in and not the watcher's map.
  entity::DeviceModel two;
  two.PartitionMap["/Volumes/Disk"] = watcher_->GetDeviceByName(ctx_, "5")->PartitionMap.at("/Volumes/Disk");
  two.PartitionMap["/Volumes/Disk2"] = watcher_->GetDeviceByName(ctx_, "6")->PartitionMap.at("/Volumes/Disk2");
  part = watcher_->GetPartitionByPath(ctx_, two, "/Volumes/Disk2/x");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->Mountpoint, "/Volumes/Disk2");
  // Neither mount contains the path and this device has no "/" to catch it, so the lookup fails
  // instead of returning the nearest partition.
  auto none = watcher_->GetPartitionByPath(ctx_, two, "/elsewhere");
  ASSERT_FALSE(none);
  EXPECT_TRUE(clienterror::Is(none.error(), ErrFSIDNotFound));

  auto mount = watcher_->GetMountPointByFsID(ctx_, "box", "1a2b");
  ASSERT_TRUE(mount);
  EXPECT_EQ(*mount, "/");
  // The same id in upper case is refused: ids are compared as lower-case text, unlike the names of
  // removable devices.
  auto upper = watcher_->GetMountPointByFsID(ctx_, "box", "1A2B");
  ASSERT_FALSE(upper);
  EXPECT_TRUE(clienterror::Is(upper.error(), ErrInvalidFsID));
  auto noDevice = watcher_->GetMountPointByFsID(ctx_, "nobody", "1a2b");
  ASSERT_FALSE(noDevice);
  EXPECT_TRUE(clienterror::Is(noDevice.error(), ErrDeviceNotFound));
}

TEST_F(LocalDeviceWatcherTest, EmptyMountPointAnswersAtOnce) {
  // An empty mount point matches before any path is compared, so the path asked for does not
  // matter.
  machine_.Set({Fixed("", 3)});
  ASSERT_FALSE(watcher_->Start());
  auto got = watcher_->GetDeviceByPath(ctx_, "/anything");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->DeviceName, "box");
}

TEST(LocalDeviceWatcherNew, AHostNameFailureFailsCreation) {
  // The partition source here would succeed, so the missing watcher can only come from the host
  // name error.
  auto w = LocalDeviceWatcher::New(
      runtime::Context::Background(), kDeviceScanPeriod,
      [] { return clienterror::Result<std::string>(std::unexpected(clienterror::Plain("no host"))); },
      [] { return clienterror::Result<std::vector<DiskPartition>>(std::vector<DiskPartition>{}); }, "",
      log::GetDefaultLogger());
  EXPECT_FALSE(w);
}

}  // namespace
}  // namespace sylvane::service
