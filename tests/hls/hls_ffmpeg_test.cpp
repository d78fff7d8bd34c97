// Playlists made by ffmpeg (plain, AES-128, fMP4 with init sections, one file
// with byte ranges, a master playlist with two variants) go through the
// parser in small pieces. The segment table must list what ffprobe's HLS
// demuxer requests from the same playlist, and the rewritten text, moved to
// another folder, must still play every packet.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/hls/parser/dl_hls_parser.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

// Checks the HLS parser against ffmpeg's own tools. Each test has ffmpeg write a playlist into a
// folder of its own, feeds the text through parse() and turns the parser's segment table into
// HlsFfRequest records. The same records are read out of ffprobe's debug log, so the two lists can
// be compared directly, order included. For media playlists that are also rewritten, the parser's
// output is saved in another folder and its packets are counted there.
struct HlsFfRequest {
  std::string url;
  int64_t offset = 0;
  int playlist = 0;
  bool operator==(const HlsFfRequest&) const = default;
};

// The status stays -1 when the pipe could not be opened or the shell did not exit normally, so a
// comparison with 0 covers those cases too.
struct HlsFfCommand {
  int status = -1;
  std::string output;
};

// Standard error is joined to the output because ffprobe writes its log there, while the packet
// and format rows go to standard output; the callers search one string for both.
HlsFfCommand hlsFfRun(const std::string& command) {
  HlsFfCommand result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> chunk{};
  std::size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) result.output.append(chunk.data(), n);
  const int raw = ::pclose(pipe);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

// Quotes for the shell only; the path itself must not contain a single quote.
std::string hlsFfQuoted(const std::string& path) { return "'" + path + "'"; }

// Gives an empty string when the file cannot be opened.
std::string hlsFfReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class HlsFfmpegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns before dir_ is set, which is why TearDown tests for an empty name before it
    // removes anything.
    if (hlsFfRun("command -v ffmpeg && command -v ffprobe").status != 0) GTEST_SKIP() << "ffmpeg missing";
    // The trailing slash lets the tests build paths by plain concatenation, and also makes the
    // expected URLs match as exact strings.
    dir_ = (fs::path(::testing::TempDir()) /
            ("hls_ff_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
             std::to_string(::getpid())))
               .string() +
           "/";
    fs::remove_all(dir_);
    fs::create_directories(dir_ + "elsewhere");
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Three seconds of 10 frame/s video cut into half-second segments.
  void makeHls(const std::string& options, const std::string& playlist) {
    // A key frame every 5 frames at 10 frames a second falls on each half second, so the segments
    // can be cut exactly there: 3 s give 6 segments and 30 packets. List size 0 keeps every
    // segment in the playlist instead of only the latest ones.
    const HlsFfCommand r = hlsFfRun(
        "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=64x48:rate=10:duration=3 -c:v libx264 -preset "
        "ultrafast -g 5 -f hls -hls_time 0.5 -hls_list_size 0 " +
        options + " " + hlsFfQuoted(dir_ + playlist));
    ASSERT_EQ(r.status, 0) << r.output;
  }

  std::string probeCommand(const std::string& path) const {
    return "ffprobe -v debug -protocol_whitelist file,crypto -allowed_extensions ALL -show_entries "
           "format=duration -show_packets -of csv " +
           hlsFfQuoted(path);
  }

  // Every segment (and init section) the demuxer asked for, in order.
  std::vector<HlsFfRequest> demuxerRequests(const std::string& path) const {
    std::vector<HlsFfRequest> requests;
    const HlsFfCommand r = hlsFfRun(probeCommand(path));
    std::istringstream lines(r.output);
    const std::string marker = "HLS request for url '";
    for (std::string line; std::getline(lines, line);) {
      const std::size_t at = line.find(marker);
      if (at == std::string::npos) continue;
      HlsFfRequest request;
      // A line ending in "HLS request for url 'X', offset 0, playlist 1" gives url X, offset 0 and
      // playlist 1. The scan starts at the quote that closes the URL, so digits inside the URL
      // cannot be taken for the offset.
      const std::size_t end = line.find("', offset ", at);
      request.url = line.substr(at + marker.size(), end - at - marker.size());
      long long offset = 0;
      std::sscanf(line.c_str() + end, "', offset %lld, playlist %d", &offset, &request.playlist);
      request.offset = offset;
      requests.push_back(request);
    }
    return requests;
  }

  // Each packet is one CSV row starting with "packet,", so log lines mixed into the output are not
  // counted.
  int packetCount(const std::string& path) const {
    const HlsFfCommand r = hlsFfRun(probeCommand(path));
    int packets = 0;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) packets += line.starts_with("packet,") ? 1 : 0;
    return packets;
  }

  double formatDurationMs(const std::string& path) const {
    const HlsFfCommand r = hlsFfRun(probeCommand(path));
    // The 8 skipped below is the length of the newline plus "format,". The number after it is in
    // seconds, so 3.0 becomes 3000; -1 means no such row was found.
    const std::size_t at = r.output.find("\nformat,");
    return at == std::string::npos ? -1 : std::stod(r.output.substr(at + 8)) * 1000;
  }

  // The playlist through the parser in pieces of 37 bytes, resolved
  // against its own path; `out` gets the rewritten text.
  DLHLSParserPtr parse(const std::string& path, std::string& out, int32_t* type) const {
    const std::string text = hlsFfReadFile(path);
    DLHLSParserPtr parser(new DLHLSParser());
    parser->setBaseUrl(path);
    // The probe is expected to say live even for playlists that turn out to be complete; the final
    // type comes from parseFinish.
    EXPECT_EQ(parser->probe(text.data(), text.size()), kDLMediaTypeM3u8Live);
    // Pieces of 37 bytes cut lines and tags at arbitrary places, so the parser has to carry
    // partial lines between calls. A text of 100 bytes arrives as 37, 37 and 26.
    for (std::size_t at = 0; at < text.size(); at += 37) {
      parser->parse(text.data() + at, std::min<std::size_t>(37, text.size() - at), out);
    }
    *type = parser->parseFinish(out);
    return parser;
  }

  // The rewritten text in a folder of its own still plays every packet.
  void expectRewrittenPlaysAlike(const std::string& original, const std::string& rewritten) {
    // Segment names relative to the first folder would not resolve from here, so the packet counts
    // agree only if the rewritten addresses no longer depend on the playlist's place.
    const std::string moved = dir_ + "elsewhere/rewritten.m3u8";
    std::ofstream(moved, std::ios::binary) << rewritten;
    const int packets = packetCount(original);
    EXPECT_EQ(packets, 30);
    EXPECT_EQ(packetCount(moved), packets);
  }

  // The playlist number is not taken from the parser; the caller passes the one ffprobe uses, so
  // that whole records compare equal.
  static std::vector<HlsFfRequest> tableRequests(const DLHLSParser& p, int playlist) {
    std::vector<HlsFfRequest> requests;
    for (int32_t i = 0; i < p.segmentCount(); ++i) {
      requests.push_back({p.getSegmentUrlForIndex(i), p.getSegmentOffset(i), playlist});
    }
    return requests;
  }

  std::string dir_;
};

TEST_F(HlsFfmpegTest, PlainSegmentsMatchTheDemuxer) {
  makeHls("-hls_segment_filename " + hlsFfQuoted(dir_ + "seg%d.ts"), "index.m3u8");
  std::string out;
  int32_t type = 0;
  const DLHLSParserPtr p = parse(dir_ + "index.m3u8", out, &type);
  EXPECT_EQ(type, kDLMediaTypeM3u8Vod);
  EXPECT_EQ(p->segmentCount(), 6);
  EXPECT_EQ(tableRequests(*p, 0), demuxerRequests(dir_ + "index.m3u8"));
  EXPECT_NEAR(p->getTotalDurationMs(), formatDurationMs(dir_ + "index.m3u8"), 100);
  // With half-second segments, 1200 ms lies in the one from 1000 to 1500 ms, which has index 2
  // counting from 0.
  EXPECT_EQ(p->getSegmentTsNo(1200), 2);
  expectRewrittenPlaysAlike(dir_ + "index.m3u8", out);
}

TEST_F(HlsFfmpegTest, Aes128KeyInAFolderNamedLikeAScheme) {
  // A relative key URI that contains "http" must still be resolved.
  fs::create_directories(dir_ + "keys");
  ASSERT_EQ(hlsFfRun("openssl rand -out " + hlsFfQuoted(dir_ + "keys/http.key") + " 16").status, 0);
  // The first line is the key URI ffmpeg writes into the playlist, the second the path it reads
  // the key from. Keeping the first relative makes the parser resolve it.
  std::ofstream(dir_ + "key.info") << "keys/http.key\n" << dir_ << "keys/http.key\n";
  makeHls("-hls_key_info_file " + hlsFfQuoted(dir_ + "key.info") + " -hls_segment_filename " +
              hlsFfQuoted(dir_ + "enc%d.ts"),
          "index.m3u8");
  std::string out;
  int32_t type = 0;
  const DLHLSParserPtr p = parse(dir_ + "index.m3u8", out, &type);
  EXPECT_EQ(type, kDLMediaTypeM3u8Vod);
  EXPECT_EQ(tableRequests(*p, 0), demuxerRequests(dir_ + "index.m3u8"));
  EXPECT_EQ(p->getKeyMethod(), 1);
  for (int32_t i = 0; i < p->segmentCount(); ++i) {
    EXPECT_EQ(p->getSegmentKeyUrlForIndex(i), dir_ + "keys/http.key") << i;
    EXPECT_TRUE(p->getSegmentKeyIv(i).starts_with("0x")) << i;
  }
  expectRewrittenPlaysAlike(dir_ + "index.m3u8", out);
}

TEST_F(HlsFfmpegTest, Fmp4InitSections) {
  makeHls(
      "-hls_segment_type fmp4 -hls_fmp4_init_filename init.mp4 -hls_segment_filename " + hlsFfQuoted(dir_ + "s%d.m4s"),
      "index.m3u8");
  std::string out;
  int32_t type = 0;
  const DLHLSParserPtr p = parse(dir_ + "index.m3u8", out, &type);
  EXPECT_EQ(type, kDLMediaTypeM3u8Vod);
  std::vector<HlsFfRequest> demuxer = demuxerRequests(dir_ + "index.m3u8");
  ASSERT_FALSE(demuxer.empty());
  EXPECT_EQ(demuxer.front().url, dir_ + "init.mp4");
  // The demuxer asks for the init section first, but the segment table does not list it as a
  // segment, so it is dropped before the lists are compared.
  demuxer.erase(demuxer.begin());
  EXPECT_EQ(tableRequests(*p, 0), demuxer);
  for (int32_t i = 0; i < p->segmentCount(); ++i) {
    EXPECT_EQ(p->getSegmentInitSectionUrlForRequest(i), dir_ + "init.mp4") << i;
    EXPECT_EQ(p->getSegmentInitSectionNo(i), 0) << i;
  }
  expectRewrittenPlaysAlike(dir_ + "index.m3u8", out);
}

TEST_F(HlsFfmpegTest, SingleFileByteRanges) {
  // All segments lie in index.ts and differ only by byte range, so the offsets in the compared
  // records matter here.
  makeHls("-hls_flags single_file", "index.m3u8");
  std::string out;
  int32_t type = 0;
  const DLHLSParserPtr p = parse(dir_ + "index.m3u8", out, &type);
  EXPECT_TRUE(p->hasByteRange());
  EXPECT_EQ(tableRequests(*p, 0), demuxerRequests(dir_ + "index.m3u8"));
  ASSERT_GT(p->segmentCount(), 1);
  for (int32_t i = 0; i + 1 < p->segmentCount(); ++i) {
    // The request end is inclusive: a segment covering bytes 0 to 999 is followed by one at offset
    // 1000. The last end plus one must therefore be the file size, leaving no gap or overlap.
    EXPECT_EQ(p->getSegmentRequestEnd(i) + 1, p->getSegmentOffset(i + 1)) << i;
  }
  EXPECT_EQ(p->getSegmentRequestEnd(p->segmentCount() - 1) + 1, static_cast<int64_t>(fs::file_size(dir_ + "index.ts")));
  expectRewrittenPlaysAlike(dir_ + "index.m3u8", out);
}

TEST_F(HlsFfmpegTest, MasterPlaylistWithTwoVariants) {
  // Variant 0 is 128x96 at 300k and variant 1 is 64x48 at 100k. ffmpeg puts the variant number in
  // place of %v, giving out_0.m3u8 and out_1.m3u8.
  const HlsFfCommand made = hlsFfRun(
      "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=128x96:rate=10:duration=3 -filter_complex "
      "'[0:v]split=2[a][b];[b]scale=64:48[c]' -map '[a]' -map '[c]' -c:v libx264 -preset ultrafast -g 5 "
      "-b:v:0 300k -b:v:1 100k -f hls -hls_time 0.5 -hls_list_size 0 -master_pl_name master.m3u8 "
      "-var_stream_map 'v:0 v:1' -hls_segment_filename " +
      hlsFfQuoted(dir_ + "v%v_%d.ts") + " " + hlsFfQuoted(dir_ + "out_%v.m3u8"));
  ASSERT_EQ(made.status, 0) << made.output;
  std::string out;
  int32_t type = 0;
  const DLHLSParserPtr master = parse(dir_ + "master.m3u8", out, &type);
  EXPECT_EQ(type, kDLMediaTypeM3u8Other);
  ASSERT_EQ(master->getPlaylistCount(), 2);

  // Bit rates and sizes as the demuxer reports its programs.
  const HlsFfCommand programs = hlsFfRun(
      "ffprobe -v error -show_entries program_tags=variant_bitrate:program_stream=width,height -of "
      "compact " +
      hlsFfQuoted(dir_ + "master.m3u8"));
  std::vector<ResolutionItem> expected;
  std::istringstream lines(programs.output);
  for (std::string line; std::getline(lines, line);) {
    ResolutionItem item;
    char bandwidth[32] = {};
    // Only lines that yield all three fields count as a variant; other output is skipped. The
    // limit of 31 digits leaves room for the terminator in the buffer.
    if (std::sscanf(line.c_str(), "program|tag:variant_bitrate=%31[0-9]|stream|width=%d|height=%d", bandwidth,
                    &item.width, &item.height) != 3) {
      continue;
    }
    item.bandwidth = bandwidth;
    expected.push_back(item);
  }
  std::vector<ResolutionItem> items;
  master->exportResolutionItems(items);
  // Stops here on a mismatch, since the loop and the checks after it index both lists.
  ASSERT_EQ(items.size(), expected.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].bandwidth, expected[i].bandwidth) << i;
    EXPECT_EQ(items[i].width, expected[i].width) << i;
    EXPECT_EQ(items[i].height, expected[i].height) << i;
    EXPECT_EQ(items[i].url, dir_ + "out_" + std::to_string(i) + ".m3u8") << i;
  }
  EXPECT_EQ(master->getMaxBandWidth(), expected[0].bandwidth);
  // The current playlist is expected to be the second variant, the one with the lower rate, and
  // not the one that gives the maximum bandwidth.
  EXPECT_EQ(master->getCurPlaylistUrl(), dir_ + "out_1.m3u8");

  // Each variant's segments are those the demuxer requests for it.
  const std::vector<HlsFfRequest> demuxer = demuxerRequests(dir_ + "master.m3u8");
  for (int variant = 0; variant < 2; ++variant) {
    std::string variantOut;
    const DLHLSParserPtr p = parse(items[variant].url, variantOut, &type);
    EXPECT_EQ(type, kDLMediaTypeM3u8Vod);
    std::vector<HlsFfRequest> mine;
    // The demuxer's log mixes the requests of both variants; picking by playlist number keeps
    // their order within each one.
    for (const auto& r : demuxer) {
      if (r.playlist == variant) mine.push_back(r);
    }
    EXPECT_EQ(tableRequests(*p, variant), mine) << variant;
  }
}

}  // namespace
}  // namespace velora
