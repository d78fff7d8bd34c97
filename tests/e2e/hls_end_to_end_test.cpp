// HLS sets made by ffmpeg, served by nginx, read by stock libavformat through
// the read-through callbacks over the real download manager. Every packet
// must equal the one a direct read of the files gives; a set with a missing
// segment must end, never hang.

#include <gtest/gtest.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ostreo/r2/src/config/player_config.h"
#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/demux/read_through_input.h"
#include "ostreo/r2/src/download/cache/dl_cache_ops.h"
#include "ostreo/r2/src/download/task/dl_m3u8_live_playlist_updater.h"
#include "ostreo/r2/src/download/hls/dl_hls_session.h"
#include "ostreo/r2/src/download/manager/dl_manager.h"
#include "ostreo/r2/src/download/manager/dl_manager_wrapper.h"
#include "tests/support/net_peers.h"

namespace hlse2e {
namespace {

namespace fs = std::filesystem;

// Generous: the whole read runs under sanitizers on shared cores.
constexpr auto kHangGuard = std::chrono::seconds(240);

struct Packet {
  int stream = 0;
  int64_t pts = 0;
  int64_t dts = 0;
  int size = 0;
  int flags = 0;
  uint64_t digest = 0;
  bool operator==(const Packet&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Packet& p) {
  return out << "{" << p.stream << " pts " << p.pts << " dts " << p.dts << " size " << p.size << " flags " << p.flags
             << " digest " << p.digest << "}";
}

uint64_t fnv1a(const uint8_t* data, int size) {
  uint64_t h = 1469598103934665603ull;
  for (int i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

struct Outcome {
  int openResult = 0;
  int lastResult = 0;
  std::vector<Packet> packets;
};

// Reads `limit` packets (all when negative).
void readAll(AVFormatContext* context, Outcome& out, int limit = -1) {
  AVPacket* packet = av_packet_alloc();
  while (limit-- != 0 && (out.lastResult = av_read_frame(context, packet)) >= 0) {
    out.packets.push_back({packet->stream_index, packet->pts, packet->dts, packet->size, packet->flags,
                           fnv1a(packet->data, packet->size)});
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
}

using Reader = std::function<void(AVFormatContext*, Outcome&)>;

// A few packets, a seek to `seconds` after the start, then the rest.
Reader readAcrossSeek(double seconds) {
  return [seconds](AVFormatContext* context, Outcome& out) {
    readAll(context, out, 10);
    const int64_t start = context->start_time != AV_NOPTS_VALUE ? context->start_time : 0;
    const int seek =
        av_seek_frame(context, -1, start + static_cast<int64_t>(seconds * AV_TIME_BASE), AVSEEK_FLAG_BACKWARD);
    if (seek < 0) {
      out.lastResult = seek;
      return;
    }
    readAll(context, out);
  };
}

Outcome readDirect(const std::string& path, const Reader& reader = {}) {
  Outcome out;
  AVFormatContext* context = nullptr;
  // Key files have no media file name ending.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "allowed_extensions", "ALL", 0);
  out.openResult = avformat_open_input(&context, path.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (out.openResult < 0) return out;
  avformat_find_stream_info(context, nullptr);
  if (reader) {
    reader(context, out);
  } else {
    readAll(context, out);
  }
  avformat_close_input(&context);
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class HlsEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v ffmpeg >/dev/null && command -v nginx >/dev/null") != 0) {
      GTEST_SKIP() << "ffmpeg or nginx missing";
    }
    dir = (fs::path(::testing::TempDir()) / ("hls_e2e_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
              .string();
    fs::remove_all(dir);
    fs::create_directories(dir + "/set");
    PlayerConfig::initStoragePath(dir + "/storage");
    PlayerConfig::setConfigCacheDir(dir + "/cache");
    CacheUtils::setAllowingPlayingDownload(true);
    dl::DLManager::registerFactory();
  }
  void TearDown() override {
    velora::DLManagerWrapper::setManagerFactory(nullptr);
    if (!dir.empty()) fs::remove_all(dir);
  }

  // Two seconds (or `seconds`) of video and audio in half-second segments.
  void make(const std::string& options, const std::string& output = "index.m3u8", int seconds = 2) {
    const std::string duration = std::to_string(seconds);
    const std::string command =
        "cd '" + dir +
        "/set' && ffmpeg -nostdin -v error -f lavfi -i testsrc=size=160x120:rate=25:duration=" + duration +
        " -f lavfi -i sine=frequency=440:sample_rate=8000:duration=" + duration +
        " -c:v libx264 -preset ultrafast -g 5 "
        "-c:a aac -ac 1 -f hls -hls_time 0.5 -hls_list_size 0 " +
        options + " " + output;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // The set's files as nginx serves them under /v/, less `skip`.
  std::vector<std::pair<std::string, std::string>> served(const std::string& skip = "") {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : fs::directory_iterator(dir + "/set")) {
      const std::string name = entry.path().filename().string();
      if (name != skip) files.emplace_back("v/" + name, readFile(entry.path().string()));
    }
    return files;
  }

  std::vector<std::string> segmentNames() {
    std::vector<std::string> names;
    std::istringstream lines(readFile(dir + "/set/index.m3u8"));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line[0] != '#') names.push_back(line);
    }
    return names;
  }

  // Reads the whole set through the bridge on a worker thread; aborts the
  // input and fails when the guard runs out.
  Outcome readThroughBridge(const std::string& url, const std::string& cacheKey, const Reader& reader = {}) {
    Outcome out;
    velora::ReadThroughInput input;
    auto work = std::async(std::launch::async, [&] {
      out.openResult = input.open(url, {{"cache_key", cacheKey}});
      if (out.openResult != 0) return;
      avformat_find_stream_info(input.formatContext(), nullptr);
      if (reader) {
        reader(input.formatContext(), out);
      } else {
        readAll(input.formatContext(), out);
      }
    });
    if (work.wait_for(kHangGuard) != std::future_status::ready) {
      input.abort();
      work.wait();
      ADD_FAILURE() << "the read did not end; " << out.packets.size() << " packets read";
    }
    return out;
  }

  // A cache file of the resource `key`: complete, and its bytes. The last
  // segment's index is saved by the writer after the reader has closed, so
  // this waits for it (the time only guards against a hang).
  static bool cachedFile(const std::string& key, const std::string& index, std::string* bytes) {
    const auto end = std::chrono::steady_clock::now() + kHangGuard / 24;
    for (;;) {
      if (cachedFileNow(key, index, bytes)) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  static bool cachedFileNow(const std::string& key, const std::string& index, std::string* bytes) {
    DLCacheOps ops(key);
    ops.setCacheUtils(std::make_shared<CacheUtils>());
    bool userFile = false;
    // A segment's file lies in the folder its resource's index names.
    if (ops.loadIndex(key, userFile, false) != 0 || ops.loadIndex(index, userFile, true) != 0) return false;
    *bytes = readFile(ops.getFileFullPath(index));
    return ops.isSaveComplete(index);
  }

  int requestsOf(const netpeer::NginxPeer& nginx, const std::string& uri) {
    int n = 0;
    for (const auto& line : nginx.accessLog()) {
      std::istringstream in(line);
      std::string connection, count, path;
      in >> connection >> count >> path;
      if (path == uri) ++n;
    }
    return n;
  }

  std::string dir;
};

TEST_F(HlsEndToEndTest, EveryPacketMatchesADirectReadOfTheFiles) {
  ASSERT_NO_FATAL_FAILURE(make(""));
  const Outcome direct = readDirect(dir + "/set/index.m3u8");
  ASSERT_EQ(direct.openResult, 0);
  ASSERT_GT(direct.packets.size(), 50u);
  netpeer::NginxPeer nginx(served());
  const Outcome bridged = readThroughBridge(nginx.url("/v/index.m3u8"), "hls_plain");
  ASSERT_EQ(bridged.openResult, 0);
  EXPECT_EQ(bridged.lastResult, AVERROR_EOF);
  ASSERT_EQ(bridged.packets.size(), direct.packets.size());
  for (size_t i = 0; i < direct.packets.size(); ++i) ASSERT_EQ(bridged.packets[i], direct.packets[i]) << i;
}

// A second input joins a download under way through the same cache key (and
// becomes its main user), then is aborted and left open. The first input
// still reads every segment: the join must not take the set for complete
// because its playlist is, and the abort ends only the aborted input's reads.
TEST_F(HlsEndToEndTest, AnInputThatJoinsLateAndIsAbortedLeavesAnotherReadWhole) {
  ASSERT_NO_FATAL_FAILURE(make("", "index.m3u8", 4));
  const Outcome direct = readDirect(dir + "/set/index.m3u8");
  ASSERT_EQ(direct.openResult, 0);
  ASSERT_GT(direct.packets.size(), 100u);
  netpeer::NginxPeer nginx(served());
  const std::string url = nginx.url("/v/index.m3u8");
  velora::ReadThroughInput reader;
  velora::ReadThroughInput aborted;
  Outcome out;
  int joined = -1;
  auto work = std::async(std::launch::async, [&] {
    out.openResult = reader.open(url, {{"cache_key", "hls_shared"}});
    if (out.openResult != 0) return;
    avformat_find_stream_info(reader.formatContext(), nullptr);
    joined = aborted.open(url, {{"cache_key", "hls_shared"}});
    aborted.abort();
    readAll(reader.formatContext(), out);
  });
  if (work.wait_for(kHangGuard) != std::future_status::ready) {
    reader.abort();
    work.wait();
    ADD_FAILURE() << "the read did not end; " << out.packets.size() << " packets read";
  }
  ASSERT_EQ(out.openResult, 0);
  EXPECT_EQ(joined, 0);
  EXPECT_EQ(out.lastResult, AVERROR_EOF);
  ASSERT_EQ(out.packets.size(), direct.packets.size());
  for (size_t i = 0; i < direct.packets.size(); ++i) ASSERT_EQ(out.packets[i], direct.packets[i]) << i;
}

// The demuxer opens the variant named by a master playlist through the
// playlist open, which takes the variant over as the main download.
TEST_F(HlsEndToEndTest, AVariantOfAMasterPlaylistMatchesADirectRead) {
  ASSERT_NO_FATAL_FAILURE(make("-master_pl_name master.m3u8 -var_stream_map v:0,a:0", "stream_%v.m3u8"));
  const Outcome direct = readDirect(dir + "/set/master.m3u8");
  ASSERT_EQ(direct.openResult, 0);
  ASSERT_GT(direct.packets.size(), 50u);
  netpeer::NginxPeer nginx(served());
  const Outcome bridged = readThroughBridge(nginx.url("/v/master.m3u8"), "hls_master");
  ASSERT_EQ(bridged.openResult, 0);
  EXPECT_EQ(bridged.lastResult, AVERROR_EOF);
  ASSERT_EQ(bridged.packets.size(), direct.packets.size());
  for (size_t i = 0; i < direct.packets.size(); ++i) ASSERT_EQ(bridged.packets[i], direct.packets[i]) << i;
}

// The demuxer reads every rendition of a master playlist side by side: two
// variants, or a video variant with an audio group. Each keeps its own
// segments and read position, so both read like the files themselves.
TEST_F(HlsEndToEndTest, MastersWithSeveralRenditionsMatchADirectRead) {
  struct Case {
    const char* name;
    const char* options;
    const char* output;
    size_t renditions;
  };
  const Case cases[] = {
      {"two variants",
       "-map 0:v -map 1:a -map 0:v -map 1:a -b:v:0 300k -b:v:1 100k -var_stream_map 'v:0,a:0 v:1,a:1' "
       "-master_pl_name master.m3u8 -hls_segment_filename 'v%v_%03d.ts'",
       "v%v.m3u8", 2},
      {"audio group",
       "-map 0:v -map 1:a -var_stream_map 'a:0,agroup:aud v:0,agroup:aud' -master_pl_name master.m3u8 "
       "-hls_segment_filename 's%v_%03d.ts'",
       "s%v.m3u8", 2},
      {"two fragmented MP4 variants, each with its init section",
       "-map 0:v -map 1:a -map 0:v -map 1:a -b:v:0 300k -b:v:1 100k -var_stream_map 'v:0,a:0 v:1,a:1' "
       "-master_pl_name master.m3u8 -hls_segment_type fmp4 -hls_fmp4_init_filename 'init_%v.mp4' "
       "-hls_segment_filename 'f%v_%03d.m4s'",
       "f%v.m3u8", 2},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir + "/set");
    fs::create_directories(dir + "/set");
    ASSERT_NO_FATAL_FAILURE(make(c.options, c.output));
    const std::string master = readFile(dir + "/set/master.m3u8");
    ASSERT_NE(master.find("#EXT-X-STREAM-INF"), std::string::npos) << master;
    const Outcome direct = readDirect(dir + "/set/master.m3u8");
    ASSERT_EQ(direct.openResult, 0);
    ASSERT_GT(direct.packets.size(), 50u);
    std::set<int> streams;
    for (const Packet& p : direct.packets) streams.insert(p.stream);
    ASSERT_GE(streams.size(), c.renditions);
    netpeer::NginxPeer nginx(served());
    const Outcome bridged = readThroughBridge(nginx.url("/v/master.m3u8"), "hls_renditions" + std::to_string(run++));
    ASSERT_EQ(bridged.openResult, 0);
    EXPECT_EQ(bridged.lastResult, AVERROR_EOF);
    ASSERT_EQ(bridged.packets.size(), direct.packets.size());
    for (size_t i = 0; i < direct.packets.size(); ++i) ASSERT_EQ(bridged.packets[i], direct.packets[i]) << i;
  }
}

// Variants of a master playlist that name the same segments: two media
// playlists over one set of segments, one media playlist listed twice, and
// many variants over one set. The demuxer reads each variant on its own
// and every variant gets the segments' own packets, as with a file each.
TEST_F(HlsEndToEndTest, VariantsSharingSegmentsMatchADirectRead) {
  // Segments of several demuxer reads each, so that the variants' reads
  // interleave within a segment.
  ASSERT_NO_FATAL_FAILURE(make("-s 640x360 -b:v 1M -hls_time 1 -hls_segment_filename 'seg%d.ts'", "index.m3u8", 6));
  const std::string media = readFile(dir + "/set/index.m3u8");
  struct Case {
    const char* name;
    std::vector<std::string> variants;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 22; ++i) many.push_back("m" + std::to_string(i) + ".m3u8");
  const Case cases[] = {
      {"two playlists over one set", {"a.m3u8", "b.m3u8"}},
      {"one playlist listed twice", {"index.m3u8", "index.m3u8"}},
      {"22 playlists over one set", many},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string master = "#EXTM3U\n";
    int bandwidth = 100000;
    for (const std::string& variant : c.variants) {
      if (variant != "index.m3u8") {
        std::ofstream(dir + "/set/" + variant, std::ios::binary) << media;
      }
      master += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(bandwidth += 1000) + "\n" + variant + "\n";
    }
    std::ofstream(dir + "/set/master.m3u8", std::ios::binary) << master;
    const Outcome direct = readDirect(dir + "/set/master.m3u8");
    ASSERT_EQ(direct.openResult, 0);
    ASSERT_GT(direct.packets.size(), 50u);
    netpeer::NginxPeer nginx(served());
    const Outcome bridged = readThroughBridge(nginx.url("/v/master.m3u8"), "hls_shared" + std::to_string(run++));
    ASSERT_EQ(bridged.openResult, 0);
    EXPECT_EQ(bridged.lastResult, AVERROR_EOF);
    ASSERT_EQ(bridged.packets.size(), direct.packets.size());
    for (size_t i = 0; i < direct.packets.size(); ++i) ASSERT_EQ(bridged.packets[i], direct.packets[i]) << i;
  }
}

TEST_F(HlsEndToEndTest, FragmentedMp4WithAnInitSectionMatchesADirectRead) {
  ASSERT_NO_FATAL_FAILURE(make("-hls_segment_type fmp4 -hls_fmp4_init_filename init.mp4"));
  ASSERT_NE(readFile(dir + "/set/index.m3u8").find("#EXT-X-MAP"), std::string::npos);
  const Outcome direct = readDirect(dir + "/set/index.m3u8");
  ASSERT_EQ(direct.openResult, 0);
  ASSERT_GT(direct.packets.size(), 50u);
  netpeer::NginxPeer nginx(served());
  const Outcome bridged = readThroughBridge(nginx.url("/v/index.m3u8"), "hls_fmp4");
  ASSERT_EQ(bridged.openResult, 0);
  EXPECT_EQ(bridged.lastResult, AVERROR_EOF);
  ASSERT_EQ(bridged.packets.size(), direct.packets.size());
  for (size_t i = 0; i < direct.packets.size(); ++i) ASSERT_EQ(bridged.packets[i], direct.packets[i]) << i;
}

TEST_F(HlsEndToEndTest, AMissingSegmentEndsTheReadWithoutItsPackets) {
  ASSERT_NO_FATAL_FAILURE(make(""));
  const auto names = segmentNames();
  ASSERT_GE(names.size(), 3u);
  const Outcome direct = readDirect(dir + "/set/index.m3u8");
  netpeer::NginxPeer nginx(served(names[1]));
  const Outcome bridged = readThroughBridge(nginx.url("/v/index.m3u8"), "hls_missing");
  ASSERT_EQ(bridged.openResult, 0);
  // The segment fails after its retries; the demuxer skips it and reads on
  // to the end.
  int missingRequests = 0;
  for (const auto& line : nginx.accessLog()) {
    if (line.find("/v/" + names[1] + " ") == std::string::npos) continue;
    ++missingRequests;
    EXPECT_NE(line.find(" 404"), std::string::npos) << line;
  }
  EXPECT_GE(missingRequests, 2);
  EXPECT_EQ(bridged.lastResult, AVERROR_EOF);
  EXPECT_LT(bridged.packets.size(), direct.packets.size());
  ASSERT_FALSE(bridged.packets.empty());
  EXPECT_EQ(bridged.packets.back(), direct.packets.back());
  // Where the gap joins two segments the stream demuxer may flag a packet
  // as corrupt; every other packet is one of the files'.
  for (const Packet& p : bridged.packets) {
    if ((p.flags & AV_PKT_FLAG_CORRUPT) != 0) continue;
    EXPECT_NE(std::find(direct.packets.begin(), direct.packets.end(), p), direct.packets.end()) << p;
  }
}

// Playlists whose first answer goes wrong: cut at 40 %, cut after a stall,
// or announcing more bytes than it has. A playlist is complete only once all
// its bytes came, so an on-demand playlist stays one and reads to its end; a
// playlist that cannot be had whole ends in an error, never in a hang.
TEST_F(HlsEndToEndTest, PlaylistsCutOrMisSizedReadAsOnDemandOrFail) {
  // Long enough that a live start, near the end, would miss most of it.
  ASSERT_NO_FATAL_FAILURE(make("", "index.m3u8", 8));
  const Outcome direct = readDirect(dir + "/set/index.m3u8");
  ASSERT_EQ(direct.openResult, 0);
  ASSERT_GT(direct.packets.size(), 50u);
  netpeer::PeerProcess faults(
      std::vector<std::string>{"python3", netpeer::NetPeerDir() + "/fault_server.py", dir + "/set"}, true);
  const std::string base = "http://127.0.0.1:" + std::to_string(faults.port());
  int run = 0;
  for (const char* path : {"/cut40/index.m3u8", "/stallcut/index.m3u8"}) {
    SCOPED_TRACE(path);
    const Outcome bridged = readThroughBridge(base + path, "hls_cut" + std::to_string(run++));
    ASSERT_EQ(bridged.openResult, 0);
    EXPECT_EQ(bridged.lastResult, AVERROR_EOF);
    ASSERT_EQ(bridged.packets.size(), direct.packets.size());
    for (size_t i = 0; i < direct.packets.size(); ++i) ASSERT_EQ(bridged.packets[i], direct.packets[i]) << i;
  }
  const Outcome oversized = readThroughBridge(base + "/biglen/index.m3u8", "hls_biglen");
  EXPECT_EQ(oversized.openResult, -416);
}

// Every answer that starts at a file's first byte is cut half-way: a
// segment (and the playlist) must resume from the byte it reached, or it
// never comes whole and its packets are lost.
TEST_F(HlsEndToEndTest, SegmentsCutShortResumeFromTheByteReached) {
  ASSERT_NO_FATAL_FAILURE(make("", "index.m3u8", 4));
  const Outcome direct = readDirect(dir + "/set/index.m3u8");
  ASSERT_EQ(direct.openResult, 0);
  ASSERT_GT(direct.packets.size(), 50u);
  netpeer::PeerProcess faults(
      std::vector<std::string>{"python3", netpeer::NetPeerDir() + "/fault_server.py", dir + "/set"}, true);
  const std::string url = "http://127.0.0.1:" + std::to_string(faults.port()) + "/zerostart/index.m3u8";
  const Outcome bridged = readThroughBridge(url, "hls_resume");
  ASSERT_EQ(bridged.openResult, 0);
  EXPECT_EQ(bridged.lastResult, AVERROR_EOF);
  ASSERT_EQ(bridged.packets.size(), direct.packets.size());
  for (size_t i = 0; i < direct.packets.size(); ++i) ASSERT_EQ(bridged.packets[i], direct.packets[i]) << i;
  const auto names = segmentNames();
  for (size_t n = 0; n < names.size(); ++n) {
    std::string cached;
    EXPECT_TRUE(cachedFile("hls_resume", CacheUtils::getTsUrlHash("hls_resume", "", static_cast<int>(n)), &cached))
        << n;
    EXPECT_TRUE(cached == readFile(dir + "/set/" + names[n])) << n;
  }
}

// The segments travel and are cached encrypted, the key is fetched and
// cached through the stack as well, and the demuxer gets plain bytes. With
// an IV in the playlist, and without one (the media sequence number is the
// IV then).
TEST_F(HlsEndToEndTest, AnAes128SetMatchesADirectReadAndIsReadFromTheCacheAgain) {
  const std::string key = "0123456789abcdef";
  const std::pair<const char*, const char*> cases[] = {{"with IV", "00000000000000000000000000000001"},
                                                       {"sequence IV", ""}};
  for (const auto& [name, iv] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(dir + "/set");
    fs::create_directories(dir + "/set");
    std::ofstream(dir + "/set/k.bin", std::ios::binary) << key;
    std::ofstream(dir + "/key.info") << "k.bin\n" << dir << "/set/k.bin\n" << iv << "\n";
    ASSERT_NO_FATAL_FAILURE(make("-hls_key_info_file '" + dir + "/key.info'"));
    ASSERT_NE(readFile(dir + "/set/index.m3u8").find("METHOD=AES-128"), std::string::npos);
    const Outcome direct = readDirect(dir + "/set/index.m3u8");
    ASSERT_EQ(direct.openResult, 0);
    ASSERT_GT(direct.packets.size(), 50u);
    const auto names = segmentNames();
    netpeer::NginxPeer nginx(served());
    const std::string cacheKey = std::string("hls_aes_") + (*iv != 0 ? "iv" : "seq");

    // Segments the first open's writer saved (its indexes are written once
    // it has stopped, a moment after the close). A write pass still pending
    // at the close is dropped with the writer, so on a loaded machine the
    // last bytes may not have reached the cache.
    std::vector<bool> saved(names.size(), true);
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run == 0 ? "first open" : "second open");
      const Outcome bridged = readThroughBridge(nginx.url("/v/index.m3u8"), cacheKey);
      ASSERT_EQ(bridged.openResult, 0);
      EXPECT_EQ(bridged.lastResult, AVERROR_EOF);
      ASSERT_EQ(bridged.packets.size(), direct.packets.size());
      for (size_t i = 0; i < direct.packets.size(); ++i) ASSERT_EQ(bridged.packets[i], direct.packets[i]) << i;
      // The playlist, each segment and the key were fetched once, by the
      // first open; the second fetched again only what was not saved.
      for (size_t n = 0; n < names.size(); ++n) {
        EXPECT_EQ(requestsOf(nginx, "/v/" + names[n]), run == 0 || saved[n] ? 1 : 2) << names[n];
      }
      EXPECT_EQ(requestsOf(nginx, "/v/index.m3u8"), 1);
      EXPECT_EQ(requestsOf(nginx, "/v/k.bin"), 1);
      if (run == 0) {
        std::size_t savedCount = 0;
        for (size_t n = 0; n < names.size(); ++n) {
          std::string bytes;
          saved[n] = cachedFile(cacheKey, CacheUtils::getTsUrlHash(cacheKey, "", static_cast<int>(n)), &bytes);
          savedCount += saved[n] ? 1 : 0;
        }
        EXPECT_GT(savedCount, 0u) << "the first open saved nothing";
      }
    }
    for (size_t n = 0; n < names.size(); ++n) {
      std::string cached;
      EXPECT_TRUE(cachedFile(cacheKey, CacheUtils::getTsUrlHash(cacheKey, "", static_cast<int>(n)), &cached)) << n;
      EXPECT_TRUE(cached == readFile(dir + "/set/" + names[n])) << n << ": cached as served, encrypted";
    }
    std::string cachedKey;
    EXPECT_TRUE(cachedFile(cacheKey, CacheUtils::getM3u8KeyUrlHash(cacheKey, 0), &cachedKey));
    EXPECT_EQ(cachedKey, key);
  }
}

// A cached set whose cache files were damaged or went stale between two
// opens (a process ended mid-write, a disk cleaned behind the player's
// back): the damaged entry is dropped and fetched again, so the next open
// reads the set whole.
TEST_F(HlsEndToEndTest, ADamagedOrStaleCacheOfASetIsFetchedAgain) {
  ASSERT_NO_FATAL_FAILURE(make("-hls_segment_filename 'seg%d.ts'"));
  const Outcome direct = readDirect(dir + "/set/index.m3u8");
  ASSERT_EQ(direct.openResult, 0);
  const auto names = segmentNames();
  ASSERT_GE(names.size(), 3u);
  netpeer::NginxPeer nginx(served());
  auto dataPath = [](const std::string& key, const std::string& index) {
    DLCacheOps ops(key);
    ops.setCacheUtils(std::make_shared<CacheUtils>());
    bool userFile = false;
    if (ops.loadIndex(key, userFile, false) != 0) return std::string();
    if (index != key && ops.loadIndex(index, userFile, true) != 0) return std::string();
    return ops.getFileFullPath(index);
  };
  auto cut = [](const std::string& path) { fs::resize_file(path, fs::file_size(path) / 2); };
  auto garble = [](const std::string& path) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(64, '\x5a');
    fs::remove(CacheUtils::getBackupIndexPath(path));
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& key)> damage;
  };
  const Case cases[] = {
      {"a segment's data file gone",
       [&](const std::string& key) { fs::remove(dataPath(key, CacheUtils::getTsUrlHash(key, "", 1))); }},
      {"a segment's data file cut",
       [&](const std::string& key) { cut(dataPath(key, CacheUtils::getTsUrlHash(key, "", 1))); }},
      {"a segment's index damaged",
       [&](const std::string& key) { garble(CacheUtils().getIdxFullPath(CacheUtils::getTsUrlHash(key, "", 1))); }},
      {"the playlist's index damaged", [&](const std::string& key) { garble(CacheUtils().getIdxFullPath(key)); }},
      {"the playlist's data file cut", [&](const std::string& key) { cut(dataPath(key, key)); }},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "hls_damaged" + std::to_string(run++);
    const Outcome first = readThroughBridge(nginx.url("/v/index.m3u8"), key);
    ASSERT_EQ(first.openResult, 0);
    ASSERT_EQ(first.packets.size(), direct.packets.size());
    for (size_t n = 0; n < names.size(); ++n) {
      std::string bytes;
      ASSERT_TRUE(cachedFile(key, CacheUtils::getTsUrlHash(key, "", static_cast<int>(n)), &bytes)) << n;
    }
    c.damage(key);
    const Outcome again = readThroughBridge(nginx.url("/v/index.m3u8"), key);
    ASSERT_EQ(again.openResult, 0);
    EXPECT_EQ(again.lastResult, AVERROR_EOF);
    ASSERT_EQ(again.packets.size(), direct.packets.size());
    for (size_t i = 0; i < direct.packets.size(); ++i) ASSERT_EQ(again.packets[i], direct.packets[i]) << i;
  }
}

// Keys that change within the playlist: segments 0-2 under one key, the last
// under another, encrypted here by openssl. Each segment must be opened with
// its own key, also when a seek lands past the change.
TEST_F(HlsEndToEndTest, RotatedKeysDecryptEachSegmentAlsoAcrossASeek) {
  ASSERT_NO_FATAL_FAILURE(make("-hls_segment_filename 'plain%d.ts'"));
  const auto names = segmentNames();
  ASSERT_GE(names.size(), 4u);
  const std::string keys[] = {"00112233445566778899aabbccddeeff", "ffeeddccbbaa99887766554433221100"};
  for (int k = 0; k < 2; ++k) {
    std::string bytes;
    for (size_t i = 0; i < keys[k].size(); i += 2)
      bytes.push_back(static_cast<char>(std::stoi(keys[k].substr(i, 2), nullptr, 16)));
    std::ofstream(dir + "/set/k" + std::to_string(k) + ".bin", std::ios::binary) << bytes;
  }
  const std::string iv = "000102030405060708090a0b0c0d0e0f";
  std::istringstream lines(readFile(dir + "/set/index.m3u8"));
  std::ostringstream playlist;
  size_t segment = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("#EXTINF", 0) == 0 && (segment == 0 || segment == 3)) {
      playlist << "#EXT-X-KEY:METHOD=AES-128,URI=\"k" << segment / 3 << ".bin\",IV=0x" << iv << "\n";
    }
    if (!line.empty() && line[0] != '#') {
      const std::string name = "s" + std::to_string(segment) + ".ts";
      const std::string command = "cd '" + dir + "/set' && openssl enc -aes-128-cbc -K " + keys[segment < 3 ? 0 : 1] +
                                  " -iv " + iv + " -in " + line + " -out " + name;
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
      fs::remove(dir + "/set/" + line);
      line = name;
      ++segment;
    }
    playlist << line << "\n";
  }
  std::ofstream(dir + "/set/index.m3u8") << playlist.str();
  netpeer::NginxPeer nginx(served());

  struct Case {
    const char* name;
    Reader reader;
  };
  const Case cases[] = {{"straight through", {}}, {"seek into the second key", readAcrossSeek(1.8)}};
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome direct = readDirect(dir + "/set/index.m3u8", c.reader);
    ASSERT_EQ(direct.openResult, 0);
    ASSERT_GT(direct.packets.size(), 20u);
    const Outcome bridged =
        readThroughBridge(nginx.url("/v/index.m3u8"), "hls_rotated" + std::to_string(run++), c.reader);
    ASSERT_EQ(bridged.openResult, 0);
    EXPECT_EQ(bridged.lastResult, AVERROR_EOF);
    ASSERT_EQ(bridged.packets.size(), direct.packets.size());
    for (size_t i = 0; i < direct.packets.size(); ++i) ASSERT_EQ(bridged.packets[i], direct.packets[i]) << i;
  }
}

// A live playlist in nginx's folder whose sliding window moves one segment on
// after every fetch of it, so each refresh finds something new however fast
// or slow the refreshes come; the last window may carry the end list.
class LiveWindow {
 public:
  LiveWindow(const netpeer::NginxPeer& nginx, std::vector<std::string> entries, bool endList, size_t window = kWindow)
      : nginx_(nginx), entries_(std::move(entries)), endList_(endList), window_(window) {
    write(0);
    thread_ = std::thread([this] { run(); });
  }
  ~LiveWindow() {
    stop_ = true;
    thread_.join();
  }
  static constexpr size_t kWindow = 3;
  static constexpr const char* kUri = "/live/index.m3u8";

 private:
  void write(size_t first) {
    std::ostringstream text;
    text << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" << first << "\n";
    for (size_t i = first; i < first + window_; ++i) text << entries_[i];
    if (endList_ && first + window_ == entries_.size()) text << "#EXT-X-ENDLIST\n";
    const std::string path = nginx_.wwwPath() + kUri;
    std::ofstream(path + ".tmp", std::ios::binary) << text.str();
    fs::rename(path + ".tmp", path);
  }
  void run() {
    size_t first = 0;
    int seen = 0;
    while (!stop_) {
      int fetches = 0;
      for (const auto& line : nginx_.accessLog()) {
        if (line.find(std::string(" ") + kUri + " ") != std::string::npos) ++fetches;
      }
      if (fetches > seen) {
        seen = fetches;
        if (first + window_ < entries_.size()) write(++first);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  const netpeer::NginxPeer& nginx_;
  const std::vector<std::string> entries_;
  const bool endList_;
  const size_t window_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class HlsLiveEndToEndTest : public HlsEndToEndTest {
 protected:
  void SetUp() override {
    HlsEndToEndTest::SetUp();
    if (IsSkipped()) return;
    // The test keeps sight of the managers it made.
    velora::DLManagerWrapper::setManagerFactory([this](const std::string& key, const std::shared_ptr<CacheUtils>& c) {
      auto manager = std::make_shared<dl::DLManager>(key, c, nullptr);
      std::lock_guard lock(managersLock);
      managers.push_back(manager);
      return std::static_pointer_cast<velora::IDLManager>(manager);
    });
    ASSERT_NO_FATAL_FAILURE(makeLiveSet("-s 160x120"));
  }

  // Four seconds in half-second segments: eight, three in each window; the
  // direct read of them, their playlist entries and the files nginx serves.
  void makeLiveSet(const std::string& videoOptions) {
    fs::remove_all(dir + "/set");
    fs::create_directories(dir + "/set");
    entries.clear();
    files.clear();
    const std::string command =
        "cd '" + dir +
        "/set' && ffmpeg -nostdin -v error -f lavfi -i testsrc=size=160x120:rate=25:duration=4 "
        "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=4 -c:v libx264 -preset ultrafast -g 5 " +
        videoOptions + " -c:a aac -ac 1 -f hls -hls_time 0.5 -hls_list_size 0 index.m3u8";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    direct = readDirect(dir + "/set/index.m3u8");
    ASSERT_EQ(direct.openResult, 0);
    // Each segment's EXTINF line with its URI line.
    std::istringstream lines(readFile(dir + "/set/index.m3u8"));
    std::string extinf;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("#EXTINF", 0) == 0) extinf = line + "\n";
      if (!line.empty() && line[0] != '#') entries.push_back(extinf + line + "\n");
    }
    ASSERT_GE(entries.size(), 6u);
    for (const auto& [name, bytes] : served()) {
      if (name != "v/index.m3u8") files.emplace_back("live/" + name.substr(2), bytes);
    }
  }

  // Waits, generously, until every manager is gone; its live updater with it.
  bool managersGone() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      {
        std::lock_guard lock(managersLock);
        if (std::all_of(managers.begin(), managers.end(), [](const auto& m) { return m.expired(); })) return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::shared_ptr<dl::DLM3u8LivePlaylistUpdater> liveUpdater() {
    std::lock_guard lock(managersLock);
    for (const auto& weak : managers) {
      if (auto manager = weak.lock()) {
        if (auto updater = manager->hlsSession()->getLivePlaylistUpdater()) return updater;
      }
    }
    return nullptr;
  }

  std::string segmentUri(size_t n) {
    const std::string& entry = entries[n];
    return "/live/" + entry.substr(entry.find('\n') + 1, entry.size() - entry.find('\n') - 2);
  }

  std::mutex managersLock;
  std::vector<std::weak_ptr<dl::DLManager>> managers;
  Outcome direct;
  std::vector<std::string> entries;
  std::vector<std::pair<std::string, std::string>> files;
};

// The live updater refreshes the playlist, the segments that enter the
// window are fetched and read, and the end list ends the read.
TEST_F(HlsLiveEndToEndTest, RefreshedWindowsAreFetchedAndReadToTheEndList) {
  netpeer::NginxPeer nginx(files);
  LiveWindow window(nginx, entries, true);
  // Once the end list is read the playlist is complete and the updater gone,
  // while the input is still open.
  int32_t typeAtEnd = -1;
  bool updaterAtEnd = true;
  const Outcome bridged =
      readThroughBridge(nginx.url(LiveWindow::kUri), "hls_live", [&](AVFormatContext* context, Outcome& out) {
        readAll(context, out);
        updaterAtEnd = liveUpdater() != nullptr;
        std::lock_guard lock(managersLock);
        for (const auto& weak : managers) {
          if (auto manager = weak.lock()) typeAtEnd = manager->hlsMediaType();
        }
      });
  ASSERT_EQ(bridged.openResult, 0);
  EXPECT_EQ(bridged.lastResult, AVERROR_EOF);
  ASSERT_FALSE(bridged.packets.empty());
  EXPECT_EQ(typeAtEnd, velora::kDLMediaTypeM3u8Vod);
  EXPECT_FALSE(updaterAtEnd);
  // The last segment entered the window last, after every refresh, and
  // was fetched and read. (A slow demuxer may skip segments that left the
  // window in between, so no other segment is counted on.)
  EXPECT_EQ(bridged.packets.back(), direct.packets.back());
  EXPECT_GE(requestsOf(nginx, LiveWindow::kUri), static_cast<int>(entries.size() - LiveWindow::kWindow) + 1);
  EXPECT_GE(requestsOf(nginx, segmentUri(entries.size() - 1)), 1);
  // A live demuxer starts near the live edge and may skip what left the
  // window; every packet it gives is one of the files'.
  for (const Packet& p : bridged.packets) {
    if ((p.flags & AV_PKT_FLAG_CORRUPT) != 0) continue;
    EXPECT_NE(std::find(direct.packets.begin(), direct.packets.end(), p), direct.packets.end()) << p;
  }
  EXPECT_TRUE(managersGone());
}

// A master listing one live playlist twice: each variant reads on a slot of
// its own, so that their reads never take over each other's position. The
// window holds every segment and never moves (no segment enters or leaves,
// and no end list comes): both variants read the same packets from the live
// edge on, each one of the files'.
TEST_F(HlsLiveEndToEndTest, ALivePlaylistListedTwiceReadsAsTwoVariants) {
  // Segments of several demuxer reads each, so that the variants' reads
  // interleave within a segment.
  ASSERT_NO_FATAL_FAILURE(makeLiveSet("-s 640x360 -b:v 1M"));
  files.emplace_back("live/master.m3u8",
                     "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=100000\nindex.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=200000\n"
                     "index.m3u8\n");
  netpeer::NginxPeer nginx(files);
  LiveWindow window(nginx, entries, false, entries.size());
  // The variants' streams come in the playlist's order: video, audio. The
  // demuxer starts three segments before the live edge and holds each
  // stream's last packet until more comes: a few packets short of that.
  constexpr size_t kEach = 30;
  std::vector<Packet> variants[2];
  const Outcome bridged =
      readThroughBridge(nginx.url("/live/master.m3u8"), "hls_live_twice", [&](AVFormatContext* context, Outcome& out) {
        while (variants[0].size() < kEach || variants[1].size() < kEach) {
          readAll(context, out, 1);
          if (out.lastResult < 0 || out.packets.back().stream >= 4) return;
          Packet same = out.packets.back();
          same.stream %= 2;
          variants[out.packets.back().stream / 2].push_back(same);
        }
      });
  ASSERT_EQ(bridged.openResult, 0);
  EXPECT_EQ(bridged.lastResult, 0);
  for (const auto& packets : variants) {
    for (const Packet& p : packets) {
      EXPECT_NE(std::find(direct.packets.begin(), direct.packets.end(), p), direct.packets.end()) << p;
    }
  }
  ASSERT_GE(variants[0].size(), kEach);
  ASSERT_GE(variants[1].size(), kEach);
  variants[0].resize(kEach);
  variants[1].resize(kEach);
  EXPECT_EQ(variants[0], variants[1]);
}

// The same master over a sliding window: segments enter and leave the window
// while the variants read, and each variant's manager refreshes its own copy
// of the playlist, so that a segment may be in one's table and not yet in
// the other's. Each segment still goes to the slot of the variant that asked
// for it, never to the other's busy one: every packet either variant reads
// is one of the files', of a stream of its own.
TEST_F(HlsLiveEndToEndTest, ALivePlaylistListedTwiceReadsAsTwoVariantsInASlidingWindow) {
  ASSERT_NO_FATAL_FAILURE(makeLiveSet("-s 640x360 -b:v 1M"));
  files.emplace_back("live/master.m3u8",
                     "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=100000\nindex.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=200000\n"
                     "index.m3u8\n");
  netpeer::NginxPeer nginx(files);
  LiveWindow window(nginx, entries, true);
  const Outcome bridged = readThroughBridge(nginx.url("/live/master.m3u8"), "hls_live_twice_sliding");
  ASSERT_EQ(bridged.openResult, 0);
  EXPECT_EQ(bridged.lastResult, AVERROR_EOF);
  size_t each[2] = {};
  for (const Packet& p : bridged.packets) {
    ASSERT_LT(p.stream, 4) << p;
    ++each[p.stream / 2];
    // A segment skipped as it left the window may cut a packet short.
    if ((p.flags & AV_PKT_FLAG_CORRUPT) != 0) continue;
    Packet same = p;
    same.stream %= 2;
    EXPECT_NE(std::find(direct.packets.begin(), direct.packets.end(), same), direct.packets.end()) << p;
  }
  EXPECT_GT(each[0], 0u);
  EXPECT_GT(each[1], 0u);
}

// Closing a stream that is still live (no end list ever comes) stops its
// updater: nothing is left running to fetch the playlist again.
TEST_F(HlsLiveEndToEndTest, ClosingALiveStreamStopsItsUpdater) {
  netpeer::NginxPeer nginx(files);
  LiveWindow window(nginx, entries, false);
  std::weak_ptr<dl::DLM3u8LivePlaylistUpdater> updater;
  {
    velora::ReadThroughInput input;
    std::atomic<bool> done{false};
    auto work = std::async(std::launch::async, [&] {
      if (input.open(nginx.url(LiveWindow::kUri), {{"cache_key", "hls_live_close"}}) != 0) return;
      // Reads until a packet of a segment that entered the window after the
      // start comes (all streams count in 90 kHz ticks).
      double firstWindowSeconds = 0;
      for (size_t n = 0; n < LiveWindow::kWindow; ++n) {
        firstWindowSeconds += std::strtod(entries[n].c_str() + std::string("#EXTINF:").size(), nullptr);
      }
      const int64_t after = direct.packets.front().dts + static_cast<int64_t>(firstWindowSeconds * 90000) + 9000;
      AVPacket* packet = av_packet_alloc();
      while (av_read_frame(input.formatContext(), packet) >= 0) {
        const bool fresh = packet->dts != AV_NOPTS_VALUE && packet->dts > after;
        av_packet_unref(packet);
        if (fresh) {
          done = true;
          break;
        }
      }
      av_packet_free(&packet);
    });
    if (work.wait_for(kHangGuard) != std::future_status::ready) {
      input.abort();
      work.wait();
      FAIL() << "the live read did not reach a refreshed segment";
    }
    ASSERT_TRUE(done);
    auto running = liveUpdater();
    ASSERT_NE(running, nullptr) << "a live stream is refreshed by its updater";
    EXPECT_TRUE(running->isRunning());
    updater = running;
  }
  EXPECT_TRUE(managersGone());
  // Once the updater is gone nothing can fetch the playlist again.
  EXPECT_TRUE(updater.expired());
}

}  // namespace
}  // namespace hlse2e
