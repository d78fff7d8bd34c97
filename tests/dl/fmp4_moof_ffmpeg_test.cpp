// The movie-fragment parser on fragmented MP4 files that ffmpeg makes, with
// and without explicit base data offsets. For every fragment the answer must
// be the end of the fragment's first key frame as ffprobe reports its packets.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/manager/fmp4_moof_parser.h"

namespace moofff {

namespace fs = std::filesystem;

// Compares the parser with two independent readings of one generated file: a walk over its boxes
// finds each moof, and ffprobe tells where each packet lies. For each moof the test picks the
// first packet stored behind it, and the parser, given only the moof's bytes and file position,
// must return the end of that packet. Without ffmpeg and ffprobe the tests are skipped.
struct MoofFfRun {
  int status = -1;
  std::string output;
};

MoofFfRun moofFfRun(const std::string& command) {
  MoofFfRun result;
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> chunk{};
  std::size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) result.output.append(chunk.data(), n);
  // The output has been read to its end by now, so the child cannot be stuck on a full pipe while
  // pclose waits for it.
  const int raw = ::pclose(pipe);
  // The exit code means something only after a normal exit; a child ended by a signal gives -1 and
  // so never passes for success.
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

struct MoofFfPacket {
  int64_t pos;
  int64_t size;
  bool key;
};

// Packets in file order, from ffprobe's "pos,size,flags" lines.
std::vector<MoofFfPacket> moofFfPackets(const std::string& path) {
  const MoofFfRun r =
      moofFfRun("ffprobe -v error -select_streams v:0 -show_entries packet=pos,size,flags -of csv=p=0 '" + path + "'");
  std::vector<MoofFfPacket> packets;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    MoofFfPacket p{};
    char flags[8] = {};
    long long pos = 0;
    long long size = 0;
    // The size comes first: ffprobe prints fields in its own order, not the order asked for.
    // "1200,800,K__" gives size 1200 at position 800. A line lacking a number, such as "N/A" for
    // the position, is skipped.
    if (std::sscanf(line.c_str(), "%lld,%lld,%7s", &size, &pos, flags) != 3) continue;
    p.pos = pos;
    p.size = size;
    p.key = flags[0] == 'K';
    packets.push_back(p);
  }
  return packets;
}

struct MoofFfBox {
  int64_t pos;
  int64_t size;
};

// Top-level moof boxes of the file.
std::vector<MoofFfBox> moofFfFragments(const std::string& bytes) {
  std::vector<MoofFfBox> found;
  int64_t pos = 0;
  const auto total = static_cast<int64_t>(bytes.size());
  while (pos + 8 <= total) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + pos);
    // Big-endian, widened before shifting so that a high first byte cannot overflow: 00 00 01 2C
    // gives 300.
    int64_t size = (int64_t{p[0]} << 24) | (int64_t{p[1]} << 16) | (int64_t{p[2]} << 8) | int64_t{p[3]};
    // A size of 1 means that the real one follows the type as 64 bits. If those bytes are cut off,
    // size stays 1 and the check below ends the walk.
    if (size == 1 && pos + 16 <= total) {
      size = 0;
      for (int i = 8; i < 16; ++i) size = (size << 8) | p[i];
    }
    // A size under 8 would not even cover the header, and 0 would keep the loop in place for ever.
    if (size < 8 || pos + size > total) break;
    if (bytes.compare(static_cast<std::size_t>(pos + 4), 4, "moof") == 0) found.push_back({pos, size});
    // Steps over the whole box, children included, so only top-level boxes are looked at.
    pos += size;
  }
  return found;
}

class Fmp4MoofFfmpegTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (moofFfRun("command -v ffmpeg && command -v ffprobe").status != 0) GTEST_SKIP() << "ffmpeg missing";
    dir_ = (fs::path(::testing::TempDir()) / ("moof_ff_" + std::to_string(::getpid()))).string();
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // TearDown runs after a skip in SetUp too, and dir_ is then still empty.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string dir_;
};

TEST_P(Fmp4MoofFfmpegTest, EveryFragmentEndsAtItsFirstKeyFrame) {
  const std::string path = dir_ + "/frag.mp4";
  // Four seconds at 10 frame/s, a key frame every 5 frames and B-frames, so
  // fragments hold key and non-key samples.
  const MoofFfRun made = moofFfRun(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=96x64:rate=10:duration=4 -c:v libx264 -preset "
      "ultrafast -g 5 -bf 2 -movflags " +
      std::string(GetParam()) + " '" + path + "'");
  ASSERT_EQ(made.status, 0);

  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<MoofFfBox> fragments = moofFfFragments(bytes);
  const std::vector<MoofFfPacket> packets = moofFfPackets(path);
  // 40 frames with a key frame every 5 give about 8 fragments; the lower bound also keeps the loop
  // below from passing on nothing.
  ASSERT_GE(fragments.size(), 4u);
  ASSERT_FALSE(packets.empty());

  for (const auto& fragment : fragments) {
    // The fragment's first sample is the first packet stored after its moof.
    const MoofFfPacket* first = nullptr;
    for (const auto& p : packets) {
      // Packets are in file order, so the first one past the moof's start is the nearest.
      if (p.pos > fragment.pos) {
        first = &p;
        break;
      }
    }
    ASSERT_NE(first, nullptr);
    // The expected value is the end of this packet, which is right only if it is the key frame.
    ASSERT_TRUE(first->key) << "fragment at " << fragment.pos;

    dl::DLMoofParser parser;
    // The parser sees no more than the moof's bytes, so it needs their place in the file to give a
    // file offset.
    parser.setMoofPosition(fragment.pos);
    parser.parse(reinterpret_cast<const uint8_t*>(bytes.data() + fragment.pos), static_cast<int>(fragment.size));
    // The end is exclusive: a packet at 2000 with size 500 gives 2500.
    EXPECT_EQ(parser.getFirstKeyFrameEndPos(), first->pos + first->size) << "fragment at " << fragment.pos;
  }
}

INSTANTIATE_TEST_SUITE_P(BaseOffsets, Fmp4MoofFfmpegTest,
                         ::testing::Values("frag_keyframe+empty_moov", "frag_keyframe+empty_moov+default_base_moof"));

}  // namespace moofff
