// One input opened straight through libavformat's HTTP layer against the
// Python fault server: the retry strategy of each open attempt as the server
// saw it, no-retry hosts and codes, a real end of file against one far from
// the duration, and an interrupt ending an open or a read that the server
// leaves hanging.

#include <gtest/gtest.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/r2/src/source/ffmpeg_media_stream.h"
#include "ostreo/r2/src/utils/network_util.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/turbo/test_support.h"
#include "tests/support/net_peers.h"
#include "tests/support/command_output.h"

namespace velora {
namespace {

class FaultProvider final : public IMediaStreamInfoProvider {
 public:
  std::shared_ptr<VeloraSettings> settings = std::make_shared<VeloraSettings>();
  std::atomic<bool> interrupted{false};
  std::shared_ptr<VeloraSettings> getVeloraSettings() override { return settings; }
  bool isInterrupted() override { return interrupted; }
};

class FaultListener final : public IFFmpegMediaStreamListener {
 public:
  void onReadCompleted(const std::shared_ptr<FFmpegMediaStream>& stream, int result, AVPacket* packet, bool) override {
    std::lock_guard guard(mutex);
    if (packet != nullptr) {
      // What the data source notes for every routed packet.
      const int64_t timeUs = stream->timeBaseValueToUs(packet->stream_index, packet->dts);
      stream->notePacketTimes(timeUs, timeUs, stream->timeBaseValueToUs(packet->stream_index, packet->duration));
      av_packet_free(&packet);
      ++packets;
      changed.notify_all();
      stream->readPacketAsync();
      return;
    }
    finalResult = result;
    done = true;
    changed.notify_all();
  }
  void waitForTrackRawQueueNotFullIfNeed(const std::shared_ptr<FFmpegMediaStream>&, int) override { ++reads; }
  void onNotifyMediaMsg(int what, int64_t arg1, int64_t, const std::string&) override {
    std::lock_guard guard(mutex);
    if (what == FFmpegMediaStream::kMessageOpenRetry) retries.push_back(arg1);
  }
  // Hang guards only.
  bool waitDone() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(120), [&] { return done; });
  }
  bool waitPackets(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(120), [&] { return packets >= count; });
  }

  std::mutex mutex;
  std::condition_variable changed;
  int packets = 0;
  std::vector<int64_t> retries;
  std::atomic<int> reads{0};
  bool done = false;
  int finalResult = 0;
};

// The kernel ids of this process's threads named `name`.
std::vector<uint64_t> ThreadsNamed(const std::string& name) {
  std::vector<uint64_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) out.push_back(std::stoull(entry.path().filename().string()));
  }
  return out;
}

// Waits (hang guard only) until every thread named `name` sleeps in the
// kernel; idle ones left by earlier inputs sleep anyway.
bool WaitAllAsleep(const std::string& name) {
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < guard) {
    const auto ids = ThreadsNamed(name);
    bool all = !ids.empty();
    for (const uint64_t id : ids) all = all && turbo::testkit::kernelThreadAsleep(id);
    if (all) return true;
    std::this_thread::yield();
  }
  return false;
}

// Waits (hang guard only) until `tid` sleeps in the kernel.
bool WaitAsleep(const std::function<uint64_t()>& tid) {
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < guard) {
    const uint64_t id = tid();
    if (id != 0 && turbo::testkit::kernelThreadAsleep(id)) return true;
    std::this_thread::yield();
  }
  return false;
}

class MediaStreamFaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FFmpegMediaStream::GlobalInitialize();
    media = new netpeer::TempDir();
    // Index first, so a cut copy still knows the whole duration.
    netpeer::RunOrThrow(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=10 -f lavfi -i "
        "sine=frequency=440:duration=10 -c:v libx264 -preset ultrafast -g 25 -c:a aac -movflags +faststart '" +
        media->File("av.mp4") + "'");
    const std::string whole = media->Read("av.mp4");
    std::ofstream(media->File("cut.mp4"), std::ios::binary) << whole.substr(0, whole.size() / 3);
    std::istringstream count(testsupport::CommandOutput("ffprobe -v error -show_entries packet=size -of csv=p=0 '" +
                                                        media->File("av.mp4") + "' 2>/dev/null"));
    for (std::string line; std::getline(count, line);) filePackets += line.empty() ? 0 : 1;
    faults = new netpeer::PeerProcess({"python3", netpeer::NetPeerDir() + "/fault_server.py", media->File("")}, true);
  }
  static void TearDownTestSuite() {
    delete faults;
    delete media;
  }

  static std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(faults->port()) + path;
  }

  std::shared_ptr<FFmpegMediaStream> Make(const std::string& url) {
    auto stream = FFmpegMediaStream::create(provider, url, 0, 0);
    stream->setListener(listener);
    stream->setPauseUnitMs(0);
    return stream;
  }
  std::shared_ptr<FFmpegMediaStream::MediaStreamInitParams> Params(const std::string& url, int retries) {
    auto params = FFmpegMediaStream::createInitParams(url, {}, provider->settings);
    params->retrySleepMs = 0;
    params->retryCount = retries;
    params->enableCache = false;
    return params;
  }

  static netpeer::TempDir* media;
  static netpeer::PeerProcess* faults;
  static int filePackets;
  std::shared_ptr<FaultProvider> provider = std::make_shared<FaultProvider>();
  std::shared_ptr<FaultListener> listener = std::make_shared<FaultListener>();
};

netpeer::TempDir* MediaStreamFaultTest::media = nullptr;
netpeer::PeerProcess* MediaStreamFaultTest::faults = nullptr;
int MediaStreamFaultTest::filePackets = 0;

TEST_F(MediaStreamFaultTest, OpenOutcomesByServerAnswerHostAndCode) {
  struct Case {
    const char* name;
    const char* path;
    const char* noRetryHosts;
    const char* noRetryCodes;  // "1": the built-in list
    int retries;
    int expectedResult;
    int expectedAttempts;  // requests the server answered
    int expectedRetryMessages;
  };
  const std::vector<Case> cases = {
      {"served", "/norange/av.mp4", "", "", 3, 0, 1, 0},
      {"not found, no list: retried", "/missing.mp4", "", "", 3, -404, 4, 4},
      {"not found under the built-in list", "/missing.mp4", "", "1", 3, -404, 1, 0},
      {"server error is retried", "/fail503/a.mp4", "", "", 3, -500, 4, 4},
      {"retries capped at seven", "/fail503/a.mp4", "", "", 40, -500, 8, 8},
      {"no-retry host", "/fail503/a.mp4", "127.0.0.1", "", 3, -500, 1, 1},
      {"other no-retry host", "/fail503/a.mp4", "cdn.example", "", 3, -500, 4, 4},
      {"configured no-retry code", "/fail503/a.mp4", "", "-500|-404", 3, -500, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider = std::make_shared<FaultProvider>();
    listener = std::make_shared<FaultListener>();
    provider->settings->__setPresetValue("vl_no_retry", c.noRetryHosts);
    if (*c.noRetryCodes != '\0') provider->settings->__setPresetValue("vl_no_retry_code", c.noRetryCodes);
    testsupport::CommandOutput("curl -s '" + Url("/seen") + "'");
    auto stream = Make(Url(c.path));
    EXPECT_EQ(stream->init(Params(Url(c.path), c.retries)), c.expectedResult);
    if (std::string(c.path).starts_with("/fail503/")) {
      std::istringstream seen(testsupport::CommandOutput("curl -s '" + Url("/seen") + "'"));
      int requests = 0;
      for (std::string line; std::getline(seen, line);) ++requests;
      EXPECT_EQ(requests, c.expectedAttempts);
    }
    std::lock_guard guard(listener->mutex);
    EXPECT_EQ(static_cast<int>(listener->retries.size()), c.expectedRetryMessages);
    stream->stop();
  }
}

// Bytes no demuxer takes: on the local disk they read alike on every
// attempt, so the open ends at its first with the demuxer's refusal; the
// same bytes from a server are tried again (its next answer may differ).
// Counted by attempts, never timed.
TEST_F(MediaStreamFaultTest, BytesNoDemuxerTakesEndALocalOpenAtItsFirstAttempt) {
  std::string junk(1 << 16, '\0');
  uint32_t seed = 7;
  for (char& c : junk) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  std::ofstream(media->File("junk.mp4"), std::ios::binary) << junk;
  std::ofstream(media->File("text.mp4")) << "this is a text file, not a video\n";
  struct Case {
    std::string url;
    int expectedRetryMessages;
  };
  const Case cases[] = {
      {media->File("junk.mp4"), 0},
      {"file:" + media->File("text.mp4"), 0},
      {media->File("text.mp4"), 0},
      {Url("/norange/text.mp4"), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    listener = std::make_shared<FaultListener>();
    auto stream = Make(c.url);
    EXPECT_EQ(stream->init(Params(c.url, 3)), AVERROR_INVALIDDATA);
    std::lock_guard guard(listener->mutex);
    EXPECT_EQ(static_cast<int>(listener->retries.size()), c.expectedRetryMessages);
    stream->stop();
  }
}

TEST_F(MediaStreamFaultTest, EachAttemptChangesItsRequestAsTheServerSees) {
  provider->settings->set("rw.instance.page_uri", "http://page.example/watch");
  const std::string url = Url("/fail503/a.mp4?sig=1");
  auto stream = Make(url);
  auto params = Params(url, 6);
  params->headers = {{"User-Agent", "test-agent"}};
  testsupport::CommandOutput("curl -s '" + Url("/seen") + "'");
  EXPECT_EQ(stream->init(params), -500);
  std::istringstream seen(testsupport::CommandOutput("curl -s '" + Url("/seen") + "'"));
  std::vector<std::string> requests;
  for (std::string line; std::getline(seen, line);) requests.push_back(line);
  ASSERT_EQ(requests.size(), 7u);
  const std::string plain = "GET /fail503/a.mp4?sig=1 HTTP/1.1|User-Agent: test-agent";
  EXPECT_EQ(requests[0], plain);
  EXPECT_EQ(requests[1], plain);
  // The page as referrer, once.
  EXPECT_NE(requests[2].find("|Referer: http://page.example/watch"), std::string::npos) << requests[2];
  EXPECT_EQ(requests[3], plain);
  EXPECT_EQ(requests[4], plain);
  // Another agent.
  EXPECT_NE(requests[5].find("|User-Agent: Mozilla/5.0 (iPhone;"), std::string::npos) << requests[5];
  EXPECT_EQ(requests[5].find("test-agent"), std::string::npos);
  // The query left off.
  EXPECT_EQ(requests[6], "GET /fail503/a.mp4 HTTP/1.1|User-Agent: test-agent");
  stream->stop();
}

TEST_F(MediaStreamFaultTest, RealAndPrematureEndsOfFile) {
  struct Case {
    const char* path;
    bool whole;
  };
  for (const Case c : {Case{"/norange/av.mp4", true}, Case{"/norange/cut.mp4", false}}) {
    SCOPED_TRACE(c.path);
    listener = std::make_shared<FaultListener>();
    auto stream = Make(Url(c.path));
    ASSERT_EQ(stream->init(Params(Url(c.path), 1)), 0);
    EXPECT_GT(stream->getDurationMs(), 9900);
    stream->readPacketAsync();
    ASSERT_TRUE(listener->waitDone());
    std::lock_guard guard(listener->mutex);
    if (c.whole) {
      // Believed at once: one read past the last packet.
      EXPECT_EQ(listener->finalResult, AVERROR_EOF);
      EXPECT_EQ(listener->packets, filePackets);
      EXPECT_EQ(listener->reads.load(), listener->packets + 1);
    } else {
      // Far from the duration: read again up to the error bound, then
      // an error rather than an end.
      EXPECT_LT(listener->finalResult, 0);
      EXPECT_NE(listener->finalResult, AVERROR_EOF);
      EXPECT_LT(listener->packets, filePackets);
      EXPECT_GE(listener->reads.load(), listener->packets + FFmpegMediaStream::kMaxReadErrors);
    }
    stream->stop();
  }
}

TEST_F(MediaStreamFaultTest, BackOffWhileDisconnectedEndsWhenTheNetworkReturns) {
  const int32_t previous = NetworkUtil::getNetworkType();
  NetworkUtil::setNetworkType(-1);
  const std::string url = Url("/norange/cut.mp4");
  auto stream = Make(url);
  // Every pause lasts an hour unless something ends it.
  stream->setPauseUnitMs(3600000);
  ASSERT_EQ(stream->init(Params(url, 1)), 0);
  stream->readPacketAsync();
  // Until the reader counted `errors` failed reads and sleeps in its pause.
  auto waitErrors = [&](int64_t errors) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (stream->getReadFrameRetryCount() < errors && std::chrono::steady_clock::now() < guard) {
      std::this_thread::yield();
    }
    return stream->getReadFrameRetryCount() == errors && WaitAllAsleep("velora_FFStream");
  };
  // The first early end while disconnected: the reader backs off.
  ASSERT_TRUE(waitErrors(1));
  int packets = 0;
  {
    std::lock_guard guard(listener->mutex);
    packets = listener->packets;
  }
  EXPECT_GT(packets, 0);
  EXPECT_EQ(listener->reads.load(), packets + 1);
  // The network returns: the back-off ends and reading goes on at once
  // (without it, the reader would sleep for the hour).
  NetworkUtil::setNetworkType(1);
  NetworkUtil::notifyNetworkChanged(-1, 1);
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (listener->reads.load() < packets + 2 && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
  EXPECT_GE(listener->reads.load(), packets + 2);
  stream->stop();
  NetworkUtil::setNetworkType(previous);
}

TEST_F(MediaStreamFaultTest, InterruptEndsAnOpenTheServerNeverAnswers) {
  const std::string url = Url("/stallhead");
  auto stream = Make(url);
  std::atomic<int> result{1};
  std::atomic<uint64_t> tid{0};
  std::thread opener([&] {
    tid = static_cast<uint64_t>(::gettid());
    result = stream->init(Params(url, 3));
  });
  ASSERT_TRUE(WaitAsleep([&] { return tid.load(); }));
  EXPECT_EQ(result.load(), 1);
  provider->interrupted = true;
  stream->stop();
  opener.join();
  EXPECT_NE(result.load(), 0);
  EXPECT_EQ(stream->getInitResultCodeWithBlock(), FFmpegMediaStream::kErrorInterrupted);
  std::lock_guard guard(listener->mutex);
  EXPECT_TRUE(listener->retries.empty());
}

TEST_F(MediaStreamFaultTest, InterruptEndsAReadTheServerLeavesHanging) {
  // The body stops at the middle of the file for good.
  const std::string url = Url("/stallafter/av.mp4");
  auto stream = Make(url);
  ASSERT_EQ(stream->init(Params(url, 1)), 0);
  stream->readPacketAsync();
  ASSERT_TRUE(listener->waitPackets(1));
  // The reading thread blocked on the socket with no packet coming.
  int before = -1;
  for (;;) {
    ASSERT_TRUE(WaitAllAsleep("velora_FFStream"));
    std::lock_guard guard(listener->mutex);
    if (listener->packets == before) break;
    before = listener->packets;
  }
  provider->interrupted = true;
  // The stop waits for the stream's looper: it returns once the blocked
  // read gave up. Hang guard only.
  auto stopped = std::async(std::launch::async, [&] { stream->stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  std::lock_guard guard(listener->mutex);
  // An interrupted input reports nothing more to its owner.
  EXPECT_FALSE(listener->done);
  EXPECT_EQ(listener->packets, before);
  EXPECT_LT(listener->packets, filePackets);
}

}  // namespace
}  // namespace velora
