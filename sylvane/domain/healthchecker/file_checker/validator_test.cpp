/*
 * Runs the validator on real files in a temporary folder, with a recording drive and in-memory
 * snapshots in place of the engine's. Local and Cloud build the events, Make builds a validator
 * from the fixture's current drive and snapshots, and Check wraps two events into a scan result
 * and validates it. A test that needs a snapshot has to set it before calling Make, because the
 * validator keeps the pointers it was given. Results are checked through the returned error, the
 * hash left in the local event, the recorded drive calls and the captured log.
 */
#include "sylvane/domain/healthchecker/file_checker/validator.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/runtime/panic.h"
#include "sylvane/common/testing/log_capture.h"
#include "sylvane/common/testing/temp_dir.h"
#include "sylvane/domain/healthchecker/file_checker/file_checker_test_util.h"
#include "sylvane/domain/testdoubles/snapshot_test_util.h"

namespace sylvane::filechecker {
namespace {

using fsevent::EventAction;
using fsevent::EventPtr;
using fsevent::EventSource;
using LocalSnap = sylvane::testdoubles::ChildrenSnapshot<entity::LocalSnapshotEntry>;
using RemoteSnap = sylvane::testdoubles::ChildrenSnapshot<entity::RemoteSnapshotEntry>;

class ValidatorTest : public testutil::TempDirTest {
 protected:
  ValidatorTest() : TempDirTest("validator", true) {}

  // Records logged since the test began (the validator logs to the
  // default logger it was given at construction).
  std::vector<std::string> Messages() { return logs_.sink().Messages(); }
  testutil::ScopedLogCapture logs_;

  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before a test hashes it.
  std::string Write(const std::string& name, const std::string& content) {
    const std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // Builds a local event whose size is read from disk now, so the file must exist before the call.
  // Action is left at its default, which the tests rely on being Create, and Hash stays empty so
  // that the validator has to compute it.
  EventPtr Local(const std::string& name, bool dir = false) {
    auto e = std::make_shared<fsevent::Event>();
    e->Name = name;
    e->Path = (dir_ / name).string();
    e->EventSource = EventSource::Local;
    e->Type = dir ? fsevent::EventFileType::Dir : fsevent::EventFileType::File;
    if (!dir) {
      std::error_code ec;
      // With an error code, file_size does not throw; for a missing file it returns the largest
      // unsigned value, which becomes -1 here.
      e->Size = static_cast<std::int64_t>(std::filesystem::file_size(e->Path, ec));
    }
    return e;
  }
  // Builds a cloud event purely from its arguments, so size and hash need not match any file. The
  // file ID is derived from the name: a.txt gets id-a.txt, the key under which revisions are added
  // to the drive.
  EventPtr Cloud(const std::string& name, std::int64_t size, std::string hash, bool dir = false) {
    auto e = std::make_shared<fsevent::Event>();
    e->Name = name;
    e->Path = (dir_ / name).string();
    e->EventSource = EventSource::Cloud;
    e->Type = dir ? fsevent::EventFileType::Dir : fsevent::EventFileType::File;
    e->Size = size;
    e->Hash = std::move(hash);
    e->DriveID = "drv";
    e->FileID = "id-" + name;
    return e;
  }
  std::string Sha(const std::string& name) { return fs::GetSha1((dir_ / name).string()).value(); }

  // Copies the snapshot pointers as they are now. Replacing lsnp_ or rsnp_ later does not reach
  // this validator, while entries put into the same snapshot object do.
  Validator Make(std::shared_ptr<const ignorematcher::FilterMatcher> filter = nullptr) {
    return Validator(drive_, std::move(filter), lsnp_, rsnp_, log::GetDefaultLogger());
  }
  // Takes the events by shared pointer, so a hash that the validator stores is visible to the test
  // afterwards and carries over to the next Check with the same event.
  clienterror::Error Check(Validator& v, EventPtr local, EventPtr cloud, const std::string& mode) {
    ScanResult s;
    s.CombineScanEvent = fsevent::NewCombineScanEvent(std::move(local), std::move(cloud));
    return v.Validate(runtime::Context::Background(), &s, mode);
  }

  std::shared_ptr<testdoubles::RecordingCheckDrive> drive_ = std::make_shared<testdoubles::RecordingCheckDrive>();
  std::shared_ptr<LocalSnap> lsnp_;
  std::shared_ptr<RemoteSnap> rsnp_;
};

TEST_F(ValidatorTest, SameModePairs) {
  Write("a.txt", "hello");
  Write("b.txt", "hello!");
  std::filesystem::create_directory(dir_ / "d");
  const std::string shaA = Sha("a.txt");
  std::string lowerA = shaA;
  // The lambda takes unsigned char because tolower is undefined for negative char values.
  std::transform(lowerA.begin(), lowerA.end(), lowerA.begin(), [](unsigned char c) { return std::tolower(c); });
  struct Case {
    const char* name;
    EventPtr local, cloud;
    clienterror::Error want;  // empty: agrees
  };
  // The file a.txt holds "hello", 5 bytes, and b.txt holds "hello!", 6 bytes. The cloud size 5
  // therefore reaches the hash comparison for a.txt but stops at the size for b.txt.
  const Case cases[] = {
      {"same content", Local("a.txt"), Cloud("a.txt", 5, shaA), {}},
      {"hash differs only in case", Local("a.txt"), Cloud("a.txt", 5, lowerA), ErrFileHashNotMatch},
      {"other content, same size", Local("a.txt"), Cloud("a.txt", 5, std::string(40, 'A')), ErrFileHashNotMatch},
      {"other size", Local("b.txt"), Cloud("b.txt", 5, shaA), ErrFileSizeNotMatch},
      {"names differ", Local("a.txt"), Cloud("A.txt", 5, shaA), ErrFileNameNotMatch},
      {"folder against file", Local("d", true), Cloud("d", 0, "", false), ErrFileTypeNotMatch},
      {"both folders", Local("d", true), Cloud("d", 0, "", true), {}},
      {"cloud only", nullptr, Cloud("gone.txt", 3, "X"), ErrLocalFileNotExist},
      {"local only, no snapshot", Local("a.txt"), nullptr, ErrCloudFileNotExist},
  };
  auto v = Make();
  for (const auto& c : cases) {
    auto err = Check(v, c.local, c.cloud, kCheckModeSame);
    if (!c.want) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      EXPECT_TRUE(err.Is(c.want)) << c.name << ": " << (err ? err.Text() : "no error");
    }
  }
  // The "same" mode never asks the drive for revisions, even when contents differ.
  EXPECT_TRUE(drive_->Calls().empty());
}

TEST_F(ValidatorTest, LocalHashIsReadOnceAndKept) {
  Write("a.txt", "hello");
  auto v = Make();
  auto local = Local("a.txt");
  ASSERT_FALSE(Check(v, local, Cloud("a.txt", 5, Sha("a.txt")), kCheckModeSame));
  EXPECT_EQ(local->Hash, Sha("a.txt"));
  // The kept hash is used again: the file's new content is not read.
  const std::string before = local->Hash;
  // The new content has the same length, so the size gives no hint of the change; only a second
  // read of the file could reveal it.
  Write("a.txt", "HELLO");
  ASSERT_NE(Sha("a.txt"), before);
  EXPECT_FALSE(Check(v, local, Cloud("a.txt", 5, before), kCheckModeSame));
}

TEST_F(ValidatorTest, UnreadableLocalFileIsTheReadFailure) {
  Write("a.txt", "hello");
  auto local = Local("a.txt");
  // Removed after the event was built, so the event still carries size 5, passes the size check
  // and fails only when the file is read.
  std::filesystem::remove(dir_ / "a.txt");
  auto v = Make();
  auto err = Check(v, local, Cloud("a.txt", 5, std::string(40, 'A')), kCheckModeSame);
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.Is(ErrFileHashNotMatch));
  // The failed read stores nothing, so a later check would try the file again.
  EXPECT_TRUE(local->Hash.empty());
}

TEST_F(ValidatorTest, CloudOnlyItemLeftOutByTheFilterOnlyWhenSomethingIsThere) {
  auto policy = ignorematcher::NewFilterPolicy("d", "u");
  // Both cloud items below carry the excluded extension; they differ only in whether a file lies
  // at their path.
  policy->SetExcludeExtMap({".tmp"});
  auto v = Make(ignorematcher::NewFilterMatcherImpl(policy));
  Write("kept.tmp", "x");
  // The local event is null although the file exists: the filter inspects the disk by the cloud
  // event's path, not by the pair's local side.
  EXPECT_FALSE(Check(v, nullptr, Cloud("kept.tmp", 1, "H"), kCheckModeSame));
  EXPECT_TRUE(Check(v, nullptr, Cloud("absent.tmp", 1, "H"), kCheckModeSame).Is(ErrLocalFileNotExist));
  auto msgs = Messages();
  // One record for two checks shows that the absent item was not treated as ignored.
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "IgnoreCloudFile"), 1);
}

TEST_F(ValidatorTest, LocalOnlyItemAgainstTheRemoteSnapshot) {
  Write("a.txt", "hello");
  std::filesystem::create_directory(dir_ / "d");
  rsnp_ = std::make_shared<RemoteSnap>();
  auto entry = [](entity::EntryState s, std::int64_t size, std::string hash, bool dir = false) {
    auto e = std::make_shared<entity::RemoteSnapshotEntry>();
    e->State = s;
    e->Size = size;
    e->Hash = std::move(hash);
    e->Type = dir ? entity::EntryType::Dir : entity::EntryType::File;
    return e;
  };
  const std::string path = (dir_ / "a.txt").string();
  struct Case {
    const char* name;
    std::shared_ptr<entity::RemoteSnapshotEntry> entry;  // null: none
    bool agrees;
    const char* state;  // the logged "State", when the entry is refused that way
  };
  // The local file has 5 bytes. A wrong size or hash is refused inside the Synced branch, whose
  // records carry no State, so those rows expect none. A wrong state or type is refused at the
  // end, where State is logged; that is why the folder row expects "Synced".
  const Case cases[] = {
      {"synced, same content", entry(entity::EntryState::Synced, 5, Sha("a.txt")), true, nullptr},
      {"synced, other hash", entry(entity::EntryState::Synced, 5, "X"), false, nullptr},
      {"synced, other size", entry(entity::EntryState::Synced, 6, Sha("a.txt")), false, nullptr},
      {"uploading", entry(entity::EntryState::Uploading, 5, Sha("a.txt")), false, "Uploading"},
      {"synced folder against a file", entry(entity::EntryState::Synced, 5, Sha("a.txt"), true), false, "Synced"},
      {"no entry", nullptr, false, nullptr},
  };
  for (const auto& c : cases) {
    // A fresh snapshot for each row keeps the entry of the previous row from answering; Make must
    // follow so that the validator sees the new one.
    rsnp_ = std::make_shared<RemoteSnap>();
    if (c.entry) rsnp_->PutAtPath(path, c.entry);
    auto v = Make();
    // The log keeps growing over the loop, so the search below starts at this mark and cannot be
    // satisfied by an earlier row's record.
    const std::size_t mark = logs_.sink().Lines().size();
    auto err = Check(v, Local("a.txt"), nullptr, kCheckModeSame);
    EXPECT_EQ(!err, c.agrees) << c.name;
    if (!c.agrees) {
      // The caller sees the same error for each refused row; the reason appears only in the log.
      EXPECT_TRUE(err.Is(ErrCloudFileNotExist)) << c.name;
    }
    if (c.state) {
      bool seen = false;
      auto records = logs_.sink().Records();
      for (std::size_t i = mark; i < records.size(); ++i) {
        const auto& r = records[i];
        if (r.value("Message", "") == "LocalFileNotMatchRemoteSnapshot" && r.value("State", "") == c.state) seen = true;
      }
      EXPECT_TRUE(seen) << c.name;
    }
  }
  // A synced folder held as a folder passes.
  auto v = Make();
  // The entry is added after Make, which works because the validator shares this snapshot object.
  // For folders only state and type count, so size and hash stay blank.
  rsnp_->PutAtPath((dir_ / "d").string(), entry(entity::EntryState::Synced, 0, "", true));
  EXPECT_FALSE(Check(v, Local("d", true), nullptr, kCheckModeSame));
  // A failing lookup refuses.
  rsnp_->FailPathLookupsWith(clienterror::Plain("disk"));
  // The folder's Synced entry is still in place, so the refusal comes from the lookup error alone.
  EXPECT_TRUE(Check(v, Local("d", true), nullptr, kCheckModeSame).Is(ErrCloudFileNotExist));
}

TEST_F(ValidatorTest, SubOfCloudAcceptsOlderRevisionsAndSyncedSnapshotEntries) {
  Write("a.txt", "hello");
  const std::string sha = Sha("a.txt");
  // Size 7 against the local 5 makes the base difference a size mismatch, decided before any
  // hashing.
  auto cloudNewer = [&] { return Cloud("a.txt", 7, "NEWER"); };
  auto v = Make();
  // Cloud-only items are allowed.
  EXPECT_FALSE(Check(v, nullptr, Cloud("x", 1, "H"), kCheckModeSubOfCloud));
  // Local-only items are treated as in "same".
  EXPECT_TRUE(Check(v, Local("a.txt"), nullptr, kCheckModeSubOfCloud).Is(ErrCloudFileNotExist));
  // No revision matches and no snapshot: the content difference stands.
  EXPECT_TRUE(Check(v, Local("a.txt"), cloudNewer(), kCheckModeSubOfCloud).Is(ErrFileSizeNotMatch));
  auto calls = drive_->Calls();
  // One call after three checks: the cloud-only item returns at once, and the missing cloud file
  // is not a content difference, so neither lists revisions.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "ListRevisions");
  EXPECT_EQ(calls[0].fileID, "id-a.txt");
  EXPECT_EQ(calls[0].driveID, "drv");
  EXPECT_EQ(calls[0].limit, 100);

  // A revision of another name, size or hash does not count; an exact one does.
  drive_->AddRevision("id-a.txt", {"b.txt", 5, sha});
  // Each of the three revisions is wrong in exactly one field, so dropping any one of the
  // comparisons would make the next check pass.
  drive_->AddRevision("id-a.txt", {"a.txt", 4, sha});
  drive_->AddRevision("id-a.txt", {"a.txt", 5, "X"});
  EXPECT_TRUE(Check(v, Local("a.txt"), cloudNewer(), kCheckModeSubOfCloud).Is(ErrFileSizeNotMatch));
  // The exact revision comes last in the list, so the search has to go past the three that do not
  // match.
  drive_->AddRevision("id-a.txt", {"a.txt", 5, sha});
  EXPECT_FALSE(Check(v, Local("a.txt"), cloudNewer(), kCheckModeSubOfCloud));

  // Without a matching revision, a Synced local snapshot entry accounts for it.
  lsnp_ = std::make_shared<LocalSnap>();
  auto entry = std::make_shared<entity::LocalSnapshotEntry>();
  entry->State = entity::EntryState::Uploading;
  entry->RemoteFileID = "id-a.txt";
  entry->RemoteRevisionID = "rev-1";
  lsnp_->PutAtPath((dir_ / "a.txt").string(), entry);
  // A second validator is needed because v was built while lsnp_ was still null.
  auto v2 = Make();
  auto other = Cloud("a.txt", 5, "OTHER");
  // No revisions are stored under this ID, so the decision falls to the local snapshot. Size 5
  // equals the local size, which makes the difference a hash mismatch.
  other->FileID = "id-other";
  EXPECT_TRUE(Check(v2, Local("a.txt"), other, kCheckModeSubOfCloud).Is(ErrFileHashNotMatch));
  // Changes the entry in place; the snapshot holds the same object, so v2 sees the new state.
  entry->State = entity::EntryState::Synced;
  EXPECT_FALSE(Check(v2, Local("a.txt"), other, kCheckModeSubOfCloud));
  auto msgs = Messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "CloudRevisionDeleted"), msgs.end());

  // A failed listing is the mismatch.
  drive_->SetHook([](const auto&) { return clienterror::Plain("throttled"); });
  auto err = Check(v2, Local("a.txt"), other, kCheckModeSubOfCloud);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "throttled");
}

TEST_F(ValidatorTest, IgnoredPairsAndModes) {
  Write("a.txt", "hello");
  auto v = Make();
  auto deleted = Local("a.txt");
  deleted->Action = EventAction::Delete;
  // The names differ as well, so the empty result shows that the action is checked before any
  // comparison.
  EXPECT_FALSE(Check(v, deleted, Cloud("zzz", 1, "H"), kCheckModeSame));
  auto moved = Cloud("a.txt", 1, "H");
  moved->Action = EventAction::Move;
  EXPECT_FALSE(Check(v, nullptr, moved, kCheckModeSame));
  EXPECT_FALSE(v.Validate(runtime::Context::Background(), nullptr, kCheckModeSame));
  ScanResult empty;
  EXPECT_FALSE(v.Validate(runtime::Context::Background(), &empty, kCheckModeSame));

  // The mode is matched exactly: "Same" with a capital is invalid even for a pair that agrees.
  EXPECT_TRUE(Check(v, Local("a.txt"), Cloud("a.txt", 5, Sha("a.txt")), "Same").Is(ErrInvalidCheckMode));
  EXPECT_TRUE(Check(v, nullptr, Cloud("a.txt", 5, ""), "").Is(ErrInvalidCheckMode));
  EXPECT_THROW((void)Check(v, Local("a.txt"), nullptr, kCheckModeSubOfLocal), runtime::Panic);
}

// The hash is read ahead only for pairs the validator would compare by
// content.
TEST_F(ValidatorTest, WarmHashOnlyWhereContentIsCompared) {
  Write("a", "alpha");
  // One byte over the limit, the smallest size that must not be hashed ahead.
  Write("big", std::string(static_cast<std::size_t>(kWarmHashMaxSize) + 1, 'x'));
  const std::string sha = Sha("a");
  struct Case {
    const char* what;
    EventPtr local, cloud;
    std::string mode;
    bool warmed;
  };
  auto renamed = Cloud("b", 5, sha);
  auto moved = Local("a");
  moved->Action = EventAction::Move;
  // The first two rows should be warmed; each later row breaks one condition, with "a" holding the
  // 5 bytes of "alpha". The row for the mode without a rule also shows that WarmHash returns
  // quietly where Validate would raise a panic.
  const std::vector<Case> cases = {
      {"same file", Local("a"), Cloud("a", 5, sha), kCheckModeSame, true},
      {"backup mode", Local("a"), Cloud("a", 5, sha), kCheckModeSubOfCloud, true},
      {"other size", Local("a"), Cloud("a", 6, sha), kCheckModeSame, false},
      {"other name", Local("a"), renamed, kCheckModeSame, false},
      {"cloud folder", Local("a"), Cloud("a", 5, "", true), kCheckModeSame, false},
      {"local only", Local("a"), nullptr, kCheckModeSame, false},
      {"not a create", moved, Cloud("a", 5, sha), kCheckModeSame, false},
      {"no rule", Local("a"), Cloud("a", 5, sha), kCheckModeSubOfLocal, false},
      {"too big", Local("big"), Cloud("big", kWarmHashMaxSize + 1, ""), kCheckModeSame, false},
  };
  for (const auto& c : cases) {
    auto pair = fsevent::NewCombineScanEvent(c.local, c.cloud);
    Validator::WarmHash(*pair, c.mode);
    // An empty hash means the file was left alone, since a successful read stores its SHA-1 in the
    // event.
    EXPECT_EQ(c.local->Hash, c.warmed ? sha : "") << c.what;
  }

  // The validator judges a warmed pair by the hash read ahead.
  auto v = Make();
  auto local = Local("a");
  auto pair = fsevent::NewCombineScanEvent(local, Cloud("a", 5, sha));
  Validator::WarmHash(*pair, kCheckModeSame);
  // Check builds a new pair around the same local event, so the hash stored by WarmHash goes with
  // it.
  EXPECT_FALSE(Check(v, local, Cloud("a", 5, sha), kCheckModeSame));
  EXPECT_TRUE(Check(v, local, Cloud("a", 5, "0000"), kCheckModeSame).Is(ErrFileHashNotMatch));
}

}  // namespace
}  // namespace sylvane::filechecker
