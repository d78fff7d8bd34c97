// The player core over the real download stack: an MP4 and an HLS set made
// by ffmpeg at test time, served by nginx on the loopback, play from prepare
// to the end of the stream with the relays in order on the main queue, every
// picture drawn once, in time order. Against servers that never answer in
// full, the play ends in its error within the network time-out.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/download/net/dns/dns_manager.h"
#include "ostreo/r2/src/download/net/ffmpeg/ffmpeg_net_request.h"
#include "ostreo/r2/src/download/net/ffmpeg/url_layer.h"
#include "ostreo/r2/src/download/net/net_manager_adapter.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "tests/e2e/e2e_support.h"
#include "ostreo/r2/src/trackplayer/testing/track_player_test_support.h"
#include "tests/support/net_peers.h"
#include "tests/player/player_test_support.h"
#include "tests/support/media_reference.h"
#include "tests/support/source_paths.h"

namespace e2etest {
namespace {

class PlayerHttpEndToEndTest : public RealStackFixture {
 protected:
  static void SetUpTestSuite() {
    media = new netpeer::TempDir();
    netpeer::RunOrThrow(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=25:duration=2 "
        "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 -c:v libx264 -preset veryfast -g 12 "
        "-pix_fmt yuv420p -c:a aac -ac 2 '" +
        media->File("clip.mp4") + "'");
    netpeer::RunOrThrow("mkdir -p '" + media->File("set") + "' && cd '" + media->File("set") +
                        "' && ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=25:duration=2 "
                        "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 -c:v libx264 -preset "
                        "veryfast -g 12 -pix_fmt yuv420p -c:a aac -ac 2 -f hls -hls_time 0.5 -hls_list_size 0 "
                        "index.m3u8");
    // Frame-numbered, a key frame every half second, two-second segments.
    netpeer::RunOrThrow("sh '" + std::string(testsupport::SourceDir()) + "/tests/player/make_frame_number_clip.sh' '" +
                        media->File("numbers.mp4") + "' 200 20 10");
    netpeer::RunOrThrow("mkdir -p '" + media->File("seekset") + "' && cd '" + media->File("seekset") +
                        "' && ffmpeg -nostdin -v error -y -i ../numbers.mp4 -c copy -f hls -hls_time 2 "
                        "-hls_list_size 0 index.m3u8");
    std::vector<std::pair<std::string, std::string>> files = {
        {"v/clip.mp4", media->Read("clip.mp4")}, {"sub/extra.srt", "1\n00:00:00,000 --> 00:00:02,000\nserved\n"}};
    for (const auto& entry : std::filesystem::directory_iterator(media->File("set"))) {
      const std::string name = entry.path().filename().string();
      files.emplace_back("hls/" + name, media->Read("set/" + name));
    }
    for (const auto& entry : std::filesystem::directory_iterator(media->File("seekset"))) {
      const std::string name = entry.path().filename().string();
      files.emplace_back("seek/" + name, media->Read("seekset/" + name));
    }
    nginx = new netpeer::NginxPeer(files);
  }
  static void TearDownTestSuite() {
    delete nginx;
    delete media;
  }
  void TearDown() override {
    if (player) player->stop(true);
    player.reset();
    RealStackFixture::TearDown();
  }

  // `atEnd` runs once the end of the stream was relayed, before the stop.
  void PlayToEnd(const std::string& url, const std::function<void()>& atEnd = nullptr) {
    settings->__setPresetValue("vl_ds_retry_count", "1");
    settings->__setPresetValue("vl_ds_retry_sleep", "0");
    player = std::make_shared<r2::MediaPlayer>(url, &delegate, &stats, settings);
    player->setObserver(&observer);
    player->setPlayerBornTimeUs(player->nowUs());
    ASSERT_EQ(player->prepare(true, 0), 0);
    ASSERT_EQ(observer.waitForPrefix("prepareEnd", std::chrono::seconds(120)), "prepareEnd async 0");
    player->notifyOnPrepared(player->nowUs());
    player->startMediaTrackAndDataSource();
    ASSERT_EQ(player->start(), 0);
    ASSERT_TRUE(observer.waitFor("firstPreRender", 1, std::chrono::seconds(120)));
    ASSERT_TRUE(player->play());
    ASSERT_TRUE(observer.waitFor("endOfStream", 1, std::chrono::seconds(240)))
        << ::testing::PrintToString(observer.names());
    if (atEnd) atEnd();
    player->stop(false);
  }

  void ExpectPlayedInOrder() {
    const auto events = observer.events();
    const int prepared = observer.indexOf("prepareEnd async 0");
    const int preRender = observer.indexOf("firstPreRender");
    const int render = observer.indexOf("renderStarting 0");
    const int end = observer.indexOf("endOfStream");
    EXPECT_TRUE(prepared >= 0 && prepared < preRender && preRender < render && render < end)
        << ::testing::PrintToString(observer.names());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "stopped");
    EXPECT_EQ(static_cast<size_t>(end), events.size() - 2) << "the end is the last relay";
    for (size_t i = 0; i + 1 < events.size(); ++i) {
      if (events[i].name.rfind("size ", 0) == 0) continue;  // sent on the track's thread
      EXPECT_EQ(events[i].thread, "velora_Main") << events[i].name;
    }
    std::vector<int64_t> times;
    for (const auto& p : delegate.presented()) {
      if (!p.preRender) times.push_back(p.timeUs);
    }
    // All 50 pictures unless a late one was skipped on a loaded machine.
    EXPECT_GE(times.size(), 45u);
    EXPECT_LE(times.size(), 50u);
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
    EXPECT_EQ(std::adjacent_find(times.begin(), times.end()), times.end()) << "each picture once";
  }

  // Prepares and starts the frame-numbered HLS set and pauses it once it
  // plays, ready for seeks.
  void StartPausedSeekSet() {
    settings->__setPresetValue("vl_ds_retry_count", "1");
    settings->__setPresetValue("vl_ds_retry_sleep", "0");
    player = std::make_shared<r2::MediaPlayer>(nginx->url("/seek/index.m3u8"), &delegate, &stats, settings);
    player->setObserver(&observer);
    player->setPlayerBornTimeUs(player->nowUs());
    ASSERT_EQ(player->prepare(true, 0), 0);
    ASSERT_EQ(observer.waitForPrefix("prepareEnd", std::chrono::seconds(120)), "prepareEnd async 0");
    player->notifyOnPrepared(player->nowUs());
    player->startMediaTrackAndDataSource();
    ASSERT_EQ(player->start(), 0);
    ASSERT_TRUE(observer.waitFor("firstPreRender", 1, std::chrono::seconds(120)));
    ASSERT_TRUE(player->play());
    ASSERT_TRUE(observer.waitFor("renderStarting 0", 1, std::chrono::seconds(120)));
    ASSERT_TRUE(player->pause(true));
  }

  // Seeks 20 times to random targets; `want` answers the BGRA digest of the
  // picture a seek to a target must show. Seeks 5, 10, 15 and 20 go to a
  // picture's time, seeks 2, 7, 12 and 17 a few microseconds past one, about
  // as close as the set's clock (ticks of 11 us) can tell apart.
  void ExpectSeeksLandOn(bool precise, const std::function<std::string(int64_t)>& want) {
    const unsigned seed = playertest::SeekSeed();
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int64_t> target(0, 9500000);
    for (int i = 1; i <= 20; ++i) {
      int64_t targetUs = target(rng);
      if (i % 5 == 0) targetUs = targetUs / 50000 * 50000;
      if (i % 5 == 2) targetUs = targetUs / 50000 * 50000 + 1 + targetUs % 12;
      SCOPED_TRACE(playertest::SeekSeedTrace(seed) + ", seek " + std::to_string(i) + " to " + std::to_string(targetUs));
      const std::string digest = want(targetUs);
      ASSERT_FALSE(digest.empty());
      ASSERT_TRUE(player->seekTo(targetUs, false, precise));
      ASSERT_TRUE(observer.waitFor("seekCompleted", static_cast<size_t>(i), std::chrono::seconds(120)));
      ASSERT_TRUE(delegate.waitForPreRenders(static_cast<size_t>(i) + 1, std::chrono::seconds(120)));
      const auto presented = delegate.presented();
      const auto last = std::find_if(presented.rbegin(), presented.rend(),
                                     [](const playertest::Presented& p) { return p.preRender; });
      ASSERT_NE(last, presented.rend());
      EXPECT_EQ(last->bgraMd5, digest) << "landed on the picture at " << last->timeUs;
    }
    player->stop(false);
  }

  // The first picture ffmpeg shows of `input` (a file of the media folder).
  static std::string FirstPictureDigest(const std::string& input, const std::string& options) {
    const auto lines = testsupport::ParseFrameMd5(
        testsupport::CommandOutput("ffmpeg -nostdin -v error -threads 1 " + options + " -i '" + media->File(input) +
                                   "' -map 0:v:0 -frames:v 1 -vf format=bgra -f framemd5 - 2>/dev/null"));
    return lines.size() == 1 ? lines[0].md5 : std::string();
  }

  static netpeer::TempDir* media;
  static netpeer::NginxPeer* nginx;
  std::shared_ptr<velora::VeloraSettings> settings = std::make_shared<velora::VeloraSettings>();
  playertest::TestPlatformDelegate delegate;
  playertest::RecordingStatsProvider stats;
  playertest::RecordingObserver observer;
  std::shared_ptr<r2::MediaPlayer> player;
};

netpeer::TempDir* PlayerHttpEndToEndTest::media = nullptr;
netpeer::NginxPeer* PlayerHttpEndToEndTest::nginx = nullptr;

TEST_F(PlayerHttpEndToEndTest, Mp4OverHttpPlaysToTheEnd) {
  PlayToEnd(nginx->url("/v/clip.mp4"));
  if (HasFatalFailure()) return;
  ExpectPlayedInOrder();
}

// The source's byte counts come from the download side: the served file's
// size, and at the end of the play no more downloaded than that.
TEST_F(PlayerHttpEndToEndTest, SourceSizeIsTheServedFilesSize) {
  const auto fileSize = static_cast<int64_t>(std::filesystem::file_size(media->File("clip.mp4")));
  std::string answer;
  PlayToEnd(nginx->url("/v/clip.mp4"), [&] { answer = player->getVeloraSetting("ro.instance.datasouce_size", ""); });
  if (HasFatalFailure()) return;
  const auto json = nlohmann::json::parse(answer);
  EXPECT_EQ(json.at("total_bytes").get<int64_t>(), fileSize) << answer;
  EXPECT_GT(json.at("downloaded_bytes").get<int64_t>(), 0) << answer;
  EXPECT_LE(json.at("downloaded_bytes").get<int64_t>(), fileSize) << answer;
  EXPECT_GE(json.at("header_wrote_bytes").get<int64_t>(), 0) << answer;
}

TEST_F(PlayerHttpEndToEndTest, HlsSetPlaysToTheEnd) {
  PlayToEnd(nginx->url("/hls/index.m3u8"));
  if (HasFatalFailure()) return;
  ExpectPlayedInOrder();
}

// A plain seek in HLS lands on the key frame at or before the target, not
// at the start of the segment that holds it.
TEST_F(PlayerHttpEndToEndTest, HlsSeeksLandOnTheKeyFrameAtOrBeforeTheTarget) {
  StartPausedSeekSet();
  if (HasFatalFailure()) return;
  const auto reference = testsupport::BgraFrameMd5Of(media->File("numbers.mp4"));
  ASSERT_EQ(reference.size(), 200u);
  ExpectSeeksLandOn(false, [&](int64_t targetUs) {
    // Ten pictures a key frame, twenty a second.
    const auto key = static_cast<size_t>(targetUs / 500000 * 10);
    return key < reference.size() ? reference[key].md5 : std::string();
  });
}

// A precise seek in HLS shows what `ffmpeg -ss` shows first for the target
// in the same set. (Asked of the MP4 the set was cut from, ffmpeg can answer
// a picture earlier: a target up to half a tick past a picture is on it, and
// the MP4's ticks are 98 us, the set's 11 us.)
TEST_F(PlayerHttpEndToEndTest, HlsPreciseSeeksLandOnThePictureFfmpegShows) {
  StartPausedSeekSet();
  if (HasFatalFailure()) return;
  ExpectSeeksLandOn(true, [](int64_t targetUs) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.6f", static_cast<double>(targetUs) / 1e6);
    return FirstPictureDigest("seekset/index.m3u8", std::string("-ss ") + seconds);
  });
}

// A plug-in subtitle served over HTTP becomes a track of the playing item,
// and a later player restores it as the subtitle choice once it is added.
TEST_F(PlayerHttpEndToEndTest, PluginSubtitleFromTheServerIsAddedAndRestored) {
  settings->__setPresetValue("vl_ds_retry_count", "1");
  settings->__setPresetValue("vl_ds_retry_sleep", "0");
  player = std::make_shared<r2::MediaPlayer>(nginx->url("/v/clip.mp4"), &delegate, &stats, settings);
  player->setObserver(&observer);
  player->setPlayerBornTimeUs(player->nowUs());
  ASSERT_EQ(player->prepare(true, 0), 0);
  ASSERT_EQ(observer.waitForPrefix("prepareEnd", std::chrono::seconds(120)), "prepareEnd async 0");
  const size_t embedded = player->dataSource()->getTrackCount();
  const std::string json =
      "{\"subtitle_id\":\"srv-1\",\"subtitle_type\":\"srt\",\"subtitle_url\":\"" + nginx->url("/sub/extra.srt") + "\"}";
  player->setVeloraSetting("rw.instance.add_subtitle", json);
  // Restoring a choice of "srv-1" queues behind the add.
  auto last = std::make_shared<velora::trackkit::ScriptedTrack>();
  last->getMetaData().setInt32(velora::MediaMetaData::KEY_TRACK_TYPE, 3);
  last->getMetaData().setInt32(velora::MediaMetaData::KEY_IS_PLUGIN, 1);
  last->getMetaData().setString(velora::MediaMetaData::KEY_RESOURCE_ID, "srv-1");
  EXPECT_TRUE(player->selectBestMatchTrack(last));
  ASSERT_TRUE(observer.waitFor("subtitleResult 0", 1, std::chrono::seconds(120)))
      << ::testing::PrintToString(observer.names());
  ASSERT_EQ(player->dataSource()->getTrackCount(), embedded + 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // hang guard
  while (player->getSubtitlePlayerIndex() == -1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(player->getSubtitlePlayerIndex(), static_cast<int32_t>(embedded));
  player->stop(false);
}

// Stopped before it started: the record carries what preparation fetched and
// how long ago initialisation began.
TEST_F(PlayerHttpEndToEndTest, StoppedBeforeStartReportsPreparedBytes) {
  player = std::make_shared<r2::MediaPlayer>(nginx->url("/v/clip.mp4"), &delegate, &stats, settings);
  player->setObserver(&observer);
  player->setPlayerBornTimeUs(player->nowUs());
  ASSERT_EQ(player->prepare(true, 0), 0);
  ASSERT_EQ(observer.waitForPrefix("prepareEnd", std::chrono::seconds(120)), "prepareEnd async 0");
  player->stop(false);
  const auto records = stats.records();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].count("a_prepare_bytes"), 1u) << ::testing::PrintToString(records[0]);
  EXPECT_GT(std::stoll(records[0].at("a_prepare_bytes")), 0);
  EXPECT_EQ(records[0].count("a_i_sp_t"), 1u);
  EXPECT_EQ(records[0].count("a_i_st_t"), 0u);
}

// Servers that never answer in full, with a short network time-out: the first playlist fetch stalls after 40 % of its
// body, or promises 5,000 bytes more than it sends and holds the connection; the host's name does not resolve (the
// process's DNS hook answers for the reserved .invalid names, so no lookup leaves the machine); a live playlist's
// reload stalls after the first answer. Each play ends in its error within a few time-outs, with no open tried again;
// the live play shows its pictures first.
class PlayerServerFaultTest : public PlayerHttpEndToEndTest {
 protected:
  static void SetUpTestSuite() {
    media = new netpeer::TempDir();
    netpeer::RunOrThrow("sh '" + std::string(testsupport::SourceDir()) + "/tests/player/make_frame_number_clip.sh' '" +
                        media->File("numbers.mp4") + "' 300 10 10");
    netpeer::RunOrThrow("cd '" + media->path() +
                        "' && ffmpeg -nostdin -v error -y -i numbers.mp4 -c copy -f hls -hls_time 1 "
                        "-hls_list_size 0 index.m3u8");
    // The same set as a live playlist: no end tag.
    std::string live = media->Read("index.m3u8");
    live.erase(live.find("#EXT-X-ENDLIST"));
    media->Write("live.m3u8", live);
    faults = new netpeer::PeerProcess(
        std::vector<std::string>{"python3", netpeer::NetPeerDir() + "/fault_server.py", media->path()}, true);
  }
  static void TearDownTestSuite() {
    delete faults;
    delete media;
  }
  void SetUp() override {
    PlayerHttpEndToEndTest::SetUp();
    savedTimeout = velora::VeloraSettings::getGlobal("rw.global.vl_timeout", "");
    // The process's resolver first, so that the hook set here stays.
    net::qo::NetManagerAdapter::Instance();
    net::qo::FFmpegNetRequest::setDnsFetcher(
        [](const std::string& host, int, net::urllayer::AVIOAddrInfo*, int64_t, const std::function<bool()>&) {
          return host.ends_with(".invalid") ? kNoSuchName : net::urllayer::kDnsResolveYourself;
        });
  }
  void TearDown() override {
    net::qo::FFmpegNetRequest::setDnsFetcher([](const std::string& host, int port, net::urllayer::AVIOAddrInfo* result,
                                                int64_t timeoutUs, const std::function<bool()>& cancel) {
      return ::DNSManager::instance().fetchDNS(host, port, result, timeoutUs, cancel);
    });
    velora::VeloraSettings::setGlobal("rw.global.vl_timeout", savedTimeout);
    PlayerHttpEndToEndTest::TearDown();
  }

  static constexpr int64_t kOneSecondUs = 1000000;
  // What the DNS manager answers when it found no address.
  static constexpr int kNoSuchName = 4;
  static netpeer::TempDir* media;
  static netpeer::PeerProcess* faults;
  std::string savedTimeout;
};

netpeer::TempDir* PlayerServerFaultTest::media = nullptr;
netpeer::PeerProcess* PlayerServerFaultTest::faults = nullptr;

TEST_F(PlayerServerFaultTest, APlaylistThatNeverArrivesEndsInItsErrorWithinTheTimeOut) {
  struct Row {
    const char* name;
    std::string url;
    int64_t timeOutUs;
    bool prepares;   // the play starts before the fault
    int error;       // what the prepare or the play ends with
    size_t retries;  // opens tried again
  };
  const std::string base = "http://127.0.0.1:" + std::to_string(faults->port());
  const Row rows[] = {
      {"stalled playlist", base + "/stall40/index.m3u8", kOneSecondUs, false, -ETIMEDOUT, 1},
      {"lying length", base + "/overlen/index.m3u8", kOneSecondUs, false, -ETIMEDOUT, 1},
      // A time-out longer than the request's own tries of the name, which
      // end in their error.
      {"unknown host", "http://no-such-host.invalid:" + std::to_string(faults->port()) + "/ok/index.m3u8",
       3 * kOneSecondUs, false, -velora::status::kNetErrorConnect1, 0},
      {"stalled live reload", base + "/reloadstall/live.m3u8", kOneSecondUs, true, -ETIMEDOUT, 0},
  };
  // The quiet time is a few time-outs; the guard is ten times that.
  constexpr auto kHangGuard = std::chrono::seconds(60);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    velora::VeloraSettings::setGlobal("rw.global.vl_timeout", std::to_string(row.timeOutUs));
    playertest::RecordingObserver observer;
    playertest::TestPlatformDelegate delegate;
    player = std::make_shared<r2::MediaPlayer>(row.url, &delegate, &stats, settings);
    player->setObserver(&observer);
    player->setPlayerBornTimeUs(player->nowUs());
    ASSERT_EQ(player->prepare(true, 0), 0);
    const std::string prepared = observer.waitForPrefix("prepareEnd", kHangGuard);
    if (!row.prepares) {
      EXPECT_EQ(prepared, "prepareEnd async " + std::to_string(row.error))
          << ::testing::PrintToString(observer.names());
    } else {
      ASSERT_EQ(prepared, "prepareEnd async 0");
      player->notifyOnPrepared(player->nowUs());
      player->startMediaTrackAndDataSource();
      ASSERT_EQ(player->start(), 0);
      ASSERT_TRUE(player->play());
      const std::string error = observer.waitForPrefix("error ", kHangGuard);
      EXPECT_EQ(error.substr(error.rfind(' ') + 1), std::to_string(row.error))
          << ::testing::PrintToString(observer.names());
      EXPECT_GT(delegate.presented().size(), 0u) << "the pictures before the stall";
      EXPECT_EQ(observer.count("endOfStream"), 0u);
    }
    // A time-out is tried once more (it may have been a slow answer), a
    // name with no address not at all.
    size_t retries = 0;
    for (const std::string& name : observer.names()) retries += name.rfind("retry ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(retries, row.retries) << ::testing::PrintToString(observer.names());
    player->stop(false);
    player.reset();
  }
}

}  // namespace
}  // namespace e2etest
