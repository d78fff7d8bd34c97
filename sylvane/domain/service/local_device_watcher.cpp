/*
 * Turns a list of mounted partitions into a map of devices and answers lookups from that map.
 * Start fills the map once on the caller's thread and then lets a thread repeat the scan on each
 * tick; Rescan runs the same scan on demand. A scan reads the list, groups it, reports the names
 * that vanished and then swaps the map in. scanMu_ keeps scans in sequence and is taken before
 * lock_, which lookups share and a scan holds exclusively only for the compare and swap. Stop ends
 * the thread through the context and the ticker and waits for it.
 */
#include "sylvane/domain/service/local_device_watcher.h"

#include <cctype>
#include <filesystem>

#include "sylvane/common/runtime/select.h"

namespace sylvane::service {

namespace {

std::string Upper(std::string s) {
  // The cast matters: std::toupper is undefined for negative values, which a plain char above 127
  // can be.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string PartitionFsID(const entity::Partition& p) { return p.VolumeSN ? entity::FsIDText(*p.VolumeSN) : ""; }

// The lexical relative path from `base` to `path`; none when one is
// absolute and the other not.
std::optional<std::string> Relative(const std::string& base, const std::string& path) {
  const std::filesystem::path b(base), t(path);
  if (b.is_absolute() != t.is_absolute()) return std::nullopt;
  // Works on path components without touching the disk or following links. From "/Volumes/Disk" to
  // "/Volumes/Disk2/x" it gives "../Disk2/x", so a mount whose name is merely a textual prefix is
  // turned down below.
  auto r = t.lexically_relative(b);
  // A path outside the mount point is not on it.
  if (r.empty() || *r.begin() == "..") return std::nullopt;
  return r.string();
}

}  // namespace

clienterror::Result<std::shared_ptr<LocalDeviceWatcher>> LocalDeviceWatcher::New(
    const runtime::Context& ctx, runtime::Duration period, const HostNameSource& hostName,
    PartitionSource machinePartitions, std::string devName, log::Logger logger) {
  auto host = hostName();
  if (!host) return std::unexpected(host.error());
  // The watcher gets a cancelable context derived from the caller's, so Stop ends this watcher's
  // loop and not the caller's context.
  return std::shared_ptr<LocalDeviceWatcher>(new LocalDeviceWatcher(runtime::WithCancel(ctx), period, std::move(*host),
                                                                    std::move(machinePartitions), std::move(devName),
                                                                    std::move(logger)));
}

// The ticker takes its clock from ctx_ and not from the parameter, which has been moved from by
// then. This relies on ctx_ being declared before ticker_.
LocalDeviceWatcher::LocalDeviceWatcher(runtime::CancelableContext ctx, runtime::Duration period, std::string hostName,
                                       PartitionSource machinePartitions, std::string devName, log::Logger logger)
    : ctx_(std::move(ctx)),
      hostName_(std::move(hostName)),
      machinePartitions_(std::move(machinePartitions)),
      devName_(std::move(devName)),
      logger_(std::move(logger)),
      ticker_(ctx_.ctx.ClockPtr(), period) {}

// The thread's body uses a bare `this`, so it has to be finished before the members go away.
// Canceling comes before joining, or the join would wait for a loop that has no reason to end.
LocalDeviceWatcher::~LocalDeviceWatcher() {
  ticker_.Stop();
  ctx_.cancel();
  std::lock_guard l(threadMu_);
  if (thread_.Joinable() && scanThreadID_.load() != std::this_thread::get_id()) thread_.Join();
}

// Takes effect with the next scan; one already under way keeps the source it picked. A null
// manager brings the machine's own list back.
void LocalDeviceWatcher::SetPartitionManager(std::shared_ptr<StoragePartitionManager> manager) {
  std::lock_guard l(managerMu_);
  partitionManager_ = std::move(manager);
}

void LocalDeviceWatcher::RegisterOnDeviceRemoveCallback(const std::string& key, DevicesCallback fn) {
  // A scan holds this lock while it runs callbacks, so once this returns, the callback that was
  // replaced or removed is no longer running and what it captured may be freed. Calling it from
  // inside a callback would deadlock.
  std::unique_lock l(lock_);
  if (fn)
    onDeviceRemove_[key] = std::move(fn);
  else
    onDeviceRemove_.erase(key);
}

std::map<std::string, entity::DeviceModel> LocalDeviceWatcher::GroupDevices(
    const std::vector<entity::DiskPartition>& parts, const std::string& hostName, const std::string& devName) {
  std::map<std::string, entity::DeviceModel> out;
  for (const auto& listed : parts) {
    const bool removable = listed.DriveType == entity::kDriveTypeRemovable;
    entity::Partition p;
    p.DeviceType = entity::DeviceType(std::string(removable ? entity::kDeviceTypeUsb : entity::kDeviceTypeMac));
    p.DeviceName = removable ? listed.Label : hostName;
    p.Mountpoint = listed.Mountpoint;
    p.Fstype = listed.Fstype;
    p.VolumeSN = listed.VolumeSN;
    p.DriveType = listed.DriveType;
    // The name is the map's key. A removable partition with id 0xabc0 and label "Stick" gets the
    // name "ABC0" and the info "usb.Stick"; fixed ones all share devName, or the host name when
    // that is empty.
    std::string name;
    if (removable)
      name = Upper(PartitionFsID(p));
    else
      name = devName.empty() ? p.DeviceName : devName;
    auto it = out.find(name);
    if (it != out.end()) {
      // The device keeps the type and info of its first partition. Partitions are keyed by mount
      // point, so a later entry with the same mount replaces the earlier one.
      it->second.PartitionMap[p.Mountpoint] = p;
      continue;
    }
    entity::DeviceModel d;
    d.DeviceType = p.DeviceType;
    d.DeviceName = name;
    d.DeviceInfo = p.DeviceType.Value + "." + p.DeviceName;
    d.PartitionMap[p.Mountpoint] = p;
    out.emplace(name, std::move(d));
  }
  return out;
}

clienterror::Result<std::map<std::string, entity::DeviceModel>> LocalDeviceWatcher::scanDevice() {
  // Only the pointer is copied under managerMu_. The list call may be slow, and holding the lock
  // through it would block SetPartitionManager; the copy also keeps the manager alive until the
  // call returns.
  std::shared_ptr<StoragePartitionManager> manager;
  {
    std::lock_guard l(managerMu_);
    manager = partitionManager_;
  }
  auto parts = manager ? manager->GetPartitionList() : machinePartitions_();
  if (!parts) {
    logger_.Warnf("GetPartitionsErr", log::Error(parts.error()));
    return std::unexpected(parts.error());
  }
  return GroupDevices(*parts, hostName_, devName_);
}

clienterror::Error LocalDeviceWatcher::doScan() {
  // Without it an older list could land after a newer one and report a
  // device removed that is there.
  std::lock_guard scan(scanMu_);
  // The list is read before lock_ is taken, so lookups go on using the old map while the source is
  // busy. On failure the map is left alone and no removal is reported.
  auto next = scanDevice();
  if (!next) {
    logger_.Warnf("LocalDeviceScanErr", log::Error(next.error()));
    return next.error();
  }
  std::unique_lock l(lock_);
  // Devices are compared by name alone. Going from {box, ABC0, 7} to {box, 7} reports ABC0, while
  // a device that only lost one of its partitions is not reported.
  std::vector<entity::DeviceModel> removed;
  for (const auto& [name, dev] : deviceMap_)
    if (!next->contains(name)) removed.push_back(dev);
  if (!removed.empty())
    for (const auto& [key, fn] : onDeviceRemove_) fn(removed);
  // Swapped in after the callbacks and under the same lock, so a lookup that no longer finds a
  // device can count on its removal having been reported.
  deviceMap_ = std::move(*next);
  return {};
}

clienterror::Error LocalDeviceWatcher::Start() {
  std::int64_t expected = 0;
  // The exchange lets one of several simultaneous callers through, so two scan threads cannot be
  // started side by side.
  if (!state_.compare_exchange_strong(expected, 1)) {
    logger_.Warnf("LocalDeviceWatcherAlreadyStart");
    return {};
  }
  logger_.Infof("LocalDeviceWatcherStart");
  if (auto err = doScan()) {
    logger_.Warnf("LocalDeviceScanErr", log::Error(err));
    return err;
  }
  std::lock_guard l(threadMu_);
  thread_ = runtime::Thread("device-watcher", [this] {
    // Stored before the loop begins, so that a Stop made from a callback on this thread recognizes
    // itself and does not join its own thread.
    scanThreadID_.store(std::this_thread::get_id());
    loop();
  });
  return {};
}

void LocalDeviceWatcher::loop() {
  const bool ok = runtime::RunGuarded("device-watcher", [this] {
    for (bool done = false; !done;) {
      // A new select is built for each round and waits for whichever comes first, the context's
      // end or a tick. An empty tick ends the loop as well.
      runtime::Select sel;
      sel.Done(ctx_.ctx, [&] { done = true; }).Receive(ticker_.C(), [&](auto tick) {
        if (!tick) {
          done = true;
          return;
        }
        (void)doScan();  // logged; the old map stays
      });
      sel.Wait();
    }
    logger_.Debugf("LocalDeviceScanDone");
  });
  // Nobody waits for this result, so the log entry is the one sign that periodic scans have ended.
  // The map stays as the last scan left it.
  if (!ok) logger_.Errorf("LocalDeviceScanErr", log::String("Error", "scan thread failed; no further scans"));
}

clienterror::Error LocalDeviceWatcher::Rescan() {
  // Without a running watcher this returns no error and does not scan, so an empty error alone
  // does not prove that the map is fresh.
  if (state_.load() != 1) return {};
  return doScan();
}

void LocalDeviceWatcher::Stop() {
  std::int64_t expected = 1;
  if (!state_.compare_exchange_strong(expected, 0)) {
    logger_.Warnf("LocalDeviceWatcherAlreadyStop");
    return;
  }
  logger_.Debugf("LocalDeviceWatcherStop");
  // Ticker and context are ended before the join, since the loop leaves only through one of them.
  // The join also waits for a scan in progress and its callbacks, so a caller must not hold a lock
  // that a callback needs.
  ticker_.Stop();
  ctx_.cancel();
  std::lock_guard l(threadMu_);
  if (thread_.Joinable() && scanThreadID_.load() != std::this_thread::get_id()) thread_.Join();
}

clienterror::Result<entity::DeviceModel> LocalDeviceWatcher::GetDeviceByPath(const runtime::Context& /*ctx*/,
                                                                             const std::string& path) const {
  std::shared_lock l(lock_);
  // Points into the map and is valid only under the lock, hence the copy on return.
  const entity::DeviceModel* best = nullptr;
  std::size_t bestLen = 0;
  for (const auto& [name, dev] : deviceMap_) {
    for (const auto& [mount, part] : dev.PartitionMap) {
      if (part.Mountpoint.empty()) return dev;
      auto rel = Relative(part.Mountpoint, path);
      if (!rel) continue;
      // The shortest remainder marks the deepest mount. For "/media/a/f", the mount "/" leaves
      // "media/a/f" (9 characters) and "/media/a" leaves "f" (1), so the removable device wins. On
      // a tie the first one in name order stays.
      if (best == nullptr || rel->size() < bestLen) {
        best = &dev;
        bestLen = rel->size();
      }
    }
  }
  if (best == nullptr) return std::unexpected(ErrLocalDeviceNotFound);
  return *best;
}

// Names are matched exactly, so a removable disk has to be asked for by its upper-case id.
std::optional<entity::DeviceModel> LocalDeviceWatcher::GetDeviceByName(const runtime::Context& /*ctx*/,
                                                                       const std::string& name) const {
  std::shared_lock l(lock_);
  auto it = deviceMap_.find(name);
  if (it == deviceMap_.end()) return std::nullopt;
  return it->second;
}

clienterror::Result<entity::Partition> LocalDeviceWatcher::GetPartitionByPath(const runtime::Context& /*ctx*/,
                                                                              const entity::DeviceModel& device,
                                                                              const std::string& path) const {
  std::shared_lock l(lock_);
  const entity::Partition* best = nullptr;
  std::size_t bestLen = 0;
  // Searches the device the caller passed in, not the current map, so the answer reflects the
  // moment that copy was taken, even if the disk has gone since.
  for (const auto& [mount, part] : device.PartitionMap) {
    if (part.Mountpoint.empty()) return part;
    auto rel = Relative(part.Mountpoint, path);
    if (!rel || !path.starts_with(part.Mountpoint)) continue;
    if (best == nullptr || rel->size() < bestLen) {
      best = &part;
      bestLen = rel->size();
    }
  }
  if (best == nullptr) return std::unexpected(ErrFSIDNotFound);
  return *best;
}

clienterror::Result<std::string> LocalDeviceWatcher::GetMountPointByFsID(const runtime::Context& /*ctx*/,
                                                                         const std::string& deviceName,
                                                                         const std::string& fsID) const {
  std::shared_lock l(lock_);
  auto it = deviceMap_.find(deviceName);
  if (it == deviceMap_.end()) return std::unexpected(ErrDeviceNotFound);
  // The id is compared as FsIDText writes it, without folding case: "1a2b" matches where "1A2B"
  // does not, although removable device names are upper case. The two errors tell an unknown
  // device from an unknown id on a known one.
  for (const auto& [mount, part] : it->second.PartitionMap)
    if (PartitionFsID(part) == fsID) return part.Mountpoint;
  return std::unexpected(ErrInvalidFsID);
}

bool LocalDeviceWatcher::IsLocalDevice(const std::string& deviceName) const {
  std::shared_lock l(lock_);
  return deviceMap_.contains(deviceName);
}

}  // namespace sylvane::service
