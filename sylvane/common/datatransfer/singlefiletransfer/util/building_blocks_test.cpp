/*
 * Tests the small parts a file transfer is built from: speed sampling, the event's summed speed,
 * the section writer, the memory pool and the task state. Each test runs on one thread and builds
 * its own objects. An in-memory target and a reader that hands out small pieces stand in for real
 * files and streams, so the expected bytes and counts can be worked out by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sylvane/common/datatransfer/model/transfer_task.h"
#include "sylvane/common/datatransfer/singlefiletransfer/event/file_transfer_event.h"
#include "sylvane/common/datatransfer/singlefiletransfer/memorypool/memory_pool.h"
#include "sylvane/common/datatransfer/singlefiletransfer/util/speed_sampling.h"
#include "sylvane/common/datatransfer/singlefiletransfer/writer/section_writer.h"

namespace sylvane::datatransfer {
namespace {

// The averages are 100, (200 + 100) / 2 = 150 and (300 + 2 * 150) / 3 = 200.
TEST(SpeedSamplingTest, AveragesOverTheWindowAndAnswersFromTheTenthSample) {
  util::SpeedSampling s(20, 0.05);
  const std::int64_t samples[] = {100, 200, 300};
  const std::int64_t want_avg[] = {100, 150, 200};
  for (int i = 0; i < 3; ++i) {
    s.AddNewSampling(samples[i]);
    EXPECT_EQ(s.Avg(), want_avg[i]);
    EXPECT_EQ(s.GetSpeed(), 0);
  }
  // Six more samples make nine, one short of an answer.
  for (int i = 3; i < 9; ++i) s.AddNewSampling(300);
  EXPECT_EQ(s.GetSpeed(), 0);
  s.AddNewSampling(300);
  EXPECT_EQ(s.Length(), 10);
  // avg after ten samples: integer steps; speed = 0.05 * 300 + 0.95 * avg.
  EXPECT_EQ(s.GetSpeed(), static_cast<std::int64_t>(300 * 0.05 + 0.95 * static_cast<double>(s.Avg())));
}

TEST(SpeedSamplingTest, WindowStopsGrowingAtItsCapacity) {
  util::SpeedSampling s(3, 0.5);
  for (int i = 0; i < 3; ++i) s.AddNewSampling(0);
  s.AddNewSampling(400);  // (400 + 3 * 0) / 4
  EXPECT_EQ(s.Length(), 3);
  EXPECT_EQ(s.Avg(), 100);
}

// Each GetSpeed call also takes a sample, so nine calls give 0 and the tenth answers 1000 + 500;
// the completed part's million is left out.
TEST(FileTransferEventTest, SpeedSumsTheUnfinishedPartsInProgress) {
  event::FileTransferEvent ev;
  auto a = std::make_shared<model::TransferPart>();
  a->Speed = 1000;
  auto b = std::make_shared<model::TransferPart>();
  b->Speed = 500;
  auto done = std::make_shared<model::TransferPart>();
  done->Speed = 1'000'000;
  done->Completed = true;
  ev.ProgressingPartMap->Store(1, a);
  ev.ProgressingPartMap->Store(2, b);
  ev.ProgressingPartMap->Store(3, done);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(ev.GetSpeed(), 0);
  EXPECT_EQ(ev.GetSpeed(), 1500);
  // Copies share the sampler.
  event::FileTransferEvent copy = ev;
  ev.ProgressingPartMap->Delete(2);
  // The copy sees the deletion and takes the eleventh sample: (1000 + 10 * 1500) / 11 = 1454, cut
  // from 1454.5.
  EXPECT_EQ(copy.GetSpeed(), static_cast<std::int64_t>(1000 * 0.05 + 0.95 * 1454));
}

// Keeps what is written in a string the test can compare. Offsets must not be negative.
class MemoryTarget final : public model::WriterAt {
 public:
  model::IoResult WriteAt(std::span<const std::byte> buf, std::int64_t off) override {
    // Grows only when the write ends past the data; a gap before the offset is filled with zero
    // bytes.
    if (data.size() < static_cast<std::size_t>(off) + buf.size())
      data.resize(static_cast<std::size_t>(off) + buf.size());
    std::memcpy(data.data() + off, buf.data(), buf.size());
    return {buf.size(), {}};
  }
  std::string data;
};

// The result only borrows the characters, so they must outlive its use.
std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST(SectionWriterTest, WritesInSequenceAndRefusesWhatDoesNotFitWhole) {
  MemoryTarget target;
  target.data = std::string(20, '.');
  writer::SectionWriter w(target, 5, 10);
  EXPECT_EQ(w.Write(Bytes("abcd")).n, 4U);
  // Four bytes and six fill the ten-byte section exactly, landing at offsets 5 to 14 of the
  // target.
  const model::IoResult r = w.Write(Bytes("efghij"));
  EXPECT_EQ(r.n, 6U);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(target.data, ".....abcdefghij.....");
  const model::IoResult over = w.Write(Bytes("x"));
  EXPECT_EQ(over.n, 0U);
  EXPECT_TRUE(over.err.Is(writer::ErrTooLarge));
  EXPECT_EQ(over.err.Text(), "TooLarge");

  writer::SectionWriter whole(target, 0, 10);
  // Eleven bytes do not fit in ten: nothing is written, not even the part that would fit, and the
  // room stays whole.
  EXPECT_TRUE(whole.Write(Bytes("0123456789A")).err.Is(writer::ErrTooLarge));
  EXPECT_EQ(target.data, ".....abcdefghij.....");
  EXPECT_EQ(whole.Remaining(), 10);
}

// Gives at most three bytes per read, so a caller that wants more has to loop.
class ChunkReader final : public model::Reader {
 public:
  explicit ChunkReader(std::string data) : data_(std::move(data)) {}
  model::IoResult Read(std::span<std::byte> buf) override {
    const std::size_t n = std::min<std::size_t>({buf.size(), data_.size() - pos_, 3});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    // The end comes together with the last bytes, not in a later empty read, so a caller must
    // count n before it acts on the error.
    return {n, pos_ == data_.size() ? clienterror::Error(model::ErrEOF) : clienterror::Error{}};
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

TEST(MemoryPoolTest, ApplyTakesWhatIsFreeAndReturnMakesItFreeAgain) {
  auto clock = std::make_shared<runtime::FakeClock>();
  memorypool::MemoryPool empty(0, 0, 0, clock);
  EXPECT_TRUE(empty.ApplyBuffer(5).empty());
  EXPECT_TRUE(empty.WaiteBuffer(1).empty());  // can never be served: no wait

  memorypool::MemoryPool pool(8, 3, 0, clock);
  EXPECT_EQ(pool.BufferSize(), 8U);
  auto got = pool.ApplyBuffer(5);
  ASSERT_EQ(got.size(), 3U);
  EXPECT_TRUE(pool.ApplyBuffer(1).empty());
  // Ten bytes meet a buffer of eight: filling stops for lack of room before the source ends, so no
  // ErrEOF is expected.
  ChunkReader r("0123456789");
  const model::IoResult fill = got[0]->ReadFrom(r);
  EXPECT_EQ(fill.n, 8U);
  EXPECT_FALSE(fill.err);
  EXPECT_EQ(got[0]->Len(), 8U);
  EXPECT_EQ(got[0]->WritableSize(), 0U);
  EXPECT_FALSE(pool.ReturnBuffer({got[0]}));
  EXPECT_FALSE(pool.ReturnBuffer({got[0]}));  // twice: ignored, not listed twice
  // The other two buffers are still held, so only the returned one comes back, with its length
  // reset.
  auto again = pool.ApplyBuffer(5);
  ASSERT_EQ(again.size(), 1U);
  EXPECT_EQ(again[0]->Len(), 0U);
  EXPECT_FALSE(pool.Release());
}

TEST(MemoryPoolTest, ReadFromReportsAnEarlyEnd) {
  memorypool::MemoryPool pool(16, 1, 0, std::make_shared<runtime::FakeClock>());
  auto bufs = pool.ApplyBuffer(1);
  ASSERT_EQ(bufs.size(), 1U);
  // Seven bytes leave nine of the sixteen free, so here the end of the source is reported along
  // with the count.
  ChunkReader r("abcdefg");
  const model::IoResult got = bufs[0]->ReadFrom(r);
  EXPECT_EQ(got.n, 7U);
  EXPECT_TRUE(got.err.Is(model::ErrEOF));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bufs[0]->Bytes().data()), bufs[0]->Len()), "abcdefg");
}

TEST(TaskStateTest, NamesAndPause) {
  EXPECT_EQ(model::TaskStateName(model::TaskState::kWaiting), "Waiting");
  EXPECT_EQ(model::TaskStateName(model::TaskState::kCheckSum), "CheckSum");
  EXPECT_EQ(model::TaskStateName(model::TaskState::kCanceled), "Canceled");
  EXPECT_EQ(model::TaskStateName(static_cast<model::TaskState>(7)), "");
  model::TransferTask t;
  EXPECT_FALSE(t.IsPaused());
  // Paused is a number, not a bool; a new task is not paused.
  t.Paused = 1;
  EXPECT_TRUE(t.IsPaused());
}

}  // namespace
}  // namespace sylvane::datatransfer
