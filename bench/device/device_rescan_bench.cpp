// The cost of one device rescan: read a mount table of 50 lines, keep the
// physical file systems, ask each its removable flag, label and file-system
// id (a statfs), and group the partitions into devices, as the watcher's
// tick does. The table, the block-device flags and the label links live in
// a temporary folder, so it runs on any machine; statfs is the real one.
//
//   device_rescan_bench [--benchmark_min_time=2]

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sylvane/domain/service/local_device_watcher.h"
#include "sylvane/infra/hardwareutil/disk/partitions.h"

namespace {

namespace stdfs = std::filesystem;
namespace disk = sylvane::hardwareutil::disk;

constexpr int kMounts = 50;
constexpr int kPseudo = 8;     // of them tmpfs and proc, left out by the listing
constexpr int kLabelled = 20;  // sources with a label link
constexpr int kRemovable = 6;  // block devices flagged removable

// The fake machine: mount points, device nodes, /sys flags and label links.
struct FakeMachine {
  stdfs::path root;
  disk::SystemPaths paths;

  FakeMachine() {
    root = stdfs::temp_directory_path() / ("device-bench-" + std::to_string(::getpid()));
    stdfs::remove_all(root);
    stdfs::create_directories(root / "dev");
    stdfs::create_directories(root / "by-label");
    std::string table;
    for (int i = 0; i < kMounts; ++i) {
      const auto mp = root / "mnt" / ("m" + std::to_string(i));
      stdfs::create_directories(mp);
      const int minor = i + 1;
      if (i < kPseudo) {
        table += std::to_string(100 + i) + " 1 0:" + std::to_string(minor) + " / " + mp.string() +
                 " rw,nosuid,nodev shared:" + std::to_string(i) + " - " + (i % 2 ? "proc" : "tmpfs") + " none rw\n";
        continue;
      }
      const auto node = root / "dev" / ("sd" + std::to_string(i));
      std::ofstream(node).put('\n');
      table += std::to_string(100 + i) + " 1 8:" + std::to_string(minor) + " / " + mp.string() +
               " rw,relatime shared:" + std::to_string(i) + " - ext4 " + node.string() + " rw,errors=remount-ro\n";
      const auto block = root / "sys" / "devices" / ("sd" + std::to_string(i));
      stdfs::create_directories(block);
      std::ofstream(block / "removable") << (i < kPseudo + kRemovable ? "1\n" : "0\n");
      stdfs::create_directories(root / "sys" / "dev" / "block");
      stdfs::create_symlink(block, root / "sys" / "dev" / "block" / ("8:" + std::to_string(minor)));
      if (i < kPseudo + kLabelled) stdfs::create_symlink(node, root / "by-label" / ("VOL" + std::to_string(i)));
    }
    std::ofstream(root / "mountinfo") << table;
    std::ofstream(root / "filesystems") << "nodev\tsysfs\nnodev\ttmpfs\nnodev\tproc\n\text4\n\tvfat\n";
    paths.mountInfo = (root / "mountinfo").string();
    paths.fileSystems = (root / "filesystems").string();
    paths.sysRoot = (root / "sys").string();
    paths.byLabelDir = (root / "by-label").string();
  }
  ~FakeMachine() { stdfs::remove_all(root); }
};

FakeMachine& Machine() {
  static FakeMachine m;
  return m;
}

void BM_DeviceRescan(benchmark::State& state) {
  const auto& paths = Machine().paths;
  std::size_t devices = 0;
  for (auto _ : state) {
    // A fresh view per rescan, as the watcher's source makes one.
    auto parts = disk::GetPartitions(disk::MachineView(paths));
    if (!parts || parts->size() != kMounts - kPseudo) {
      state.SkipWithError("listing failed");
      return;
    }
    auto devs = sylvane::service::LocalDeviceWatcher::GroupDevices(*parts, "box", "");
    devices = devs.size();
    benchmark::DoNotOptimize(devs);
  }
  state.counters["devices"] = static_cast<double>(devices);
  state.counters["mounts"] = kMounts;
}
BENCHMARK(BM_DeviceRescan)->Unit(benchmark::kMicrosecond);

// The listing's parts alone, for their shares of a rescan.
void BM_DeviceRescanTableOnly(benchmark::State& state) {
  const auto& paths = Machine().paths;
  for (auto _ : state) {
    std::ifstream in(paths.mountInfo);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    benchmark::DoNotOptimize(disk::ParseMountInfo(text));
  }
}
BENCHMARK(BM_DeviceRescanTableOnly)->Unit(benchmark::kMicrosecond);

void BM_DeviceRescanStatfsOnly(benchmark::State& state) {
  const auto& root = Machine().root;
  for (auto _ : state) {
    for (int i = 0; i < kMounts; ++i)
      benchmark::DoNotOptimize(disk::GetFsID((root / "mnt" / ("m" + std::to_string(i))).string()));
  }
}
BENCHMARK(BM_DeviceRescanStatfsOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
