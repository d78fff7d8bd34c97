// The live playlist updater over the real request layer: ffmpeg writes a
// live playlist (five one-second segments, old ones deleted) that nginx
// serves on the loopback; the updater must keep picking up new versions.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>

#include "ostreo/r2/src/download/dl_m3u8_live_playlist_updater.h"
#include "ostreo/turbo/test_support.h"
#include "tests/net/net_peers.h"

namespace live_playlist_peer_test {

using turbo::testkit::waitUntil;

// Builds whole-playlist range tasks on the process's request layer.
class PeerPlaylistProvider : public velora::DLParamProvider {
 public:
  void requestProxyInfo(net::qo::ns_proxy_info*) override {}
  std::shared_ptr<dl::DLTask> createHlsPlaylistDLTask(const std::string& url) override {
    // Counts the requests for a task, not the fetches that succeed, so early tries that find no
    // playlist yet are included.
    created.fetch_add(1);
    return std::make_shared<dl::DLTask>("live", url, "", "GET", "", 1, -1, -1, -1, "", "", "");
  }
  // Atomic so that the test can read it whichever thread the updater builds its tasks on.
  std::atomic<int> created{0};
};

// -1 when the text is not a playlist with a media sequence.
long long MediaSequence(const std::string& playlist) {
  // Static because the wait predicates call this again and again, and the pattern need be compiled
  // just once.
  static const std::regex kSequence("#EXT-X-MEDIA-SEQUENCE:([0-9]+)");
  std::smatch match;
  // rfind from position 0 can match at offset 0 alone, so this is a starts-with test. Empty text,
  // as before the first fetch, fails it and gives -1.
  if (playlist.rfind("#EXTM3U", 0) != 0 || !std::regex_search(playlist, match, kSequence)) return -1;
  // The pattern captures digits only, so the result is never negative and cannot be mistaken for
  // the -1 above.
  return std::stoll(match[1].str());
}

size_t SegmentCount(const std::string& playlist) {
  size_t count = 0;
  for (size_t at = playlist.find("#EXTINF"); at != std::string::npos; at = playlist.find("#EXTINF", at + 1)) {
    count += 1;
  }
  return count;
}

TEST(LivePlaylistPeerTest, UpdaterFollowsAPlaylistThatFfmpegKeepsRewriting) {
  // The empty placeholder puts something under live/, the directory ffmpeg is pointed at next.
  netpeer::NginxPeer nginx(std::vector<std::pair<std::string, std::string>>{{"live/.keep", ""}});
  const std::string dir = nginx.wwwPath() + "/live";
  // The -re flag paces the endless test source at its own speed; without it segments would be
  // written as fast as they encode. HLS segments are cut at key frames, so -g 10 at 10 frames a
  // second allows a cut every second, which -hls_time 1 needs.
  netpeer::PeerProcess ffmpeg({"ffmpeg",
                               "-hide_banner",
                               "-loglevel",
                               "error",
                               "-re",
                               "-f",
                               "lavfi",
                               "-i",
                               "testsrc=size=64x48:rate=10",
                               "-c:v",
                               "mpeg2video",
                               "-g",
                               "10",
                               "-f",
                               "hls",
                               "-hls_time",
                               "1",
                               "-hls_list_size",
                               "5",
                               "-hls_flags",
                               "delete_segments",
                               dir + "/index.m3u8"},
                              false, nginx.port());

  auto provider = std::make_shared<PeerPlaylistProvider>();
  auto updater = std::make_shared<dl::DLM3u8LivePlaylistUpdater>(nginx.url("/live/index.m3u8"), provider);
  updater->setPlaylistDuration(3000000);  // reload every second
  updater->start();

  long long first = -1;
  // Polling may begin before ffmpeg has written its first playlist, so the predicate accepts -1
  // and tries again.
  ASSERT_TRUE(waitUntil(
      [&] {
        first = MediaSequence(updater->getLatestPlaylistData());
        return first >= 0;
      },
      std::chrono::seconds(60)))
      << "no playlist fetched";
  std::string later;
  ASSERT_TRUE(waitUntil(
      [&] {
        later = updater->getLatestPlaylistData();
        // The sequence grows when a segment leaves the five-entry list. From a first value of 0,
        // reaching 2 takes seven segments (0 to 6, the last five listed), so about seven seconds
        // of video.
        return MediaSequence(later) >= first + 2;
      },
      std::chrono::seconds(60)))
      << "the playlist did not move on from sequence " << first;
  updater->stop();

  EXPECT_FALSE(updater->isStoppedByErrors());
  EXPECT_GE(SegmentCount(later), 1u);
  EXPECT_LE(SegmentCount(later), 5u);
  // Two different versions already need two fetches; the third shows that the updater polls beyond
  // the bare minimum.
  EXPECT_GE(provider->created.load(), 3);
  size_t served = 0;
  for (const auto& line : nginx.accessLog()) {
    // Counts full answers in the server's own log, so tries answered with another status before
    // the playlist existed do not count.
    if (line.find("/live/index.m3u8 200") != std::string::npos) served += 1;
  }
  EXPECT_GE(served, 2u);
}

}  // namespace live_playlist_peer_test
