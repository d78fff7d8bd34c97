// The data source over the whole download stack: an MP4 and a separate M4A
// audio input, an HLS set, an FLV, and damaged files served by nginx, opened
// through the read-through bridge (the cache path) and routed to recording
// tracks. libavformat on the files themselves is the reference.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/r2/src/source/testing/data_source_test_doubles.h"
#include "ostreo/r2/src/source/ffmpeg_data_source.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "tests/e2e/e2e_support.h"

namespace e2etest {
namespace {

using velora::FFmpegDataSource;
using velora::sourcetest::RecordingTrack;
using velora::sourcetest::SourceTestBoard;

// What one stream of a reference file must deliver. The lines fix packet order, times and sizes;
// the hash fixes the bytes. It runs on across packet borders, so it cannot show a shifted border,
// but the sizes can.
struct StreamExpectation {
  std::string lines;  // "pts,size" per packet
  // The FNV-1a 64-bit start value. The tests compare the result with the track's payloadHash, so
  // both sides must use the same seed and prime.
  uint64_t hash = 14695981039346656037ull;
};

// Keys are libavformat stream indexes. A stream without packets gets no entry, so the tests' at()
// throws instead of comparing against an empty expectation.
std::map<int, StreamExpectation> ExpectedByStream(const std::string& path) {
  std::map<int, StreamExpectation> out;
  for (const auto& p : ReadFilePackets(path)) {
    auto& e = out[p.stream];
    e.lines += std::to_string(p.pts) + "," + std::to_string(p.data.size()) + "\n";
    // The byte must be unsigned: a signed 0x80 would widen to 0xFFFFFFFFFFFFFF80 and flip the
    // upper hash bits too. The product wraps modulo 2^64, as FNV-1a needs.
    for (unsigned char c : p.data) e.hash = (e.hash ^ c) * 1099511628211ull;
  }
  return out;
}

class DataSourceEndToEndTest : public RealStackFixture {
 protected:
  static void SetUpTestSuite() {
    media = new netpeer::TempDir();
    MakeMedia(media->File("clip.mp4"), 4, "-f mp4");
    netpeer::RunOrThrow(
        "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=660:sample_rate=8000:duration=4 "
        "-c:a aac '" +
        media->File("voice.m4a") + "'");
    MakeMedia(media->File("clip.flv"), 3, "-f flv");
    // List size 0 keeps every segment in the playlist, so the reference read from it covers the
    // whole clip.
    MakeMedia(media->File("index.m3u8"), 3,
              "-f hls -hls_time 1 -hls_list_size 0 -hls_segment_filename '" + media->File("seg%d.ts") + "'");
    const std::string whole = media->Read("clip.mp4");
    std::vector<std::pair<std::string, std::string>> files = {
        {"v/clip.mp4", whole},
        {"v/voice.m4a", media->Read("voice.m4a")},
        {"v/clip.flv", media->Read("clip.flv")},
        {"v/truncated.mp4", whole.substr(0, whole.size() / 3)},
        {"v/zeros.mp4", std::string(200000, '\0')},
        {"hls/index.m3u8", media->Read("index.m3u8")},
    };
    // Segment numbers start at 0 and the first missing one ends the loop, so the count need not be
    // known. Served names must match the playlist's entries, which are resolved next to
    // index.m3u8.
    for (int i = 0; std::filesystem::exists(media->File("seg" + std::to_string(i) + ".ts")); ++i) {
      files.emplace_back("hls/seg" + std::to_string(i) + ".ts", media->Read("seg" + std::to_string(i) + ".ts"));
    }
    nginx = new netpeer::NginxPeer(files);
  }
  static void TearDownTestSuite() {
    delete nginx;
    delete media;
  }
  // The source is stopped and released before the base fixture tears down. The null check covers
  // tests that have already reset it.
  void TearDown() override {
    if (source) source->stop();
    source.reset();
    RealStackFixture::TearDown();
  }

  // Only builds the source; the test calls init() and then start(). The factory receives the
  // current board here, so a test that wants a fresh board must replace it first.
  void Open(const std::string& url) {
    settings->__setPresetValue("vl_ds_retry_count", "1");
    settings->__setPresetValue("vl_ds_retry_sleep", "0");
    source = std::make_shared<FFmpegDataSource>(url, settings,
                                                velora::sourcetest::recordingTrackFactory(board, made, madeMutex));
  }

  static netpeer::TempDir* media;
  static netpeer::NginxPeer* nginx;
  std::shared_ptr<velora::VeloraSettings> settings = std::make_shared<velora::VeloraSettings>();
  std::shared_ptr<SourceTestBoard> board = std::make_shared<SourceTestBoard>();
  std::shared_ptr<std::vector<std::shared_ptr<RecordingTrack>>> made =
      std::make_shared<std::vector<std::shared_ptr<RecordingTrack>>>();
  std::shared_ptr<std::mutex> madeMutex = std::make_shared<std::mutex>();
  std::shared_ptr<FFmpegDataSource> source;
};

netpeer::TempDir* DataSourceEndToEndTest::media = nullptr;
netpeer::NginxPeer* DataSourceEndToEndTest::nginx = nullptr;

TEST_F(DataSourceEndToEndTest, Mp4AndSeparateAudioRouteTheFilesPacketsThroughTheCache) {
  // Set before the source is built and initialised, so that init() opens both inputs: two clip
  // streams plus one voice stream give three tracks.
  settings->set("rw.instance.set_audio_play_url", nginx->url("/v/voice.m4a"));
  Open(nginx->url("/v/clip.mp4"));
  ASSERT_EQ(source->init(), 0);
  ASSERT_EQ(source->getTrackCount(), 3u);
  ASSERT_TRUE(source->start());
  // Errors also release this wait, hence the separate check that none occurred.
  ASSERT_TRUE(board->waitEndsOrErrors(3));
  EXPECT_EQ(board->errors, 0);
  const auto video = ExpectedByStream(media->File("clip.mp4"));
  const auto voice = ExpectedByStream(media->File("voice.m4a"));
  ASSERT_EQ(made->size(), 3u);
  EXPECT_EQ((*made)[0]->routed(), video.at(0).lines);
  EXPECT_EQ((*made)[0]->payloadHash, video.at(0).hash);
  EXPECT_EQ((*made)[1]->routed(), video.at(1).lines);
  EXPECT_EQ((*made)[1]->payloadHash, video.at(1).hash);
  // Track 2 follows the clip's two tracks but is stream 0 in its own file.
  EXPECT_EQ((*made)[2]->routed(), voice.at(0).lines);
  EXPECT_EQ((*made)[2]->payloadHash, voice.at(0).hash);
  EXPECT_EQ(settings->get("ro.instance.info_media_format"), "mov,mp4,m4a,3gp,3g2,mj2");
}

TEST_F(DataSourceEndToEndTest, HlsAndFlvRouteTheirPackets) {
  for (const std::string& name : {std::string("/hls/index.m3u8"), std::string("/v/clip.flv")}) {
    // A fresh board keeps the first input's end markers from satisfying the second wait, and
    // clearing the list makes track indexes start at 0 again.
    board = std::make_shared<SourceTestBoard>();
    made->clear();
    Open(nginx->url(name));
    ASSERT_EQ(source->init(), 0) << name;
    ASSERT_TRUE(source->start());
    const int tracks = static_cast<int>(source->getTrackCount());
    ASSERT_EQ(tracks, 2) << name;
    ASSERT_TRUE(board->waitEndsOrErrors(tracks)) << name;
    EXPECT_EQ(board->errors, 0) << name;
    const auto expected = ExpectedByStream(name == "/v/clip.flv" ? media->File("clip.flv") : media->File("index.m3u8"));
    for (int i = 0; i < tracks; ++i) {
      EXPECT_EQ((*made)[i]->routed(), expected.at(i).lines) << name << " stream " << i;
      EXPECT_EQ((*made)[i]->payloadHash, expected.at(i).hash) << name << " stream " << i;
    }
    source->stop();
    source.reset();
  }
}

TEST_F(DataSourceEndToEndTest, DamagedFilesEndInAnError) {
  Open(nginx->url("/v/zeros.mp4"));
  EXPECT_LT(source->init(), 0);
  source->stop();
  source.reset();

  Open(nginx->url("/v/truncated.mp4"));
  // The index survives the cut (moov at the end is gone): opening fails,
  // or reading ends in an error marker before the end.
  const int result = source->init();
  if (result == 0) {
    ASSERT_TRUE(source->start());
    // One marker is enough to go on, whether an end or an error; the next check then requires a
    // counted error.
    ASSERT_TRUE(board->waitEndsOrErrors(1));
    EXPECT_GT(board->errors, 0);
  } else {
    EXPECT_LT(result, 0);
  }
}

}  // namespace
}  // namespace e2etest
