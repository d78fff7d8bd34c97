#include "sylvane/domain/syncengine/agreement_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/log/error_field.h"
#include "sylvane/common/log/field.h"
#include "sylvane/common/runtime/path.h"
#include "sylvane/domain/entity/snapshot_entry.h"
#include "sylvane/domain/syncengine/components/components.h"

namespace sylvane::syncengine {

using fsevent::EventFileType;
using fsevent::EventPtr;

namespace {

// One item of a folder on disk and its full path, built once.
struct DiskItem {
  std::string path;
  fs::FileInfo info;  // info.Name: the item's name
};

// The folder's items on disk by name, links followed as the scanner reads
// them; a folder that is not there (or is not a folder) has none.
std::vector<DiskItem> DiskChildren(const std::string& dir) {
  std::vector<DiskItem> out;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return out;
  }
  // Below a clean folder a name read from it (never "." or "..", no
  // slash) joins without cleaning.
  const bool clean = runtime::CleanPath(dir) == dir;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path;
    if (clean) {
      path.reserve(dir.size() + 1 + name.size());
      path.append(dir);
      if (dir.size() != 1) path.push_back('/');
      path.append(name);
    } else {
      path = runtime::JoinPath(dir, name);
    }
    auto info = fs::StatAt(fd, std::string(name), path);
    if (info) out.push_back({std::move(path), std::move(*info)});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const DiskItem& a, const DiskItem& b) { return a.info.Name < b.info.Name; });
  return out;
}

EventPtr LocalEvent(const std::string& path, const std::string& name, const fs::FileInfo& info) {
  auto e = std::make_shared<fsevent::Event>();
  e->Path = path;
  e->Name = name;
  e->Type = info.IsDir ? EventFileType::Dir : EventFileType::File;
  e->Size = info.IsDir ? 0 : info.Size;
  e->EventSource = fsevent::EventSource::Local;
  e->Action = fsevent::EventAction::Create;
  return e;
}

EventPtr CloudEvent(const std::string& path, const std::string& name, bool dir, std::int64_t size, std::string hash,
                    std::string driveID, std::string fileID) {
  auto e = std::make_shared<fsevent::Event>();
  e->Path = path;
  e->Name = name;
  e->Type = dir ? EventFileType::Dir : EventFileType::File;
  e->Size = dir ? 0 : size;
  e->Hash = std::move(hash);
  e->DriveID = std::move(driveID);
  e->FileID = std::move(fileID);
  e->EventSource = fsevent::EventSource::Cloud;
  e->Action = fsevent::EventAction::Create;
  return e;
}

// A snapshot folder's records by name; of two records of one name (none
// should be) the first stands.
template <class E>
std::vector<std::shared_ptr<E>> SnapshotChildren(const runtime::Context& ctx, snapshot::Snapshot<E>* snap,
                                                 const std::string& dir) {
  std::vector<std::shared_ptr<E>> out;
  if (snap == nullptr) return out;
  auto got = snap->GetChildrenByParentPath(ctx, dir);
  if (!got) return out;
  out = std::move(*got);
  std::erase(out, nullptr);
  const auto byName = [](const std::shared_ptr<E>& a, const std::shared_ptr<E>& b) { return a->Name < b->Name; };
  std::stable_sort(out.begin(), out.end(), byName);
  out.erase(std::unique(out.begin(), out.end(),
                        [](const std::shared_ptr<E>& a, const std::shared_ptr<E>& b) { return a->Name == b->Name; }),
            out.end());
  return out;
}

}  // namespace

AgreementCheck::AgreementCheck(AgreementSides sides, std::size_t rollingItems)
    : sides_(std::move(sides)),
      validator_(nullptr, sides_.filter, nullptr, nullptr, sides_.logger),
      rollingItems_(rollingItems) {}

void AgreementCheck::Touch(const std::string& path, bool mayBeFolder) {
  if (path.empty() || !fs::IsUnderPath(sides_.rootPath, path)) return;
  // A kept listing of the folder, of one inside the path, or of the
  // folder the path stands in is out of date.
  if (listing_ &&
      (listing_->dir == path || listing_->dir == runtime::DirPath(path) || fs::IsUnderPath(path, listing_->dir)))
    listing_.reset();
  if (touched_.size() >= kAgreementMaxTouched) return;
  if (mayBeFolder) touched_.insert(path);
  touched_.insert(runtime::DirPath(path));
}

bool AgreementCheck::giveWay() {
  if (!gaveWay_ && sides_.workWaiting && sides_.workWaiting()) gaveWay_ = true;
  return gaveWay_;
}

std::vector<Disagreement> AgreementCheck::Check(const runtime::Context& ctx,
                                                std::optional<std::chrono::nanoseconds> earnedCpu) {
  std::vector<Disagreement> out;
  gaveWay_ = false;
  std::size_t items = 0;
  // A listing kept from a check that gave way goes on first, before
  // another folder's listing takes its place.
  std::string goneOn;
  if (listing_ && touched_.count(listing_->dir)) {
    goneOn = listing_->dir;
    const std::size_t before = out.size();
    if (giveWay() || !checkFolder(ctx, goneOn, true, out, nullptr, items)) return out;
    if (out.size() == before) touched_.erase(goneOn);
  } else {
    listing_.reset();
  }
  for (auto it = touched_.begin(); it != touched_.end() && !ctx.IsDone();) {
    if (*it == goneOn) {
      ++it;
      continue;
    }
    const std::size_t before = out.size();
    if (giveWay() || !checkFolder(ctx, *it, true, out, nullptr, items)) return out;
    it = out.size() == before ? touched_.erase(it) : std::next(it);
  }
  if (earnedCpu) {
    const auto earned = std::chrono::duration_cast<std::chrono::nanoseconds>(*earnedCpu * kAgreementRollingCpuShare);
    // Quiet for long, the account does not grow past one slice's worth.
    cpuBank_ = std::min(cpuBank_ + earned, std::chrono::nanoseconds(std::chrono::milliseconds(50)));
    // Spent: no folder to look at, and no clock to read for it.
    if (cpuBank_ <= std::chrono::nanoseconds::zero()) return out;
  }
  if (rolling_.empty()) rolling_.push_back(sides_.rootPath);
  items = 0;
  const auto spentFrom = earnedCpu ? ThreadCpuNow() : std::chrono::nanoseconds::zero();
  for (bool first = true; !rolling_.empty() && items < rollingItems_ && !ctx.IsDone(); first = false) {
    if (!first && earnedCpu && cpuBank_ - (ThreadCpuNow() - spentFrom) <= std::chrono::nanoseconds::zero()) break;
    if (giveWay()) break;
    const std::string dir = rolling_.front();
    rolling_.pop_front();
    if (touched_.count(dir)) continue;  // just checked whole
    std::vector<std::string> sub;
    const std::size_t before = out.size();
    if (!checkFolder(ctx, dir, false, out, &sub, items)) {
      rolling_.push_front(dir);
      break;
    }
    for (auto& s : sub) rolling_.push_back(std::move(s));
    // A difference the slice found is looked at whole, with the cloud's
    // listing, until it is gone.
    if (out.size() != before && touched_.size() < kAgreementMaxTouched) touched_.insert(dir);
  }
  if (earnedCpu) cpuBank_ -= ThreadCpuNow() - spentFrom;
  return out;
}

std::chrono::nanoseconds ThreadCpuNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

bool AgreementCheck::checkFolder(const runtime::Context& ctx, const std::string& dir, bool listCloud,
                                 std::vector<Disagreement>& out, std::vector<std::string>* subFolders,
                                 std::size_t& items) {
  auto differ = [&](const std::string& path, std::string what) { out.push_back({path, std::move(what)}); };

  static const std::map<std::string, vesk::FileInfo> kNoListing;
  if (!sides_.vesk) listCloud = false;
  if (listCloud && !(listing_ && listing_->dir == dir)) {
    std::string folderID;
    if (dir == sides_.rootPath) {
      folderID = sides_.syncRootID;
    } else if (sides_.remoteSnapshot) {
      if (auto e = sides_.remoteSnapshot->GetFileByPath(ctx, dir); e && *e && (*e)->Type == entity::EntryType::Dir)
        folderID = (*e)->ID;
    }
    // A folder the cloud does not hold by record: its items, if any, show
    // as missing on the cloud below.
    if (folderID.empty()) {
      listCloud = false;
    } else {
      listing_.emplace();
      listing_->dir = dir;
      listing_->folderID = std::move(folderID);
    }
  }
  if (listCloud) {
    while (!listing_->done && !ctx.IsDone()) {
      auto page = sides_.vesk->ListFileMeta(ctx, sides_.driveID, "", listing_->folderID, listing_->marker, 100);
      if (!page) {
        listing_.reset();
        differ(dir, "ListFileMetaFailed: " + page.error().Text());
        return true;
      }
      for (auto& f : page->Items)
        if (!f.Trashed) listing_->items.emplace(f.Name, std::move(f));
      listing_->marker = page->NextMarker;
      listing_->done = listing_->marker.empty();
      // The pages so far are kept for the check after the turn.
      if (!listing_->done && giveWay()) return false;
    }
  }
  const auto& cloud = listCloud ? listing_->items : kNoListing;
  // Read once the listing is whole: a listing kept across turns is set
  // beside the sides as they are now.
  const auto disk = DiskChildren(dir);
  const auto local = SnapshotChildren(ctx, sides_.localSnapshot.get(), dir);
  const auto remote = SnapshotChildren(ctx, sides_.remoteSnapshot.get(), dir);
  const std::size_t outBefore = out.size();
  const std::size_t subBefore = subFolders ? subFolders->size() : 0;
  const auto undo = [&] {
    out.resize(outBefore);
    if (subFolders) subFolders->resize(subBefore);
    return false;
  };

  // A folder whose judging gave way once is judged whole the next time:
  // work that keeps coming cannot hold it back for ever.
  constexpr std::size_t kItemsBetweenPolls = 64;
  const bool mayGiveWay = judgingGaveWay_ != dir;
  std::size_t judged = 0;
  // The sides, each sorted by name, are walked side by side: every name
  // once, with what each side holds under it.
  auto d = disk.begin();
  auto l = local.begin();
  auto r = remote.begin();
  auto c = cloud.begin();
  std::string joined;
  for (;;) {
    const std::string* least = nullptr;
    const auto consider = [&least](const std::string& n) {
      if (!least || n < *least) least = &n;
    };
    if (d != disk.end()) consider(d->info.Name);
    if (l != local.end()) consider((*l)->Name);
    if (r != remote.end()) consider((*r)->Name);
    if (c != cloud.end()) consider(c->first);
    if (!least) break;
    // Refers into a side's own item, which outlives the step.
    const std::string& name = *least;
    const DiskItem* onDisk = d != disk.end() && d->info.Name == name ? &*d++ : nullptr;
    const entity::LocalSnapshotEntry* lsnp = l != local.end() && (*l)->Name == name ? (l++)->get() : nullptr;
    const entity::RemoteSnapshotEntry* rsnp = r != remote.end() && (*r)->Name == name ? (r++)->get() : nullptr;
    const vesk::FileInfo* listedHere = c != cloud.end() && c->first == name ? &(c++)->second : nullptr;
    if (mayGiveWay && ++judged % kItemsBetweenPolls == 0 && giveWay()) {
      judgingGaveWay_ = dir;
      return undo();
    }
    const std::string& path = onDisk ? onDisk->path : (joined = runtime::JoinPath(dir, name));
    ++items;
    EventPtr localEvt;
    const fs::FileInfo* info = nullptr;
    if (onDisk) {
      info = &onDisk->info;
      // What the scanner leaves out is not the engine's to agree on.
      if (sides_.filter && sides_.filter->ShouldIgnore(path, info)) continue;
      localEvt = LocalEvent(path, name, *info);
      if (info->IsDir && subFolders) subFolders->push_back(path);
    }
    // The local record: the item on disk as the engine last saw it.
    if (localEvt) {
      if (!lsnp) {
        // A second link of a file recorded at another path stays local.
        if (!info->IsDir && info->Nlink > 1 && sides_.localSnapshot)
          if (auto at = sides_.localSnapshot->GetFilePathByID(ctx, std::to_string(info->Inode)); at && *at != path)
            continue;
        differ(path, "LocalEntryMissing");
        continue;
      }
      if ((lsnp->Type == entity::EntryType::Dir) != info->IsDir) {
        differ(path, "LocalEntryTypeNotMatch");
        continue;
      }
      // Content known without a read: unchanged since it was recorded synced.
      if (!info->IsDir && lsnp->State == entity::EntryState::Synced && lsnp->Size == info->Size &&
          lsnp->LocalModify == info->ModTime.UnixNano())
        localEvt->Hash = !lsnp->Hash.empty() ? lsnp->Hash : rsnp ? rsnp->Hash : std::string();
    } else if (lsnp) {
      differ(path, "LocalFileGone");
      // Gone from disk with no cloud record either: a record left behind
      // (its folder went with a delete while a report of it came in), which
      // no change on either side will ever settle. A folder's too: nothing
      // below it can have a cloud record where it has none.
      if (!rsnp && lsnp->State != entity::EntryState::Failed && lsnp->State != entity::EntryState::Canceled)
        out.back().cloudRecordGone = true;
      continue;
    }
    const auto pairWith = [&](EventPtr cloudEvt) {
      filechecker::ScanResult scan;
      scan.CombineScanEvent = fsevent::NewCombineScanEvent(localEvt, std::move(cloudEvt));
      return validator_.Validate(ctx, &scan, filechecker::kCheckModeSame);
    };
    EventPtr fromSnapshot;
    if (rsnp) {
      fromSnapshot =
          CloudEvent(path, name, rsnp->Type == entity::EntryType::Dir, rsnp->Size, rsnp->Hash, rsnp->DriveID, rsnp->ID);
    }
    if (auto err = pairWith(fromSnapshot)) {
      differ(path, err.Text());
      if (!localEvt && !lsnp && rsnp && components::CloudRecordLeftWithNothingHere(*rsnp)) out.back().localGone = true;
      if (info && !info->IsDir && lsnp && rsnp &&
          components::CloudEditNeverCameDown(*lsnp, *rsnp, info->Inode, info->Size, info->ModTime.UnixNano()))
        out.back().editLost = true;
      // A file here whose cloud record went (the same turn brought it down
      // and sent its delete up, or its upload was dropped with its folder's
      // rename): nothing on either side reports it. A failed one has its
      // own retries.
      if (!rsnp && info && !info->IsDir && lsnp->State != entity::EntryState::Failed &&
          lsnp->State != entity::EntryState::Canceled)
        out.back().cloudRecordGone = true;
      continue;
    }
    if (!listCloud) continue;
    EventPtr listed;
    if (listedHere) {
      const auto& f = *listedHere;
      listed = CloudEvent(path, name, f.Type == "folder", f.Size, f.ContentHash, f.DriveID, f.FileID);
    }
    if (auto err = pairWith(listed)) {
      differ(path, "Cloud" + err.Text());
      out.back().cloudOnly = true;
      if (listedHere) {
        out.back().listed = *listedHere;
        // Listed in this folder, whatever the answer names.
        out.back().listed->ParentFileID = listing_->folderID;
      }
    }
  }
  if (listCloud) listing_.reset();
  if (!mayGiveWay) judgingGaveWay_.clear();
  return true;
}

std::string DisagreementText(const std::string& rootPath, const std::vector<Disagreement>& diffs) {
  constexpr std::size_t kShown = 10;
  std::string text = fmt::format("{} differ:", diffs.size());
  for (std::size_t i = 0; i < diffs.size() && i < kShown; ++i) {
    std::string rel = diffs[i].path.substr(std::min(rootPath.size(), diffs[i].path.size()));
    if (rel.empty()) rel = "/";
    text += fmt::format("{} {} ({})", i == 0 ? "" : ",", rel, diffs[i].what);
  }
  if (diffs.size() > kShown) text += fmt::format(" and {} more", diffs.size() - kShown);
  return text;
}

}  // namespace sylvane::syncengine
