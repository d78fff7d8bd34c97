// Ids, file names, temporary download paths, history rows and speed
// bookkeeping of the transfer records. Id vectors come from Python's
// hashlib over the same texts.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sylvane/common/datatransfer/model/records.h"
#include "sylvane/common/datatransfer/model/transfer_task.h"
#include "sylvane/common/datatransfer/taskmanager/statistics/statistics.h"
#include "sylvane/common/trace/tracer.h"

namespace sylvane::datatransfer::model {
namespace {

// Sets only what the tests share. The drive id is fixed at "drive1" and goes into the expected
// ids, so changing it here breaks the literal vectors of every test that calls Fill. Share,
// parent, file and revision ids stay with each test.
void Fill(TransferTask& t, TransferAction action, std::string localPath, std::string name) {
  t.Action = action;
  t.LocalPath = std::move(localPath);
  t.CloudDriveID = "drive1";
  t.CloudFileName = std::move(name);
}

TEST(TransferTaskIdTest, IdsMatchTheMd5OfTheTaskIdentity) {
  struct Case {
    const char* what;
    TransferAction action;
    const char* share;
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"upload", TransferAction::kUpload, "share1", "b.txt", "u-96fb6e8e3e5c2292757b329709c2c3a6"},
      {"upload without a cloud name", TransferAction::kUpload, "", "", "u-04826b9646260dd04dd66134097a3fc2"},
      {"download", TransferAction::kDownload, "", "b.txt", "d-892b061ed0c268bec3b1dba64fd77ddd"},
  };
  for (const auto& c : cases) {
    TransferTask t;
    Fill(t, c.action, "/home/a/b.txt", c.name);
    t.CloudShareID = c.share;
    t.CloudParentFileID = "parent1";
    t.CloudFileID = "file1";
    t.CloudRevisionID = "rev1";
    EXPECT_EQ(t.GetTaskID(), c.want) << c.what;
    // GetTaskID both returns the id and stores it in TaskID, so this check has to follow the call
    // above.
    EXPECT_EQ(t.TaskID, c.want) << c.what;
  }
}

TEST(TransferTaskIdTest, OtherActionsGetDownloadIdsAndNoText) {
  TransferTask t;
  // 7 stands for a value outside the named actions. Such a task still gets an id, with the "d-"
  // prefix, while the name functions answer with empty text instead of failing.
  t.Action = static_cast<TransferAction>(7);
  t.LocalPath = "/x";
  t.CloudDriveID = "d";
  t.CloudFileID = "f";
  t.CloudRevisionID = "r";
  EXPECT_EQ(t.GetTaskID(), "d-10aa6766a5840adff32db6bb21c0ffe5");
  EXPECT_EQ(TransferActionName(t.Action), "");
  EXPECT_EQ(TransferActionName(TransferAction::kUpload), "upload");
  EXPECT_EQ(TaskStateName(static_cast<TaskState>(7)), "");
}

TEST(TransferTaskIdTest, ASetIdIsKeptWhateverTheFieldsSayLater) {
  TransferTask t;
  Fill(t, TransferAction::kUpload, "/home/a/b.txt", "b.txt");
  const std::string first = t.GetTaskID();
  t.CloudParentFileID = "elsewhere";
  // The first call stored its result, so the second returns that id and the new parent has no
  // effect.
  EXPECT_EQ(t.GetTaskID(), first);
}

TEST(TransferTaskIdTest, ScanIdsAreBareMd5sComputedAfresh) {
  UploadScanTask up;
  up.LocalPath = "/home/a";
  up.CloudDriveID = "drive1";
  up.CloudParentFileID = "parent1";
  up.CloudFileName = "a";
  // A transfer task would hand back an id that is already set; the scan tasks ignore TaskID and
  // hash their fields at each call.
  up.TaskID = "ignored";
  EXPECT_EQ(up.GetTaskID(), "e399efeaec06b133d8db1781aae10b82");
  up.CloudFileName = "";
  // The hash takes the raw CloudFileName. GetFileName falls back to the last element of LocalPath
  // and still yields "a", so hashing that result instead would have left the id unchanged.
  EXPECT_NE(up.GetTaskID(), "e399efeaec06b133d8db1781aae10b82");
  EXPECT_EQ(up.GetFileName(), "a");

  DownloadScanTask down;
  down.LocalPath = "/home/a";
  down.CloudDriveID = "drive1";
  down.CloudFileID = "file1";
  EXPECT_EQ(down.GetTaskID(), "0f018aa1cbbd11d44fdfaa988a584f47");
  // The parent is no part of a download scan's identity, so the same cloud file and local path
  // keep their id under another parent.
  down.CloudParentFileID = "another parent";
  EXPECT_EQ(down.GetTaskID(), "0f018aa1cbbd11d44fdfaa988a584f47");
}

TEST(TransferTaskTempPathTest, LimitsCountCharacters) {
  // The normal suffix is "." + id + ".download", 1 + 34 + 9 = 44 characters. The lengths below are
  // chosen around that figure.
  const std::string id = "d-0123456789abcdef0123456789abcdef";   // 34 characters
  const std::string deepDir = "/" + std::string(99, 'a') + "/";  // 101 characters
  struct Case {
    const char* what;
    std::string localPath;
    std::string want;
  };
  // 101 + 114 + 44 = 259 characters is the longest full path that keeps the file name; one more
  // 'b' makes 260 and the name is replaced by the id.
  const std::string at259 = deepDir + std::string(114, 'b');  // candidate of 259
  const std::string at260 = deepDir + std::string(115, 'b');
  // 211 + 44 = 255, the longest name that carries the whole id. With 212 the id loses its last
  // character, which brings the name back to 255.
  const std::string base255 = "/x/" + std::string(211, 'c');  // candidate name of 255
  const std::string base256 = "/x/" + std::string(212, 'c');
  std::string wide;
  for (int i = 0; i < 211; ++i) wide += "\xC3\xA9";  // 211 characters, 422 bytes
  std::string cjk85, cjk72;
  for (int i = 0; i < 85; ++i) cjk85 += "\xE6\x96\x87";  // 85 characters, 255 bytes: the limit
  for (int i = 0; i < 72; ++i) cjk72 += "\xE6\x96\x87";  // 216 bytes: room for 29 of the id
  // Three outcomes are covered: the full suffix, an id cut to fit the name limit, and the id alone
  // as name when the path is too long or the name leaves no room. For 216 bytes the cut is 255 -
  // 216 - 1 - 9 = 29 characters of the id.
  const Case cases[] = {
      {"259 characters", at259, at259 + "." + id + ".download"},
      {"260 characters", at260, deepDir + id + ".download"},
      {"name of 255", base255, base255 + "." + id + ".download"},
      {"name of 256", base256, base256 + "." + id.substr(0, 33) + ".download"},
      // Names are limited in bytes by the file system as well.
      {"multi-byte name of 255 characters", "/x/" + wide, "/x/" + id + ".download"},
      {"name of 255 bytes", "/x/" + cjk85, "/x/" + id + ".download"},
      {"name of 216 bytes", "/x/" + cjk72, "/x/" + cjk72 + "." + id.substr(0, 29) + ".download"},
      {"short", "/home/a/b.txt", "/home/a/b.txt." + id + ".download"},
  };
  for (const auto& c : cases) {
    TransferTask t;
    // With the id set beforehand the path is built from it, so the expected lengths don't depend
    // on a computed hash.
    t.TaskID = id;
    t.LocalPath = c.localPath;
    EXPECT_EQ(t.GetDownloadTempPath(), c.want) << c.what;
  }
}

TEST(TransferTaskTempPathTest, ComputesTheIdWhenMissing) {
  TransferTask t;
  Fill(t, TransferAction::kDownload, "/home/a/b.txt", "b.txt");
  t.CloudFileID = "file1";
  t.CloudRevisionID = "rev1";
  // This is the id of the download case in the first test, although that task also had a
  // CloudParentFileID: the parent doesn't count for downloads either.
  EXPECT_EQ(t.GetDownloadTempPath(), "/home/a/b.txt.d-892b061ed0c268bec3b1dba64fd77ddd.download");
}

TEST(TransferTaskRecordsTest, HistoryRowOfACompletedTask) {
  TransferTask t;
  Fill(t, TransferAction::kUpload, "/home/a/b.txt", "");
  t.CloudShareID = "s1";
  t.Size = 42;
  t.RapidUpload = true;
  t.CustomInfo = "mine";
  const HistoryEntry h = GetHistoryEntry(t);
  // The cloud name was left empty, so the row takes its name from LocalPath.
  EXPECT_EQ(h.FileName, "b.txt");
  EXPECT_EQ(h.Action, "upload");
  EXPECT_EQ(h.FileType, "file");
  EXPECT_EQ(h.ShareID, "s1");
  EXPECT_EQ(h.ShareLinkID, "s1");
  EXPECT_EQ(h.FileSize, 42);
  // Neither TransferredSize nor State was set on the task: the row reports the full size as
  // transmitted and state 4 by itself.
  EXPECT_EQ(h.TransmittedSize, 42);
  EXPECT_EQ(h.State, 4);
  EXPECT_TRUE(h.IsRapidUpload);
  EXPECT_EQ(h.CustomInfo, "mine");
}

TEST(TransferTaskRecordsTest, PartsSortByNumber) {
  std::vector<TransferPartPtr> parts;
  for (int n : {3, 1, 2}) {
    parts.push_back(std::make_shared<TransferPart>());
    parts.back()->PartNumber = n;
  }
  SortPartList(parts);
  EXPECT_EQ(parts[0]->PartNumber, 1);
  EXPECT_EQ(parts[2]->PartNumber, 3);
}

TEST(TransferTaskRecordsTest, SpeedIsTheFirstRateThenWeighted8020) {
  using namespace std::chrono_literals;
  auto task = std::make_shared<TransferTask>();
  const runtime::SysTime start{std::chrono::seconds(1700000000)};
  task->StartTime = start;
  TaskProgress p;
  task->TransferredSize = 1000;
  p.Update(task, start + 1s);
  // The first rate is measured from StartTime: 1000 bytes in one second, taken unweighted because
  // there is no earlier speed.
  EXPECT_EQ(p.Speed, 1000);
  task->TransferredSize = 3000;
  p.Update(task, start + 2s);
  // 2000 new bytes in one second, weighted with the old speed: 800 + 400 = 1200.
  EXPECT_EQ(p.Speed, (1000 * 80 + 2000 * 20) / 100);
  const auto before = p.Speed;
  // Besides keeping the speed, this call moves the time of the last update to 3s. Otherwise the
  // next update would see a whole second and give (1200 * 80 + 1000 * 20) / 100 = 1160.
  p.Update(task, start + 3s);  // no new bytes
  EXPECT_EQ(p.Speed, before);
  task->TransferredSize = 4000;
  p.Update(task, start + 3s);  // same millisecond: counted, no speed
  EXPECT_EQ(p.Speed, before);
  EXPECT_EQ(p.TransferredSize, 4000);
}

TEST(TransferTaskRecordsTest, ProgressPercent) {
  statistics::Statistics s;
  // A total of zero counts as finished, which also avoids a division by zero.
  EXPECT_EQ(s.GetProgress(), 100);
  s.TotalSize = 3;
  s.TransferredSize = 1;
  EXPECT_EQ(s.GetProgress(), 33);
}

// Fixed ids, so the stored form is known.
class CountingRandom final : public runtime::RandomSource {
 public:
  void Fill(std::span<std::uint8_t> out) override {
    // The counter runs on between calls, so successive ids differ but are the same in each run.
    // The increment comes first, making the first byte 1.
    for (auto& b : out) b = ++next_;
  }

 private:
  std::uint8_t next_ = 0;
};

TEST(TransferTaskTraceTest, StoredContextMakesLaterSpansJoinTheTrace) {
  auto provider = std::make_shared<trace::TracerProvider>(runtime::SystemClock(), std::make_shared<CountingRandom>());
  auto recorded = std::make_shared<trace::RecordingExporter>();
  provider->AddExporter(recorded);
  const auto tracer = provider->GetTracer("test");
  // The trace id draws the first 16 bytes, 01 to 10 in hex, and the span id the next 8, 11 to 18.
  // Any earlier draw from the source would shift the stored text expected below.
  auto [ctx, span] = tracer.Start(runtime::Context::Background(), "create");
  TransferTask t;
  t.SetTraceInfo(ctx);
  EXPECT_EQ(t.TraceInfo,
            R"({"TraceID":"0102030405060708090a0b0c0d0e0f10","SpanID":"1112131415161718","TraceFlags":"01",)"
            R"("TraceState":"","Remote":true})");

  auto [child, childSpan] = tracer.Start(t.WithTraceInfo(runtime::Context::Background()), "transfer");
  EXPECT_EQ(childSpan.Context().trace_id, span.Context().trace_id);
  childSpan.End();
  // Only the child has ended; the outer span is still open and not yet recorded, so entry 0 is the
  // child.
  ASSERT_EQ(recorded->Spans().size(), 1u);
  EXPECT_EQ(recorded->Spans()[0].parent_span_id, span.Context().span_id);

  TransferTask none;
  // A context without a span stores all-zero ids in the same JSON shape.
  none.SetTraceInfo(runtime::Context::Background());
  EXPECT_EQ(none.TraceInfo,
            R"({"TraceID":"00000000000000000000000000000000","SpanID":"0000000000000000","TraceFlags":"00",)"
            R"("TraceState":"","Remote":true})");
  // Text that gives no usable trace context must not fail the transfer: the span simply starts a
  // trace of its own. The last entry has a well-formed span id, which is not enough without a
  // readable trace id.
  for (const char* stored : {"", "not json", R"({"TraceID":"xyz","SpanID":"1112131415161718"})"}) {
    TransferTask bad;
    bad.TraceInfo = stored;
    auto [unused, fresh] = tracer.Start(bad.WithTraceInfo(runtime::Context::Background()), "transfer");
    EXPECT_NE(fresh.Context().trace_id, span.Context().trace_id) << stored;
  }
}

}  // namespace
}  // namespace sylvane::datatransfer::model
