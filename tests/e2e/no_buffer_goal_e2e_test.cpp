// The whole download stack under a player that sets no buffer goal: the
// progressive scheduler plans its ranges from the stream's byte <-> time
// mapping alone, and the stream's index has coarse entries that round a time
// down. The reader consumes every byte as soon as it arrives, so it catches
// up with the download again and again; each time the next range must still
// be planned, or the read waits for its time-out.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/demux/testing/demux_test_doubles.h"
#include "ostreo/r2/src/download/demux/dl_data_source_bridge.h"
#include "ostreo/r2/src/download/dl_read_codes.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "tests/e2e/e2e_support.h"

namespace e2etest {
namespace {

using std::chrono::seconds;

// A constant-bitrate stream, played as far as it has been read, whose index
// has an entry every 2 s. No buffer goal.
class CoarseIndexStream final : public r2::FFmpegMediaStream {
 public:
  static constexpr int64_t kBytesPerMs = 100;
  static constexpr int64_t kIndexMs = 2000;

  std::shared_ptr<velora::demuxtest::FakeDataSource> source = std::make_shared<velora::demuxtest::FakeDataSource>();
  std::shared_ptr<velora::demuxtest::FakeStreamListener> listener =
      std::make_shared<velora::demuxtest::FakeStreamListener>();
  std::atomic<int64_t> size{-1};
  std::atomic<int64_t> readBytes{0};
  std::atomic<bool> interrupted{false};

  std::shared_ptr<r2::FFmpegMediaStreamInfoProvider> getFFmpegMediaStreamInfoProvider() override { return source; }
  std::shared_ptr<r2::IFFmpegMediaStreamListener> getFFmpegMediaStreamListener() override { return listener; }
  void setMediaDataSourceObserver(const std::shared_ptr<r2::MediaDataSourceObserver>& o) override {
    std::lock_guard guard(mutex_);
    observer_ = o;
  }
  std::shared_ptr<r2::MediaDataSourceObserver> observer() {
    std::lock_guard guard(mutex_);
    return observer_.lock();
  }
  int64_t getCurrentMaxBufferTimeMs() override { return -1; }
  int64_t getBitRate() override { return kBytesPerMs * 8000; }
  int64_t getDurationMs() override { return size / kBytesPerMs; }
  int64_t getCurrentPositionUs() override { return readBytes * 1000 / kBytesPerMs; }
  bool isInterrupted() override { return interrupted; }
  int64_t findMatchBytePosition(int64_t timeMs, int64_t, r2::PositionType) override {
    const int64_t entryMs = std::max<int64_t>(timeMs, 0) / kIndexMs * kIndexMs;
    return std::min(entryMs * kBytesPerMs, size.load());
  }
  int64_t findMatchPosition(int64_t bytePosition, bool, int64_t) override {
    return std::max<int64_t>(bytePosition, 0) / kBytesPerMs;
  }

 private:
  std::mutex mutex_;
  std::weak_ptr<r2::MediaDataSourceObserver> observer_;
};

class NoBufferGoalEndToEndTest : public RealStackFixture {
 protected:
  static void SetUpTestSuite() {
    // 8 MiB at 100 bytes/ms: 84 s, long and large enough for several tasks.
    body = new std::string(netpeer::PatternBytes(8 << 20, 11));
    nginx = new netpeer::NginxPeer({{"v/plain.bin", *body}});
  }
  static void TearDownTestSuite() {
    delete nginx;
    delete body;
  }

  static std::string* body;
  static netpeer::NginxPeer* nginx;
};

std::string* NoBufferGoalEndToEndTest::body = nullptr;
netpeer::NginxPeer* NoBufferGoalEndToEndTest::nginx = nullptr;

TEST_F(NoBufferGoalEndToEndTest, ReaderAtTheDownloadEdgeReadsToTheEnd) {
  auto stream = std::make_shared<CoarseIndexStream>();
  stream->size = static_cast<int64_t>(body->size());
  stream->source->settings = std::make_shared<velora::VeloraSettings>();
  stream->source->settings->set("rw.instance.playdl_multi_segment_strategy", "4");
  stream->source->settings->set("rw.instance.start_multi_segment_at_the_beginning", "1");
  AVIOInterruptCB interrupt{};
  interrupt.callback = [](void*) { return 0; };
  r2::FFmpegMediaStream::registerInterruptCallback(&interrupt, stream);

  void* slot = nullptr;
  AVDictionary* options = nullptr;
  if (velora::DLDataSourceBridge::DLOpen(&slot, nginx->url("/v/plain.bin").c_str(), 0, &options, &interrupt) != 0) {
    r2::FFmpegMediaStream::unregisterInterruptCallback(&interrupt);
    FAIL() << "open failed";
  }
  // Generous: the whole read takes well under a second when nothing stalls.
  HangGuard guard(seconds(20), [&] { stream->interrupted = true; });
  std::string got;
  std::vector<uint8_t> buffer(32768);
  int last = 0;
  for (;;) {
    last = velora::DLDataSourceBridge::DLRead(&slot, buffer.data(), static_cast<int>(buffer.size()));
    if (last == kDLReadTimeout && !stream->interrupted) continue;
    if (last <= 0) break;
    got.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(last));
    stream->readBytes = static_cast<int64_t>(got.size());
    // The demuxer tells the stream info once the header is read.
    if (got.size() == static_cast<size_t>(last)) {
      if (auto observer = stream->observer()) observer->onPlayMessage(r2::kMediaPlayMessageStreamInfoParsed, 0, 0, "");
    }
  }
  guard.disarm();
  velora::DLDataSourceBridge::DLClose(&slot);
  r2::FFmpegMediaStream::unregisterInterruptCallback(&interrupt);

  EXPECT_FALSE(guard.fired()) << "the read stalled at " << got.size() << " of " << body->size();
  EXPECT_TRUE(last == 0 || last == AVERROR_EOF) << last;
  EXPECT_EQ(got.size(), body->size());
  EXPECT_TRUE(got == *body);
}

}  // namespace
}  // namespace e2etest
