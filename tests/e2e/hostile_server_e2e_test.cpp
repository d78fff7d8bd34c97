// The whole download stack against servers that lie: lengths and range
// totals huge, negative or overflowing, spans that start elsewhere, end
// before they start or run past their body, a file replaced under a
// download, a slow drip, header floods and hostile playlists. Every open and
// read ends, in the file's bytes or an error, and the cache never holds a
// byte that is not the file's.

#include <time.h>

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/demux/dl_data_source_bridge.h"
#include "ostreo/r2/src/download/demux/read_through_input.h"
#include "ostreo/r2/src/download/cache/dl_cache_ops.h"
#include "ostreo/r2/src/download/task/dl_task.h"
#include "ostreo/turbo/log.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/command_output.h"

namespace e2etest {
namespace {

using std::chrono::seconds;

constexpr auto kHangGuard = seconds(240);

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Process CPU that a wait may cost: far above what a quiet wait takes (well
// under 0.5 s under ASan), far below what a thread spinning through it does.
constexpr double kWaitCpuBudgetSeconds = 5.0;

const std::string kMax = "9223372036854775807";
const std::string kPastMax = "9223372036854775808";
const std::string kTwentyDigits = "99999999999999999999";

class HostileServerTest : public RealStackFixture {
 protected:
  static void SetUpTestSuite() {
    media = new netpeer::TempDir();
    MakeMedia(media->File("tail.mp4"), 4, "-f mp4");
    MakeMedia(media->File("fast.mp4"), 4, "-f mp4 -movflags +faststart");
    // What the origin serves once it replaced the files: other sizes.
    MakeMedia(media->File("v2.tail.mp4"), 3, "-f mp4");
    MakeMedia(media->File("v2.fast.mp4"), 3, "-f mp4 -movflags +faststart");
    // A replacement of the same size: the same boxes, other media bytes in
    // the second half of the media data.
    for (const std::string file : {"tail.mp4", "fast.mp4"}) {
      std::string bytes = media->Read(file);
      const size_t mdat = bytes.find("mdat");
      ASSERT_NE(mdat, std::string::npos);
      const size_t size = (static_cast<size_t>(static_cast<uint8_t>(bytes[mdat - 4])) << 24) |
                          (static_cast<size_t>(static_cast<uint8_t>(bytes[mdat - 3])) << 16) |
                          (static_cast<size_t>(static_cast<uint8_t>(bytes[mdat - 2])) << 8) |
                          static_cast<size_t>(static_cast<uint8_t>(bytes[mdat - 1]));
      for (size_t i = mdat + 4 + size / 2; i < mdat - 4 + size; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
      media->Write("same." + file, bytes);
    }
    media->Write("drip.bin", netpeer::PatternBytes(40, 5));
    const std::string hls = "cd '" + media->File("") +
                            "' && ffmpeg -nostdin -v error -f lavfi -i testsrc=size=160x120:rate=25:duration=2 "
                            "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=2 -c:v libx264 -preset "
                            "ultrafast -g 5 -c:a aac -ac 1 -f hls -hls_time 0.5 -hls_list_size 0 ";
    netpeer::RunOrThrow(hls + "-hls_segment_filename 'seg%d.ts' index.m3u8");
    netpeer::RunOrThrow(hls + "-hls_flags single_file single.m3u8");
    const std::string index = media->Read("index.m3u8");
    // The replaced set: the same playlist over segments of other sizes.
    netpeer::RunOrThrow("cd '" + media->File("") +
                        "' && ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=200x150:rate=25:duration=2 "
                        "-c:v libx264 -preset ultrafast -g 5 -f hls -hls_time 0.5 -hls_list_size 0 "
                        "-hls_segment_filename 'v2.seg%d.ts' v2.set.m3u8");
    media->Write("v2.index.m3u8", index);
    // Segments swapped for ones of the same size: other bytes in the second
    // half of every packet; the playlist itself unchanged.
    media->Write("same.index.m3u8", index);
    for (int n = 0; std::filesystem::exists(media->File("seg" + std::to_string(n) + ".ts")); ++n) {
      std::string bytes = media->Read("seg" + std::to_string(n) + ".ts");
      for (size_t i = 0; i < bytes.size(); ++i) {
        if (i % 188 >= 94) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
      }
      media->Write("same.seg" + std::to_string(n) + ".ts", bytes);
    }
    // The swapped set read directly, for its packets.
    std::string sameFiles = index;
    for (size_t at = sameFiles.find("seg"); at != std::string::npos; at = sameFiles.find("seg", at + 8)) {
      sameFiles.insert(at, "same.");
    }
    media->Write("samefiles.m3u8", sameFiles);
    std::string huge = index;
    huge.replace(huge.find("seg1.ts"), 7, std::string(1 << 20, 'u') + ".ts");
    media->Write("hugeuri.m3u8", huge);
    std::string many = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
    for (int i = 0; i < 3000; ++i) many += "#EXTINF:0.5,\nseg" + std::to_string(i % 4) + ".ts\n#EXT-X-DISCONTINUITY\n";
    media->Write("many.m3u8", many + "#EXT-X-ENDLIST\n");
    // Playlists whose segments stall half-way, or overstate their length
    // and close.
    for (const auto& [name, mode] : {std::pair<std::string, std::string>{"stallsegs.m3u8", "stallafter"},
                                     std::pair<std::string, std::string>{"liarsegs.m3u8", "biglen"}}) {
      std::string text = index;
      for (size_t at = text.find("seg"); at != std::string::npos; at = text.find("seg", at + mode.size() + 8)) {
        text.insert(at, "../" + mode + "/");
      }
      media->Write(name, text);
    }
    // Playlists that name themselves: as their own variant, and as their own
    // segment.
    media->Write("selfvariant.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\nselfvariant.m3u8\n");
    media->Write("selfsegment.m3u8",
                 "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:0.5,\n"
                 "selfsegment.m3u8\n#EXT-X-ENDLIST\n");
    // The second segment's byte range replaced.
    const std::string single = media->Read("single.m3u8");
    const std::pair<const char*, std::string> ranges[] = {
        {"brlength.m3u8", kTwentyDigits + "@0"}, {"broffset.m3u8", "100@" + kMax}, {"brboth.m3u8", kMax + "@" + kMax}};
    for (const auto& [name, range] : ranges) {
      std::string text = single;
      const size_t at = text.find("#EXT-X-BYTERANGE:", text.find("#EXT-X-BYTERANGE:") + 1) + 17;
      text.replace(at, text.find('\n', at) - at, range);
      media->Write(name, text);
    }
    faults = new netpeer::PeerProcess(
        std::vector<std::string>{"python3", netpeer::NetPeerDir() + "/fault_server.py", media->File("")}, true);
  }
  static void TearDownTestSuite() {
    delete faults;
    delete media;
  }
  static std::string fault(const std::string& path) { return FaultUrl(*faults, path); }

  using Outcome = DemuxOutcome;

  // Every packet is the file's; the last may be cut short where a read failed.
  static void ExpectTheFilesPackets(const Outcome& out, const std::vector<Packet>& expected) {
    ASSERT_LE(out.packets.size(), expected.size());
    for (size_t i = 0; i + 1 < out.packets.size(); ++i) ASSERT_TRUE(out.packets[i] == expected[i]) << i;
    if (out.packets.empty()) return;
    const Packet& last = out.packets.back();
    const Packet& whole = expected[out.packets.size() - 1];
    EXPECT_EQ(last.stream, whole.stream);
    EXPECT_EQ(last.pts, whole.pts);
    EXPECT_EQ(whole.data.compare(0, last.data.size(), last.data), 0);
  }

  // The cache's data file holds the file's bytes, or zeros where a hole was
  // never filled, and nothing past the file's end.
  static void ExpectTheFilesBytes(const std::string& cached, const std::string& bytes) {
    EXPECT_LE(cached.size(), bytes.size()) << "bytes past the file's end were cached";
    for (size_t i = 0; i < std::min(cached.size(), bytes.size()); ++i) {
      ASSERT_TRUE(cached[i] == bytes[i] || cached[i] == 0) << "byte " << i << " is not the file's";
    }
  }

  static netpeer::TempDir* media;
  static netpeer::PeerProcess* faults;
};

netpeer::TempDir* HostileServerTest::media = nullptr;
netpeer::PeerProcess* HostileServerTest::faults = nullptr;

// Content-Length and Content-Range values out of bounds, on a file whose
// index comes first and on one that needs a seek to its end; "/cut/" cuts
// the first answer half-way, so that the next request starts mid-file. Some
// answers still carry the file whole; the others end in an error. Either
// way, every packet and every cached byte is the file's, and no entry is
// complete unless it holds the whole file.
TEST_F(HostileServerTest, LengthsAndRangesOutOfBoundsGiveTheFilesBytesOrAnError) {
  enum Verdict {
    kWhole,       // every packet, then the end, and a complete cache entry
    kAllPackets,  // every packet; the end may come as an error
    kFails,       // the open or a read fails before the end
    kOpenFails,
  };
  const std::vector<std::pair<std::string, Verdict>> cases = {
      {"/clen/" + kMax + "/", kAllPackets},
      {"/clen/" + kPastMax + "/", kAllPackets},
      {"/clen/" + kTwentyDigits + "/", kAllPackets},
      {"/clen/-5/", kOpenFails},
      {"/crange/S-E~" + kMax + "/", kWhole},
      {"/crange/S-E~" + kPastMax + "/", kWhole},
      {"/crange/S-E~" + kTwentyDigits + "/", kWhole},
      {"/crange/S-E~-5/", kWhole},
      {"/crange/S-E~0/", kWhole},
      {"/crange/S-1~T/", kWhole},
      {"/crange/S-99999999~T/", kWhole},
      {"/crange/S-" + kMax + "~T/", kWhole},
      {"/crange/-5-E~T/", kWhole},
      {"/cut/crange/S-1~T/", kWhole},
      {"/cut/crange/-5-E~T/", kWhole},
      {"/cut/crange/S-E~0/", kFails},
      // A total past the file's end, repeated by every answer: the end the
      // bytes reached is the file's, not a replaced file.
      {"/cut/crange/S-E~" + kMax + "/", kWhole},
      {"/cut/crange/S-E~" + kPastMax + "/", kWhole},
      // A span of 100 bytes with the whole file as its body.
      {"/crange/0-99~0/", kFails},
      {"/longheader/", kOpenFails},
      {"/manyheaders/", kOpenFails},
  };
  for (const std::string file : {"tail.mp4", "fast.mp4"}) {
    const std::string bytes = media->Read(file);
    const auto expected = ReadFilePackets(media->File(file));
    ASSERT_GT(expected.size(), 50u);
    for (const auto& [path, verdict] : cases) {
      SCOPED_TRACE(path + file);
      const std::string url = fault(path + file);
      const Outcome out = DemuxThroughStack(url);
      EXPECT_FALSE(out.hung);
      ExpectTheFilesPackets(out, expected);
      std::string cached;
      const bool complete = EntryComplete(url, &cached);
      ExpectTheFilesBytes(cached, bytes);
      switch (verdict) {
        case kWhole:
          EXPECT_EQ(out.open, 0);
          EXPECT_EQ(out.lastRead, AVERROR_EOF);
          EXPECT_EQ(out.packets.size(), expected.size());
          EXPECT_TRUE(complete);
          EXPECT_EQ(cached.size(), bytes.size());
          break;
        case kAllPackets:
          EXPECT_EQ(out.open, 0);
          EXPECT_EQ(out.packets.size(), expected.size());
          break;
        case kFails:
          EXPECT_TRUE(out.open != 0 || out.lastRead != AVERROR_EOF) << out.open << " " << out.lastRead;
          EXPECT_FALSE(complete);
          break;
        case kOpenFails:
          EXPECT_LT(out.open, 0);
          EXPECT_FALSE(complete);
          break;
      }
    }
  }
}

// A 206 whose span starts past its own total, or past the last byte asked
// for (near the largest file position under a total as large, or always at
// byte 1000 whatever was asked), never brings the bytes asked for: it fails
// the open with the body-mismatch code, and nothing spins on it meanwhile.
TEST_F(HostileServerTest, ASpanStartingPastItsTotalFailsWithoutSpinning) {
  int run = 0;
  for (const std::string path :
       {"/crange/9223372036854775806-E~T/tail.mp4", "/crange/9223372036854775806-E~T/index.m3u8",
        "/crange/9223372036854775000-E~9223372036854775807/fast.mp4",
        "/crange/9223372036854775000-E~9223372036854775807/tail.mp4", "/crange/1000-E~T/fast.mp4",
        "/crange/1000-E~T/tail.mp4"}) {
    SCOPED_TRACE(path);
    const double cpu = CpuSeconds();
    const Outcome out = DemuxThroughStack(fault(path), {{"cache_key", "hostile_far_start_" + std::to_string(run++)}});
    EXPECT_FALSE(out.hung);
    EXPECT_EQ(out.open, -dl::kDLTaskErrorBodyMismatch);
    // The retries wait between tries; a loop asking again at once would
    // burn a core until the read timed out.
    const double spent = CpuSeconds() - cpu;
    EXPECT_LT(spent, kWaitCpuBudgetSeconds) << spent << " s of CPU";
  }
}

// Bytes past an answer's span are not the file's known bytes: only the span
// is cached, and the download fails there rather than take the span's end
// for the file's (a later request would fetch the rest).
TEST_F(HostileServerTest, ABodyLongerThanItsSpanCachesOnlyTheSpan) {
  for (const std::string file : {"tail.mp4", "fast.mp4"}) {
    SCOPED_TRACE(file);
    const std::string bytes = media->Read(file);
    const auto expected = ReadFilePackets(media->File(file));
    for (const std::string path : {"/overlong/", "/cut/overlong/"}) {
      SCOPED_TRACE(path);
      const std::string url = fault(path + file);
      const Outcome out = DemuxThroughStack(url);
      EXPECT_FALSE(out.hung);
      ExpectTheFilesPackets(out, expected);
      if (path == "/overlong/") {
        EXPECT_EQ(out.packets.size(), expected.size());
      }
      std::string cached;
      EntryComplete(url, &cached);
      ExpectTheFilesBytes(cached, bytes);
    }
  }
}

// The origin replaces the file between two requests of one download (the
// Content-Range total changes): the download fails and its bytes are never
// completed with the second version's. The first version's bytes leave the
// cache with the download, so the next open reads the new file whole.
TEST_F(HostileServerTest, AFileReplacedMidDownloadIsNotMixedIntoTheCache) {
  for (const std::string file : {"tail.mp4", "fast.mp4"}) {
    SCOPED_TRACE(file);
    const std::string url = fault("/replaced/" + file);
    const Outcome out = DemuxThroughStack(url);
    EXPECT_FALSE(out.hung);
    EXPECT_TRUE(out.open != 0 || out.lastRead != AVERROR_EOF) << out.open << " " << out.lastRead;
    ExpectTheFilesPackets(out, ReadFilePackets(media->File(file)));
    std::string cached;
    EXPECT_FALSE(EntryComplete(url, &cached));
    EXPECT_TRUE(cached.empty()) << cached.size() << " bytes of the old version left";

    const std::string replacement = media->Read("v2." + file);
    const auto expected = ReadFilePackets(media->File("v2." + file));
    const Outcome again = DemuxThroughStack(url);
    EXPECT_FALSE(again.hung);
    EXPECT_EQ(again.open, 0);
    EXPECT_EQ(again.lastRead, AVERROR_EOF);
    ASSERT_EQ(again.packets.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_TRUE(again.packets[i] == expected[i]) << i;
    EXPECT_TRUE(EntryComplete(url, &cached));
    EXPECT_EQ(cached, replacement);
  }
}

// The origin swaps the file for one of the same size between two requests,
// naming each version in ETag and Last-Modified; one server honours
// If-Range (the whole new file with 200), the other ignores it (the asked
// span of the new file). Either way the download fails rather than stitch
// the two versions, the first version's bytes leave the cache, and the next
// open reads the new file whole.
TEST_F(HostileServerTest, AFileSwappedForOneOfTheSameSizeIsNotMixedIntoTheCache) {
  for (const std::string mode : {"/swap/", "/swapblind/"}) {
    for (const std::string file : {"tail.mp4", "fast.mp4"}) {
      SCOPED_TRACE(mode + file);
      const auto original = ReadFilePackets(media->File(file));
      const auto expected = ReadFilePackets(media->File("same." + file));
      ASSERT_EQ(original.size(), expected.size());
      ASSERT_NE(original, expected);
      testsupport::CommandOutput("curl -s '" + fault("/seen") + "'");
      const std::string url = fault(mode + file);
      const Outcome out = DemuxThroughStack(url);
      EXPECT_FALSE(out.hung);
      EXPECT_TRUE(out.open != 0 || out.lastRead != AVERROR_EOF) << out.open << " " << out.lastRead;
      ExpectTheFilesPackets(out, original);
      std::string cached;
      EXPECT_FALSE(EntryComplete(url, &cached));
      EXPECT_TRUE(cached.empty()) << cached.size() << " bytes of the old version left";

      // Every request after the first answer that resumes past the first
      // byte names the version it resumes.
      std::istringstream seen(testsupport::CommandOutput("curl -s '" + fault("/seen") + "'"));
      int resumed = 0;
      bool first = true;
      for (std::string line; std::getline(seen, line); first = false) {
        const size_t bar = line.find('|');
        const size_t bar2 = line.find('|', bar + 1);
        ASSERT_NE(bar2, std::string::npos) << line;
        if (first || RangeStart(line.substr(bar + 1, bar2 - bar - 1)) < 1) continue;
        ++resumed;
        EXPECT_NE(line.substr(bar2 + 1), "") << "no If-Range: " << line;
      }
      EXPECT_GE(resumed, 1);

      const Outcome again = DemuxThroughStack(url);
      EXPECT_FALSE(again.hung);
      EXPECT_EQ(again.open, 0);
      EXPECT_EQ(again.lastRead, AVERROR_EOF);
      ASSERT_EQ(again.packets.size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) ASSERT_TRUE(again.packets[i] == expected[i]) << i;
      EXPECT_TRUE(EntryComplete(url, &cached));
      EXPECT_EQ(cached, media->Read("same." + file));
    }
  }
}

// The origin replaces every segment by one of another size between the
// answer that broke off and the request that resumes it: no segment's cache
// is completed with the other version's bytes; each holds one version whole
// or stays incomplete.
TEST_F(HostileServerTest, HlsSegmentsReplacedMidDownloadAreNotMixedIntoTheCache) {
  const std::string key = "hostile_hls_replaced";
  const Outcome out = DemuxThroughStack(fault("/replaced/index.m3u8"), {{"cache_key", key}});
  EXPECT_FALSE(out.hung);
  int segments = 0;
  int complete = 0;
  for (int n = 0; std::filesystem::exists(media->File("seg" + std::to_string(n) + ".ts")); ++n, ++segments) {
    SCOPED_TRACE(n);
    const std::string name = CacheUtils::getTsUrlHash(key, "", n);
    DLCacheOps ops(key);
    ops.setCacheUtils(std::make_shared<CacheUtils>());
    bool userFile = false;
    if (ops.loadIndex(key, userFile, false) != 0 || ops.loadIndex(name, userFile, true) != 0) continue;
    if (!ops.isSaveComplete(name)) continue;
    ++complete;
    const std::string cached = ReadWholeFile(ops.getFileFullPath(name));
    const std::string first = media->Read("seg" + std::to_string(n) + ".ts");
    const std::string second = media->Read("v2.seg" + std::to_string(n) + ".ts");
    ASSERT_NE(first.size(), second.size());
    EXPECT_TRUE(cached == first || cached == second)
        << cached.size() << " bytes, of " << first.size() << " or " << second.size();
  }
  EXPECT_GE(segments, 3);
  // The retries fetch the new version whole.
  EXPECT_GE(complete, 1);
}

// The origin swaps every segment for one of the same size between the answer
// that broke off and the request that resumes it, naming each version in
// ETag and Last-Modified; one server honours If-Range, the other ignores it.
// The resumed requests name the version they resume, and no segment's cache
// is completed with the other version's bytes. Nor is any packet read of
// two versions: a segment is read in one version whole, and one replaced
// under its read fails the input (its first bytes are with the demuxer).
TEST_F(HostileServerTest, HlsSegmentsSwappedForOnesOfTheSameSizeAreNotMixedIntoTheCache) {
  // Every packet of either version, read directly (the bytes the swap
  // turns may hold a header: the packet counts can differ).
  std::vector<Packet> either = ReadFilePackets(media->File("index.m3u8"));
  const size_t originals = either.size();
  for (Packet& packet : ReadFilePackets(media->File("samefiles.m3u8"))) either.push_back(std::move(packet));
  ASSERT_GT(either.size(), originals);
  int run = 0;
  int failed = 0;
  for (const std::string mode : {"/swap/", "/swapblind/"}) {
    SCOPED_TRACE(mode);
    const std::string key = "hostile_hls_swapped" + std::to_string(run++);
    testsupport::CommandOutput("curl -s '" + fault("/seen") + "'");
    const Outcome out = DemuxThroughStack(fault(mode + "index.m3u8"), {{"cache_key", key}});
    EXPECT_FALSE(out.hung);
    ASSERT_EQ(out.open, 0);
    const bool ended = out.inputFailure == 0;
    if (ended) {
      EXPECT_EQ(out.lastRead, AVERROR_EOF);
    } else {
      EXPECT_EQ(out.inputFailure, velora::status::kDLReadItemReplaced);
      ++failed;
    }
    for (size_t i = 0; i < out.packets.size(); ++i) {
      const Packet& got = out.packets[i];
      // The demuxer hands on what it held of the packet it was reading.
      const bool cut = !ended && i + 1 == out.packets.size();
      const bool ofOneVersion = std::any_of(either.begin(), either.end(), [&](const Packet& whole) {
        if (!cut) return got == whole;
        return got.stream == whole.stream && got.pts == whole.pts &&
               whole.data.compare(0, got.data.size(), got.data) == 0;
      });
      EXPECT_TRUE(ofOneVersion) << "packet " << i << " (stream " << got.stream << ", pts " << got.pts
                                << ") of two versions";
    }
    // A resumed segment names the version it resumes.
    std::istringstream seen(testsupport::CommandOutput("curl -s '" + fault("/seen") + "'"));
    int resumed = 0;
    for (std::string line; std::getline(seen, line);) {
      const size_t bar = line.find('|');
      const size_t bar2 = line.find('|', bar + 1);
      ASSERT_NE(bar2, std::string::npos) << line;
      if (line.find(".ts ") == std::string::npos || RangeStart(line.substr(bar + 1, bar2 - bar - 1)) < 1) continue;
      ++resumed;
      EXPECT_NE(line.substr(bar2 + 1), "") << "no If-Range: " << line;
    }
    EXPECT_GE(resumed, 1);
    int segments = 0;
    int complete = 0;
    for (int n = 0; std::filesystem::exists(media->File("seg" + std::to_string(n) + ".ts")); ++n, ++segments) {
      SCOPED_TRACE(n);
      const std::string name = CacheUtils::getTsUrlHash(key, "", n);
      DLCacheOps ops(key);
      ops.setCacheUtils(std::make_shared<CacheUtils>());
      bool userFile = false;
      if (ops.loadIndex(key, userFile, false) != 0 || ops.loadIndex(name, userFile, true) != 0) continue;
      if (!ops.isSaveComplete(name)) continue;
      ++complete;
      const std::string cached = ReadWholeFile(ops.getFileFullPath(name));
      const std::string first = media->Read("seg" + std::to_string(n) + ".ts");
      const std::string second = media->Read("same.seg" + std::to_string(n) + ".ts");
      ASSERT_EQ(first.size(), second.size());
      EXPECT_TRUE(cached == first || cached == second) << "the two versions stitched into one";
    }
    EXPECT_GE(segments, 3);
    EXPECT_GE(complete, 1);
  }
  // Whether a first answer broke off while the demuxer was inside its
  // segment depends on the timing: told, not checked.
  std::printf("%d of 2 reads ended on a segment replaced under them\n", failed);
}

// One byte every 120 ms, never quiet long enough for a time-out: the reads
// follow the drip to the end, and waiting for it costs next to no CPU.
TEST_F(HostileServerTest, ASlowDripEndsWithItsBytesWithoutSpinning) {
  std::atomic<bool> aborted{false};
  AVIOInterruptCB interrupt{[](void* o) { return static_cast<std::atomic<bool>*>(o)->load() ? 1 : 0; }, &aborted};
  HangGuard guard(kHangGuard, [&] { aborted = true; });
  const double cpu = CpuSeconds();
  void* slot = nullptr;
  AVDictionary* options = nullptr;
  ASSERT_EQ(velora::DLDataSourceBridge::DLOpen(&slot, fault("/drip/120/drip.bin").c_str(), 0, &options, &interrupt), 0);
  std::string got;
  uint8_t buffer[64];
  int n = 0;
  while ((n = velora::DLDataSourceBridge::DLRead(&slot, buffer, sizeof(buffer))) > 0) {
    got.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
  }
  EXPECT_EQ(velora::DLDataSourceBridge::DLClose(&slot), 0);
  guard.disarm();
  EXPECT_FALSE(guard.fired());
  EXPECT_EQ(got, media->Read("drip.bin"));
  // Forty bytes over about 5 s: a reader or task spinning between them
  // would spend seconds of CPU.
  const double spent = CpuSeconds() - cpu;
  EXPECT_LT(spent, kWaitCpuBudgetSeconds) << spent << " s of CPU";
}

// HLS segments whose answers start at the file's first byte whatever was
// asked, run past their span, or name a zero total: every packet is the
// one a direct read gives.
TEST_F(HostileServerTest, HlsSegmentsWithWrongSpansReadLikeTheFiles) {
  const auto expected = ReadFilePackets(media->File("index.m3u8"));
  ASSERT_GT(expected.size(), 50u);
  int run = 0;
  for (const std::string path : {"/fromzero/", "/cut/fromzero/", "/overlong/", "/crange/S-E~0/"}) {
    SCOPED_TRACE(path);
    const Outcome out =
        DemuxThroughStack(fault(path + "index.m3u8"), {{"cache_key", "hostile_hls" + std::to_string(run++)}});
    EXPECT_FALSE(out.hung);
    ASSERT_EQ(out.open, 0);
    EXPECT_EQ(out.lastRead, AVERROR_EOF);
    ASSERT_EQ(out.packets.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_TRUE(out.packets[i] == expected[i]) << i;
  }
}

// Every segment's first request fails with 500 and its second answer breaks
// off half-way: the 500 says nothing of ranges, so each segment resumes
// where its bytes stopped instead of starting again from its first byte.
TEST_F(HostileServerTest, HlsSegmentsResumeMidSegmentAfterAServerError) {
  const auto expected = ReadFilePackets(media->File("index.m3u8"));
  testsupport::CommandOutput("curl -s '" + fault("/seen") + "'");
  const Outcome out = DemuxThroughStack(fault("/once500/cut/ok/index.m3u8"), {{"cache_key", "hostile_once500"}});
  EXPECT_FALSE(out.hung);
  ASSERT_EQ(out.open, 0);
  EXPECT_EQ(out.lastRead, AVERROR_EOF);
  ASSERT_EQ(out.packets.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_TRUE(out.packets[i] == expected[i]) << i;

  std::map<std::string, int> fromStart;
  std::map<std::string, int> resumed;
  std::istringstream seen(testsupport::CommandOutput("curl -s '" + fault("/seen") + "'"));
  for (std::string line; std::getline(seen, line);) {
    const size_t path = line.find(' ') + 1;
    const std::string uri = line.substr(path, line.find(' ', path) - path);
    if (!uri.ends_with(".ts")) continue;
    if (RangeStart(line.substr(line.find('|') + 1)) < 1) {
      ++fromStart[uri];
    } else {
      ++resumed[uri];
    }
  }
  ASSERT_GT(fromStart.size(), 3u);
  for (const auto& [uri, count] : fromStart) {
    // The 500 and the answer that broke off; then the rest of the segment.
    EXPECT_EQ(count, 2) << uri;
    EXPECT_GE(resumed[uri], 1) << uri;
  }
}

// Servers that stall for good, or promise bytes they never send, with a read
// time-out set: every open or read ends within a few time-outs, with the
// right packets or an error, never waiting on.
TEST_F(HostileServerTest, StalledOrLyingHlsEndsWithinTheTimeOut) {
  const auto expected = ReadFilePackets(media->File("index.m3u8"));
  // The quiet time is a few time-outs; the guard is ten times that.
  constexpr auto kTimeOut = std::chrono::seconds(2);
  int run = 0;
  for (const std::string path :
       {"/stallafter/index.m3u8", "/biglen/index.m3u8", "/ok/stallsegs.m3u8", "/ok/liarsegs.m3u8"}) {
    SCOPED_TRACE(path);
    DemuxOutcome out;
    velora::ReadThroughInput input;
    HangGuard guard(kTimeOut * 3 * 10, [&] { input.abort(); });
    out.open = input.open(fault(path), {{"cache_key", "hostile_stall" + std::to_string(run++)},
                                        {"timeout", std::to_string(std::chrono::microseconds(kTimeOut).count())}});
    if (out.open == 0) {
      avformat_find_stream_info(input.formatContext(), nullptr);
      out.packets = ReadPackets(input.formatContext(), &out.lastRead);
    }
    guard.disarm();
    EXPECT_FALSE(guard.fired()) << out.open << " " << out.lastRead << " " << out.packets.size() << " packets";
    // A segment cut off ends its packets in another order: each packet is
    // the file's packet of its stream and time, the last of each stream
    // perhaps cut short.
    for (const Packet& got : out.packets) {
      const auto same = std::find_if(expected.begin(), expected.end(), [&](const Packet& p) {
        return p.stream == got.stream && p.pts == got.pts && p.data.compare(0, got.data.size(), got.data) == 0;
      });
      EXPECT_NE(same, expected.end()) << "stream " << got.stream << " pts " << got.pts;
    }
    // Whole, or failed: the open, a read, or the input's time-out.
    const bool whole = out.open == 0 && out.lastRead == AVERROR_EOF && out.packets.size() == expected.size();
    EXPECT_TRUE(whole || out.open < 0 || (out.lastRead < 0 && out.lastRead != AVERROR_EOF) || input.timedOut())
        << out.open << " " << out.lastRead << " " << out.packets.size() << " packets";
  }
}

std::atomic<int64_t> gLoggedBytes{0};

// A playlist that names itself ends, opened or refused, without spinning:
// little CPU, and a log of a bounded size.
TEST_F(HostileServerTest, APlaylistNamingItselfEndsWithoutSpinning) {
  int run = 0;
  for (const std::string playlist : {"selfvariant.m3u8", "selfsegment.m3u8"}) {
    SCOPED_TRACE(playlist);
    gLoggedBytes = 0;
    turbo::setLogSink([](const char* line) { gLoggedBytes += static_cast<int64_t>(std::strlen(line)); });
    av_log_set_callback([](void*, int level, const char* format, va_list args) {
      if (level <= av_log_get_level()) gLoggedBytes += std::vsnprintf(nullptr, 0, format, args);
    });
    const double cpu = CpuSeconds();
    const Outcome out =
        DemuxThroughStack(fault("/ok/" + playlist), {{"cache_key", "hostile_self" + std::to_string(run++)}});
    const double spent = CpuSeconds() - cpu;
    turbo::setLogSink(nullptr);
    av_log_set_callback(av_log_default_callback);
    EXPECT_FALSE(out.hung);
    EXPECT_TRUE(out.open != 0 || out.lastRead != 0) << out.open << " " << out.lastRead;
    EXPECT_TRUE(out.packets.empty());
    EXPECT_LT(spent, kWaitCpuBudgetSeconds) << spent << " s of CPU";
    // A few hundred lines of an open that fails; a spin writes without end.
    EXPECT_LT(gLoggedBytes.load(), int64_t{2} << 20) << gLoggedBytes.load() << " bytes logged";
  }
}

// Playlists served whole but hostile inside: a segment URI of 1 MiB, 3000
// segments, byte ranges whose length or offset overflow. Each ends, opened
// or refused; the opened ones give the segments' own packets first.
TEST_F(HostileServerTest, HostilePlaylistsEndOrFailWithoutAHang) {
  const auto segments = ReadFilePackets(media->File("index.m3u8"));
  const auto single = ReadFilePackets(media->File("single.m3u8"));
  ASSERT_GT(segments.size(), 20u);
  ASSERT_GT(single.size(), 20u);
  struct Case {
    const char* playlist;
    int limit;
    bool opens;
  };
  const Case cases[] = {{"hugeuri.m3u8", -1, false},
                        {"many.m3u8", 300, true},
                        {"brlength.m3u8", -1, true},
                        {"broffset.m3u8", -1, false},
                        {"brboth.m3u8", -1, false}};
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.playlist);
    const Outcome out = DemuxThroughStack(fault(std::string("/ok/") + c.playlist),
                                          {{"cache_key", "hostile_pl" + std::to_string(run++)}}, c.limit);
    EXPECT_FALSE(out.hung);
    if (!c.opens) {
      EXPECT_LT(out.open, 0);
      continue;
    }
    ASSERT_EQ(out.open, 0);
    if (c.limit > 0) {
      EXPECT_EQ(out.packets.size(), static_cast<size_t>(c.limit));
    }
    // The first segment is whole in every playlist here.
    ASSERT_GT(out.packets.size(), 10u);
    const auto& expected = std::string(c.playlist).starts_with("br") ? single : segments;
    for (size_t i = 0; i < 10; ++i) EXPECT_TRUE(out.packets[i] == expected[i]) << i;
  }
}

}  // namespace
}  // namespace e2etest
