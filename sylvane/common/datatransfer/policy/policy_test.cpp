/*
 * Exercises the size tables, the download and upload policies and BuildPartList by preparing
 * transfer tasks and checking the fields that come back. The table tests probe sizes at and next
 * to the thresholds, while the policy tests fill in a TransferTask, run InitTransferTask and read
 * its part lists, routine count and limiter. Each fixture hands one BasePolicy to the policy under
 * test, so a speed set on base_ reaches the tasks prepared after it. Upload tests script the
 * drive's answers through FakeParts, and must do so before InitTransferTask, because the listing
 * happens inside that call.
 */
#include "sylvane/common/datatransfer/policy/policy.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sylvane/common/vesk/errors.h"
#include "sylvane/common/vesk/facade.h"

namespace sylvane::datatransfer::policy {
namespace {

using model::TaskState;
using model::TaskType;
using model::TransferPart;
using model::TransferTask;

// Both fields are 64-bit, so one row type serves part sizes above 4 GiB as well as routine counts.
struct SizeCase {
  std::int64_t size;
  std::int64_t want;
};

// Through 1 TiB a threshold still belongs to the smaller part: 2 GiB takes 4 MiB parts and 2 GiB +
// 1 takes 8 MiB. The last step goes the other way: 4 TiB - 1 takes 4 GiB parts, and exactly 4 TiB
// already takes 5 GiB.
TEST(PolicyTablesTest, DownloadPartSize) {
  const SizeCase cases[] = {
      {0, 4 * kMiB},
      {2 * kGiB, 4 * kMiB},
      {2 * kGiB + 1, 8 * kMiB},
      {5 * kGiB, 8 * kMiB},
      {5 * kGiB + 1, 16 * kMiB},
      {10 * kGiB, 16 * kMiB},
      {10 * kGiB + 1, 32 * kMiB},
      {50 * kGiB, 32 * kMiB},
      {50 * kGiB + 1, 64 * kMiB},
      {100 * kGiB, 64 * kMiB},
      {100 * kGiB + 1, kGiB},
      {kTiB, kGiB},
      {kTiB + 1, 4 * kGiB},
      {4 * kTiB - 1, 4 * kGiB},
      {4 * kTiB, 5 * kGiB},
  };
  for (const auto& c : cases) EXPECT_EQ(DownloadPartSize(c.size), c.want) << c.size;
}

// Here a threshold opens the higher band, unlike most of the part-size table: 5 GiB - 1 gets 3
// routines and exactly 5 GiB gets 5.
TEST(PolicyTablesTest, DownloadRoutineCount) {
  const SizeCase cases[] = {
      {0, 3},          {5 * kGiB - 1, 3},    {5 * kGiB, 5},    {10 * kGiB - 1, 5}, {10 * kGiB, 10}, {50 * kGiB - 1, 10},
      {50 * kGiB, 20}, {100 * kGiB - 1, 20}, {100 * kGiB, 25},
  };
  for (const auto& c : cases) EXPECT_EQ(DownloadRoutineCount(c.size), c.want) << c.size;
}

// A file up to the small-file size is one part of its own length, so 4 MiB gives 4 MiB, while one
// byte more drops to 1 MiB parts. Above that, a threshold belongs to the larger part size.
// 1077936128 is 1028 MiB and 4299161600 is 4100 MiB, so these two rows are not round GiB values.
TEST(PolicyTablesTest, UploadPartSize) {
  const SizeCase cases[] = {
      {0, 0},
      {1, 1},
      {4 * kMiB, 4 * kMiB},
      {4 * kMiB + 1, kMiB},
      {20 * kMiB - 1, kMiB},
      {20 * kMiB, 4 * kMiB},
      {kGiB - 1, 4 * kMiB},
      {kGiB, 32 * kMiB},
      {5 * kGiB - 1, 32 * kMiB},
      {5 * kGiB, 64 * kMiB},
      {10 * kGiB, 128 * kMiB},
      {50 * kGiB, 256 * kMiB},
      {100 * kGiB - 1, 256 * kMiB},
      {100 * kGiB, 1077936128},
      {kTiB - 1, 1077936128},
      {kTiB, 4299161600},
      {4 * kTiB - 1, 4299161600},
      {4 * kTiB, 5 * kGiB},
  };
  for (const auto& c : cases) EXPECT_EQ(UploadPartSize(c.size, kDefaultSmallFileSize), c.want) << c.size;
}

TEST(PolicyTablesTest, UploadRoutineCountAndLimitRoutines) {
  const SizeCase bySize[] = {
      {kGiB - 1, 5},   {kGiB, 15},          {5 * kGiB - 1, 15}, {5 * kGiB, 20},       {10 * kGiB - 1, 20},
      {10 * kGiB, 25}, {50 * kGiB - 1, 25}, {50 * kGiB, 30},    {100 * kGiB - 1, 30}, {100 * kGiB, 40},
  };
  for (const auto& c : bySize) EXPECT_EQ(UploadRoutineCount(c.size), c.want) << c.size;
  // The rows fit one routine per 92160 of limit, rounded down but at least one: 1048576 / 92160 is
  // 11.4 and gives 11, while 1 still gives 1.
  const SizeCase byLimit[] = {{1, 1}, {92159, 1}, {92160, 1}, {184320, 2}, {1048576, 11}, {3145728, 34}};
  for (const auto& c : byLimit) EXPECT_EQ(RoutinesForLimit(c.size), c.want) << c.size;
}

// Hands out bytes 0, 1, 2, ...
class CountingRandom final : public runtime::RandomSource {
 public:
  // The counter carries on from one call to the next and wraps after 255, so a second fill
  // continues the sequence instead of repeating it.
  void Fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
  }

 private:
  std::uint8_t next_ = 0;
};

// Stands for a part stored by an earlier run. Its Offset is left unset, so a test that checks
// offsets can't be reading back a value put in here.
std::shared_ptr<TransferPart> DonePart(int number, std::int64_t size, std::string etag = "") {
  auto p = std::make_shared<TransferPart>();
  p->PartNumber = number;
  p->Size = size;
  p->Etag = std::move(etag);
  p->Completed = true;
  return p;
}

// Members are built in declaration order: clock_ must precede base_ and ctx_, and base_ must
// precede policy_. The counting random source makes generated action ids repeatable.
class DownloadPolicyTest : public ::testing::Test {
 protected:
  std::shared_ptr<runtime::FakeClock> clock_ = std::make_shared<runtime::FakeClock>();
  std::shared_ptr<BasePolicy> base_ = std::make_shared<BasePolicy>(clock_);
  FileDownloadPolicy policy_{base_, kDefaultSmallFileSize, std::make_shared<CountingRandom>()};
  runtime::Context ctx_ = runtime::Context::Background(clock_);
};

// The 3 MiB file is below the small-file size, so the single part takes the file's length, while
// PartSize still shows the 4 MiB of the size table.
TEST_F(DownloadPolicyTest, SmallFileIsOnePartWithThreeRoutines) {
  TransferTask t;
  t.Size = 3 * kMiB;
  policy_.InitTransferTask(ctx_, t);
  EXPECT_EQ(t.Type, TaskType::kSmallDownload);
  EXPECT_EQ(t.PartSize, 4 * kMiB);
  EXPECT_EQ(t.RoutineCount, 3);
  EXPECT_EQ(t.MaxRetryCount, 3);
  EXPECT_EQ(t.Action, model::TransferAction::kDownload);
  ASSERT_EQ(t.ToDoPartList.size(), 1u);
  EXPECT_EQ(t.ToDoPartList[0]->Size, 3 * kMiB);
  EXPECT_EQ(t.ToDoPartList[0]->RetryCount, 5);
  EXPECT_EQ(t.ToDoPartList[0]->ActionID, t.ActionID);
  // Base64 of the UUID bytes 00 01 ... 0f with the version and variant bits.
  EXPECT_EQ(t.ActionID, "AAECAwQFRgeICQoLDA0ODw==");
  // Neither the direction nor the task has a speed set, so no limiter is attached.
  EXPECT_EQ(t.Limiter, nullptr);
}

// 10 MiB in parts of 3 MiB makes four, the last one 1 MiB long. Part 2 is already stored, so its 3
// MiB go to LastCompletedSize and only 1, 3 and 4 are left to do. Offsets count from the task's
// own Offset: part 3 starts at 100 + 2 * 3 MiB.
TEST_F(DownloadPolicyTest, KeepsPartSizeAndActionIdAndSkipsCompletedParts) {
  TransferTask t;
  t.Size = 10 * kMiB;
  // The size table would give 4 MiB here; a part size already on the task has to win, or the
  // stored part 2 would cover other bytes.
  t.PartSize = 3 * kMiB;
  t.ActionID = "kept";
  t.Offset = 100;
  t.CompletedPartList = {DonePart(2, 3 * kMiB)};
  policy_.InitTransferTask(ctx_, t);
  EXPECT_EQ(t.ActionID, "kept");
  EXPECT_EQ(t.Type, TaskType::kMultipartDownload);
  EXPECT_EQ(t.PartCount, 4);
  EXPECT_EQ(t.LastCompletedSize, 3 * kMiB);
  std::vector<std::tuple<int, std::int64_t, std::int64_t>> parts;
  for (const auto& p : t.ToDoPartList) parts.emplace_back(p->PartNumber, p->Offset, p->Size);
  EXPECT_EQ(parts, (std::vector<std::tuple<int, std::int64_t, std::int64_t>>{
                       {1, 100, 3 * kMiB}, {3, 100 + 6 * kMiB, 3 * kMiB}, {4, 100 + 9 * kMiB, kMiB}}));
  // Prepared again: the same parts, not twice as many.
  policy_.InitTransferTask(ctx_, t);
  EXPECT_EQ(t.ToDoPartList.size(), 3u);
}

TEST_F(DownloadPolicyTest, SpeedCapsRoutinesAndTaskSpeedStacksOnTheDirection) {
  // This limit allows 11 routines, fewer than the 20 by size, so the limit decides.
  base_->SetMaxSpeed(1048576);
  TransferTask big;
  big.Size = 60 * kGiB;  // 20 by size
  policy_.InitTransferTask(ctx_, big);
  EXPECT_EQ(big.RoutineCount, 11);
  // A task without a speed of its own shares the direction's limiter object, not a copy with the
  // same limit.
  EXPECT_EQ(big.Limiter, base_->ParentRateLimiter());
  base_->SetMaxSpeed(3145728);  // 34 routines: the size table's 20 stands
  TransferTask again;
  again.Size = 60 * kGiB;
  policy_.InitTransferTask(ctx_, again);
  EXPECT_EQ(again.RoutineCount, 20);
  TransferTask own;
  own.Size = 60 * kGiB;
  // The direction still allows 34 routines at this point, so the 2 expected below can come only
  // from the task's own speed.
  own.MaxSpeed = 2 * 92160;
  policy_.InitTransferTask(ctx_, own);
  ASSERT_NE(own.Limiter, nullptr);
  EXPECT_NE(own.Limiter, base_->ParentRateLimiter());
  EXPECT_EQ(own.Limiter->Limit(), 2 * 92160);
  EXPECT_EQ(own.RoutineCount, 2);
  // Parts must carry the task's limiter too, not the direction's.
  EXPECT_EQ(own.ToDoPartList.front()->Limiter, own.Limiter);
}

// Records every drive call; pages and the cloud file are set by the test.
class FakeParts final : public UploadPartSource {
 public:
  // Call n gets pages[n]. Once the pages run out the call fails, with listError if set and
  // ErrInternalError otherwise, so a test that leaves pages empty makes the first call fail.
  clienterror::Result<vesk::v2::PartPage> ListUploadPart(const runtime::Context&, const TransferTask& task,
                                                         std::int32_t marker, int limit) override {
    markers.push_back(marker);
    limits.push_back(limit);
    uploadIds.push_back(task.ActionID);
    // The call was recorded just above, so its index is the size minus one; taken before the push,
    // the first call would wrap below zero.
    const std::size_t i = markers.size() - 1;
    if (i < pages.size()) return pages[i];
    return std::unexpected(listError ? listError : clienterror::Error(vesk::veskerror::ErrInternalError));
  }
  // The count rises whether or not the call fails, and fileError takes precedence over file.
  clienterror::Result<CloudUploadFile> GetFile(const runtime::Context&, const TransferTask&) override {
    ++getFiles;
    if (fileError) return std::unexpected(fileError);
    return file;
  }

  std::vector<vesk::v2::PartPage> pages;
  clienterror::Error listError;
  CloudUploadFile file;
  clienterror::Error fileError;
  std::vector<std::int32_t> markers;
  std::vector<int> limits;
  std::vector<std::string> uploadIds;
  int getFiles = 0;
};

// Describes a part as the drive lists it, without an offset; the policy has to derive that from
// the part number.
vesk::v2::UploadPartInfo Listed(int number, std::int64_t size, std::string etag) {
  vesk::v2::UploadPartInfo p;
  p.PartNumber = number;
  p.PartSize = size;
  p.Etag = std::move(etag);
  return p;
}

class UploadPolicyTest : public ::testing::Test {
 protected:
  // Gives the task what a resume needs: an upload id in ActionID and, unless the test passes 0, a
  // part size. Without either one, InitTransferTask lists nothing and starts a new upload.
  static void Resumable(TransferTask& t, std::int64_t size, std::int64_t partSize, TaskType type) {
    t.TaskID = "u-1";
    t.Size = size;
    t.PartSize = partSize;
    t.Type = type;
    t.ActionID = "upload-1";
    t.CloudDriveID = "drive";
    t.CloudFileID = "file";
  }

  std::shared_ptr<runtime::FakeClock> clock_ = std::make_shared<runtime::FakeClock>();
  std::shared_ptr<BasePolicy> base_ = std::make_shared<BasePolicy>(clock_);
  // The policy shares this object, so pages and errors set in a test body still take effect after
  // policy_ was built.
  std::shared_ptr<FakeParts> parts_ = std::make_shared<FakeParts>();
  FileUploadPolicy policy_{base_, parts_};
  runtime::Context ctx_ = runtime::Context::Background(clock_);
};

// 4 MiB + 1 is cut into five parts of 1 MiB, the last holding one byte. 150 GiB is 153600 MiB, and
// divided by 1028 MiB that is 149.4, hence 150 parts.
TEST_F(UploadPolicyTest, NewUploadsBySize) {
  struct Case {
    std::int64_t size;
    TaskType type;
    std::int64_t partSize;
    std::size_t parts;
    int routines;
  };
  const Case cases[] = {
      {0, TaskType::kSequentialUpload, 0, 1, 0},  // one empty part, no routine
      {4 * kMiB, TaskType::kSequentialUpload, 4 * kMiB, 1, 1},
      {4 * kMiB + 1, TaskType::kParallelUpload, kMiB, 5, 5},
      {150 * kGiB, TaskType::kParallelUpload, 1077936128, 150, 40},
  };
  for (const auto& c : cases) {
    TransferTask t;
    t.Size = c.size;
    policy_.InitTransferTask(ctx_, t);
    EXPECT_EQ(t.Type, c.type) << c.size;
    EXPECT_EQ(t.PartSize, c.partSize) << c.size;
    EXPECT_EQ(t.ToDoPartList.size(), c.parts) << c.size;
    EXPECT_EQ(t.RoutineCount, c.routines) << c.size;
    EXPECT_EQ(t.CalSHA1Policy, c.size > kGiB ? "part" : "file") << c.size;
    // The last part holds what the full parts before it leave over; for the empty file this is 0 -
    // 0 * 0.
    EXPECT_EQ(t.ToDoPartList.back()->Size, c.size - static_cast<std::int64_t>(c.parts - 1) * c.partSize) << c.size;
  }
  // None of these tasks has an upload id, so the drive must not be asked for parts.
  EXPECT_TRUE(parts_->markers.empty());
}

// For uploads the limit can also raise the count: it gives 11 routines here, where the size table
// gives 5 just below 1 GiB. The count never exceeds the parts to send, as the 8-part task shows.
TEST_F(UploadPolicyTest, DirectionLimitSetsRoutinesUntilItGivesMoreThan25) {
  base_->SetMaxSpeed(1048576);
  TransferTask t;
  t.Size = 100 * kMiB;  // 25 parts of 4 MiB
  policy_.InitTransferTask(ctx_, t);
  EXPECT_EQ(t.RoutineCount, 11);
  TransferTask few;
  few.Size = 8 * kMiB;  // 8 parts of 1 MiB
  policy_.InitTransferTask(ctx_, few);
  EXPECT_EQ(few.RoutineCount, 8);
  // This limit would give 34 routines, which is over 25, so the size table decides and 2 GiB gets
  // 15.
  base_->SetMaxSpeed(3145728);
  TransferTask bySize;
  bySize.Size = 2 * kGiB;
  policy_.InitTransferTask(ctx_, bySize);
  EXPECT_EQ(bySize.RoutineCount, 15);
}

// The refusal is remembered by the policy, not by the task: the second task has no RetryReason and
// is still sent sequentially. The fixture builds a new policy for each test, so the switch does
// not leak into others.
TEST_F(UploadPolicyTest, ParallelRefusalSwitchesParallelOffForLaterTasks) {
  TransferTask refused;
  refused.Size = 8 * kMiB;
  refused.RetryReason = "InvalidParameterNotSupported.ParallelUpload";
  policy_.InitTransferTask(ctx_, refused);
  EXPECT_EQ(refused.Type, TaskType::kSequentialUpload);
  EXPECT_FALSE(policy_.ParallelUpload());
  TransferTask later;
  later.Size = 8 * kMiB;
  policy_.InitTransferTask(ctx_, later);
  EXPECT_EQ(later.Type, TaskType::kSequentialUpload);
}

// Part 1 has the same etag on both sides and stays. Part 2 is known only to the drive and is added
// at offset (2 - 1) * 4 MiB. Part 3 was stored as "e3" but is listed as "other", so the stored
// entry gives way to the listed one.
TEST_F(UploadPolicyTest, ResumeDropsPartsWithAnotherEtagAndAddsListedOnes) {
  TransferTask t;
  Resumable(t, 4 * kMiB * 3, 4 * kMiB, TaskType::kSequentialUpload);
  t.CompletedPartList = {DonePart(1, 4 * kMiB, "e1"), DonePart(3, 4 * kMiB, "e3")};
  vesk::v2::PartPage first;
  first.Parts = {Listed(1, 4 * kMiB, "e1"), Listed(2, 4 * kMiB, "e2")};
  // The marker of one page is the argument of the next call, hence the recorded markers 0 and 2.
  first.NextMarker = 2;
  vesk::v2::PartPage second;
  second.Parts = {Listed(3, 4 * kMiB, "other")};
  parts_->pages = {first, second};
  policy_.InitTransferTask(ctx_, t);
  EXPECT_EQ(parts_->markers, (std::vector<std::int32_t>{0, 2}));
  EXPECT_EQ(parts_->limits, (std::vector<int>{100, 100}));
  EXPECT_EQ(parts_->uploadIds, (std::vector<std::string>{"upload-1", "upload-1"}));
  ASSERT_EQ(t.CompletedPartList.size(), 3u);
  // In part-number order for a sequential upload.
  EXPECT_EQ(t.CompletedPartList[0]->PartNumber, 1);
  EXPECT_EQ(t.CompletedPartList[1]->PartNumber, 2);
  EXPECT_EQ(t.CompletedPartList[1]->Offset, 4 * kMiB);
  EXPECT_EQ(t.CompletedPartList[2]->PartNumber, 3);
  EXPECT_TRUE(t.CompletedPartList[0]->Completed.load());
  EXPECT_FALSE(t.CompletedPartList[2]->Completed.load());
  // Part 3 counts here although its Completed flag is unset; being in CompletedPartList is what
  // matters for the sum.
  EXPECT_EQ(t.LastCompletedSize, 3 * 4 * kMiB);
  EXPECT_EQ(t.ActionID, "upload-1");
  EXPECT_EQ(t.PartSize, 4 * kMiB);  // stored values stay
}

// The second call finds no page and fails with ErrInternalError. Part 2 from the first page still
// counts, so only 1 and 3 are sent again.
TEST_F(UploadPolicyTest, ListingErrorKeepsWhatWasListed) {
  TransferTask t;
  Resumable(t, 3 * kMiB, kMiB, TaskType::kParallelUpload);
  vesk::v2::PartPage first;
  first.Parts = {Listed(2, kMiB, "e2")};
  first.NextMarker = 7;
  parts_->pages = {first};
  policy_.InitTransferTask(ctx_, t);
  ASSERT_EQ(t.CompletedPartList.size(), 1u);
  std::vector<int> todo;
  for (const auto& p : t.ToDoPartList) todo.push_back(p->PartNumber);
  EXPECT_EQ(todo, (std::vector<int>{1, 3}));
  // A general listing error must not trigger the file lookup; that is for an unknown upload id.
  EXPECT_EQ(parts_->getFiles, 0);
}

// An upload id that the drive no longer knows can mean the upload had finished. The file carries
// this task's id and is available, so nothing is left to send.
TEST_F(UploadPolicyTest, UnknownUploadIdOfAnAvailableFileCompletesTheTask) {
  TransferTask t;
  Resumable(t, 8 * kMiB, kMiB, TaskType::kParallelUpload);
  parts_->listError = vesk::veskerror::ErrNotfoundUploadId;
  parts_->file = {"upload-1", "available"};
  policy_.InitTransferTask(ctx_, t);
  EXPECT_EQ(t.State, TaskState::kCompleted);
  EXPECT_EQ(parts_->getFiles, 1);
  EXPECT_TRUE(t.ToDoPartList.empty());
}

// The first three rows each break one condition for completion: the file is still uploading, it
// belongs to another upload, or it can't be looked up. The last row repeats the second with
// DomainMode 1 and expects the same restart.
TEST_F(UploadPolicyTest, UnknownUploadIdOtherwiseStartsTheUploadOver) {
  struct Case {
    CloudUploadFile file;
    clienterror::Error fileError;
    int domainMode;
  };
  const Case cases[] = {
      {{"upload-1", "uploading"}, {}, 0},
      {{"upload-2", "available"}, {}, 0},
      {{}, vesk::veskerror::ErrFileNotFound, 0},
      {{"upload-2", "available"}, {}, 1},
  };
  for (const auto& c : cases) {
    auto parts = std::make_shared<FakeParts>();
    FileUploadPolicy policy(base_, parts);
    parts->listError = vesk::veskerror::ErrNotfoundUploadId;
    parts->file = c.file;
    parts->fileError = c.fileError;
    TransferTask t;
    Resumable(t, 3 * kMiB, kMiB, TaskType::kParallelUpload);
    t.DomainMode = c.domainMode;
    t.CompletedPartList = {DonePart(1, kMiB, "e1")};
    policy.InitTransferTask(ctx_, t);
    EXPECT_EQ(t.State, TaskState::kWaiting);
    EXPECT_TRUE(t.ActionID.empty());
    // The stored part belongs to the dropped upload id, so it has to go with it.
    EXPECT_TRUE(t.CompletedPartList.empty());
    EXPECT_EQ(t.ToDoPartList.size(), 3u);  // the whole file again
  }
}

// Without the old part size there is no telling which bytes the stored part covers. The policy
// therefore drops the id and the part, takes 1 MiB from the size table and cuts ten new parts.
TEST_F(UploadPolicyTest, StoredUploadWithoutPartSizeStartsOver) {
  TransferTask t;
  Resumable(t, 10 * kMiB, 0, TaskType::kParallelUpload);
  t.CompletedPartList = {DonePart(1, kMiB, "e1")};
  policy_.InitTransferTask(ctx_, t);
  EXPECT_TRUE(parts_->markers.empty());  // no resume of the old upload
  EXPECT_TRUE(t.ActionID.empty());
  EXPECT_EQ(t.PartSize, kMiB);
  EXPECT_EQ(t.PartCount, 10);
  EXPECT_EQ(t.ToDoPartList.size(), 10u);
}

// A retry that keeps no check point clears the upload id, but the task
// still carries the parts stored for the old one: none of them may count
// for the new upload, or it would complete without them.
TEST_F(UploadPolicyTest, ANewUploadIdSendsEveryPartAgain) {
  TransferTask t;
  // 3 MiB + 2.5 MiB is 5.5 MiB, which makes six parts, the last one half full.
  Resumable(t, 3 * kMiB + 5 * kMiB / 2, kMiB, TaskType::kParallelUpload);
  t.CompletedPartList = {DonePart(1, kMiB, "e1"), DonePart(2, kMiB, "e2")};
  t.ActionID.clear();
  policy_.InitTransferTask(ctx_, t);
  EXPECT_TRUE(parts_->markers.empty());  // nothing of the old upload is listed
  EXPECT_TRUE(t.CompletedPartList.empty());
  ASSERT_EQ(t.ToDoPartList.size(), static_cast<std::size_t>(t.PartCount));
  EXPECT_EQ(t.ToDoPartList.front()->PartNumber, 1);
}

// With a part size of 0 there is nothing to divide the 5 bytes by, so the list stays empty and the
// count 0.
TEST(PartListTest, WithoutPartSizeNothingIsCut) {
  TransferTask t;
  t.Size = 5;
  BuildPartList(t);
  EXPECT_TRUE(t.ToDoPartList.empty());
  EXPECT_EQ(t.PartCount, 0);
}

TEST_F(UploadPolicyTest, ValidateTaskChecksSizeAndExtension) {
  TransferTask t;
  t.Size = 100;
  t.LocalPath = "/home/u/a.dir/report.EXE";
  EXPECT_FALSE(policy_.ValidateTask(ctx_, t));
  // One below the task's size, so the check fails by a single byte. The error is both returned and
  // stored on the task.
  policy_.SetMaxFileSize(99);
  EXPECT_EQ(policy_.ValidateTask(ctx_, t), ErrUploadSizeExceedLimit);
  EXPECT_EQ(t.Error, ErrUploadSizeExceedLimit);
  // A negative maximum lifts the size check, so the next refusal can come only from the extension.
  policy_.SetMaxFileSize(-1);
  EXPECT_FALSE(policy_.SetAllowUploadFileCategoryRegexp(R"(^\.(?i:exe|bat)$)"));
  EXPECT_EQ(policy_.ValidateTask(ctx_, t), ErrFileExtNotPermitted);
  TransferTask noExt;
  noExt.LocalPath = "/home/u/a.exe/report";  // the dot is in a folder name
  EXPECT_FALSE(policy_.ValidateTask(ctx_, noExt));
  EXPECT_TRUE(policy_.SetAllowUploadFileCategoryRegexp("(unclosed"));
  EXPECT_FALSE(policy_.ValidateTask(ctx_, t));  // a bad expression clears the setting
}

}  // namespace
}  // namespace sylvane::datatransfer::policy
