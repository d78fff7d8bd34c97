// The uploaders against the drive-service simulator with nginx as object
// storage: the object the simulator assembles equals the source (and each
// parallel part's SHA-1 state checks out there), rapid upload, refuse and
// overwrite, resume, the callbacks' order, a changed local file, a SHA-1
// mismatch, and stopping.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sylvane/common/datatransfer/singlefiletransfer/hash/sha1.h"
#include "sylvane/common/datatransfer/singlefiletransfer/memorypool/memory_pool.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/upload/base_uploader.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/upload/parallel_uploader.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/upload/uploader_factory.h"
#include "sylvane/common/runtime/context.h"
#include "tests/transfer/drive_storage_fixture.h"

namespace sylvane::datatransfer::upload {
namespace {

using runtime::Context;
using transferpeer::Json;
using transferpeer::RandomText;
using transferpeer::Sha1Hex;
using transferpeer::WriteFile;

// A source in memory, as a task's Reader.
class MemorySource final : public model::ReaderAt {
 public:
  explicit MemorySource(std::string data) : data_(std::move(data)) {}
  // Copies what lies between `off` and the end, and reports ErrEOF together with the bytes when
  // the buffer could not be filled. With 10 bytes held, a 4-byte read at 8 gives 2 bytes and
  // ErrEOF, while one at 6 gives 4 bytes and no error although it ends exactly at the end.
  model::IoResult ReadAt(std::span<std::byte> buf, std::int64_t off) override {
    const auto o = static_cast<std::size_t>(off);
    // The comparison comes first because the sizes are unsigned: for an offset past the end,
    // `data_.size() - o` would wrap to a huge count instead of giving 0.
    const std::size_t n = o >= data_.size() ? 0 : std::min(buf.size(), data_.size() - o);
    std::memcpy(buf.data(), data_.data() + o, n);
    return {n, n < buf.size() ? clienterror::Error(model::ErrEOF) : clienterror::Error{}};
  }

 private:
  std::string data_;
};

// Gives each test its own factory on top of the simulator and storage that the fixture provides.
// Tests take an uploader from the factory, run it on a task, then compare the task's fields, the
// recorded callbacks and the requests that reached the simulator or nginx.
class UploadPeerTest : public transferpeer::DriveStorageFixture {
 protected:
  void SetUp() override {
    // Must come before the factory is built, which takes conn_, vesk_ and callback_ from the
    // fixture as this leaves them.
    DriveStorageFixture::SetUp();
    factory_ =
        std::make_unique<UploaderFactory>(std::make_shared<memorypool::MemoryPool>(0, 0, 0, runtime::SystemClock()),
                                          conn_, vesk_, callback_, log::Logger());
  }
  // PUTs of one part that the storage accepted.
  int StoredPuts(const std::string& upload_id, int part) const {
    int n = 0;
    // The slash in front and the "?" behind pin the whole part number: "/id/1?" is not found in
    // the line of part 10, whose URI holds "/id/10?".
    const std::string uri = "/" + upload_id + "/" + std::to_string(part) + "?";
    for (const auto& l : StorageRequests("PUT")) {
      // nginx answers a PUT with 201 when it makes the file and 204 when it replaces one, so a
      // part sent twice counts as 2. The spaces around the status keep digits inside another field
      // from matching.
      if (l.find(uri) != std::string::npos &&
          (l.find(" 201 ") != std::string::npos || l.find(" 204 ") != std::string::npos))
        ++n;
    }
    return n;
  }
  // Its uploaders are used again for several tasks within one test, so a case must not depend on a
  // fresh uploader.
  std::unique_ptr<UploaderFactory> factory_;
  // Never cancelled itself. A test that stops an upload derives a cancellable context from it and
  // can then still use this one for the resumed run and its queries.
  Context ctx_ = Context::Background();
};

// Names the uploader a table row runs on, since the tables are built from plain values and the
// factory's objects are looked up inside the loop.
enum class Kind { kSequential, kParallel, kHosting, kSmall };

// Runs one upload per row and holds each to the same end state. The simulator's content hash is
// compared with a SHA-1 taken over the test's own copy of the data, so neither side's account of
// the transfer is taken as proof.
TEST_F(UploadPeerTest, AssembledObjectEqualsTheSourceForEveryUploader) {
  struct Case {
    const char* name;
    Kind kind;
    // Most sizes leave a short last part: 3 * 256 KiB + 17 at 256 KiB per part gives four parts,
    // the last of 17 bytes, and 1 MiB + 3 at 16 KiB gives 65 parts, the last of 3 bytes.
    std::size_t size;
    std::int64_t part_size;
    int workers;
    const char* policy;
  };
  const std::vector<Case> cases = {
      {"seq-empty", Kind::kSequential, 0, 64 * 1024, 1, "file"},
      {"seq-one-byte", Kind::kSequential, 1, 64 * 1024, 1, "file"},
      {"seq-parts", Kind::kSequential, 3 * 256 * 1024 + 17, 256 * 1024, 1, "file"},
      {"par-1-worker-part", Kind::kParallel, 1024 * 1024 + 100, 64 * 1024, 1, "part"},
      // 128 parts in one batch: the parts past the first 100 get their
      // URLs one by one.
      {"par-10-workers-file", Kind::kParallel, 1024 * 1024, 8 * 1024, 10, "file"},
      {"par-10-workers-part", Kind::kParallel, 1024 * 1024 + 3, 16 * 1024, 10, "part"},
      {"par-empty", Kind::kParallel, 0, 64 * 1024, 3, "part"},
      {"hosting", Kind::kHosting, 5 * 128 * 1024 + 9, 128 * 1024, 5, "part"},
      {"small", Kind::kSmall, 100 * 1024 + 1, 100 * 1024 + 1, 1, "file"},
  };
  // Advanced for each case so that no two non-empty files share their content; a file whose
  // content is already in the cloud could end as a rapid upload and send nothing.
  unsigned seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    callback_->Clear();
    const std::string data = RandomText(c.size, seed++);
    WriteFile(Local(c.name), data);
    auto task = UploadTask(Local(c.name), c.part_size, c.workers, c.policy);
    FileUploader* up = nullptr;
    switch (c.kind) {
      case Kind::kSequential:
        up = &factory_->Sequence();
        break;
      case Kind::kParallel:
        up = &factory_->Parallel();
        break;
      case Kind::kHosting:
        // The uploader is fetched directly here, not through GetUploader, so the mode that would
        // have selected it has to be put on the task by hand.
        task->DomainMode = 1;
        up = &factory_->Hosting();
        break;
      case Kind::kSmall:
        up = &factory_->Small();
        break;
    }
    const clienterror::Error err = up->Upload(ctx_, *task);
    ASSERT_FALSE(err) << err.Verbose();
    const auto info = CloudInfo(task->CloudFileID);
    EXPECT_EQ(info.Size(), static_cast<std::int64_t>(c.size));
    EXPECT_EQ(info.ContentHash(), Sha1Hex(data));
    // Hosting completes without sending a content hash, so the task's own SHA-1 fields and state
    // are checked for the other uploaders only. The simulator's hash above covers the stored bytes
    // for all of them.
    if (c.kind != Kind::kHosting) {
      EXPECT_EQ(task->LocalSha1, Sha1Hex(data));
      EXPECT_EQ(task->CloudSha1, Sha1Hex(data));
      EXPECT_EQ(task->State, model::TaskState::kCompleted);
    }
    EXPECT_EQ(task->CompletedPartList.size(), static_cast<std::size_t>(task->PartCount));
    EXPECT_EQ(task->TransferredSize.load(), static_cast<std::int64_t>(c.size));
    // The outline holds the file-level events only; the parts' reports are checked separately
    // through Parts().
    EXPECT_EQ(callback_->Outline(), (std::vector<std::string>{"begin", "created", "complete"}));
    // Every part that moved bytes reported its completion once.
    std::vector<int> want;
    for (const auto& p : task->CompletedPartList) {
      // A part of an empty file has size 0 and moves no bytes, so no report is expected for it.
      if (p->Size > 0) want.push_back(p->PartNumber);
    }
    // Parallel workers can finish parts in any order, so the expected numbers are sorted before
    // the comparison. A part reported twice would make the two lists differ.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(callback_->Parts(), want);
    // A part left in this map would still count as being sent after the upload has returned.
    EXPECT_TRUE(task->ProcessingPartMap.empty());
  }
}

// 300 KiB in 64 KiB parts makes five, starting at 0, 64, 128, 192 and 256 KiB. For each one the
// test hashes the source from 0 up to the part's offset afresh and expects the same five state
// words in the part's ParallelCtx.
TEST_F(UploadPeerTest, ParallelPartsCarryTheShaStateAtTheirFirstByte) {
  const std::string data = RandomText(300 * 1024, 7);
  WriteFile(Local("ctx"), data);
  auto task = UploadTask(Local("ctx"), 64 * 1024, 3, "file");
  ASSERT_FALSE(factory_->Parallel().Upload(ctx_, *task));
  for (const auto& p : task->CompletedPartList) {
    SCOPED_TRACE(p->PartNumber);
    ASSERT_TRUE(p->ParallelCtx);
    EXPECT_EQ(p->ParallelCtx->PartOffset, p->Offset);
    hash::Sha1 prefix;
    // The offsets are multiples of SHA-1's 64-byte block, so the state words alone describe the
    // whole prefix: part 3 starts at 131072, after exactly 2048 blocks, with no partial block
    // pending.
    prefix.Update(std::as_bytes(std::span(data.data(), static_cast<std::size_t>(p->Offset))));
    EXPECT_EQ(p->ParallelCtx->H, prefix.State()->H);
  }
  // Looked up by number because the completed list may be in the order in which the workers
  // finished.
  auto first = std::find_if(task->CompletedPartList.begin(), task->CompletedPartList.end(),
                            [](const auto& p) { return p->PartNumber == 1; });
  ASSERT_NE(first, task->CompletedPartList.end());
  // Part 1 starts at byte 0 with nothing hashed before it, so it must carry SHA-1's standard
  // starting state.
  EXPECT_EQ((*first)->ParallelCtx->H,
            (std::vector<std::int64_t>{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0}));
  // The simulator checked the same states with its own SHA-1 on completion.
  EXPECT_EQ(CloudInfo(task->CloudFileID).ContentHash(), Sha1Hex(data));
}

// Sizes at and around part boundaries, under every way of hashing, with
// parts read in one piece and in several: each stored part holds exactly
// its slice of the source, each parallel part's SHA-1 state is the one
// after the bytes before it, and the whole-file SHA-1 is the reference.
TEST_F(UploadPeerTest, PartBoundarySizesSendAndHashExactlyTheSource) {
  constexpr std::size_t kPart = 64 * 1024;
  // Larger than one body read of a request.
  constexpr std::size_t kBigPart = 1536 * 1024;
  // One past a whole-file hashing step, which reads no more than the file.
  constexpr std::size_t kPastHashStep = kHashBufferSize + 1;
  struct Shape {
    std::size_t part;
    std::vector<std::size_t> sizes;
  };
  // Each part size gets lengths just below, at and just above a boundary. kPart + 1 gives a second
  // part of one byte, and 3 * kPart + 1 a fourth part of one byte after three full ones.
  const std::vector<Shape> shapes = {
      {kPart, {0, 1, kPart - 1, kPart, kPart + 1, 2 * kPart, 3 * kPart + 1}},
      {kBigPart, {kBigPart - 1, kBigPart, 2 * kBigPart + 1, kPastHashStep}},
  };
  struct Way {
    const char* name;
    Kind kind;
    int workers;
    const char* policy;
  };
  const std::vector<Way> ways = {
      {"sequential", Kind::kSequential, 1, "file"},
      {"parallel-file", Kind::kParallel, 3, "file"},
      {"parallel-part", Kind::kParallel, 2, "part"},
  };
  // Each upload gets new content, so a slice left from an earlier one cannot pass for the right
  // bytes.
  unsigned seed = 100;
  for (const auto& way : ways) {
    for (const auto& shape : shapes) {
      for (const std::size_t size : shape.sizes) {
        SCOPED_TRACE(std::string(way.name) + " part " + std::to_string(shape.part) + " size " + std::to_string(size));
        const std::string data = RandomText(size, seed++);
        // Way, part size and file size together make the name unique. A repeated name would meet
        // the earlier cloud file and, under the default name mode, be refused without sending
        // anything.
        const std::string name = std::string(way.name) + "-" + std::to_string(shape.part) + "-" + std::to_string(size);
        WriteFile(Local(name), data);
        auto task = UploadTask(Local(name), static_cast<std::int64_t>(shape.part), way.workers, way.policy);
        // Every way sends the empty file: none may end as a rapid upload.
        task->IgnoreRapidUpload = true;
        // The casts give both branches the common base type, which the conditional needs to bind
        // one reference.
        FileUploader& up = way.kind == Kind::kSequential ? static_cast<FileUploader&>(factory_->Sequence())
                                                         : static_cast<FileUploader&>(factory_->Parallel());
        const clienterror::Error err = up.Upload(ctx_, *task);
        ASSERT_FALSE(err) << err.Verbose();
        EXPECT_EQ(task->LocalSha1, Sha1Hex(data));
        EXPECT_EQ(CloudInfo(task->CloudFileID).ContentHash(), Sha1Hex(data));
        EXPECT_EQ(task->TransferredSize.load(), static_cast<std::int64_t>(size));
        // Asserted before the loop, which looks only at completed parts: with one missing, it
        // would pass without ever checking that part's bytes.
        ASSERT_EQ(task->CompletedPartList.size(), static_cast<std::size_t>(task->PartCount));
        for (const auto& p : task->CompletedPartList) {
          SCOPED_TRACE(p->PartNumber);
          const auto off = static_cast<std::size_t>(p->Offset);
          // The storage keeps each part as its own file under the upload's ActionID, so the slice
          // can be read back before any assembling. For a file of kPart + 1 bytes, part 2 must
          // hold just the byte at offset 65536.
          EXPECT_EQ(nginx_->read(task->ActionID + "/" + std::to_string(p->PartNumber)),
                    data.substr(off, static_cast<std::size_t>(p->Size)));
          // The remaining checks concern the SHA-1 state that only parallel parts are required to
          // carry; a sequential upload's parts end here.
          if (way.kind != Kind::kParallel) continue;
          ASSERT_TRUE(p->ParallelCtx);
          hash::Sha1 prefix;
          prefix.Update(std::as_bytes(std::span(data.data(), off)));
          EXPECT_EQ(p->ParallelCtx->H, prefix.State()->H);
          EXPECT_EQ(p->ParallelCtx->PartOffset, p->Offset);
        }
      }
    }
  }
}

// The first upload puts the content in the cloud. The second local file, with the same bytes, is
// then uploaded once by each uploader, and the storage's access log must not grow.
TEST_F(UploadPeerTest, SameContentUploadsRapidlyWithProofWithoutSendingBytes) {
  const std::string data = RandomText(200 * 1024, 11);
  WriteFile(Local("a.bin"), data);
  WriteFile(Local("b.bin"), data);
  auto first = UploadTask(Local("a.bin"), 64 * 1024);
  ASSERT_FALSE(factory_->Sequence().Upload(ctx_, *first));
  // 200 KiB makes four parts, so four PUT lines are awaited. nginx logs a request after answering
  // it; a count taken at once could miss a line, which would then look like a PUT by one of the
  // copies.
  const auto puts = nginx_->accessLogOf(4).size();
  callback_->Clear();
  for (Kind kind : {Kind::kSequential, Kind::kParallel}) {
    auto again = UploadTask(Local("b.bin"), 64 * 1024, 2, "file");
    // Both copies come from the same local file, so each needs a free name in the cloud. Otherwise
    // the second would meet the first at that name and end as an existing file, not a rapid
    // upload.
    again->CloudFileName = kind == Kind::kSequential ? "seq-copy" : "par-copy";
    again->RapidProof = true;
    FileUploader& up = kind == Kind::kSequential ? static_cast<FileUploader&>(factory_->Sequence())
                                                 : static_cast<FileUploader&>(factory_->Parallel());
    ASSERT_FALSE(up.Upload(ctx_, *again));
    EXPECT_TRUE(again->RapidUpload);
    EXPECT_FALSE(again->ProofCode.empty());
    EXPECT_EQ(again->CloudSha1, Sha1Hex(data));
    EXPECT_EQ(CloudInfo(again->CloudFileID).ContentHash(), Sha1Hex(data));
  }
  // The file a rapid upload makes is reported like any other.
  EXPECT_EQ(callback_->Outline(),
            (std::vector<std::string>{"begin", "created", "complete", "begin", "created", "complete"}));
  // Compares every logged line, not just PUTs, so any request to the storage would show.
  EXPECT_EQ(nginx_->accessLog().size(), puts);
  // Requests accumulate over the test: one creation with proof for each of the two copies, and
  // none from the first upload, which did not ask for a proof.
  EXPECT_EQ(Requests("/v2/file/create_with_proof").size(), 2u);
}

TEST_F(UploadPeerTest, ProofBytesAreReadAtTheTaskOffset) {
  // The task's bytes are 64 KiB from offset 1000 of a larger source.
  const std::string whole = RandomText(200 * 1024, 3);
  const std::int64_t offset = 1000;
  // The expected values are computed from this copy, where the task's first byte is index 0. Code
  // that ignored the offset would read other bytes of the random source and give another proof
  // code and SHA-1.
  const std::string mine = whole.substr(offset, 64 * 1024);
  auto task = std::make_shared<model::TransferTask>();
  task->Reader = std::make_shared<MemorySource>(whole);
  task->Offset = offset;
  task->Size = static_cast<std::int64_t>(mine.size());
  task->RapidProof = true;
  // The steps are called directly on the base class, without an Upload around them, so only the
  // reading of proof and hash bytes is under test.
  BaseFileUploader base(vesk_, {}, callback_);
  ASSERT_FALSE(base.GetRapidProofCode(ctx_, *task, *task->Reader));
  auto range = vesk_->GetProofCodeRange(ctx_, task->Size);
  ASSERT_TRUE(range.has_value());
  // The range is relative to the task's bytes, not to the source. A range starting at 10 would
  // mean index 10 here and byte 1010 of the whole source.
  auto want = vesk_->CalculateProofCode(ctx_, std::string_view(mine).substr(static_cast<std::size_t>(range->first),
                                                                            static_cast<std::size_t>(range->second)));
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(task->ProofCode, *want);
  // And the SHA-1 covers the same window.
  ASSERT_FALSE(base.GetSha1(ctx_, *task, *task->Reader));
  EXPECT_EQ(task->LocalSha1, Sha1Hex(mine));
  // Progress ends at the task's 65536 bytes, not at the 200 KiB the reader could supply.
  EXPECT_EQ(task->ChecksumProgressSize.load(), task->Size);
}

// The same local path is uploaded three times: first to make the cloud file, then with changed
// bytes under the default mode, then with "overwrite". The cloud file's id must stay the same
// throughout while its content changes only in the last step.
TEST_F(UploadPeerTest, RefuseKeepsTheCloudFileAndOverwriteReplacesIt) {
  const std::string old_data = RandomText(50 * 1024, 21);
  const std::string new_data = RandomText(70 * 1024, 22);
  WriteFile(Local("same.txt"), old_data);
  auto first = UploadTask(Local("same.txt"), 64 * 1024);
  ASSERT_FALSE(factory_->Sequence().Upload(ctx_, *first));
  WriteFile(Local("same.txt"), new_data);

  callback_->Clear();
  auto refused = UploadTask(Local("same.txt"), 64 * 1024);
  // A refused name is not an error: the upload returns success, and ExistedInCloud is what tells
  // the caller that the local content was not stored.
  ASSERT_FALSE(factory_->Sequence().Upload(ctx_, *refused));
  EXPECT_TRUE(refused->ExistedInCloud);
  EXPECT_EQ(refused->CloudFileID, first->CloudFileID);
  EXPECT_TRUE(refused->CompletedPartList.empty());
  // No "created" event, because the run met an existing file and made nothing.
  EXPECT_EQ(callback_->Outline(), (std::vector<std::string>{"begin", "complete"}));
  EXPECT_EQ(CloudInfo(first->CloudFileID).ContentHash(), Sha1Hex(old_data));

  callback_->Clear();
  auto over = UploadTask(Local("same.txt"), 64 * 1024, 2, "part");
  over->CheckNameMode = "overwrite";
  ASSERT_FALSE(factory_->Parallel().Upload(ctx_, *over));
  EXPECT_TRUE(over->IsOverwritten);
  EXPECT_EQ(over->CloudFileID, first->CloudFileID);
  EXPECT_EQ(CloudInfo(first->CloudFileID).ContentHash(), Sha1Hex(new_data));
  // Making a new revision is reported as "created" too, although the file's id is the old one.
  EXPECT_EQ(callback_->Outline(), (std::vector<std::string>{"begin", "created", "complete"}));
  // Both creation requests said "refuse"; the second named the file.
  auto creates = Requests("/v2/file/create");
  ASSERT_GE(creates.size(), 2u);
  const auto last = creates.back().BodyJson();
  EXPECT_EQ(*last.Find("check_name_mode")->AsString(), "refuse");
  EXPECT_EQ(*last.Find("file_id")->AsString(), first->CloudFileID);
}

// An edit's upload names the file it revises and the place its owner knows.
// Another device moved the file away just before: the content still goes
// to that file where it stands now, and no second file is left at the old
// place. A file deleted meanwhile leaves the new one as the content's home.
TEST_F(UploadPeerTest, RevisionOfAFileMovedAwayFollowsIt) {
  const std::string folder =
      *State({{"op", Json("add_folder")}, {"name", Json("elsewhere")}}).Find("file_id")->AsString();
  // The moved file must receive the edit under its old id in the new folder. The trashed one must
  // be left alone and a new file made at the old place.
  for (const bool trashed : {false, true}) {
    SCOPED_TRACE(trashed ? "trashed" : "moved");
    const std::string name = trashed ? "gone.txt" : "moved.txt";
    WriteFile(Local(name), RandomText(30 * 1024, 31));
    auto first = UploadTask(Local(name), 64 * 1024);
    ASSERT_FALSE(factory_->Sequence().Upload(ctx_, *first));
    const std::string id = first->CloudFileID;
    if (trashed) {
      State({{"op", Json("trash")}, {"file_id", Json(id)}});
    } else {
      State({{"op", Json("move")}, {"file_id", Json(id)}, {"parent", Json(folder)}});
    }
    // A seed of its own for each pass keeps the second edit from matching the content the first
    // has already put in the cloud.
    const std::string edit = RandomText(40 * 1024, trashed ? 33 : 32);
    WriteFile(Local(name), edit);
    auto up = UploadTask(Local(name), 64 * 1024);
    up->CheckNameMode = "overwrite";
    // This id is what makes the upload a revision of a known file; the name alone would lead only
    // to whatever stands at the old place.
    up->CloudFileID = id;
    up->CloudFileName = name;
    ASSERT_FALSE(factory_->Sequence().Upload(ctx_, *up));
    auto listed = vesk_->ListFileMeta(ctx_, "1", "", "root", "", 100);
    ASSERT_TRUE(listed.has_value());
    // Trashed entries are left out, so in the second pass the old file cannot be mistaken for the
    // new one of the same name. The count must be 0 after a move and 1 after a deletion.
    int atOldPlace = 0;
    for (const auto& f : listed->Items)
      if (f.Name() == name && !f.Trashed()) ++atOldPlace;
    if (trashed) {
      EXPECT_NE(up->CloudFileID, id);
      EXPECT_EQ(atOldPlace, 1);
      EXPECT_EQ(CloudInfo(up->CloudFileID).ContentHash(), Sha1Hex(edit));
    } else {
      EXPECT_EQ(up->CloudFileID, id);
      EXPECT_EQ(atOldPlace, 0);
      EXPECT_EQ(CloudInfo(id).ContentHash(), Sha1Hex(edit));
      EXPECT_EQ(CloudInfo(id).ParentFileID(), folder);
      // The task keeps the place its owner knows; the completion names the new one.
      EXPECT_EQ(up->CloudParentFileID, "root");
      EXPECT_EQ(up->CompletedParentFileID, folder);
    }
  }
}

// A run ended after the cloud made the file but before its id was kept: the
// resumed task meets that unfinished file at the name and finishes it. Any
// other holder still refuses the name.
TEST_F(UploadPeerTest, ResumedTaskFinishesItsOwnUnfinishedCreateOnly) {
  enum class Holder { kOwnUnfinished, kOtherUnfinishedSize, kComplete };
  struct Case {
    const char* name;
    Holder holder;
    bool unanswered;  // the task was left running by an earlier run
    // Whether the run is expected to finish the holder's file with its own bytes; if not, the name
    // stays refused and the holder keeps its content.
    bool taken_over;
  };
  // Taking over needs all three: the holder is unfinished, its size is the task's, and the task
  // may have an unanswered create behind it. Each of the last three rows breaks just one of these
  // conditions.
  const Case cases[] = {
      {"own unfinished create", Holder::kOwnUnfinished, true, true},
      {"fresh task, unfinished holder", Holder::kOwnUnfinished, false, false},
      {"unfinished holder of another size", Holder::kOtherUnfinishedSize, true, false},
      {"complete holder", Holder::kComplete, true, false},
  };
  int seed = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built before the seed advances, which it does at least once per row, so no row meets the
    // holder of an earlier one.
    const std::string name = "held-" + std::to_string(seed);
    const std::string data = RandomText(100 * 1024, ++seed);
    WriteFile(Local(name), data);
    std::string holder;
    if (c.holder == Holder::kComplete) {
      holder = CloudFile(name, RandomText(100 * 1024, ++seed));
    } else {
      // The earlier run's create, answered but never kept.
      auto lost = UploadTask(Local(name), 64 * 1024);
      // Only the record is changed: the cloud is told 102401 bytes, while the local file and the
      // later task keep 102400.
      if (c.holder == Holder::kOtherUnfinishedSize) lost->Size += 1;
      BaseFileUploader base(vesk_, {}, callback_);
      // Only the creation step runs, so the cloud has the file but none of its parts. The record
      // is then dropped, and the next task does not know the id.
      ASSERT_FALSE(base.CreateFile(ctx_, *lost));
      holder = lost->CloudFileID;
    }
    const std::string before = CloudInfo(holder).ContentHash();
    auto again = UploadTask(Local(name), 64 * 1024);
    again->CreateMayBeUnanswered = c.unanswered;
    ASSERT_FALSE(factory_->Sequence().Upload(ctx_, *again));
    // Holds in every row: a refused task also ends up naming the file that holds its name.
    EXPECT_EQ(again->CloudFileID, holder);
    EXPECT_EQ(again->ExistedInCloud, !c.taken_over);
    EXPECT_EQ(CloudInfo(holder).ContentHash(), c.taken_over ? Sha1Hex(data) : before);
  }
}

// Each file has seven parts, the last of 5 bytes. The first run is cancelled from inside a part's
// callback, the test then sorts the parts by what the service holds, and the second run must
// finish the same cloud file.
TEST_F(UploadPeerTest, ResumedUploadSendsOnlyTheMissingParts) {
  for (Kind kind : {Kind::kSequential, Kind::kParallel}) {
    SCOPED_TRACE(kind == Kind::kSequential ? "sequential" : "parallel");
    const std::string name = kind == Kind::kSequential ? "resume-seq" : "resume-par";
    const std::string data = RandomText(6 * 64 * 1024 + 5, kind == Kind::kSequential ? 31 : 32);
    WriteFile(Local(name), data);
    auto task = UploadTask(Local(name), 64 * 1024, 1, "part");
    FileUploader& up = kind == Kind::kSequential ? static_cast<FileUploader&>(factory_->Sequence())
                                                 : static_cast<FileUploader&>(factory_->Parallel());
    // First run: stopped once two parts are stored.
    auto cc = runtime::WithCancel(ctx_);
    // The upload is cancelled while the report of part 2 is being delivered, so at least parts 1
    // and 2 are stored. More may follow before the stop takes hold, which is why the count below
    // is a minimum.
    callback_->on_part = [&](model::TransferTask&, model::TransferPart& p) {
      if (p.PartNumber == 2) cc.cancel();
    };
    EXPECT_TRUE(up.Upload(cc.ctx, *task).Is(ErrUploadStop));
    // The callback refers to this pass's `cc` and must not outlive it or run during the resumed
    // upload.
    callback_->on_part = nullptr;
    EXPECT_TRUE(task->Error.Is(ErrUploadStop));
    // The id and the action id must survive the stop: they are what the query below and the
    // resumed run use to reach the same upload.
    ASSERT_FALSE(task->CloudFileID.empty());
    ASSERT_FALSE(task->ActionID.empty());
    // The manager asks the service which parts it holds and lists the rest.
    auto held = vesk_->ListUploadPart(ctx_, "1", "", task->CloudFileID, task->ActionID, 0, 100);
    ASSERT_TRUE(held.has_value());
    std::vector<model::TransferPartPtr> done, todo;
    // After the stop the to-do list still contains parts that are already stored, so it is split
    // by part number against the service's answer.
    for (const auto& p : task->ToDoPartList) {
      const bool stored = std::any_of(held->Parts.begin(), held->Parts.end(),
                                      [&](const auto& h) { return h.PartNumber == p->PartNumber; });
      (stored ? done : todo).push_back(p);
    }
    ASSERT_GE(done.size(), 2u);
    task->CompletedPartList = done;
    task->ToDoPartList = todo;
    // Set by hand together with the two lists, so that the task enters Upload as a later attempt
    // and not as a first one.
    task->RetriedCount = 1;
    // Requests pile up over the whole test, so the number before the second run is kept for
    // comparison.
    const auto creates = Requests("/v2/file/create").size();
    const auto puts_before = StorageRequests("PUT").size();
    callback_->Clear();
    ASSERT_FALSE(up.Upload(ctx_, *task));
    EXPECT_EQ(Requests("/v2/file/create").size(), creates);  // no second creation
    // The cloud file exists already, so the resumed run begins and completes without a "created"
    // event.
    EXPECT_EQ(callback_->Outline(), (std::vector<std::string>{"begin", "complete"}));
    (void)puts_before;
    // Each stored part went out once, over both runs.
    for (const auto& p : done) EXPECT_EQ(StoredPuts(task->ActionID, p->PartNumber), 1) << p->PartNumber;
    // Counted over both runs. A part stored in the first run but missed in the service's list
    // would be sent again and count 2.
    for (const auto& p : todo) EXPECT_EQ(StoredPuts(task->ActionID, p->PartNumber), 1) << p->PartNumber;
    EXPECT_EQ(CloudInfo(task->CloudFileID).ContentHash(), Sha1Hex(data));
  }
}

// A power loss after a part went up, and the file's bytes in that part
// changed before the restart (its time kept): the resumed upload must not
// complete over the old bytes, and must end as a changed source (which the
// task manager answers by starting over), whichever check of the storage
// catches it: the content hash of the whole, or the SHA-1 states of the
// parts.
TEST_F(UploadPeerTest, ResumedParallelUploadOverAChangedSentPartEndsAsAChangedSource) {
  const std::string data = RandomText(6 * 64 * 1024 + 5, 33);
  WriteFile(Local("changed-par"), data);
  auto task = UploadTask(Local("changed-par"), 64 * 1024, 1, "part");
  auto cc = runtime::WithCancel(ctx_);
  callback_->on_part = [&](model::TransferTask&, model::TransferPart& p) {
    if (p.PartNumber == 2) cc.cancel();
  };
  EXPECT_TRUE(factory_->Parallel().Upload(cc.ctx, *task).Is(ErrUploadStop));
  callback_->on_part = nullptr;
  auto held = vesk_->ListUploadPart(ctx_, "1", "", task->CloudFileID, task->ActionID, 0, 100);
  ASSERT_TRUE(held.has_value());
  std::vector<model::TransferPartPtr> done, todo;
  for (const auto& p : task->ToDoPartList) {
    const bool stored = std::any_of(held->Parts.begin(), held->Parts.end(),
                                    [&](const auto& h) { return h.PartNumber == p->PartNumber; });
    (stored ? done : todo).push_back(p);
  }
  // Part 2 has to be among the stored ones: the test changes its bytes below and relies on the
  // resumed run not sending it again.
  ASSERT_GE(done.size(), 2u);
  std::string changed = data;
  // Zeroes bytes 65536 to 131071, all of part 2 and nothing of its neighbours. With size and time
  // both unchanged, only a hash can reveal the difference.
  std::fill_n(changed.begin() + 64 * 1024, 64 * 1024, '\0');  // part 2, size kept
  WriteFile(Local("changed-par"), changed);
  // Its time as the task knows it, as a power loss leaves it.
  task->LocalModifyAt = localfile::ModTime(*localfile::StatPath(Local("changed-par")));
  task->CompletedPartList = done;
  task->ToDoPartList = todo;
  task->RetriedCount = 1;
  // Copied before the run, so that the query afterwards does not depend on what a failing upload
  // leaves in the task.
  const std::string file = task->CloudFileID;
  const auto err = factory_->Parallel().Upload(ctx_, *task);
  EXPECT_TRUE(err.Is(ErrSha1NotMatch)) << err.Text();
  auto left = vesk_->GetFile(ctx_, "1", "", file, "");
  // Three endings are accepted: the file is gone, it is not available, or it holds the changed
  // content. The first test also guards the two that dereference the answer.
  EXPECT_TRUE(!left.has_value() || left->Status() != "available" || left->ContentHash() == Sha1Hex(changed))
      << "no file completed over the old bytes";
}

TEST_F(UploadPeerTest, PartsFailingOnTheNetworkAreRetriedThenFailTheUpload) {
  // Moves the simulator's storage base away from nginx. The drive requests still work, so the file
  // is created and only the parts' PUTs fail.
  State({{"op", transferpeer::Json("storage")}, {"base", transferpeer::Json("http://127.0.0.1:9")}});
  WriteFile(Local("net"), RandomText(3 * 64 * 1024, 71));
  auto task = UploadTask(Local("net"), 64 * 1024, 2, "part");
  // The count runs down with each retry. Starting at 2, it must read 0 for all three parts at the
  // end, which shows that no part gave up early.
  for (const auto& p : task->ToDoPartList) p->RetryCount = 2;
  const clienterror::Error err = factory_->Parallel().Upload(ctx_, *task);
  EXPECT_TRUE(err.Is(parttransfer::ErrNetworkFailed)) << err.Verbose();
  EXPECT_TRUE(task->Error.Is(parttransfer::ErrNetworkFailed));
  for (const auto& p : task->ToDoPartList) EXPECT_EQ(p->RetryCount, 0);
  EXPECT_TRUE(task->CompletedPartList.empty());
  // Bytes counted during failed attempts must be taken back, or progress would show data that the
  // storage never got.
  EXPECT_EQ(task->TransferredSize.load(), 0);
  // The failure comes after the creation, so "created" is reported and the run then ends as
  // "canceled".
  EXPECT_EQ(callback_->Outline(), (std::vector<std::string>{"begin", "created", "canceled"}));
}

TEST_F(UploadPeerTest, TouchedFileFailsWithLocalFileModified) {
  WriteFile(Local("touched"), RandomText(1000, 5));
  // Made while the first version of the file is in place; only its recorded modification time is
  // used further down.
  auto task = UploadTask(Local("touched"), 64 * 1024);
  WriteFile(Local("touched"), RandomText(3000, 6));
  // The second entry is the modification time. Setting it outright makes it differ from the
  // recorded one even if both writes fall within one tick of the file system's clock.
  const timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 123'000'000}};
  ASSERT_EQ(utimensat(AT_FDCWD, Local("touched").c_str(), times, 0), 0);
  for (FileUploader* up : std::vector<FileUploader*>{&factory_->Sequence(), &factory_->Parallel()}) {
    callback_->Clear();
    // A new task for each uploader, because a failing run rewrites its size and time. It is built
    // from the file as already changed, so the old time and size are put back to imitate a task
    // made earlier.
    auto t = UploadTask(Local("touched"), 64 * 1024);
    t->LocalModifyAt = task->LocalModifyAt;
    t->Size = 1000;
    EXPECT_TRUE(up->Upload(ctx_, *t).Is(ErrLocalFileModified));
    // The failed run leaves the file's present size and time in the task, so another attempt
    // starts from current values.
    EXPECT_EQ(t->Size, 3000);
    EXPECT_EQ(t->LocalModifyAt, runtime::SysTime(std::chrono::seconds(1'600'000'000) + std::chrono::milliseconds(123)));
    EXPECT_TRUE(t->Error.Is(ErrLocalFileModified));
    EXPECT_EQ(callback_->Outline(), (std::vector<std::string>{"begin", "canceled"}));
  }
  // Both uploaders notice the change before they ask the cloud for anything, so no unfinished file
  // is left there.
  EXPECT_TRUE(Requests("/v2/file/create").empty());
}

TEST_F(UploadPeerTest, MissingSourceAndPausedAndCompletedTasks) {
  auto missing = UploadTask(Local("nothing-here"), 64 * 1024);
  EXPECT_TRUE(factory_->Sequence().Upload(ctx_, *missing).Is(ErrLocalFileNotExist));
  // A task without any path ends with the same error as one whose file is missing.
  missing->LocalPath.clear();
  EXPECT_TRUE(factory_->Parallel().Upload(ctx_, *missing).Is(ErrLocalFileNotExist));

  struct Case {
    FileUploader* up;
    // Whether a paused task's Error is replaced by ErrUploadStop. Only the parallel uploader does
    // so; the others return it and leave the task's earlier error in place.
    bool sets_error;
  };
  for (const Case& c : {Case{&factory_->Sequence(), false}, Case{&factory_->Parallel(), true},
                        Case{&factory_->Hosting(), false}, Case{&factory_->Small(), false}}) {
    callback_->Clear();
    model::TransferTask paused;
    paused.Paused = 1;
    // A recognisable earlier error, so that one left alone can be told from one that was
    // overwritten.
    paused.Error = clienterror::Plain("earlier");
    EXPECT_TRUE(c.up->Upload(ctx_, paused).Is(ErrUploadStop));
    EXPECT_EQ(paused.Error.Is(ErrUploadStop), c.sets_error);
    model::TransferTask done;
    done.State = model::TaskState::kCompleted;
    EXPECT_FALSE(c.up->Upload(ctx_, done));
    // Neither task gets a "begin": the paused one is reported as canceled and the finished one as
    // complete, straight away.
    EXPECT_EQ(callback_->Events(), (std::vector<std::string>{"canceled", "complete"}));
  }
  // The small-file uploader given an ended context never begins.
  callback_->Clear();
  auto cc = runtime::WithCancel(ctx_);
  cc.cancel();
  model::TransferTask t;
  t.Size = 10;
  EXPECT_TRUE(factory_->Small().Upload(cc.ctx, t).Is(ErrUploadStop));
  // Even though the context has ended, the task has been given its single part's layout: one part
  // as large as the file.
  EXPECT_EQ(t.PartCount, 1);
  EXPECT_EQ(t.PartSize, 10);
  EXPECT_EQ(callback_->Events(), (std::vector<std::string>{"canceled"}));
}

// Two uploads with a wrong stored hash fail at completion. The first had created its file and must
// delete it; the second was revising an existing file, where deleting would lose the older
// content.
TEST_F(UploadPeerTest, ShaMismatchDeletesOnlyAFileThisUploadCreated) {
  const std::string data = RandomText(10 * 1024, 41);
  WriteFile(Local("new.txt"), data);
  // A stored SHA-1 that is still valid by the file's time is trusted, so a
  // wrong one reaches the completion.
  auto fresh = UploadTask(Local("new.txt"), 64 * 1024);
  // As long as a SHA-1 in hex, but not the hash of this data.
  fresh->LocalSha1 = std::string(40, 'A');
  // Keeps the run on the path that sends the bytes, so that it gets as far as the completion where
  // the hashes are compared.
  fresh->IgnoreRapidUpload = true;
  EXPECT_TRUE(factory_->Sequence().Upload(ctx_, *fresh).Is(ErrSha1NotMatch));
  ASSERT_EQ(Requests("/v2/file/delete").size(), 1u);
  EXPECT_FALSE(vesk_->GetFile(ctx_, "1", "", fresh->CloudFileID, "").has_value());

  // A new revision of an existing file: its older content stays.
  auto first = UploadTask(Local("new.txt"), 64 * 1024);
  // The name is free again after the deletion, so this creates a proper file for the next upload
  // to revise.
  ASSERT_FALSE(factory_->Sequence().Upload(ctx_, *first));
  auto update = UploadTask(Local("new.txt"), 64 * 1024);
  update->CheckNameMode = "overwrite";
  update->LocalSha1 = std::string(40, 'B');
  update->IgnoreRapidUpload = true;
  EXPECT_TRUE(factory_->Sequence().Upload(ctx_, *update).Is(ErrSha1NotMatch));
  EXPECT_TRUE(update->IsOverwritten);
  // Still the one deletion from the first half; the failed revision added none.
  EXPECT_EQ(Requests("/v2/file/delete").size(), 1u);
  EXPECT_TRUE(vesk_->GetFile(ctx_, "1", "", first->CloudFileID, "").has_value());
}

TEST_F(UploadPeerTest, StoppedParallelUploadHasEndedEveryStageWhenItReturns) {
  const std::string data = RandomText(2 * 1024 * 1024, 51);
  WriteFile(Local("stop"), data);
  for (const char* policy : {"part", "file"}) {
    SCOPED_TRACE(policy);
    auto task = UploadTask(Local("stop"), 16 * 1024, 8, policy);
    // Each policy gets its own cloud name, so the second run does not meet what the stopped first
    // one left behind.
    task->CloudFileName = std::string("stop-") + policy;
    auto cc = runtime::WithCancel(ctx_);
    callback_->on_part = [&](model::TransferTask&, model::TransferPart& p) {
      // With eight workers the parts finish in no fixed order, so whichever part numbered 3 or
      // higher is reported first cancels. Later ones may cancel again, which changes nothing.
      if (p.PartNumber >= 3) cc.cancel();
    };
    EXPECT_TRUE(factory_->Parallel().Upload(cc.ctx, *task).Is(ErrUploadStop));
    EXPECT_TRUE(task->Error.Is(ErrUploadStop));
    callback_->on_part = nullptr;
    // Nothing of the upload runs any more: the record can go at once (the
    // sanitizer reports any worker that still touches it).
    const auto events = callback_->Events().size();
    // Drops the test's hold on the record, so a worker still using it through a plain reference
    // would touch freed memory.
    task.reset();
    EXPECT_EQ(callback_->Events().size(), events);
    EXPECT_EQ(callback_->Outline().back(), "canceled");
  }
}

// Each list must count up without gaps, but they are checked apart: to-do 4, 5 with done 1, 2
// passes although 3 is in neither. A list need not start at 1, and an empty one is accepted.
TEST_F(UploadPeerTest, SequentialOrderCheck) {
  struct Case {
    std::vector<int> todo, done;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{3, 4, 6}, {}, false}, {{}, {1, 3}, false}, {{4, 5}, {1, 2}, true}, {{}, {}, true}, {{7}, {}, true},
  };
  for (const auto& c : cases) {
    model::TransferTask t;
    for (int n : c.todo) {
      t.ToDoPartList.push_back(std::make_shared<model::TransferPart>());
      t.ToDoPartList.back()->PartNumber = n;
    }
    for (int n : c.done) {
      t.CompletedPartList.push_back(std::make_shared<model::TransferPart>());
      t.CompletedPartList.back()->PartNumber = n;
    }
    // The check returns an error, so negating it gives true when the order is accepted.
    EXPECT_EQ(!PartSequentialCheck(t), c.ok);
  }
  // A bad list fails before the file is opened.
  callback_->Clear();
  auto t = UploadTask(Local("nothing"), 64);
  t->ToDoPartList = transferpeer::MakeParts(3 * 64, 64);
  // Turns the numbers into 1, 2, 5. The file does not exist either, so getting the order error and
  // not the missing-file one shows which check runs first.
  t->ToDoPartList[2]->PartNumber = 5;
  EXPECT_TRUE(factory_->Sequence().Upload(ctx_, *t).Is(ErrPartListNotSequential));
}

// The task is loaded with a hash, a proof request and a name mode, all of which hosting has to
// leave out. The requests recorded by the simulator are then searched for them.
TEST_F(UploadPeerTest, HostingModeSendsTheReducedProtocol) {
  const std::string data = RandomText(3 * 64 * 1024 - 1, 81);
  WriteFile(Local("hosted"), data);
  auto task = UploadTask(Local("hosted"), 64 * 1024);
  task->DomainMode = 1;
  // Filled in beforehand so that the field's absence from the requests shows it was withheld, not
  // merely unknown.
  task->LocalSha1 = Sha1Hex(data);
  task->RapidProof = true;
  task->CheckNameMode = "overwrite";
  // Goes through GetUploader, so this also covers the choice made from DomainMode.
  ASSERT_FALSE(factory_->GetUploader(ctx_, *task).Upload(ctx_, *task));
  EXPECT_EQ(CloudInfo(task->CloudFileID).ContentHash(), Sha1Hex(data));
  const auto creates = Requests("/v2/file/create");
  ASSERT_EQ(creates.size(), 1u);
  const auto body = creates[0].BodyJson();
  for (const char* absent : {"content_hash", "check_name_mode", "part_info_list", "proof_code"}) {
    EXPECT_EQ(body.Find(absent), nullptr) << absent;
  }
  EXPECT_TRUE(Requests("/v2/file/create_with_proof").empty());
  // One URL refresh for the three parts, before the first is handed out.
  const auto urls = Requests("/v2/file/get_upload_url");
  ASSERT_EQ(urls.size(), 1u);
  const auto url_body = urls[0].BodyJson();
  EXPECT_EQ(url_body.Find("part_info_list")->AsArray()->size(), 3u);
  const auto completes = Requests("/v2/file/complete");
  ASSERT_EQ(completes.size(), 1u);
  // Hosting sends no hash for the service to compare, so the content check above is what shows
  // that the parts were put together correctly.
  EXPECT_EQ(completes[0].BodyJson().Find("content_hash"), nullptr);
  EXPECT_EQ(callback_->Outline(), (std::vector<std::string>{"begin", "created", "complete"}));
}

TEST_F(UploadPeerTest, SequentialUploadAsksForUrlsAHundredPartsAtATime) {
  // 15990 bytes in parts of 64 make 249 full parts and one of 54, so 250 in all.
  const std::string data = RandomText(250 * 64 - 10, 61);
  WriteFile(Local("many"), data);
  auto task = UploadTask(Local("many"), 64);
  ASSERT_FALSE(factory_->Sequence().Upload(ctx_, *task));
  EXPECT_EQ(CloudInfo(task->CloudFileID).ContentHash(), Sha1Hex(data));
  std::vector<std::pair<std::int64_t, std::size_t>> asked;  // first part, count
  for (const auto& r : Requests("/v2/file/get_upload_url")) {
    const auto body = r.BodyJson();
    const auto* list = body.Find("part_info_list")->AsArray();
    ASSERT_NE(list, nullptr);
    asked.emplace_back(*(*list)[0].Find("part_number")->Int64(), list->size());
  }
  // The order matters as well: each request starts where the last one ended, and the third asks
  // only for the 50 parts that remain.
  EXPECT_EQ(asked, (std::vector<std::pair<std::int64_t, std::size_t>>{{1, 100}, {101, 100}, {201, 50}}));
}

// Calls the rule directly on made-up part lists, so no simulator, storage or file is involved.
TEST(ParallelBatchRule, BatchesCloseByWorkersBytesCountAndTheLastPart) {
  struct Case {
    const char* name;
    std::int64_t part_size;
    int parts;  // to-do parts of the task, numbered from 1
    int first;  // the batch: parts first .. first+len-1
    int len;
    bool whole_file;
    bool due;
  };
  const std::int64_t mib = 1024 * 1024;
  // The batches in the size and count rows start at part 6, so the rule for the first batch cannot
  // close them. There, 13 * 8 MiB is 104 MiB and due, 12 * 8 MiB is 96 MiB and not. Under the
  // whole-file policy neither limit applies: 299 MiB in 299 parts stays open until part 300 joins.
  const std::vector<Case> cases = {
      {"first batch reaches the workers", mib, 300, 1, 5, false, true},
      {"first batch below the workers", mib, 300, 1, 4, false, false},
      {"13 parts of 8 MiB pass 100 MiB", 8 * mib, 300, 6, 13, false, true},
      {"12 parts of 8 MiB do not", 8 * mib, 300, 6, 12, false, false},
      {"100 parts of 1 MiB close by count", mib, 300, 6, 100, false, true},
      {"99 parts of 1 MiB stay open", mib, 300, 6, 99, false, false},
      {"the last part closes its batch", 64 * mib, 8, 8, 1, false, true},
      {"whole-file policy waits for every part", mib, 300, 1, 299, true, false},
      {"whole-file policy with every part", mib, 300, 1, 300, true, true},
  };
  for (const auto& c : cases) {
    model::TransferTask t;
    // The number of workers, which the first batch has to reach: five parts close it and four do
    // not.
    t.RoutineCount = 5;
    t.ToDoPartList = transferpeer::MakeParts(c.parts * c.part_size, c.part_size);
    // Part numbers start at 1 and indexes at 0, so first = 6 with len = 13 takes indexes 5 to 17,
    // parts 6 to 18. The batch shares its part objects with the to-do list.
    std::vector<model::TransferPartPtr> batch(t.ToDoPartList.begin() + (c.first - 1),
                                              t.ToDoPartList.begin() + (c.first - 1 + c.len));
    EXPECT_EQ(ParallelBatchDue(t, batch, c.whole_file), c.due) << c.name;
  }
}

TEST_F(UploadPeerTest, FactoryPicksTheUploaderByDomainModeAndType) {
  struct Case {
    int domain_mode;
    int type;
    FileUploader* want;
  };
  // Mode 1 leads to hosting whatever the type. In mode 0 the type decides: 0, 1 and 3 go to the
  // sequential uploader, 2, 4 and 7 to the parallel one.
  const std::vector<Case> cases = {
      {1, 3, &factory_->Hosting()},  {1, 4, &factory_->Hosting()},  {0, 0, &factory_->Sequence()},
      {0, 1, &factory_->Sequence()}, {0, 3, &factory_->Sequence()}, {0, 2, &factory_->Parallel()},
      {0, 4, &factory_->Parallel()}, {0, 7, &factory_->Parallel()},
  };
  for (const auto& c : cases) {
    model::TransferTask t;
    t.DomainMode = c.domain_mode;
    t.Type = static_cast<model::TaskType>(c.type);
    // Compared by address: the factory must hand out its own shared uploader, not another object
    // of the same class.
    EXPECT_EQ(&factory_->GetUploader(ctx_, t), c.want) << c.domain_mode << "/" << c.type;
  }
  EXPECT_EQ(factory_->Hosting().WorkerCount(), 5u);
}

}  // namespace
}  // namespace sylvane::datatransfer::upload
