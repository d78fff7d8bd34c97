/*
 * Turns the kernel's mount table into a list of partitions, each with drive type, label and
 * file-system id. GetPartitions reads what it needs through a SystemView, a set of functions that
 * MachineView binds to the real system files. The table is parsed first, mounts that IsPhysical
 * rejects are dropped, then paths are rewritten and the remaining fields filled in. Only an
 * unreadable mount table fails the call; a mount whose id can't be read is logged and left out.
 */
#include "sylvane/infra/hardwareutil/disk/partitions.h"

#include <sys/statfs.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/log/logger.h"

namespace sylvane::hardwareutil::disk {

namespace stdfs = std::filesystem;

// ordered_json keeps the keys in the order written here. Without an id volume_sn prints as null,
// which is what GetPartitions logs when the id can't be read.
std::string PartitionJSON(const Partition& p) {
  nlohmann::ordered_json j;
  j["devicemock"] = p.Device;
  j["mountpoint"] = p.Mountpoint;
  j["fstype"] = p.Fstype;
  j["drive_type"] = p.DriveType;
  j["volume_sn"] = p.VolumeSN ? nlohmann::ordered_json(*p.VolumeSN) : nlohmann::ordered_json();
  j["opts"] = p.Opts;
  j["label"] = p.Label;
  return j.dump();
}

// Turns the octal escapes of the mount table back into bytes: in "My\040Disk" the digits give 0*64
// + 4*8 + 0 = 32, a blank, so "My Disk". A field must be cut out of its line before it is decoded,
// or that blank would split it.
std::string DecodeMountField(std::string_view field) {
  const auto isOct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && isOct(field[i + 1]) && isOct(field[i + 2]) && isOct(field[i + 3])) {
      const int v = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      // Three octal digits reach 511 (\777), more than a byte holds; such a sequence is copied as
      // plain text, like an unfinished escape.
      if (v <= 0xff) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

namespace {

// The views point into `line`, so its text must outlive them. Tabs do not separate here;
// NodevTypes splits on those itself.
std::vector<std::string_view> SplitBlanks(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::vector<std::string> SplitCommas(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    const std::size_t end = s.find(',', start);
    const auto part = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Decoded after the split, so an escaped comma (\054) stays inside its option; empty parts, as
    // in "rw,,noatime", are dropped.
    if (!part.empty()) out.push_back(DecodeMountField(part));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

bool ParseDevNumbers(std::string_view s, std::uint32_t& major, std::uint32_t& minor) {
  const auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= s.size()) return false;
  auto num = [](std::string_view t, std::uint32_t& v) {
    std::uint64_t acc = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      acc = acc * 10 + static_cast<std::uint64_t>(c - '0');
      // Checked after each digit, so the 64-bit sum can't overflow however long the number is.
      if (acc > UINT32_MAX) return false;
    }
    v = static_cast<std::uint32_t>(acc);
    return true;
  };
  return num(s.substr(0, colon), major) && num(s.substr(colon + 1), minor);
}

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const auto f = SplitBlanks(text.substr(pos, end - pos));
    pos = end + 1;
    // id parent major:minor root mountpoint options [optional...] - type source superoptions
    std::size_t sep = 6;
    while (sep < f.size() && f[sep] != "-") ++sep;
    // A line without "-" leaves sep at the end and is skipped, as is one that lacks a type and
    // source after it. In "36 35 98:0 / /mnt rw master:1 - ext4 /dev/sda1 rw" sep is 7, so the
    // type is f[8] and the source f[9].
    if (f.size() < 7 || sep + 2 >= f.size()) continue;
    MountEntry m;
    if (!ParseDevNumbers(f[2], m.Major, m.Minor)) continue;
    m.Mountpoint = DecodeMountField(f[4]);
    m.Opts = SplitCommas(f[5]);
    m.Fstype = DecodeMountField(f[sep + 1]);
    m.Source = DecodeMountField(f[sep + 2]);
    if (m.Mountpoint.empty() || m.Mountpoint[0] != '/') continue;
    out.push_back(std::move(m));
  }
  return out;
}

std::set<std::string, std::less<>> NodevTypes(std::string_view procFilesystems) {
  std::set<std::string, std::less<>> out;
  std::size_t pos = 0;
  while (pos < procFilesystems.size()) {
    std::size_t end = procFilesystems.find('\n', pos);
    if (end == std::string_view::npos) end = procFilesystems.size();
    const auto f = SplitBlanks(procFilesystems.substr(pos, end - pos));
    pos = end + 1;
    // "nodev\ttmpfs" splits on the tab too.
    std::vector<std::string> words;
    for (auto w : f) {
      std::size_t s = 0;
      while (s <= w.size()) {
        const auto t = w.find('\t', s);
        const auto part = w.substr(s, t == std::string_view::npos ? std::string_view::npos : t - s);
        if (!part.empty()) words.emplace_back(part);
        if (t == std::string_view::npos) break;
        s = t + 1;
      }
    }
    // A type with a device behind it has one word ("\text4") and is left out; "nodev\ttmpfs" has
    // two and adds tmpfs.
    if (words.size() == 2 && words[0] == "nodev") out.insert(words[1]);
  }
  return out;
}

bool IsPhysical(const MountEntry& m, const std::set<std::string, std::less<>>& nodev) {
  const std::string_view t = m.Fstype;
  if (nodev.contains(t)) return false;
  // Dropped by name since the nodev list does not cover them all: squashfs and fuseblk are backed
  // by a device, and a subtype such as fuse.sshfs is not listed under that name. With an empty
  // `nodev` set this is the only filter.
  if (t == "autofs" || t == "squashfs" || t == "overlay" || t == "fuse" || StartsWith(t, "fuse.") || t == "fuseblk")
    return false;
  return true;
}

// Each word is widened with its sign, so a negative second word fills the upper half with ones:
// (1, 2) gives 0x100000002, (1, -1) gives 0xFFFFFFFFFFFFFFFF.
std::uint64_t CombineFsIDWords(std::int32_t first, std::int32_t second) {
  const auto hi = static_cast<std::uint64_t>(static_cast<std::int64_t>(first)) << 32;
  const auto lo = static_cast<std::uint64_t>(static_cast<std::int64_t>(second));
  return hi | lo;
}

clienterror::Result<std::uint64_t> GetFsID(const std::string& mountPoint) {
  struct statfs st {};
  if (::statfs(mountPoint.c_str(), &st) != 0) {
    const int e = errno;
    return std::unexpected(clienterror::Wrap(ErrGetFsIDFailed, fs::NewPathError("statfs", mountPoint, e), "GetFsID",
                                             "MountPoint", mountPoint));
  }
  // The halves of f_fsid have no portable names, so they are copied out as raw words; the assert
  // stops the build if the sizes differ.
  std::int32_t words[2];
  static_assert(sizeof(st.f_fsid) == sizeof(words));
  std::memcpy(words, &st.f_fsid, sizeof(words));
  return CombineFsIDWords(words[0], words[1]);
}

const std::vector<MountRewrite> kMountRewrites = {
    {"/System/Volumes/Data/Volumes", false, "/Volumes", true},
    {"/System/Volumes/Data", true, "/", false},
};

bool IsRemovableMount(const MountEntry& m, const std::string& sysRoot) {
  // The closing slash matters: "/media/usb" matches, while "/media" itself or "/mediafiles" is
  // judged by its device.
  if (StartsWith(m.Mountpoint, "/media/") || StartsWith(m.Mountpoint, "/run/media/")) return true;
  // The device's own folder; a partition's flag lives on its disk, one up.
  std::error_code ec;
  const auto dev =
      stdfs::canonical(sysRoot + "/dev/block/" + std::to_string(m.Major) + ":" + std::to_string(m.Minor), ec);
  if (ec) return false;
  for (const auto& dir : {dev, dev.parent_path()}) {
    const std::string flag = ReadSmallFile((dir / "removable").string());
    // The first folder with a readable flag decides, even when it says 0.
    if (!flag.empty()) return flag[0] == '1';
  }
  return false;
}

namespace {
// udev escapes a label's unsafe bytes as "\xNN".
std::string DecodeLabel(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16)));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// The label links of a by-label folder, resolved, in folder order.
using LabelLinks = std::vector<std::pair<stdfs::path, std::string>>;

LabelLinks ReadLabelLinks(const std::string& byLabelDir) {
  LabelLinks out;
  std::error_code ec;
  // A missing folder sets ec and yields no links. Each link has its own ec2, so a dangling one is
  // skipped without ending the walk.
  for (stdfs::directory_iterator it(byLabelDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    auto target = stdfs::canonical(it->path(), ec2);
    if (!ec2) out.emplace_back(std::move(target), DecodeLabel(it->path().filename().string()));
  }
  return out;
}

std::string LabelOf(const LabelLinks& links, const MountEntry& m) {
  if (links.empty()) return {};
  std::error_code ec;
  // Both sides are resolved, so a source that is itself a link, such as one under /dev/mapper,
  // still meets its label's target. The first matching link wins.
  const auto source = stdfs::canonical(m.Source, ec);
  if (ec) return {};
  for (const auto& [target, label] : links)
    if (target == source) return label;
  return {};
}
}  // namespace

std::string VolumeLabel(const MountEntry& m, const std::string& byLabelDir) {
  return LabelOf(ReadLabelLinks(byLabelDir), m);
}

SystemView MachineView(const SystemPaths& paths) {
  SystemView v;
  v.mountInfo = [path = paths.mountInfo]() -> clienterror::Result<std::string> {
    std::ifstream in(path);
    if (!in) return std::unexpected(clienterror::New(ErrMountTableUnreadable, "open " + path));
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  v.fileSystems = [path = paths.fileSystems] { return ReadSmallFile(path); };
  v.removable = [sys = paths.sysRoot](const MountEntry& m) { return IsRemovableMount(m, sys); };
  // The label links are resolved once per view, not once per mount: with
  // many mounts and labels a rescan would otherwise resolve every link again
  // for every mount.
  v.label = [dir = paths.byLabelDir, links = std::make_shared<std::optional<LabelLinks>>()](const MountEntry& m) {
    // The cache sits behind a shared_ptr, so copies of this function share it and a const call can
    // fill it. Labels added later show only in a new view.
    if (!*links) *links = ReadLabelLinks(dir);
    return LabelOf(**links, m);
  };
  v.fsID = [](const std::string& mp) { return GetFsID(mp); };
  return v;
}

clienterror::Result<std::vector<Partition>> GetPartitions(const SystemView& view) {
  auto text = view.mountInfo();
  if (!text) return std::unexpected(text.error());
  const auto nodev = NodevTypes(view.fileSystems());
  std::vector<Partition> out;
  for (const auto& m : ParseMountInfo(*text)) {
    if (!IsPhysical(m, nodev)) continue;
    if (m.Mountpoint == "/dev" || m.Fstype == "macfuse") continue;
    Partition p;
    p.Device = m.Source;
    p.Mountpoint = m.Mountpoint;
    p.DriveType = std::string(kDriveFixed);
    for (const auto& r : kMountRewrites) {
      const bool hit = r.exact ? p.Mountpoint == r.prefix : StartsWith(p.Mountpoint, r.prefix);
      if (!hit) continue;
      // For "/System/Volumes/Data/Volumes/USB" rest is "/USB". relative_path cuts its slash, since
      // joining an absolute path would discard the replacement; the result is "/Volumes/USB".
      const std::string rest = p.Mountpoint.substr(r.prefix.size());
      p.Mountpoint =
          (stdfs::path(std::string(r.replacement)) / stdfs::path(rest).relative_path()).lexically_normal().string();
      // An empty rest leaves "/Volumes/" after the join; the size check keeps the root "/" whole.
      if (p.Mountpoint.size() > 1 && p.Mountpoint.back() == '/') p.Mountpoint.pop_back();
      if (r.removable) p.DriveType = std::string(kDriveRemovable);
      break;
    }
    // Tests the rewritten path, and can only turn fixed into removable, never back.
    if (StartsWith(p.Mountpoint, "/Volumes") || view.removable(m)) p.DriveType = std::string(kDriveRemovable);
    p.Fstype = m.Fstype;
    p.Opts = m.Opts;
    p.Label = view.label(m);
    // Asked for the path from the mount table, not the rewritten one, which need not exist here.
    // It comes last so that the log line below shows a filled record.
    auto id = view.fsID(m.Mountpoint);
    if (!id) {
      log::Errorf("Partition", log::String("Partition", PartitionJSON(p)), log::Error(id.error()));
      continue;
    }
    p.VolumeSN = *id;
    out.push_back(std::move(p));
  }
  return out;
}

// Each call builds a new view, so labels are read afresh.
clienterror::Result<std::vector<Partition>> GetPartitions() { return GetPartitions(MachineView()); }

}  // namespace sylvane::hardwareutil::disk
