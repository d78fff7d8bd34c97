/*
 * Checks the scanner's building blocks without a real cloud or real waiting. Plain tests cover the
 * conversion of scan records to events and the parsing of cloud timestamps. The fixture tests run
 * BaseRemoteScanHelper against a fake cloud listing, an in-memory snapshot and a fake clock:
 * listed items reach a per-item callback, while deletes drawn from the snapshot reach the task's
 * event handler. Where a test expects a wait, the helper runs on a second thread, and the test
 * thread moves the clock or cancels the context before joining it.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "sylvane/domain/scanner/scan_helpers.h"
#include "sylvane/domain/testdoubles/snapshot_test_util.h"
#include "sylvane/domain/testdoubles/vesk_test_util.h"

namespace sylvane::scanner {
namespace {

using namespace std::chrono_literals;
using fsevent::EventAction;
using fsevent::EventPtr;

// One record is converted three ways. The scan type decides the event source and whether
// ModifyTime lands in the local or the cloud field; the other stays zero for a local record. A
// missing file id turns a create into a retry event.
TEST(ScanCore, ConvertToEvent) {
  const runtime::Time now = runtime::Time::FromUnix(1700000000);
  ScanFileInfo local;
  local.Name = "a.txt";
  local.Path = "/r/a.txt";
  local.FileID = "77";
  local.Size = 9;
  local.ModifyTime = runtime::Time::FromUnix(1600000000);
  local.SeqID = {3, 4};
  auto e = ConvertToEvent(local, EventAction::Create, now);
  EXPECT_EQ(e->EventType, fsevent::EventType::FullScanEvent);
  EXPECT_EQ(e->EventSource, fsevent::EventSource::Local);
  EXPECT_EQ(e->LocalModifyTime, local.ModifyTime);
  EXPECT_TRUE(e->CloudModifyTime.IsZero());
  EXPECT_EQ(e->ID, (idgenerator::SequenceID{3, 4}));
  EXPECT_EQ(e->Type, fsevent::EventFileType::File);

  ScanFileInfo cloud = local;
  cloud.ScanType = ScanType::Cloud;
  cloud.IsDir = true;
  auto c = ConvertToEvent(cloud, EventAction::Delete, now);
  EXPECT_EQ(c->EventSource, fsevent::EventSource::Cloud);
  EXPECT_EQ(c->CloudModifyTime, cloud.ModifyTime);
  EXPECT_EQ(c->Type, fsevent::EventFileType::Dir);
  EXPECT_EQ(c->Action, EventAction::Delete);

  ScanFileInfo busy = local;
  // With no file id the create is put off: up to 3 retries, the first one 30 seconds after now, so
  // 1700000000 becomes 1700000030. The sequence id is kept, so the event holds its place in the
  // order.
  busy.FileID.clear();
  auto r = ConvertToEvent(busy, EventAction::Create, now);
  EXPECT_EQ(r->EventType, fsevent::EventType::RetryEvent);
  EXPECT_EQ(r->TotalRetryCnt, 3);
  EXPECT_EQ(r->RetriedCnt, 0);
  EXPECT_EQ(r->BaseDuration, 30);
  EXPECT_EQ(r->BackoffFactor, 2);
  EXPECT_EQ(r->NextRetryTime.Unix(), 1700000030);
  EXPECT_EQ(r->ID, (idgenerator::SequenceID{3, 4}));
  // A delete without a file id stays a delete.
  EXPECT_EQ(ConvertToEvent(busy, EventAction::Delete, now)->EventType, fsevent::EventType::FullScanEvent);
}

// The accepted form has exactly three fraction digits and a zone, either Z or an offset. Two or
// four digits, no fraction or no zone give an empty result instead of a guessed time.
TEST(ScanCore, CloudUpdateTime) {
  const std::pair<std::string_view, bool> cases[] = {
      {"2024-03-01T10:20:30.123Z", true},
      {"2024-03-01T10:20:30.123+08:00", true},
      {"2024-03-01T10:20:30Z", false},
      {"2024-03-01T10:20:30.12Z", false},
      {"2024-03-01T10:20:30.1234Z", false},
      {"2024-03-01T10:20:30.123", false},
      {"", false},
      {"2024-03-01T10:20:30.abcZ", false},
  };
  for (auto [text, ok] : cases) EXPECT_EQ(ParseCloudUpdateTime(text).has_value(), ok) << text;
  // The offset is taken off to reach UTC: 10:20:30.123+01:00 is 09:20:30.123Z, and the
  // milliseconds survive.
  EXPECT_EQ(ParseCloudUpdateTime("2024-03-01T10:20:30.123+01:00")->UnixMilli(), 1709284830123);
}

// No job was ever registered under this id. RemoveScan reports that to its caller, while the other
// two calls must simply return.
TEST(ScanCore, UnknownJobID) {
  BaseScanner<EventPtr> base(runtime::Context::Background(), nullptr, log::Logger());
  EXPECT_TRUE(base.RemoveScan("999").Is(ErrInvalidScanJobID));
  base.AddScan("999");          // only a warning
  base.CompleteScanJob("999");  // only a warning
}

// A code of this file's own, so the helper can't take it for one of the throttling errors it
// retries.
SYLVANE_ERROR_CODE(ErrBroken);

class RemoteHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<runtime::FakeClock>();
    // The fake clock travels in the context, and the event factory gets the same one, so waits in
    // the helper end only when a test advances it or cancels.
    auto cc = runtime::WithCancel(runtime::Context::Background(clock_));
    ctx_ = cc.ctx;
    cancel_ = cc.cancel;
    gen_ = std::make_shared<watcher::StatIDGeneratorImpl>(std::make_shared<idgenerator::IDGeneratorImpl>("c", 1));
    vesk_ = std::make_shared<testdoubles::FakeVesk>();
    snap_ = std::make_shared<testdoubles::ChildrenSnapshot<entity::RemoteSnapshotEntry>>();
    helper_ = std::make_unique<BaseRemoteScanHelper<EventPtr>>(ctx_, snap_, std::make_shared<FsEventFactory>(clock_),
                                                               gen_, log::Logger(), vesk_);
    // Without jitter each retry wait has an exact length, which the tests below step through to
    // the millisecond.
    helper_->SetJitter([] { return 0; });
    task_.fullPath = "/local/root";
    task_.driveID = "d1";
    task_.fileID = "root";
    task_.taskID = "c-root-1";
    task_.evtHandleFunc = [this](const runtime::Context&, const EventPtr& e) { events_.push_back(e); };
  }
  void TearDown() override { cancel_(); }
  static vesk::FileInfo Item(std::string name, std::string type = "file") {
    vesk::FileInfo f;
    f.Name = std::move(name);
    f.FileID = "id-" + f.Name;
    f.DriveID = "d1";
    f.Type = std::move(type);
    // Carries milliseconds, as the timestamp parser demands; a test that wants a bad date
    // overwrites it.
    f.UpdatedAt = "2024-03-01T10:20:30.123Z";
    f.Size = 12;
    return f;
  }

  std::shared_ptr<runtime::FakeClock> clock_;
  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  std::shared_ptr<watcher::StatIDGeneratorImpl> gen_;
  std::shared_ptr<testdoubles::FakeVesk> vesk_;
  std::shared_ptr<testdoubles::ChildrenSnapshot<entity::RemoteSnapshotEntry>> snap_;
  std::unique_ptr<BaseRemoteScanHelper<EventPtr>> helper_;
  ScanWorkerTask<EventPtr> task_;
  std::vector<EventPtr> events_;
};

TEST_F(RemoteHelperTest, PagesInOrderAndSkipsUnsafeNames) {
  // Names that are empty, are a dot entry, or hold a slash or a NUL byte could not stand for one
  // child of the folder, so they are dropped without failing the listing. The explicit length 4
  // keeps the embedded NUL, at which the string would otherwise end.
  for (std::string n : std::vector<std::string>{"a", "b", "..", "c/d", "", ".", std::string("n\0ul", 4), "e"}) {
    vesk_->AddChild("root", Item(n));
  }
  vesk_->AddChild("root", Item("sub", "folder"));
  // Nine items at three a page force several requests, and skipped names must not end the paging
  // early. The helper still asks for 200 each time, as checked at the end.
  vesk_->SetPageSize(3);
  std::vector<ScanFileInfo> seen;
  ASSERT_FALSE(helper_->ProcessCloudFileForEach(task_, [&](const ScanFileInfo& r) { seen.push_back(r); }));
  std::vector<std::string> names;
  for (auto& r : seen) names.push_back(r.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "e", "sub"}));
  EXPECT_EQ(seen[0].Path, "/local/root/a");
  EXPECT_EQ(seen[0].ScanType, ScanType::Cloud);
  EXPECT_TRUE(seen[3].IsDir);
  // Sequence ids are handed out in listing order, so later items compare greater.
  EXPECT_LT(seen[0].SeqID, seen[1].SeqID);
  for (auto& c : vesk_->Calls()) EXPECT_EQ(c.limit, 200);
}

TEST_F(RemoteHelperTest, ThrottledPageWaitsOnTheClock) {
  vesk_->AddChild("root", Item("a"));
  // Calls 0 to 2 fail with two different throttling codes and call 3 succeeds, so both codes must
  // lead to a retry and share one attempt count.
  vesk_->SetFailHook([](const testdoubles::FakeVesk::Call&, int i) -> clienterror::Error {
    if (i == 0) return clienterror::New(vesk::ErrTooManyRequests, "slow down");
    if (i == 1 || i == 2) return clienterror::New(vesk::ErrCloudFlowControl, "flow");
    return {};
  });
  // Starts as an error, so the falsy check after the join proves that the helper returned success.
  clienterror::Error result = clienterror::Plain("not done");
  int count = 0;
  std::thread t([&] { result = helper_->ProcessCloudFileForEach(task_, [&](const ScanFileInfo&) { ++count; }); });
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // The helper must already be waiting before the clock moves; an advance made earlier would not
    // count towards its wait.
    ASSERT_TRUE(clock_->WaitForPending(1));
    EXPECT_EQ(vesk_->Calls().size(), static_cast<std::size_t>(attempt));
    // Stops 1 ms short of the wait to show the timer is still pending, then adds the last one. The
    // three waits are 10, 20 and 30 ms.
    clock_->Advance(std::chrono::milliseconds(10 * attempt - 1));
    EXPECT_EQ(clock_->PendingTimers(), 1u) << "waits 10 x attempt ms";
    clock_->Advance(1ms);
  }
  t.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(count, 1);
  for (auto& c : vesk_->Calls()) EXPECT_EQ(c.marker, "") << "the same marker again";
}

TEST_F(RemoteHelperTest, OtherFailuresAndGivingUp) {
  // An error that isn't throttling is returned at once, after a single call.
  vesk_->SetFailHook([](const testdoubles::FakeVesk::Call&, int) -> clienterror::Error { return ErrBroken; });
  auto err = helper_->ProcessCloudFileForEach(task_, [](const ScanFileInfo&) {});
  EXPECT_TRUE(err.Is(ErrBroken));
  EXPECT_EQ(vesk_->Calls().size(), 1u) << "not retried";

  // Two retries allow three calls in all. Added to the one call made above, that gives the 1 + 3
  // checked after the join.
  helper_->SetMaxRetryTimes(2);
  vesk_->SetFailHook([](const testdoubles::FakeVesk::Call&, int) -> clienterror::Error {
    return clienterror::New(vesk::ErrTooManyRequests, "");
  });
  clienterror::Error result;
  std::thread t([&] { result = helper_->ProcessCloudFileForEach(task_, [](const ScanFileInfo&) {}); });
  // Advance by exactly each wait (10 ms, then 20 ms): a longer step would
  // also fire the next wait if the scanner scheduled it during the step.
  for (int i = 0; i < 2; ++i) {
    // A missed wait is recorded without leaving the test, so the thread still gets joined; the
    // 1000 ms step then pushes past whatever wait comes late.
    const bool pending = clock_->WaitForPending(1);
    EXPECT_TRUE(pending);
    clock_->Advance(std::chrono::milliseconds(pending ? 10 * (i + 1) : 1000));
  }
  t.join();
  EXPECT_TRUE(result.Is(vesk::ErrTooManyRequests));
  EXPECT_EQ(vesk_->Calls().size(), 1u + 3u);

  auto bad = Item("x");
  // No milliseconds, so the date can't be parsed. That fails the whole listing, unlike an unusable
  // name, which is only skipped.
  bad.UpdatedAt = "2024-03-01T10:20:30Z";
  vesk_->SetFailHook(nullptr);
  vesk_->AddChild("root", bad);
  EXPECT_TRUE(helper_->ProcessCloudFileForEach(task_, [](const ScanFileInfo&) {}));
}

// The clock is never advanced here, so only the cancel can end the wait. Without that the join
// would hang.
TEST_F(RemoteHelperTest, CancelEndsTheWait) {
  vesk_->SetFailHook([](const testdoubles::FakeVesk::Call&, int) -> clienterror::Error {
    return clienterror::New(vesk::ErrTooManyRequests, "");
  });
  clienterror::Error result;
  std::thread t([&] { result = helper_->ProcessCloudFileForEach(task_, [](const ScanFileInfo&) {}); });
  ASSERT_TRUE(clock_->WaitForPending(1));
  cancel_();
  t.join();
  EXPECT_TRUE(result);
}

// Reading the snapshot returns all three children unfiltered. ProcessRemoteSnapshot does the
// choosing: only the synced entry with a usable name gives a delete, and one still waiting to
// download gives none.
TEST_F(RemoteHelperTest, SyncedSnapshotChildrenBecomeDeletes) {
  auto synced = std::make_shared<entity::RemoteSnapshotEntry>();
  synced->Name = "old";
  synced->ID = "f-old";
  synced->State = entity::EntryState::Synced;
  synced->Type = entity::EntryType::Dir;
  auto other = std::make_shared<entity::RemoteSnapshotEntry>();
  other->Name = "new";
  other->State = entity::EntryState::WaitToDownload;
  auto unsafe = std::make_shared<entity::RemoteSnapshotEntry>();
  unsafe->Name = "..";
  unsafe->State = entity::EntryState::Synced;
  snap_->AddChild("/local/root", synced);
  snap_->AddChild("/local/root", other);
  snap_->AddChild("/local/root", unsafe);
  auto children = helper_->GetRemoteSnapshotChildren("/local/root");
  EXPECT_EQ(children.size(), 3u);
  EXPECT_TRUE(helper_->GetRemoteSnapshotChildren("/elsewhere").empty());
  helper_->ProcessRemoteSnapshot(task_, children, runtime::Time());
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0]->Path, "/local/root/old");
  EXPECT_EQ(events_[0]->Action, EventAction::Delete);
  EXPECT_EQ(events_[0]->FileID, "f-old");
  EXPECT_TRUE(events_[0]->IsDir());
  EXPECT_EQ(events_[0]->EventSource, fsevent::EventSource::Cloud);
}

// A folder's record dates its last change in the cloud, often long before
// it went: its delete, found by a listing, is dated by when the listing was
// asked for, so that an item uploaded into it meanwhile is covered by the
// delete and does not come back as newer than it.
TEST_F(RemoteHelperTest, DeleteFoundByAListingIsDatedByTheListing) {
  // Times are in nanoseconds. The delete takes the later of the two: a record 12 s older than the
  // listing yields the listing time, while one 5 ms newer keeps its own.
  constexpr std::int64_t kListed = 1'700'000'000'000'000'000;
  struct Case {
    const char* name;
    std::int64_t recordChanged;
    std::int64_t dated;
  };
  const Case cases[] = {
      {"record changed before the listing", kListed - 12'000'000'000, kListed},
      {"record dated after the listing was asked", kListed + 5'000'000, kListed + 5'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's event list lives on across the cases, so it is emptied to keep the count at
    // one.
    events_.clear();
    auto folder = std::make_shared<entity::RemoteSnapshotEntry>();
    folder->Name = "a";
    folder->ID = "f-a";
    folder->State = entity::EntryState::Synced;
    folder->Type = entity::EntryType::Dir;
    folder->RemoteModify = c.recordChanged;
    helper_->ProcessRemoteSnapshot(task_, {{"a", folder}}, runtime::Time::FromUnixNano(kListed));
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0]->Action, EventAction::Delete);
    EXPECT_EQ(events_[0]->CloudModifyTime.UnixNano(), c.dated);
  }
}

}  // namespace
}  // namespace sylvane::scanner
