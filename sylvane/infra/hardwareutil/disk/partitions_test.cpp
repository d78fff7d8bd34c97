#include "sylvane/infra/hardwareutil/disk/partitions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "sylvane/common/testing/log_capture.h"
#include "sylvane/common/testing/temp_dir.h"
#include "tests/support/command_output.h"

namespace sylvane::hardwareutil::disk {
namespace {

namespace stdfs = std::filesystem;

TEST(DecodeMountField, OctalEscapesOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"/media/my\\040disk", "/media/my disk"},
      {"a\\011b\\012c", "a\tb\nc"},
      {"back\\134slash", "back\\slash"},
      {"short\\04", "short\\04"},  // too few digits
      {"not\\089octal", "not\\089octal"},
      {"high\\777", "high\\777"},  // past one byte
      {"\\040", " "},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DecodeMountField(in), want) << in;
}

constexpr const char* kMountInfo =
    "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,discard\n"
    "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
    "40 28 0:40 / /run/user/0 rw,nosuid - tmpfs tmpfs rw\n"
    "41 28 7:0 / /media/my\\040disk rw,relatime shared:9 master:2 - ext4 /dev/loop0 rw\n"
    "42 28 0:41 / /mnt/lower ro - squashfs /dev/loop1 ro\n"
    "43 28 0:42 / /merged rw - overlay overlay rw,lowerdir=/a\n"
    "44 28 0:43 / /home/u/remote rw - fuse.sshfs host:/ rw\n"
    "45 28 0:44 / /auto rw - autofs systemd-1 rw\n"
    "garbage line\n"
    "46 28 8:17 / /data rw,noatime - xfs /dev/sdb1 rw\n"
    "47 28 x:y / /bad rw - ext4 /dev/sdc rw\n";

constexpr const char* kFilesystems =
    "nodev\tsysfs\nnodev\ttmpfs\nnodev\tproc\n\text4\n\txfs\n\tsquashfs\nnodev\toverlay\n";

TEST(ParseMountInfo, ReadsFieldsAroundOptionalOnes) {
  const auto m = ParseMountInfo(kMountInfo);
  ASSERT_EQ(m.size(), 9u);  // the garbage line and the bad device numbers are skipped
  EXPECT_EQ(m[0].Mountpoint, "/");
  EXPECT_EQ(m[0].Fstype, "ext4");
  EXPECT_EQ(m[0].Source, "/dev/vda");
  EXPECT_EQ(m[0].Major, 254u);
  EXPECT_EQ(m[0].Opts, (std::vector<std::string>{"rw", "relatime"}));
  EXPECT_EQ(m[3].Mountpoint, "/media/my disk");
  EXPECT_EQ(m[3].Fstype, "ext4");
  EXPECT_EQ(m[3].Source, "/dev/loop0");
  EXPECT_EQ(m[3].Minor, 0u);
}

TEST(IsPhysical, DeviceBackedTypesOnly) {
  const auto nodev = NodevTypes(kFilesystems);
  EXPECT_TRUE(nodev.contains("tmpfs"));
  EXPECT_FALSE(nodev.contains("ext4"));
  std::map<std::string, bool> got;
  for (const auto& m : ParseMountInfo(kMountInfo)) got[m.Mountpoint] = IsPhysical(m, nodev);
  EXPECT_EQ(got, (std::map<std::string, bool>{{"/", true},
                                              {"/proc", false},
                                              {"/run/user/0", false},
                                              {"/media/my disk", true},
                                              {"/mnt/lower", false},
                                              {"/merged", false},
                                              {"/home/u/remote", false},
                                              {"/auto", false},
                                              {"/data", true}}));
}

TEST(CombineFsIDWords, SignExtendsBothWords) {
  struct Case {
    std::int32_t first, second;
    std::uint64_t want;
  };
  const Case cases[] = {
      {1, 2, 0x0000000100000002ull},
      {0, 0, 0},
      {-2, 5, 0xFFFFFFFE00000005ull},
      {0x12345678, -1, 0xFFFFFFFFFFFFFFFFull},  // a negative second word fills the upper half
      {0, static_cast<std::int32_t>(0x80000000u), 0xFFFFFFFF80000000ull},
  };
  for (const auto& c : cases) EXPECT_EQ(CombineFsIDWords(c.first, c.second), c.want) << c.first << " " << c.second;
}

SystemView FakeView(std::string mountInfo, std::map<std::string, std::uint64_t> ids) {
  SystemView v;
  v.mountInfo = [mountInfo]() -> clienterror::Result<std::string> { return mountInfo; };
  v.fileSystems = [] { return std::string(kFilesystems) + "\tmacfuse\n\tapfs\n"; };
  v.removable = [](const MountEntry& m) { return m.Mountpoint.starts_with("/media/"); };
  v.label = [](const MountEntry& m) { return m.Source == "/dev/loop0" ? std::string("Stick") : std::string(); };
  v.fsID = [ids](const std::string& mp) -> clienterror::Result<std::uint64_t> {
    auto it = ids.find(mp);
    if (it == ids.end()) return std::unexpected(clienterror::New(ErrGetFsIDFailed, "GetFsID", "MountPoint", mp));
    return it->second;
  };
  return v;
}

TEST(GetPartitions, RewritesSystemVolumesAndSetsDriveTypes) {
  const std::string table =
      "1 0 1:1 / /System/Volumes/Data rw - apfs /dev/disk3s5 rw\n"
      "2 0 1:2 / /System/Volumes/Data/Volumes/Disk rw - apfs /dev/disk4s1 rw\n"
      "3 0 1:3 / /Volumes/Stick rw - apfs /dev/disk5s1 rw\n"
      "4 0 1:4 / /dev rw - ext4 devfs rw\n"
      "5 0 1:5 / /Users/me/mnt rw - macfuse fuse rw\n"
      "6 0 7:0 / /media/stick rw - ext4 /dev/loop0 rw\n"
      "7 0 1:6 / /broken rw - ext4 /dev/sdz rw\n"
      "8 0 1:7 / / rw - ext4 /dev/vda rw\n";
  testutil::ScopedLogCapture logs;
  auto got = GetPartitions(FakeView(table, {{"/System/Volumes/Data", 1},
                                            {"/System/Volumes/Data/Volumes/Disk", 2},
                                            {"/Volumes/Stick", 3},
                                            {"/media/stick", 0xabc},
                                            {"/", 9}}));
  ASSERT_TRUE(got);
  std::vector<std::tuple<std::string, std::string, std::uint64_t>> view;
  for (const auto& p : *got) view.emplace_back(p.Mountpoint, p.DriveType, p.VolumeSN.value_or(0));
  EXPECT_EQ(view, (std::vector<std::tuple<std::string, std::string, std::uint64_t>>{
                      {"/", "DRIVE_FIXED", 1},
                      {"/Volumes/Disk", "DRIVE_REMOVABLE", 2},
                      {"/Volumes/Stick", "DRIVE_REMOVABLE", 3},
                      {"/media/stick", "DRIVE_REMOVABLE", 0xabc},
                      {"/", "DRIVE_FIXED", 9},
                  }));
  EXPECT_EQ((*got)[3].Label, "Stick");
  EXPECT_EQ((*got)[3].Device, "/dev/loop0");
  // The file system whose id could not be read is left out with one record.
  int partitionErrors = 0;
  for (const auto& r : logs.sink().Records())
    if (r.value("Message", "") == "Partition") {
      ++partitionErrors;
      EXPECT_NE(r.value("Partition", "").find("/broken"), std::string::npos);
    }
  EXPECT_EQ(partitionErrors, 1);
}

TEST(GetPartitions, UnreadableTableIsTheError) {
  SystemView v = FakeView("", {});
  v.mountInfo = []() -> clienterror::Result<std::string> {
    return std::unexpected(clienterror::New(ErrMountTableUnreadable, "x"));
  };
  auto got = GetPartitions(v);
  ASSERT_FALSE(got);
  EXPECT_TRUE(clienterror::Is(got.error(), ErrMountTableUnreadable));
}

class DiskDirTest : public testutil::TempDirTest {
 protected:
  DiskDirTest() : TempDirTest("disk", true) {}
};

TEST_F(DiskDirTest, RemovableByTheBackingDiskFlagOrAMediaFolder) {
  const std::string sys = dir_.string();
  const auto disk = dir_ / "devices/sdb";
  stdfs::create_directories(disk / "sdb1");
  std::ofstream(disk / "removable") << "1\n";
  std::ofstream(disk / "sdb1/partition") << "1\n";
  stdfs::create_directories(disk.parent_path() / "vda");
  std::ofstream(disk.parent_path() / "vda/removable") << "0\n";
  stdfs::create_directories(dir_ / "dev/block");
  stdfs::create_directory_symlink(disk / "sdb1", dir_ / "dev/block/8:17");
  stdfs::create_directory_symlink(disk.parent_path() / "vda", dir_ / "dev/block/254:0");
  MountEntry m;
  m.Mountpoint = "/data";
  m.Major = 8;
  m.Minor = 17;
  EXPECT_TRUE(IsRemovableMount(m, sys));
  m.Major = 254;
  m.Minor = 0;
  EXPECT_FALSE(IsRemovableMount(m, sys));
  m.Major = 9;  // nothing known: fixed
  EXPECT_FALSE(IsRemovableMount(m, sys));
  m.Mountpoint = "/run/media/u/Stick";
  EXPECT_TRUE(IsRemovableMount(m, sys));
}

TEST_F(DiskDirTest, VolumeLabelFromTheByLabelLinks) {
  const auto dev = dir_ / "loop7";
  std::ofstream(dev) << "";
  stdfs::create_directories(dir_ / "by-label");
  stdfs::create_symlink(dev, dir_ / "by-label/My\\x20Disk");
  MountEntry m;
  m.Source = dev.string();
  EXPECT_EQ(VolumeLabel(m, dir_.string() + "/by-label"), "My Disk");
  m.Source = dir_.string() + "/other";
  EXPECT_EQ(VolumeLabel(m, dir_.string() + "/by-label"), "");
}

// A view over given folders: each mount gets its label from the one set of
// links the view reads, and a missing table is the listing's error.
TEST_F(DiskDirTest, MachineViewReadsTheGivenFolders) {
  stdfs::create_directories(dir_ / "by-label");
  stdfs::create_directories(dir_ / "sys");
  std::string table;
  for (int i = 0; i < 3; ++i) {
    const auto mp = dir_ / ("m" + std::to_string(i));
    stdfs::create_directories(mp);
    const auto dev = dir_ / ("sd" + std::to_string(i));
    std::ofstream(dev) << "";
    if (i != 1) stdfs::create_symlink(dev, dir_ / ("by-label/Vol" + std::to_string(i)));
    table += std::to_string(30 + i) + " 1 8:" + std::to_string(i + 1) + " / " + mp.string() + " rw - ext4 " +
             dev.string() + " rw\n";
  }
  table += "40 1 0:5 / " + (dir_ / "m0").string() + " rw - tmpfs none rw\n";
  std::ofstream(dir_ / "mountinfo") << table;
  std::ofstream(dir_ / "filesystems") << "nodev\ttmpfs\n\text4\n";
  SystemPaths paths;
  paths.mountInfo = (dir_ / "mountinfo").string();
  paths.fileSystems = (dir_ / "filesystems").string();
  paths.sysRoot = (dir_ / "sys").string();
  paths.byLabelDir = (dir_ / "by-label").string();

  auto got = GetPartitions(MachineView(paths));
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 3u);
  const std::vector<std::string> labels = {"Vol0", "", "Vol2"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*got)[i].Mountpoint, (dir_ / ("m" + std::to_string(i))).string());
    EXPECT_EQ((*got)[i].Label, labels[i]) << i;
    EXPECT_EQ((*got)[i].DriveType, kDriveFixed);
    EXPECT_TRUE((*got)[i].VolumeSN.has_value());
  }

  paths.mountInfo = (dir_ / "absent").string();
  auto none = GetPartitions(MachineView(paths));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrMountTableUnreadable));
}

// The machine's own table: every physical file system findmnt lists is
// listed, with the id `stat -f` reports.
TEST(GetPartitions, AgreesWithFindmntAndStat) {
  const std::string text = testsupport::CommandOutput("findmnt -J -l -o TARGET,FSTYPE 2>/dev/null");
  if (text.empty()) GTEST_SKIP() << "findmnt not available";
  auto parts = GetPartitions();
  ASSERT_TRUE(parts) << parts.error().Text();
  std::map<std::string, std::uint64_t> listed;
  for (const auto& p : *parts) listed[p.Mountpoint] = p.VolumeSN.value_or(0);
  const auto nodev = NodevTypes(testsupport::CommandOutput("cat /proc/filesystems"));
  int compared = 0;
  const auto listing = nlohmann::json::parse(text);
  for (const auto& fsys : listing["filesystems"]) {
    MountEntry m;
    m.Mountpoint = fsys.value("target", "");
    m.Fstype = fsys.value("fstype", "");
    if (!IsPhysical(m, nodev) || m.Mountpoint == "/dev") continue;
    ASSERT_TRUE(listed.contains(m.Mountpoint)) << m.Mountpoint;
    const std::string id = testsupport::CommandOutput("stat -f -c %i '" + m.Mountpoint + "'");
    const std::uint64_t words = std::stoull(id, nullptr, 16);  // stat prints the two words in turn
    EXPECT_EQ(listed[m.Mountpoint],
              CombineFsIDWords(static_cast<std::int32_t>(words >> 32), static_cast<std::int32_t>(words & 0xffffffffu)))
        << m.Mountpoint;
    ++compared;
  }
  EXPECT_GT(compared, 0);
}

TEST(GetFsID, MissingPathIsTheNamedError) {
  auto got = GetFsID("/no/such/mount/point");
  ASSERT_FALSE(got);
  EXPECT_TRUE(clienterror::Is(got.error(), ErrGetFsIDFailed));
}

}  // namespace
}  // namespace sylvane::hardwareutil::disk
