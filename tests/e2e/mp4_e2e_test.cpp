// The whole download stack on an MP4 served by nginx: stock libavformat reads
// through the read-through input, the real manager, range tasks, schedulers,
// the cache writer and the request layer. libavformat on the file itself is
// the reference.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace e2etest {
namespace {

using std::chrono::seconds;

class Mp4EndToEndTest : public RealStackFixture {
 protected:
  static void SetUpTestSuite() {
    media = new netpeer::TempDir();
    // moov at the end: the demuxer seeks to the tail before any media data.
    MakeMedia(media->File("tail.mp4"), 8, "-f mp4");
    // moov first, long enough that a throttled download is far from the middle.
    MakeMedia(media->File("front.mp4"), 20, "-f mp4 -movflags +faststart -b:v 1500k");
    nginx =
        new netpeer::NginxPeer({{"v/tail.mp4", media->Read("tail.mp4")}, {"slow/front.mp4", media->Read("front.mp4")}});
  }
  static void TearDownTestSuite() {
    delete nginx;
    delete media;
  }

  // Opens, reads every packet and closes; aborts the input if it hangs.
  std::vector<Packet> ReadAllThroughStack(const std::string& url, const velora::ReadThroughInput::Options& options) {
    velora::ReadThroughInput input;
    HangGuard guard(seconds(240), [&] { input.abort(); });
    EXPECT_EQ(input.open(url, options), 0);
    if (input.formatContext() == nullptr) return {};
    EXPECT_GE(avformat_find_stream_info(input.formatContext(), nullptr), 0);
    int last = 0;
    auto packets = ReadPackets(input.formatContext(), &last);
    EXPECT_EQ(last, AVERROR_EOF);
    guard.disarm();
    EXPECT_FALSE(guard.fired());
    return packets;
  }

  static netpeer::TempDir* media;
  static netpeer::NginxPeer* nginx;
};

netpeer::TempDir* Mp4EndToEndTest::media = nullptr;
netpeer::NginxPeer* Mp4EndToEndTest::nginx = nullptr;

TEST_F(Mp4EndToEndTest, EveryPacketMatchesTheFileAndTheSecondOpenComesFromTheCache) {
  const std::string url = nginx->url("/v/tail.mp4");
  const auto expected = ReadFilePackets(media->File("tail.mp4"));
  ASSERT_GT(expected.size(), 100u);

  const auto first = ReadAllThroughStack(url, {{"headers", "X-Run: first\r\n"}});
  ASSERT_EQ(first.size(), expected.size());
  EXPECT_TRUE(first == expected);
  const auto firstLines = LogLinesOf(*nginx, "/v/tail.mp4");
  EXPECT_TRUE(std::any_of(firstLines.begin(), firstLines.end(), [](const auto& f) { return f[5] == "first"; }));

  std::string cached;
  EXPECT_TRUE(EntryComplete(url, &cached));
  EXPECT_TRUE(cached == media->Read("tail.mp4")) << cached.size();

  const auto second = ReadAllThroughStack(url, {{"headers", "X-Run: second\r\n"}});
  EXPECT_TRUE(second == expected);
  for (const auto& fields : LogLinesOf(*nginx, "/v/tail.mp4")) {
    EXPECT_NE(fields[5], "second") << "the cached resource was requested again";
  }
}

TEST_F(Mp4EndToEndTest, ASeekToTheMiddleStartsARangeTaskThere) {
  const std::string url = nginx->url("/slow/front.mp4");
  const int64_t size = static_cast<int64_t>(media->Read("front.mp4").size());
  int64_t position = -1;
  {
    velora::ReadThroughInput input;
    HangGuard guard(seconds(240), [&] { input.abort(); });
    ASSERT_EQ(input.open(url, {}), 0);
    AVFormatContext* context = input.formatContext();
    ASSERT_GE(avformat_find_stream_info(context, nullptr), 0);
    ASSERT_GE(av_seek_frame(context, -1, context->duration / 2, AVSEEK_FLAG_BACKWARD), 0);
    AVPacket* packet = av_packet_alloc();
    ASSERT_GE(av_read_frame(context, packet), 0);
    position = packet->pos;
    av_packet_free(&packet);
    guard.disarm();
    ASSERT_FALSE(guard.fired());
  }
  ASSERT_GT(position, size / 4);

  // The throttled first task is nowhere near the middle, so a task of its own
  // fetched the bytes there. nginx logs a response when it ends: the close
  // above ended them, and the lines follow shortly.
  const auto nearestStart = [&] {
    int64_t nearest = -1;
    for (const auto& fields : LogLinesOf(*nginx, "/slow/front.mp4")) {
      const int64_t start = RangeStart(fields[4]);
      if (start <= position && start > nearest) nearest = start;
    }
    return nearest;
  };
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  while (nearestStart() <= size / 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(nearestStart(), size / 4) << "seek read at " << position << " of " << size;
  EXPECT_LE(nearestStart(), position);
}

}  // namespace
}  // namespace e2etest
