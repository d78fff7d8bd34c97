#pragma once

// The check a mapping passes before it reads "Completed": for the folders
// the last turns touched, and a rolling slice of the rest of the tree, the
// items on disk are set beside the engine's local and remote snapshots and
// (for touched folders) the cloud folder's listing, and every pair is
// judged by the file checker's validator (name, type, size, hash). A
// file's hash is read from disk only when its size or modification time
// moved since the local snapshot recorded it. Given a `workWaiting` test,
// a check gives way to the next turn as soon as it reads true (between
// folders, listing pages and items), and the next check goes on where it
// stopped: a long cloud listing keeps its pages unless a turn touches its
// folder. The turn loop alone calls it (no internal lock); the snapshots
// and the drive it reads are thread-safe.
//
//   AgreementCheck check(sides);
//   check.Touch("/root/A/a2", false);   // from the turn's operations
//   auto diffs = check.Check(ctx);      // empty and !GaveWay(): they agree

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/domain/healthchecker/file_checker/validator.h"
#include "sylvane/domain/ignorematcher/filter.h"
#include "sylvane/domain/vesk/vesk.h"

namespace sylvane::syncengine {

// Items of the rolling slice looked at per check, at most.
inline constexpr std::size_t kAgreementRollingItems = 256;
// The rolling slice spends this share of the quiet turns' own CPU, on
// average: each check earns it from the turn before, a folder looked at is
// paid for afterwards, and a check whose account is spent looks at none.
inline constexpr double kAgreementRollingCpuShare = 0.04;
// One turn in this many is timed for what quiet turns earn the slice.
inline constexpr std::int64_t kTurnCpuSampleEvery = 16;
// A difference on the cloud alone that outlives this is read again from the
// listing: the change feed polls at most 10 s apart, and its report then
// had a turn to fold.
inline constexpr std::chrono::seconds kCloudRereadAfter{15};
// Touched folders kept between checks; beyond it the rolling slice goes on.
inline constexpr std::size_t kAgreementMaxTouched = 4096;

struct AgreementSides {
  std::string rootPath;
  std::string driveID;
  std::string syncRootID;
  filechecker::LocalSnapshotPtr localSnapshot;
  filechecker::RemoteSnapshotPtr remoteSnapshot;
  std::shared_ptr<vesk::Vesk> vesk;                            // null: no cloud listing
  std::shared_ptr<const ignorematcher::FilterMatcher> filter;  // null: nothing ignored
  log::Logger logger;
  // True while the next turn has work to take (a change the watcher
  // reported); called often, must not wait. Null: the check never gives way.
  std::function<bool()> workWaiting;
};

// One item on which the sides differ, and how.
struct Disagreement {
  std::string path;  // full local path
  std::string what;  // the validator's error text, or the snapshot's word
  // The disk and both records agree, the cloud's listing does not: no
  // report of the cloud's change reached the records. What the listing
  // holds at the path then (none: it lacks the recorded item).
  bool cloudOnly = false;
  std::optional<vesk::FileInfo> listed = std::nullopt;
  // A file in the local records (not failed), on disk or gone from it,
  // whose cloud record is gone: no report will come for it, on either side.
  bool cloudRecordGone = false;
  // A settled cloud record of a file with neither the file nor a local
  // record here: nothing reports it again (its record says it came down),
  // so it never would.
  bool localGone = false;
  // A cloud revision recorded as on its way down while no work is in
  // flight, over a file here unchanged since it was synced with an older
  // revision of that cloud file: its download was lost (its landing held
  // back for good, say), and no report brings the revision again.
  bool editLost = false;
};

class AgreementCheck {
 public:
  explicit AgreementCheck(AgreementSides sides, std::size_t rollingItems = kAgreementRollingItems);

  // A path a turn changed (either side, old or new place): its folder, and
  // the path itself when it is (or may be) a folder, are checked in full
  // next time; a listing kept for either starts again.
  void Touch(const std::string& path, bool mayBeFolder = true);
  // Checks the touched folders (kept until they agree) and the next rolling
  // slice; the differences, by path. A failed cloud listing counts as a
  // difference of its folder. With `earnedCpu` (the CPU of the quiet turn
  // before, on the calling thread) the slice is also held to
  // kAgreementRollingCpuShare of it; without, to the item count alone.
  // A check that gave way says nothing of agreement: see GaveWay.
  std::vector<Disagreement> Check(const runtime::Context& ctx,
                                  std::optional<std::chrono::nanoseconds> earnedCpu = std::nullopt);
  // The last Check stopped because work was waiting, before it was through:
  // its answer (even an empty one) is no agreement.
  bool GaveWay() const { return gaveWay_; }

  // Folders still touched (for tests and logs).
  std::size_t TouchedCount() const { return touched_.size(); }

 private:
  // Checks the direct children of one folder; with the cloud listing when
  // `listCloud`. Appends the folders found on disk to `subFolders`. False
  // when it gave way first (nothing appended then).
  bool checkFolder(const runtime::Context& ctx, const std::string& dir, bool listCloud, std::vector<Disagreement>& out,
                   std::vector<std::string>* subFolders, std::size_t& items);
  // Polls the sides' workWaiting; remembers a true answer for GaveWay.
  bool giveWay();

  // A touched folder's cloud listing so far, kept across checks that gave
  // way until it is whole and judged, or a turn touches its folder.
  struct Listing {
    std::string dir;
    std::string folderID;
    std::string marker;  // the next page's; "" once `done`
    bool done = false;
    std::map<std::string, vesk::FileInfo> items;  // by name, trashed left out
  };

  AgreementSides sides_;
  filechecker::Validator validator_;
  std::size_t rollingItems_;
  std::set<std::string> touched_;
  std::deque<std::string> rolling_;      // folders still to visit this round
  std::chrono::nanoseconds cpuBank_{0};  // what the slice may still spend
  std::optional<Listing> listing_;
  std::string judgingGaveWay_;  // the folder whose judging last gave way
  bool gaveWay_ = false;        // the last Check's
};

// CPU time of the calling thread.
std::chrono::nanoseconds ThreadCpuNow();

// "<n> differ: a, b, c ..." with paths relative to the root; the mapping's
// pending reason once a difference outlives a turn.
std::string DisagreementText(const std::string& rootPath, const std::vector<Disagreement>& diffs);

}  // namespace sylvane::syncengine
