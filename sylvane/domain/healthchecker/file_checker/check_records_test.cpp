/*
 * Pins down the JSON form of the check records and the counting rules of the result. The texts are
 * compared character by character, so a renamed key, a changed order or a changed number type
 * fails, and decoded records are compared with what was written. Mismatch and scan counts are
 * tested with events built in memory and a fixed `now`, so no clock, drive or scanner is involved.
 */
#include "sylvane/domain/healthchecker/file_checker/check_records.h"

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace sylvane::filechecker {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(CheckRecordsTest, ProgressKeepsKeysTypesAndOrder) {
  FileCheckerProgress p;
  p.SetSubFileTreesToCheck({{"d1", "f1", "/root/a", 2, false}, {"d1", "f2", "/root/b", 0, true}});
  EXPECT_EQ(
      p.String(),
      R"({"SubFileTreesToCheck":[{"DriveID":"d1","FileID":"f1","LocalPath":"/root/a","ScanCnt":2,)"
      R"("SubTreeEnd":false},{"DriveID":"d1","FileID":"f2","LocalPath":"/root/b","ScanCnt":0,"SubTreeEnd":true}]})");
  auto back = DecodeFileCheckerProgress(p.String());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->SubFileTreesToCheck, p.SubFileTreesToCheck);
  EXPECT_FALSE(back->IsCheckFinished());
  EXPECT_TRUE(FileCheckerProgress{}.IsCheckFinished());
  // An empty list must be written as `[]`, not null.
  EXPECT_EQ(FileCheckerProgress{}.String(), R"({"SubFileTreesToCheck":[]})");
}

TEST(CheckRecordsTest, ResultCountersInOrderAndRoundTrip) {
  FileCheckerResult r;
  r.AddFailedSubTreeCnt(1);
  r.AddSuccessSubTreeCnt(2);
  // Each counter has its own value from 1 to 10, so two swapped keys or fields cannot cancel out.
  r.LocalFileCnt = 3;
  r.LocalDirCnt = 4;
  r.LocalTotalSize = 5;
  r.RemoteFileCnt = 6;
  r.RemoteDirCnt = 7;
  r.RemoteTotalSize = 8;
  r.NotMatchCnt = 9;
  r.NotMatchCntNotRecent = 10;
  const std::string text = r.String();
  EXPECT_EQ(text,
            R"({"FailedSubTreeCnt":1,"SuccessSubTreeCnt":2,"LocalFileCnt":3,"LocalDirCnt":4,"LocalTotalSize":5,)"
            R"("RemoteFileCnt":6,"RemoteDirCnt":7,"RemoteTotalSize":8,"NotMatchCnt":9,"NotMatchCntNotRecent":10})");
  auto back = DecodeFileCheckerResult(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->String(), text);
  // Totals are files plus folders: 3 + 4 locally and 6 + 7 remotely.
  EXPECT_EQ(back->GetTotalLocalFileCnt(), 7);
  EXPECT_EQ(back->GetTotalRemoteFileCnt(), 13);

  auto fields = LogFileCheckerResultDetail(&r);
  // Ten counters and the two totals.
  ASSERT_EQ(fields.size(), 12u);
  EXPECT_TRUE(LogFileCheckerResultDetail(nullptr).empty());
}

TEST(CheckRecordsTest, ParamDecodesAndBadTextsFail) {
  auto p = DecodeFileCheckerParam(R"({"CheckMode":"same","DriveID":"d","FileID":"f","LocalPath":"/x"})");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->CheckMode, "same");
  EXPECT_EQ(p->LocalPath, "/x");
  EXPECT_EQ(p->String(), R"({"CheckMode":"same","DriveID":"d","FileID":"f","LocalPath":"/x"})");

  // The first two do not parse, `[]` and `3` parse but are not objects, and the last two hold the
  // wrong type for a string field.
  for (const char* bad : {"", "{", "[]", "3", R"({"DriveID":5})", R"({"CheckMode":true})"}) {
    EXPECT_FALSE(DecodeFileCheckerParam(bad).has_value()) << bad;
  }
  EXPECT_FALSE(DecodeFileCheckerProgress(R"({"SubFileTreesToCheck":{}})").has_value());
  EXPECT_FALSE(DecodeFileCheckerProgress(R"({"SubFileTreesToCheck":[3]})").has_value());
  EXPECT_FALSE(DecodeFileCheckerProgress(R"({"SubFileTreesToCheck":[{"ScanCnt":"x"}]})").has_value());
  // 255 is the largest count a std::uint8_t holds; 256 must be refused rather than wrapped to 0.
  EXPECT_FALSE(DecodeFileCheckerProgress(R"({"SubFileTreesToCheck":[{"ScanCnt":256}]})").has_value());
  EXPECT_TRUE(DecodeFileCheckerProgress(R"({"SubFileTreesToCheck":[{"ScanCnt":255}]})").has_value());
  EXPECT_FALSE(DecodeFileCheckerResult("not json").has_value());
}

// Only the time of the event's own side is set, since AddNotMatchCnt reads the local time from the
// local event and the cloud time from the remote one.
fsevent::EventPtr Side(fsevent::EventSource src, const runtime::Time& modified) {
  auto e = std::make_shared<fsevent::Event>();
  e->EventSource = src;
  if (src == fsevent::EventSource::Local) {
    e->LocalModifyTime = modified;
  } else {
    e->CloudModifyTime = modified;
  }
  return e;
}

TEST(CheckRecordsTest, NotRecentMeansOlderThanSixtySeconds) {
  const auto now = runtime::Time::FromUnix(1'700'000'000);
  const auto at60 = now.Add(-seconds(60));
  // One nanosecond past the window, so that together with `at60` it shows the comparison is
  // strict.
  const auto past60 = now.Add(-seconds(60) - nanoseconds(1));
  const auto fresh = now.Add(-seconds(1));
  using fsevent::EventSource;
  struct Case {
    const char* name;
    fsevent::EventPtr local, cloud;
    int notMatch, notRecent;
  };
  const Case cases[] = {
      {"local exactly 60 s", Side(EventSource::Local, at60), nullptr, 1, 0},
      {"local 60 s + 1 ns", Side(EventSource::Local, past60), nullptr, 1, 1},
      {"cloud exactly 60 s", nullptr, Side(EventSource::Cloud, at60), 1, 0},
      {"cloud 60 s + 1 ns", nullptr, Side(EventSource::Cloud, past60), 1, 1},
      {"both, cloud old", Side(EventSource::Local, fresh), Side(EventSource::Cloud, past60), 1, 1},
      {"both, local old", Side(EventSource::Local, past60), Side(EventSource::Cloud, fresh), 1, 1},
      {"both fresh", Side(EventSource::Local, fresh), Side(EventSource::Cloud, fresh), 1, 0},
      {"neither side", nullptr, nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    // A new result for each case, so counts do not carry over.
    FileCheckerResult r;
    fsevent::CombineScanEvent pair(c.local, c.cloud);
    r.AddNotMatchCnt(&pair, now);
    EXPECT_EQ(r.NotMatchCnt.load(), c.notMatch) << c.name;
    EXPECT_EQ(r.NotMatchCntNotRecent.load(), c.notRecent) << c.name;
  }
  FileCheckerResult r;
  r.AddNotMatchCnt(nullptr, now);
  EXPECT_EQ(r.NotMatchCnt.load(), 0);
}

TEST(CheckRecordsTest, ScanCountsFoldersAndFilesPerSide) {
  auto file = [](fsevent::EventSource s, std::int64_t size) {
    auto e = std::make_shared<fsevent::Event>();
    e->EventSource = s;
    e->Size = size;
    return e;
  };
  auto dir = [](fsevent::EventSource s) {
    auto e = std::make_shared<fsevent::Event>();
    e->EventSource = s;
    e->Type = fsevent::EventFileType::Dir;
    e->Size = 4096;  // a folder's size is not counted
    return e;
  };
  using fsevent::EventSource;
  FileCheckerResult r;
  // Different sizes, 10 and 12, show up a local size added to the remote total or the reverse.
  fsevent::CombineScanEvent both(file(EventSource::Local, 10), file(EventSource::Cloud, 12));
  fsevent::CombineScanEvent dirs(dir(EventSource::Local), dir(EventSource::Cloud));
  fsevent::CombineScanEvent localOnly(file(EventSource::Local, 5), nullptr);
  r.AddScanFileCnt(&both);
  r.AddScanFileCnt(&dirs);
  r.AddScanFileCnt(&localOnly);
  // A null pair must leave the counts as they are.
  r.AddScanFileCnt(nullptr);
  EXPECT_EQ(r.LocalFileCnt.load(), 2);
  EXPECT_EQ(r.LocalDirCnt.load(), 1);
  // 10 + 5 from the two local files; had the folder's size been added, this would be 4111.
  EXPECT_EQ(r.LocalTotalSize.load(), 15);
  EXPECT_EQ(r.RemoteFileCnt.load(), 1);
  EXPECT_EQ(r.RemoteDirCnt.load(), 1);
  EXPECT_EQ(r.RemoteTotalSize.load(), 12);
}

}  // namespace
}  // namespace sylvane::filechecker
