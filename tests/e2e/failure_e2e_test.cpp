// The whole download stack against servers that fail: stalls, bodies cut
// short, 404 and 416 answers, redirect chains and servers without ranges.
// Every open and read must end, in data or an error, and a close must end
// everything the open started.

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/demux/testing/demux_test_doubles.h"
#include "ostreo/r2/src/download/demux/dl_data_source_bridge.h"
#include "ostreo/r2/src/download/dl_read_codes.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/turbo/platform/platform.h"
#include "ostreo/turbo/test_support.h"
#include "tests/e2e/e2e_support.h"

namespace e2etest {
namespace {

using std::chrono::seconds;

class FailureEndToEndTest : public RealStackFixture {
 protected:
  static void SetUpTestSuite() {
    media = new netpeer::TempDir();
    MakeMedia(media->File("tail.mp4"), 4, "-f mp4");
    MakeMedia(media->File("fast.mp4"), 4, "-f mp4 -movflags +faststart");
    nginx = new netpeer::NginxPeer({{"v/tail.mp4", media->Read("tail.mp4")}});
    faults = new netpeer::PeerProcess(
        std::vector<std::string>{"python3", netpeer::NetPeerDir() + "/fault_server.py", media->File("")}, true);
  }
  static void TearDownTestSuite() {
    delete faults;
    delete nginx;
    delete media;
  }
  static std::string fault(const std::string& path) { return FaultUrl(*faults, path); }

  using Outcome = DemuxOutcome;

  static netpeer::TempDir* media;
  static netpeer::NginxPeer* nginx;
  static netpeer::PeerProcess* faults;
};

netpeer::TempDir* FailureEndToEndTest::media = nullptr;
netpeer::NginxPeer* FailureEndToEndTest::nginx = nullptr;
netpeer::PeerProcess* FailureEndToEndTest::faults = nullptr;

TEST_F(FailureEndToEndTest, ServersThatRecoverDeliverEveryPacket) {
  const auto expected = ReadFilePackets(media->File("tail.mp4"));
  ASSERT_GT(expected.size(), 50u);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"redirect chain across hosts", fault("/to/3/" + nginx->url("/v/tail.mp4"))},
      {"body cut mid-way, then served", fault("/cutonce/tail.mp4")},
      {"no range support", fault("/norange/tail.mp4")},
  };
  for (const auto& [name, url] : cases) {
    const Outcome out = DemuxThroughStack(url);
    EXPECT_FALSE(out.hung) << name;
    EXPECT_EQ(out.open, 0) << name;
    EXPECT_EQ(out.lastRead, AVERROR_EOF) << name;
    EXPECT_TRUE(out.packets == expected) << name << ": " << out.packets.size() << " of " << expected.size();
    std::string cached;
    EXPECT_TRUE(EntryComplete(url, &cached)) << name;
    EXPECT_TRUE(cached == media->Read("tail.mp4")) << name;
  }
}

// The HTTP status comes back as the read error that fails the open, after
// the scheduler's retries.
TEST_F(FailureEndToEndTest, RefusedResourcesFailTheOpenWithTheirStatus) {
  const std::vector<std::pair<int, std::string>> cases = {
      {404, nginx->url("/v/missing.mp4")},
      {416, fault("/416")},
  };
  for (const auto& [status, url] : cases) {
    const Outcome out = DemuxThroughStack(url);
    EXPECT_FALSE(out.hung) << status;
    EXPECT_EQ(out.open, -status);
  }
  const auto tries = LogLinesOf(*nginx, "/v/missing.mp4");
  EXPECT_GE(tries.size(), 2u) << "retried";
  EXPECT_LE(tries.size(), 8u) << "and then given up";
}

// A body that stops coming: reads give the data that came, then time out
// with the code the demuxer retries on, and a close ends it all.
TEST_F(FailureEndToEndTest, AStalledBodyEndsReadsInATimeout) {
  std::atomic<bool> aborted{false};
  AVIOInterruptCB interrupt{[](void* o) { return static_cast<std::atomic<bool>*>(o)->load() ? 1 : 0; }, &aborted};
  auto stream = std::make_shared<velora::demuxtest::FakeStream>();
  stream->source->settings = std::make_shared<velora::VeloraSettings>();
  // A short cache read timeout keeps the test short.
  ASSERT_EQ(stream->source->settings->setInternal("vl_cache_rw_time", "1000000"), 0);
  r2::FFmpegMediaStream::registerInterruptCallback(&interrupt, stream);
  HangGuard guard(seconds(240), [&] { aborted = true; });
  void* slot = nullptr;
  AVDictionary* options = nullptr;
  ASSERT_EQ(velora::DLDataSourceBridge::DLOpen(&slot, fault("/stall").c_str(), 0, &options, &interrupt), 0);
  uint8_t buffer[4096];
  int got = 0;
  int n = 0;
  while ((n = velora::DLDataSourceBridge::DLRead(&slot, buffer, sizeof(buffer))) > 0) {
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(n)), std::string(n, 's'));
    got += n;
  }
  EXPECT_EQ(got, 100);
  EXPECT_EQ(n, kDLReadTimeout);
  EXPECT_EQ(velora::DLDataSourceBridge::DLRead(&slot, buffer, sizeof(buffer)), kDLReadTimeout);
  EXPECT_EQ(velora::DLDataSourceBridge::DLClose(&slot), 0);
  guard.disarm();
  EXPECT_FALSE(guard.fired());
  r2::FFmpegMediaStream::unregisterInterruptCallback(&interrupt);
}

// A stream whose cache reads time out after `readTimeUs`, registered for an
// input's interrupt callback while it lives.
class TimedStream {
 public:
  TimedStream(const velora::ReadThroughInput& input, const std::string& readTimeUs)
      : callback_(input.interruptCallback()) {
    stream_->source->settings = std::make_shared<velora::VeloraSettings>();
    EXPECT_EQ(stream_->source->settings->setInternal("vl_cache_rw_time", readTimeUs), 0);
    r2::FFmpegMediaStream::registerInterruptCallback(callback_, stream_);
  }
  ~TimedStream() { r2::FFmpegMediaStream::unregisterInterruptCallback(callback_); }
  // Interrupts through the stream itself: the way out when an abort failed.
  void interrupt() { stream_->interrupted = true; }

 private:
  const AVIOInterruptCB* callback_;
  std::shared_ptr<velora::demuxtest::FakeStream> stream_ = std::make_shared<velora::demuxtest::FakeStream>();
};

// A body that stalls for good half-way: the reads time out, are asked again
// as often as the input says, and then the time-out ends the demuxing.
TEST_F(FailureEndToEndTest, ABodyStalledForGoodEndsInTheTimeoutAfterTheRetries) {
  const auto expected = ReadFilePackets(media->File("fast.mp4"));
  ASSERT_GT(expected.size(), 50u);
  velora::ReadThroughInput input(1);
  TimedStream stream(input, "1000000");
  HangGuard guard(seconds(240), [&] { input.abort(); });
  ASSERT_EQ(input.open(fault("/stallafter/fast.mp4"), {}), 0);
  avformat_find_stream_info(input.formatContext(), nullptr);
  int last = 0;
  const auto packets = ReadPackets(input.formatContext(), &last);
  guard.disarm();
  EXPECT_FALSE(guard.fired());
  EXPECT_EQ(last, kDLReadTimeout);
  ASSERT_FALSE(packets.empty());
  ASSERT_LT(packets.size(), expected.size());
  // The packet the stall cut comes out short; every byte is the file's.
  for (size_t i = 0; i + 1 < packets.size(); ++i) ASSERT_TRUE(packets[i] == expected[i]) << i;
  const Packet& cut = packets.back();
  const Packet& whole = expected[packets.size() - 1];
  EXPECT_EQ(cut.stream, whole.stream);
  EXPECT_EQ(cut.pts, whole.pts);
  EXPECT_EQ(whole.data.compare(0, cut.data.size(), cut.data), 0);
}

// An abort ends an open waiting for an answer and a read waiting for bytes
// at once, not when the (here hour-long) read time-out passes.
TEST_F(FailureEndToEndTest, AbortEndsABlockedOpenAndABlockedRead) {
  struct Case {
    const char* name;
    std::string url;
    bool openBlocks;
  };
  const Case cases[] = {{"open of a server that never answers", fault("/stallhead"), true},
                        {"read of a body that stalls", fault("/stallafter/fast.mp4"), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velora::ReadThroughInput input;
    TimedStream stream(input, "3600000000");
    std::atomic<uint64_t> tid{0};
    std::atomic<int> packets{0};
    int open = 1;
    int last = 0;
    auto work = std::async(std::launch::async, [&] {
      tid = turbo::gettid();
      open = input.open(c.url, {});
      if (open != 0) return;
      AVPacket* packet = av_packet_alloc();
      while ((last = av_read_frame(input.formatContext(), packet)) >= 0) {
        av_packet_unref(packet);
        ++packets;
      }
      av_packet_free(&packet);
    });
    // The reader goes to sleep on the missing bytes (the read case once
    // packets came).
    ASSERT_TRUE(turbo::testkit::waitUntil(
        [&] { return tid != 0 && (c.openBlocks || packets > 0) && turbo::testkit::kernelThreadAsleep(tid); },
        std::chrono::milliseconds(60000)));
    input.abort();
    const bool ended = work.wait_for(seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the abort waited on the read time-out";
    if (!ended) stream.interrupt();
    work.wait();
    if (c.openBlocks) {
      EXPECT_EQ(open, AVERROR_EXIT);
    } else {
      EXPECT_EQ(open, 0);
      EXPECT_EQ(last, AVERROR_EXIT);
    }
  }
}

}  // namespace
}  // namespace e2etest
