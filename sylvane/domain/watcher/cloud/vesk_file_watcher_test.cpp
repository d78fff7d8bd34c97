/*
 * Tests the cloud watcher at three levels: the pure conversion functions through tables,
 * ProcessEvent called directly on the test thread, and the reader thread driven through a fake
 * feed. The fixture collects delivered events and abnormal-stop errors under one mutex, and
 * captures log messages so that dropped records can be counted. Tests that use the reader wait for
 * an expected number of results before they look at them. After every fixture test the watcher is
 * destroyed and its threads must be gone.
 */
#include "sylvane/domain/watcher/cloud/vesk_file_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <mutex>
#include <vector>

#include "sylvane/common/testing/log_capture.h"
#include "sylvane/common/testing/wait.h"
#include "sylvane/domain/testdoubles/delta_notify_test_util.h"

namespace {

namespace w = sylvane::watcher;
namespace vesk = sylvane::vesk;
namespace fsevent = sylvane::fsevent;
namespace rt = sylvane::runtime;
namespace log = sylvane::log;
using fsevent::EventAction;
using fsevent::EventFileType;
using sylvane::testdoubles::DeltaRecord;
using sylvane::testdoubles::FakeDeltaNotify;
using sylvane::testutil::ThreadIds;
using sylvane::testutil::ThreadsStartedSince;
using sylvane::testutil::WaitUntil;

// Gives predictable ids: the first is {9, 1}, the next {9, 2}, so a gap in the delivered numbers
// shows that a dropped record drew one. The counter is atomic because ids are drawn on the reader
// thread in some tests and on the test thread in others.
class CountingIDs final : public w::StatIdGenerator {
 public:
  sylvane::idgenerator::SequenceID GenSequenceID() override { return {9, ++n_}; }
  w::StatAndSeqID StatAndGenSeqID(const std::string&) override { return {}; }

 private:
  std::atomic<std::uint64_t> n_{0};
};

vesk::FileInfo File(std::string name, std::string type = "file", std::string rev = "r1",
                    std::string updated = "2024-01-05T08:30:00.123Z") {
  vesk::FileInfo f;
  f.DriveID = "d1";
  // Must stay ahead of the next line, which moves name away. The derived id also remains non-empty
  // when the name is "", as the nameless delete case needs.
  f.FileID = "f-" + name;
  f.Name = std::move(name);
  f.ParentFileID = "p1";
  f.RevisionID = std::move(rev);
  f.Size = 42;
  f.ContentHash = "H";
  f.Crc64Hash = "C";
  f.Type = std::move(type);
  f.UpdatedAt = std::move(updated);
  return f;
}

class VeskWatcherTest : public ::testing::Test {
 protected:
  // Taken before Build, so that later only threads started by the test itself are counted.
  void SetUp() override { threadsBefore_ = ThreadIds(); }
  void TearDown() override {
    // The destructor stops the feed and joins the reader, so no callback can still touch mu_,
    // events_ or abnormal_. Those are declared after watcher_ and would otherwise be destroyed
    // before it.
    watcher_.reset();
    EXPECT_TRUE(WaitUntil([&] { return ThreadsStartedSince(threadsBefore_) == 0; })) << "threads left";
  }
  log::Logger Logger() {
    log::CoreOptions o;
    o.sink = sink_;
    return log::Logger(o);
  }
  int Count(const std::string& msg) const {
    int n = 0;
    // Counts exact matches of the message name; the log fields play no part.
    for (const auto& m : sink_->Messages()) n += m == msg;
    return n;
  }
  // Leaves the watcher unstarted, so a test can call ProcessEvent directly, set an Init error or
  // replace the handler first. Both callbacks lock mu_ because they run on the reader thread while
  // the test polls Events and Abnormal.
  void Build() {
    watcher_ = std::make_unique<w::VESKFileWatcher>(rt::Context(), "", feed_, ids_, Logger());
    watcher_->RegisterEventHandler([this](const rt::Context&, const fsevent::EventPtr& e) {
      std::lock_guard l(mu_);
      events_.push_back(e);
    });
    watcher_->SetAbnormalStopCallback([this](const sylvane::clienterror::Error& e) {
      std::lock_guard l(mu_);
      abnormal_.push_back(e);
    });
  }
  // Returns a copy, so the test can index it without holding the lock while the reader may still
  // append.
  std::vector<fsevent::EventPtr> Events() {
    std::lock_guard l(mu_);
    return events_;
  }
  std::vector<sylvane::clienterror::Error> Abnormal() {
    std::lock_guard l(mu_);
    return abnormal_;
  }

  std::set<long> threadsBefore_;
  std::shared_ptr<sylvane::testutil::CaptureSink> sink_ = std::make_shared<sylvane::testutil::CaptureSink>();
  std::shared_ptr<FakeDeltaNotify> feed_ = std::make_shared<FakeDeltaNotify>();
  std::shared_ptr<CountingIDs> ids_ = std::make_shared<CountingIDs>();
  std::unique_ptr<w::VESKFileWatcher> watcher_;
  std::mutex mu_;
  std::vector<fsevent::EventPtr> events_;
  std::vector<sylvane::clienterror::Error> abnormal_;
};

// The name matters only for "update": with "a" it is a Rename, with "" it is refused. An unknown
// or empty operation is an error too and does not fall back to some default action.
TEST(VeskDeltaTables, OperationsBecomeActions) {
  struct Case {
    const char* op;
    const char* name;
    std::optional<EventAction> want;
  } cases[] = {
      {"create", "a", EventAction::Create},
      {"overwrite", "a", EventAction::Modify},
      {"delete", "a", EventAction::Delete},
      {"move", "a", EventAction::Move},
      {"trash", "a", EventAction::Delete},
      {"restore", "a", EventAction::Create},
      {"rename", "a", EventAction::Rename},
      {"update", "a", EventAction::Rename},
      {"update", "", std::nullopt},
      {"copy", "a", std::nullopt},
      {"", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = w::VeskDeltaAction(c.op, c.name);
    if (c.want) {
      ASSERT_TRUE(got) << c.op;
      EXPECT_EQ(*got, *c.want) << c.op;
    } else {
      ASSERT_FALSE(got) << c.op;
      EXPECT_TRUE(got.error().Is(w::ErrInvalidVeskDeltaOp)) << c.op;
    }
  }
}

// An empty type is settled by the revision id: "rev" makes it a file, none makes it a folder. A
// type that is present but unknown, such as "album", is refused even with a revision.
TEST(VeskDeltaTables, FileTypesAndUpdateTimes) {
  struct TypeCase {
    const char* type;
    const char* rev;
    std::optional<EventFileType> want;
  } types[] = {{"folder", "", EventFileType::Dir},
               {"file", "", EventFileType::File},
               {"", "rev", EventFileType::File},
               {"", "", EventFileType::Dir},
               {"album", "rev", std::nullopt}};
  for (const auto& c : types) {
    auto got = w::VeskFileType(File("x", c.type, c.rev));
    if (c.want) {
      ASSERT_TRUE(got) << c.type;
      EXPECT_EQ(*got, *c.want) << c.type;
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(w::ErrInvalidVeskFileType));
    }
  }
  // The offsets are applied: 08:30 at +08:00 is 00:30 UTC, 28,800,000 ms below the first row, and
  // 08:30 at -01:30 is 10:00 UTC, 5,400,000 ms above it. Texts with no, two or six fraction digits
  // fail the length check. The one with a space and the one with month 13 have the right length
  // and fraction, so it is the RFC 3339 parser that must refuse them.
  struct TimeCase {
    const char* text;
    std::int64_t unixMilli;  // -1: refused
  } times[] = {
      {"2024-01-05T08:30:00.123Z", 1704443400123},
      {"2024-01-05T08:30:00.123+08:00", 1704414600123},
      {"2024-01-05T08:30:00.123-01:30", 1704448800123},
      {"2024-01-05T08:30:00Z", -1},
      {"2024-01-05T08:30:00.12Z", -1},
      {"2024-01-05T08:30:00.123456Z", -1},
      {"2024-01-05 08:30:00.123Z", -1},
      {"2024-13-05T08:30:00.123Z", -1},
      {"", -1},
  };
  for (const auto& c : times) {
    auto got = w::ParseVeskUpdateTime(c.text);
    if (c.unixMilli >= 0) {
      ASSERT_TRUE(got) << c.text << " " << got.error().Text();
      EXPECT_EQ(got->UnixMilli(), c.unixMilli) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

TEST_F(VeskWatcherTest, RecordBecomesACloudNotifyEvent) {
  Build();
  auto evt = watcher_->ProcessEvent(*DeltaRecord("overwrite", File("a.txt"), "cur-1"));
  // The streamed text is evaluated only when the assertion fails, which matters because error()
  // may not be called on a result that holds a value.
  ASSERT_TRUE(evt) << evt.error().Text();
  const fsevent::Event& e = **evt;
  EXPECT_EQ(e.ID, (sylvane::idgenerator::SequenceID{9, 1}));
  EXPECT_EQ(e.DriveID, "d1");
  EXPECT_EQ(e.FileID, "f-a.txt");
  EXPECT_EQ(e.Name, "a.txt");
  EXPECT_EQ(e.ParentFileID, "p1");
  EXPECT_EQ(e.RevisionID, "r1");
  EXPECT_EQ(e.Size, 42);
  EXPECT_EQ(e.Hash, "H");
  EXPECT_EQ(e.Crc64, "C");
  EXPECT_EQ(e.Type, EventFileType::File);
  EXPECT_EQ(e.Action, EventAction::Modify);
  EXPECT_EQ(e.CloudModifyTime.UnixMilli(), 1704443400123);
  EXPECT_EQ(e.DeltaCursor, "cur-1");
  EXPECT_EQ(e.EventSource, fsevent::EventSource::Cloud);
  EXPECT_EQ(e.EventType, fsevent::EventType::NotifyEvent);
  // ProcessEvent fills in ids and the name but no local path; the event leaves the watcher with
  // both path fields empty.
  EXPECT_TRUE(e.Path.empty());
  EXPECT_TRUE(e.MoveFromPath.empty());
}

// A delete is dated by the item's trash time when the record has one: the
// trash need not touch the item's own time.
TEST_F(VeskWatcherTest, ADeleteTakesTheTrashTime) {
  struct Case {
    const char* name;
    const char* op;
    const char* trashedAt;
    std::int64_t wantMilli;
  };
  // The trash time lies 30 minutes and 0.377 s after the item's 08:30:00.123, hence 1704443400123
  // + 1800377 = 1704445200500. An unreadable trash time only causes a warning, since the delete
  // itself must still be delivered. The last row shows that a trash time alone does not redate an
  // overwrite.
  const Case cases[] = {
      {"a trash with its time", "trash", "2024-01-05T09:00:00.500Z", 1704445200500},
      {"a delete with a trash time", "delete", "2024-01-05T09:00:00.500Z", 1704445200500},
      {"a delete without one keeps the item's time", "delete", "", 1704443400123},
      {"an unreadable trash time keeps the item's time", "trash", "yesterday", 1704443400123},
      {"a change other than a delete keeps the item's time", "overwrite", "2024-01-05T09:00:00.500Z", 1704443400123},
  };
  Build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = File("a.txt");
    f.TrashedAt = c.trashedAt;
    auto evt = watcher_->ProcessEvent(*DeltaRecord(c.op, f, "c"));
    ASSERT_TRUE(evt) << evt.error().Text();
    EXPECT_EQ((*evt)->CloudModifyTime.UnixMilli(), c.wantMilli);
  }
}

// The feed reports a new revision written into a file in the recycle bin
// (an upload that finished after another device trashed the file): the
// file is not in the tree, and the report is its delete at its trash time,
// not an edit of a live file (taken for one, it came down as a new file on
// a device that had deleted it, and the writer kept it as synced).
TEST_F(VeskWatcherTest, ANewRevisionOfAFileInTheRecycleBinIsItsDelete) {
  struct Case {
    const char* name;
    const char* op;
    bool trashed;
    fsevent::EventAction want;
    std::int64_t wantMilli;
  };
  const Case cases[] = {
      {"a new revision of a trashed file", "overwrite", true, fsevent::EventAction::Delete, 1704445200500},
      {"a new revision of a live file", "overwrite", false, fsevent::EventAction::Modify, 1704443400123},
      {"a trashed file's trash", "trash", true, fsevent::EventAction::Delete, 1704445200500},
  };
  Build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = File("a.txt");
    // Set in every row, so that the Trashed flag alone separates the first two: with it the
    // overwrite becomes a Delete at the trash time, without it the overwrite stays a Modify at the
    // item's own time.
    f.TrashedAt = "2024-01-05T09:00:00.500Z";
    f.Trashed = c.trashed;
    auto evt = watcher_->ProcessEvent(*DeltaRecord(c.op, f, "c"));
    ASSERT_TRUE(evt) << evt.error().Text();
    EXPECT_EQ((*evt)->Action, c.want);
    EXPECT_EQ((*evt)->CloudModifyTime.UnixMilli(), c.wantMilli);
    EXPECT_EQ((*evt)->FileID, f.FileID);
  }
}

// Names that would leave their folder are refused; a delete is placed by id,
// so its empty name is accepted.
TEST_F(VeskWatcherTest, UnsafeCloudNamesAreRefused) {
  Build();
  // The last name needs its explicit length: built from the bare literal it would end at the NUL
  // and become "a", which is accepted.
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "a/b", "../x", std::string("a\0b", 3)}) {
    auto evt = watcher_->ProcessEvent(*DeltaRecord("create", File(name), "c"));
    ASSERT_FALSE(evt) << name;
    EXPECT_TRUE(evt.error().Is(w::ErrUnsafeCloudName)) << name;
  }
  EXPECT_TRUE(watcher_->ProcessEvent(*DeltaRecord("delete", File(""), "c")));
  // The exemption covers only the empty name; a delete that does carry a name must still carry a
  // safe one.
  EXPECT_FALSE(watcher_->ProcessEvent(*DeltaRecord("delete", File(".."), "c")));
}

// Records of one page share their cursor; dropped records still use up an
// id, so delivered ids have gaps; bad records are logged and skipped.
TEST_F(VeskWatcherTest, ReaderDeliversInFeedOrderAndSkipsBadRecords) {
  Build();
  ASSERT_FALSE(watcher_->Init());
  ASSERT_FALSE(watcher_->Start());
  feed_->Feed(DeltaRecord("create", File("a"), "page-1"));
  feed_->Feed(DeltaRecord("update", File(""), "page-1"));  // dropped, uses id 2
  // A folder without a revision id, and without a trash time, so this delete keeps the item's own
  // time.
  feed_->Feed(DeltaRecord("trash", File("b", "folder", ""), "page-1"));
  feed_->Feed(DeltaRecord("restore", File("c", "", "", "2024-01-05T08:30:00Z"), "page-2"));  // bad time, id 4
  feed_->Feed(std::make_shared<vesk::DeltaEvent>());                                         // no item: no id
  feed_->Feed(DeltaRecord("update", File("d", "", "rev"), "page-2"));
  // The record for "d" is fed last and one thread handles them in order, so once the third event
  // is here every bad record before it has been handled and the log counts below are final.
  ASSERT_TRUE(WaitUntil([&] { return Events().size() == 3; }));
  auto got = Events();
  EXPECT_EQ(got[0]->Action, EventAction::Create);
  EXPECT_EQ(got[0]->ID.Num, 1u);
  EXPECT_EQ(got[1]->Action, EventAction::Delete);
  EXPECT_EQ(got[1]->Type, EventFileType::Dir);
  EXPECT_EQ(got[1]->ID.Num, 3u);
  EXPECT_EQ(got[0]->DeltaCursor, got[1]->DeltaCursor);
  EXPECT_EQ(got[2]->Action, EventAction::Rename);
  EXPECT_EQ(got[2]->Type, EventFileType::File);
  EXPECT_EQ(got[2]->ID.Num, 5u);
  EXPECT_EQ(got[2]->DeltaCursor, "page-2");
  // One for the update without a name and one for the time without milliseconds. The record
  // without an item is turned away before ProcessEvent and is counted under its own message.
  EXPECT_EQ(Count("ProcessEventErr"), 2);
  EXPECT_EQ(Count("GetFSEventAction"), 1);
  EXPECT_EQ(Count("ParseTime"), 1);
  EXPECT_EQ(Count("InvalidDeltaEvent"), 1);
  ASSERT_FALSE(watcher_->Stop());
  // Stop has joined the reader by now, so an empty list is conclusive: a feed that closes after a
  // stop is not reported as a failure.
  EXPECT_TRUE(Abnormal().empty());
}

TEST_F(VeskWatcherTest, UnknownCursorStopsTheEngineWithCursorInvalid) {
  Build();
  ASSERT_FALSE(watcher_->Start());
  // The cursor error is wrapped around another one, as a failed listing would give it; the watcher
  // has to recognise it with Is and not by comparing the outer text.
  feed_->Fail(
      sylvane::clienterror::Wrap(vesk::ErrNotFoundDeltaCursor, sylvane::clienterror::Plain("404"), "ListDeltaFailed"));
  ASSERT_TRUE(WaitUntil([&] { return Abnormal().size() == 1; }));
  EXPECT_TRUE(Abnormal()[0].Is(w::ErrCloudDeltaCursorInvalid));
  // The reader logs before it calls the callback, so this count is settled once the callback has
  // been seen.
  EXPECT_EQ(Count("VeskNotifyErr"), 1);
  (void)watcher_->Stop();
  // The reader returns after the first feed error, and the later stop adds no second report.
  EXPECT_EQ(Abnormal().size(), 1u);
}

// Whatever the feed reports other than an unknown cursor reaches the callback as ErrWatcherCrash;
// the original text goes only to the log. Stop is left to the destructor here, which must also
// cope with a reader that has already ended.
TEST_F(VeskWatcherTest, OtherFeedErrorIsAWatcherCrash) {
  Build();
  ASSERT_FALSE(watcher_->Start());
  feed_->Fail(sylvane::clienterror::Plain("boom"));
  ASSERT_TRUE(WaitUntil([&] { return Abnormal().size() == 1; }));
  EXPECT_TRUE(Abnormal()[0].Is(w::ErrWatcherCrash));
}

TEST_F(VeskWatcherTest, StopEndsTheReaderWithoutCallback) {
  Build();
  ASSERT_FALSE(watcher_->Start());
  // Refused because the reader is still joinable; this is checked before the feed is touched, so
  // the running watch is not disturbed.
  EXPECT_TRUE(watcher_->Start().Text().find("NotStopped") != std::string::npos);
  ASSERT_FALSE(watcher_->Stop());
  EXPECT_TRUE(Abnormal().empty());
  EXPECT_TRUE(WaitUntil([&] { return ThreadsStartedSince(threadsBefore_) == 0; }));
}

// A failure of the reader itself is reported, not only logged.
TEST_F(VeskWatcherTest, ReaderFailureIsReportedAsWatcherCrash) {
  Build();
  // Replaces the handler from Build before the reader starts. The exception leaves the read loop,
  // is caught and logged there, and only then is the crash reported, so it never escapes the
  // thread.
  watcher_->RegisterEventHandler([](const rt::Context&, const fsevent::EventPtr&) { throw std::runtime_error("bad"); });
  ASSERT_FALSE(watcher_->Start());
  feed_->Feed(DeltaRecord("create", File("a"), "c"));
  ASSERT_TRUE(WaitUntil([&] { return Abnormal().size() == 1; }));
  EXPECT_TRUE(Abnormal()[0].Is(w::ErrWatcherCrash));
  EXPECT_EQ(Count("EvtVESKFileWatcherPanic"), 1);
}

TEST_F(VeskWatcherTest, InitTranslatesSyncRootErrors) {
  struct Case {
    sylvane::clienterror::Error feed;
    sylvane::clienterror::Error want;
  } cases[] = {
      {sylvane::clienterror::Wrap(vesk::ErrFileNotFound, sylvane::clienterror::Plain("trashed"), ""),
       w::ErrCloudRootFileNotExist},
      {sylvane::clienterror::New(vesk::ErrForbiddenNoPermissionFile, ""), w::ErrCloudRootFileNoPermission},
  };
  Build();
  // The first case hides its code in a wrapped error, the second carries it directly; both must be
  // translated. Init starts no thread, so one watcher serves all cases.
  for (const auto& c : cases) {
    feed_->SetInitError(c.feed);
    EXPECT_TRUE(watcher_->Init().Is(c.want)) << c.want.Text();
  }
  auto other = sylvane::clienterror::Plain("SyncRootIsNotFolder");
  feed_->SetInitError(other);
  // An error with no translation comes back unchanged, so the caller still sees the feed's own
  // reason.
  EXPECT_EQ(watcher_->Init(), other);
}

}  // namespace
