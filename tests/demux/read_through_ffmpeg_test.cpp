// An MP4 (moov box at the end, so the demuxer seeks to the tail) and an HLS
// set made by ffmpeg are demuxed by stock libavformat through the read-through
// callbacks, with a download manager that serves the files from disk. Streams,
// durations, codec parameters and every packet must match what ffprobe
// reports on the same files.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/demux/testing/demux_test_doubles.h"
#include "ostreo/r2/src/download/demux/read_through_input.h"

namespace velora::demuxtest {
namespace {

namespace fs = std::filesystem;

struct ReadThroughRun {
  int status = -1;
  std::string output;
};

ReadThroughRun readThroughRun(const std::string& command) {
  ReadThroughRun result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> chunk{};
  size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) result.output.append(chunk.data(), n);
  const int raw = ::pclose(pipe);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

std::string readThroughQuoted(const std::string& path) { return "'" + path + "'"; }

// What both sides report, as ffprobe's csv lines: one per stream, the format
// duration, then one per packet.
std::string describeThroughBridge(AVFormatContext* context) {
  std::ostringstream out;
  char number[64];
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    const AVCodecParameters* par = context->streams[i]->codecpar;
    out << "stream," << avcodec_get_name(par->codec_id) << "," << par->width << "," << par->height << ","
        << par->sample_rate << "," << par->ch_layout.nb_channels << "\n";
  }
  std::snprintf(number, sizeof(number), "%.6f", static_cast<double>(context->duration) / AV_TIME_BASE);
  out << "format," << number << "\n";
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(context, packet) >= 0) {
    out << "packet," << packet->stream_index << "," << packet->pts << "," << packet->size << "\n";
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  return out.str();
}

std::vector<std::string> readThroughFields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream parts(line);
  for (std::string field; std::getline(parts, field, ',');) fields.push_back(field);
  return fields;
}

std::string describeWithProbe(const std::string& path) {
  const ReadThroughRun streams = readThroughRun(
      "ffprobe -v error -show_entries stream=codec_type,codec_name,width,height,sample_rate,channels -of csv=p=0 " +
      readThroughQuoted(path));
  const ReadThroughRun format =
      readThroughRun("ffprobe -v error -show_entries format=duration -of csv=p=0 " + readThroughQuoted(path));
  const ReadThroughRun packets = readThroughRun(
      "ffprobe -v error -show_entries packet=stream_index,pts,size -of csv=p=0 " + readThroughQuoted(path));
  std::vector<std::string> streamLines;
  std::istringstream lines(streams.output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) streamLines.push_back(line);
  }
  // A playlist's program lists its streams a second time.
  const size_t half = streamLines.size() / 2;
  if (streamLines.size() % 2 == 0 &&
      std::equal(streamLines.begin(), streamLines.begin() + half, streamLines.begin() + half)) {
    streamLines.resize(half);
  }
  std::ostringstream out;
  // Fields come as name,type then width,height or rate,channels; the
  // other pair is 0 on the bridge's side.
  for (const auto& line : streamLines) {
    const auto f = readThroughFields(line);
    if (f.size() < 4) continue;
    const bool video = f[1] == "video";
    out << "stream," << f[0] << "," << (video ? f[2] : "0") << "," << (video ? f[3] : "0") << ","
        << (video ? "0" : f[2]) << "," << (video ? "0" : f[3]) << "\n";
  }
  out << "format," << format.output.substr(0, format.output.find('\n')) << "\n";
  std::istringstream packetLines(packets.output);
  // Side data adds fields and lines of its own; the first three fields are
  // the packet's.
  for (std::string line; std::getline(packetLines, line);) {
    const auto f = readThroughFields(line);
    if (f.size() < 3 || f[0].empty()) continue;
    out << "packet," << f[0] << "," << f[1] << "," << f[2] << "\n";
  }
  return out.str();
}

struct ReadThroughPacket {
  int stream = 0;
  int64_t pts = 0;
  int64_t dts = 0;
  int size = 0;
  uint64_t digest = 0;
  bool operator==(const ReadThroughPacket&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ReadThroughPacket& p) {
  return out << "{" << p.stream << " pts " << p.pts << " size " << p.size << "}";
}

ReadThroughPacket readThroughPacketOf(const AVPacket& packet, int stream) {
  uint64_t digest = 1469598103934665603ull;
  for (int i = 0; i < packet.size; ++i) digest = (digest ^ packet.data[i]) * 1099511628211ull;
  return {stream, packet.pts, packet.dts, packet.size, digest};
}

// Every packet of a file read straight from disk.
std::vector<ReadThroughPacket> readThroughDirectPackets(const std::string& path) {
  std::vector<ReadThroughPacket> packets;
  AVFormatContext* context = nullptr;
  if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) return packets;
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(context, packet) >= 0) {
    packets.push_back(readThroughPacketOf(*packet, packet->stream_index));
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&context);
  return packets;
}

class ReadThroughFfmpegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (readThroughRun("command -v ffmpeg && command -v ffprobe").status != 0) GTEST_SKIP() << "ffmpeg missing";
    dir = (fs::path(::testing::TempDir()) /
           ("read_through_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(::getpid())))
              .string() +
          "/";
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
    EXPECT_EQ(FileDLManager::sLive.load(), 0);
  }

  void make(const std::string& output, const std::string& options) {
    const ReadThroughRun r = readThroughRun(
        "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x240:rate=25:duration=2 -f lavfi -i "
        "sine=frequency=440:sample_rate=8000:duration=2 -c:v libx264 -preset ultrafast -g 5 -c:a aac -ac 1 " +
        options + " " + readThroughQuoted(dir + output));
    ASSERT_EQ(r.status, 0) << r.output;
  }

  std::string dir;
};

TEST_F(ReadThroughFfmpegTest, Mp4WithTheMoovBoxAtTheEndDemuxesAsFfprobeSeesIt) {
  ASSERT_NO_FATAL_FAILURE(make("clip.mp4", "-f mp4"));
  const std::string path = dir + "clip.mp4";
  FileManagerFactory factory([&](FileDLManager& m) { m.serve(m.key, path); });
  std::string actual;
  {
    ReadThroughInput input;
    ASSERT_EQ(input.open("http://127.0.0.1:9/v/clip.mp4", {{"cache_key", "mp4"}}), 0);
    ASSERT_GE(avformat_find_stream_info(input.formatContext(), nullptr), 0);
    actual = describeThroughBridge(input.formatContext());
    // The demuxer found the moov box by seeking over the media data.
    EXPECT_GE(factory.manager()->count("notifySeeked"), 1);
  }
  EXPECT_EQ(actual, describeWithProbe(path));
  EXPECT_EQ(factory.madeCount(), 1);
}

TEST_F(ReadThroughFfmpegTest, HlsSegmentsOpenThroughTheItemCallbacks) {
  ASSERT_NO_FATAL_FAILURE(make("index.m3u8", "-f hls -hls_time 0.5 -hls_list_size 0"));
  const std::string base = "http://127.0.0.1:9/v/";
  std::vector<std::string> segments;
  std::ifstream playlist(dir + "index.m3u8");
  for (std::string line; std::getline(playlist, line);) {
    if (!line.empty() && line[0] != '#') segments.push_back(line);
  }
  ASSERT_GE(segments.size(), 3u);
  FileManagerFactory factory([&](FileDLManager& m) {
    m.serve(m.key, dir + "index.m3u8");
    m.mediaType = kDLMediaTypeM3u8Vod;
    m.parsedFileSize = static_cast<int64_t>(fs::file_size(dir + "index.m3u8"));
    for (size_t i = 0; i < segments.size(); ++i) {
      m.addSegment(base + segments[i], static_cast<int32_t>(i), dir + segments[i]);
    }
  });
  std::string actual;
  {
    ReadThroughInput input;
    ASSERT_EQ(input.open(base + "index.m3u8", {{"cache_key", "hls"}}), 0);
    ASSERT_GE(avformat_find_stream_info(input.formatContext(), nullptr), 0);
    actual = describeThroughBridge(input.formatContext());
    auto m = factory.manager();
    EXPECT_EQ(m->count("hlsOpenTs"), static_cast<int>(segments.size()));
    EXPECT_EQ(m->last("hlsOpenTs").value, static_cast<int64_t>(segments.size() - 1));
  }
  EXPECT_EQ(actual, describeWithProbe(dir + "index.m3u8"));
}

// libavformat takes a seek's target as the new position; reads there must
// see the end of data, not bytes of the position the seek left.
TEST_F(ReadThroughFfmpegTest, ASeekBeyondTheEndReadsTheEndOfData) {
  ASSERT_NO_FATAL_FAILURE(make("clip.mp4", "-f mp4 -movflags +faststart"));
  const std::string path = dir + "clip.mp4";
  const int64_t size = static_cast<int64_t>(fs::file_size(path));
  FileManagerFactory factory([&](FileDLManager& m) { m.serve(m.key, path); });
  ReadThroughInput input;
  ASSERT_EQ(input.open("http://127.0.0.1:9/v/clip.mp4", {{"cache_key", "tail"}}), 0);
  AVIOContext* pb = input.formatContext()->pb;
  EXPECT_EQ(avio_size(pb), size);
  for (int64_t target : {size, size + 100000}) {
    ASSERT_EQ(avio_seek(pb, target, SEEK_SET), target);
    uint8_t buffer[64];
    EXPECT_EQ(avio_read(pb, buffer, sizeof(buffer)), AVERROR_EOF) << target;
  }
  ASSERT_EQ(avio_seek(pb, 4, SEEK_SET), 4);
  uint8_t box[4];
  ASSERT_EQ(avio_read(pb, box, 4), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(box), 4), "ftyp");
}

// A master listing one live playlist twice is read as two variants, each
// through a download of its own. The two downloads serve different bytes
// under the same segment names, so a segment read through the other
// variant's download shows in the packets. The playlists give no segment
// durations: the demuxer reloads before every segment, also while the input
// opens, and gives up at the live edge after its reload limit, so the read
// ends without waiting. A variant dropped once the input is open (as a
// player keeping one variant does) leaves the other on its own download.
TEST_F(ReadThroughFfmpegTest, ALivePlaylistListedTwiceIsReadThroughADownloadPerVariant) {
  fs::create_directories(dir + "a");
  fs::create_directories(dir + "b");
  ASSERT_NO_FATAL_FAILURE(make("a/index.m3u8", "-f hls -hls_time 0.5 -hls_list_size 0"));
  ASSERT_NO_FATAL_FAILURE(make("b/index.m3u8", "-vf negate -af volume=0.5 -f hls -hls_time 0.5 -hls_list_size 0"));
  std::vector<std::string> names;
  std::ifstream listed(dir + "a/index.m3u8");
  for (std::string line; std::getline(listed, line);) {
    if (!line.empty() && line[0] != '#') names.push_back(line);
  }
  ASSERT_GE(names.size(), 3u);
  std::string live = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:0\n";
  for (const auto& name : names) live += "#EXTINF:0,\n" + name + "\n";
  const std::string master =
      "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=100000\nindex.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=200000\nindex.m3u8\n";
  const std::string base = "http://127.0.0.1:9/live/";
  const std::string sets[2] = {dir + "a/", dir + "b/"};
  const std::vector<ReadThroughPacket> direct[2] = {readThroughDirectPackets(sets[0] + "index.m3u8"),
                                                    readThroughDirectPackets(sets[1] + "index.m3u8")};
  ASSERT_FALSE(direct[0].empty());
  ASSERT_FALSE(direct[1].empty());

  struct Case {
    const char* name;
    bool dropFirst;
  };
  for (const Case& c : {Case{"both variants read", false}, Case{"the first variant dropped", true}}) {
    SCOPED_TRACE(c.name);
    // The variants' downloads in the order they are made; a further one
    // serves nothing.
    int renditionsMade = 0;
    FileManagerFactory factory([&](FileDLManager& m) {
      if (m.key == "twice") {
        m.serveText(m.key, master);
        m.mediaType = kDLMediaTypeM3u8Other;
        return;
      }
      const int made = renditionsMade++;
      if (made >= 2) return;
      m.serveText(m.key, live);
      m.mediaType = kDLMediaTypeM3u8Live;
      m.parsedFileSize = static_cast<int64_t>(live.size());
      for (size_t i = 0; i < names.size(); ++i) {
        m.addSegment(base + names[i], static_cast<int32_t>(i), sets[made] + names[i]);
      }
    });
    std::vector<ReadThroughPacket> read[2];
    int last = 0;
    {
      ReadThroughInput input;
      ASSERT_EQ(input.open(base + "master.m3u8", {{"cache_key", "twice"}}), 0);
      AVFormatContext* context = input.formatContext();
      ASSERT_EQ(context->nb_programs, 2u);
      if (c.dropFirst) {
        const AVProgram* first = context->programs[0];
        for (unsigned i = 0; i < first->nb_stream_indexes; ++i) {
          context->streams[first->stream_index[i]]->discard = AVDISCARD_ALL;
        }
      }
      AVPacket* packet = av_packet_alloc();
      while ((last = av_read_frame(context, packet)) >= 0) {
        // Each variant's streams come in its set's order: video, audio.
        const AVStream* stream = context->streams[packet->stream_index];
        const int variant = stream->id;
        if (variant >= 0 && variant < 2)
          read[variant].push_back(readThroughPacketOf(*packet, packet->stream_index % 2));
        av_packet_unref(packet);
      }
      av_packet_free(&packet);
    }
    EXPECT_EQ(last, AVERROR_EOF);
    // The master's download and one per variant: a reload is no variant.
    EXPECT_EQ(factory.madeCount(), 3);
    for (int v = 0; v < 2; ++v) {
      SCOPED_TRACE("variant " + std::to_string(v));
      if (c.dropFirst && v == 0) {
        EXPECT_TRUE(read[v].empty());
        continue;
      }
      EXPECT_FALSE(read[v].empty());
      const auto foreign = std::find_if(read[v].begin(), read[v].end(), [&](const ReadThroughPacket& p) {
        return std::find(direct[v].begin(), direct[v].end(), p) == direct[v].end();
      });
      EXPECT_TRUE(foreign == read[v].end())
          << "packet " << (foreign - read[v].begin()) << " of " << read[v].size() << " is not its set's: " << *foreign;
    }
  }
}

TEST_F(ReadThroughFfmpegTest, AnInputWithoutAManagerFailsToOpen) {
  DLManagerWrapper::setManagerFactory(nullptr);
  ReadThroughInput input;
  EXPECT_LT(input.open("http://127.0.0.1:9/v/none.mp4", {}), 0);
  EXPECT_EQ(input.formatContext(), nullptr);
}

TEST_F(ReadThroughFfmpegTest, GarbageIsReportedAsInvalidData) {
  std::ofstream(dir + "junk.bin") << std::string(4096, 'x');
  FileManagerFactory factory([&](FileDLManager& m) { m.serve(m.key, dir + "junk.bin"); });
  ReadThroughInput input;
  EXPECT_EQ(input.open("http://127.0.0.1:9/v/junk.bin", {{"cache_key", "junk"}}), AVERROR_INVALIDDATA);
}

}  // namespace
}  // namespace velora::demuxtest
