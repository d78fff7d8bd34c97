// The C host over the shared library: a frame-numbered clip plays to its end
// as a local MP4, as an MP4 served by nginx and as HLS served by nginx
// through the download stack. The host's notifications must come in the
// order a player goes through, and the pictures it got in render must be the
// clip's pictures, frame for frame and upright: each whole picture against
// ffmpeg's BGRA conversion of the same frame. The clip's pictures differ top
// from bottom and left from right, so a turned or mirrored picture fails. The
// JPEG cuts the host asks for meanwhile must show the same pictures.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/support/net_peers.h"
#include "tests/support/source_paths.h"

namespace chosttest {
namespace {

constexpr int kWidth = 160;
constexpr int kHeight = 48;
constexpr int kFrames = 60;
constexpr size_t kPictureBytes = static_cast<size_t>(kWidth) * kHeight * 4;
// The GL chain converts in floating point: a level or two off swscale.
constexpr int kConversionTolerance = 3;
// JPEG's own loss on top, at the sharp block edges of the number row.
constexpr int kJpegTolerance = 96;
constexpr double kJpegMeanTolerance = 6.0;

struct Notify {
  int what = 0;
  int ext1 = 0;
  long long ext2 = 0;
  long long ext3 = 0;
  std::string text;
};

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// The host program is built beside this test executable.
std::string HostPlayer() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ostreo_chost_player").string();
}

std::string ClipScript() { return std::string(testsupport::SourceDir()) + "/tests/player/make_frame_number_clip.sh"; }

std::vector<Notify> ParseNotifies(const std::string& output) {
  std::vector<Notify> out;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("notify ", 0) != 0) continue;
    std::istringstream fields(line.substr(7));
    Notify n;
    fields >> n.what >> n.ext1 >> n.ext2 >> n.ext3;
    std::getline(fields, n.text);
    if (!n.text.empty() && n.text[0] == ' ') n.text.erase(0, 1);
    out.push_back(n);
  }
  return out;
}

std::string Capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return out;
}

// The frame number a BGRA picture of the clip names in its top row of blocks,
// or -1 when that row holds other than the two levels of a number.
int NumberOf(const uint8_t* picture) {
  int number = 0;
  for (int bit = 0; bit < kWidth / 16; ++bit) {
    const uint8_t level = picture[(static_cast<size_t>(8) * kWidth + static_cast<size_t>(bit) * 16 + 8) * 4];
    if (level > 64 && level < 192) return -1;
    if (level >= 192) number |= 1 << bit;
  }
  return number;
}

struct PictureDifference {
  int max = 0;
  double mean = 0;
};

PictureDifference Compare(const uint8_t* got, const uint8_t* want) {
  PictureDifference d;
  double sum = 0;
  size_t samples = 0;
  for (size_t i = 0; i < kPictureBytes; ++i) {
    if (i % 4 == 3) continue;  // alpha
    const int apart = std::abs(static_cast<int>(got[i]) - static_cast<int>(want[i]));
    d.max = std::max(d.max, apart);
    sum += apart;
    ++samples;
  }
  d.mean = sum / static_cast<double>(samples);
  return d;
}

std::string LineAround(const std::string& text, size_t at) {
  if (at == std::string::npos) return std::string();
  const size_t begin = text.rfind('\n', at);
  const size_t end = text.find('\n', at);
  return text.substr(begin == std::string::npos ? 0 : begin + 1,
                     end == std::string::npos ? std::string::npos : end - (begin == std::string::npos ? 0 : begin + 1));
}

std::string Describe(const std::vector<Notify>& notifies) {
  std::string text;
  for (const auto& n : notifies) {
    text += std::to_string(n.what) + "/" + std::to_string(n.ext1) + " ";
  }
  return text;
}

class CHostPlayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media = new netpeer::TempDir();
    netpeer::RunOrThrow("sh " + Quoted(ClipScript()) + " " + Quoted(media->File("clip.mp4")) + " " +
                        std::to_string(kFrames) + " 10 10 " + std::to_string(kHeight));
    netpeer::RunOrThrow("mkdir -p " + Quoted(media->File("set")) + " && cd " + Quoted(media->File("set")) +
                        " && ffmpeg -nostdin -v error -y -i ../clip.mp4 -c copy -f hls -hls_time 1 "
                        "-hls_list_size 0 index.m3u8");
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : std::filesystem::directory_iterator(media->File("set"))) {
      const std::string name = entry.path().filename().string();
      files.emplace_back("hls/" + name, media->Read("set/" + name));
    }
    files.emplace_back("clip.mp4", media->Read("clip.mp4"));
    nginx = new netpeer::NginxPeer(files);
  }
  static void TearDownTestSuite() {
    delete nginx;
    delete media;
  }

  // Runs the host to its end, cutting JPEGs into work's "cuts"; its output
  // lines, or a failure.
  std::string RunHost(const std::string& url, const std::string& headerName = "", const std::string& headerValue = "") {
    std::filesystem::create_directories(work.File("cuts"));
    std::string arguments = "-j " + Quoted(work.File("cuts")) + " " + Quoted(url) + " frames.raw log.txt";
    if (!headerName.empty()) arguments += " " + Quoted(headerName) + " " + Quoted(headerValue);
    int status = 0;
    const std::string output = RunHostWith(arguments, &status);
    EXPECT_EQ(status, 0) << output << "\n" << TailOf(work.Read("err.txt"));
    return output;
  }

  // Runs the host with `arguments` in work's folder; its output lines, and
  // its exit status in `status`.
  std::string RunHostWith(const std::string& arguments, int* status) {
    std::filesystem::create_directories(work.File("xdg"));
    const std::string command = "cd " + Quoted(work.path()) + " && XDG_CACHE_HOME=" + Quoted(work.File("xdg")) +
                                " HOME=" + Quoted(work.path()) + " " + Quoted(HostPlayer()) + " " + arguments +
                                " > out.txt 2> err.txt";
    for (int run = 0;; ++run) {
      const int result = std::system(command.c_str());
      *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
      // The leak check's own stop-the-world now and then crashes at the
      // host's exit where the GL driver's threads run: that run alone is
      // repeated once; a leak or any other report stays a failure.
      const std::string err = work.Read("err.txt");
      const bool toolCrash = err.find("LeakSanitizer has encountered a fatal error") != std::string::npos &&
                             err.find("ERROR: ") == std::string::npos;
      if (*status == 0 || !toolCrash || run > 0) break;
    }
    return work.Read("out.txt");
  }

  static std::string TailOf(const std::string& text) {
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
  }

  void ExpectPlayedInOrder(const std::vector<Notify>& n) {
    auto first = [&](auto match) {
      for (size_t i = 0; i < n.size(); ++i) {
        if (match(n[i])) return static_cast<int>(i);
      }
      return -1;
    };
    const int prepared = first([](const Notify& x) { return x.what == 1; });
    const int started = first([](const Notify& x) { return x.what == 6; });
    const int firstFrame = first([](const Notify& x) { return x.what == 200 && x.ext1 == 3; });
    const int size = first([](const Notify& x) { return x.what == 5 && x.ext1 == kWidth && x.ext2 == kHeight; });
    const std::string seen = Describe(n);
    ASSERT_GE(prepared, 0) << seen;
    EXPECT_GT(started, prepared) << seen;
    EXPECT_GT(firstFrame, prepared) << seen;
    EXPECT_GE(size, 0) << seen;
    EXPECT_LT(size, firstFrame) << seen;
    int completions = 0;
    int completed = -1;
    bool buffering = false;
    int lastBuffering = -1;
    for (size_t i = 0; i < n.size(); ++i) {
      EXPECT_NE(n[i].what, 100) << "error " << n[i].ext1 << "/" << n[i].ext2 << " at " << i << ": " << seen;
      if (n[i].what == 2) {
        ++completions;
        completed = static_cast<int>(i);
      }
      if (n[i].what == 200 && n[i].ext1 == 701) {
        EXPECT_FALSE(buffering) << "701 twice at " << i << ": " << seen;
        buffering = true;
        lastBuffering = static_cast<int>(i);
      }
      if (n[i].what == 200 && n[i].ext1 == 702) {
        EXPECT_TRUE(buffering) << "702 without 701 at " << i << ": " << seen;
        buffering = false;
        lastBuffering = static_cast<int>(i);
      }
    }
    EXPECT_FALSE(buffering) << "701 without 702: " << seen;
    EXPECT_EQ(completions, 1) << seen;
    for (int before : {prepared, started, firstFrame, size, lastBuffering}) EXPECT_LT(before, completed) << seen;
  }

  // Every picture of the clip once, in order, none missing, each within the
  // conversion's tolerance of ffmpeg's. (The first one is drawn when
  // prepared and handed again when the play starts; the host gets it once.)
  void ExpectFramesOf(const std::string& clip) {
    const std::string got = work.Read("frames.raw");
    ASSERT_EQ(got.size() % kPictureBytes, 0u) << got.size();
    const std::string want = Reference(clip);
    std::vector<int> numbers;
    for (size_t at = 0; at < got.size(); at += kPictureBytes) {
      const auto* picture = reinterpret_cast<const uint8_t*>(got.data() + at);
      const int number = NumberOf(picture);
      const size_t index = at / kPictureBytes;
      ASSERT_GE(number, 0) << "picture " << index << " names no frame: turned or mirrored?";
      ASSERT_LT(number, kFrames) << "picture " << index;
      const PictureDifference d = Compare(picture, ReferencePicture(want, number));
      EXPECT_LE(d.max, kConversionTolerance) << "picture " << index << " (frame " << number << ")";
      numbers.push_back(number);
    }
    std::vector<int> all(kFrames);
    for (int i = 0; i < kFrames; ++i) all[static_cast<size_t>(i)] = i;
    EXPECT_EQ(numbers, all);
  }

  // The JPEG cuts: each one a picture of the clip, upright, within JPEG's
  // loss of ffmpeg's picture of the frame it names.
  void ExpectCutsOf(const std::string& clip) {
    const std::string want = Reference(clip);
    int cuts = 0;
    for (const auto& entry : std::filesystem::directory_iterator(work.File("cuts"))) {
      const std::string name = entry.path().filename().string();
      const std::string picture =
          Capture("ffmpeg -nostdin -v error -i " + Quoted(entry.path().string()) + " -vf format=bgra -f rawvideo -");
      ASSERT_EQ(picture.size(), kPictureBytes) << name;
      const auto* pixels = reinterpret_cast<const uint8_t*>(picture.data());
      const int number = NumberOf(pixels);
      ASSERT_GE(number, 0) << name << " names no frame: turned or mirrored?";
      ASSERT_LT(number, kFrames) << name;
      const PictureDifference d = Compare(pixels, ReferencePicture(want, number));
      EXPECT_LE(d.max, kJpegTolerance) << name << " (frame " << number << ")";
      EXPECT_LE(d.mean, kJpegMeanTolerance) << name << " (frame " << number << ")";
      ++cuts;
    }
    // One cut every 100 ms of a six-second play; a few may fall together.
    EXPECT_GE(cuts, kFrames / 4);
  }

  static std::string Reference(const std::string& clip) {
    const std::string want = Capture("ffmpeg -nostdin -v error -i " + Quoted(clip) + " -vf format=bgra -f rawvideo -");
    EXPECT_EQ(want.size(), kPictureBytes * kFrames);
    return want;
  }

  static const uint8_t* ReferencePicture(const std::string& reference, int number) {
    return reinterpret_cast<const uint8_t*>(reference.data()) + kPictureBytes * static_cast<size_t>(number);
  }

  // Prepare to the first picture as the host saw it, next to the wall time
  // ffmpeg takes to decode the first picture of the same input. Printed, not
  // checked: the figures depend on the machine and the build.
  static void ReportFirstFrame(const std::string& name, const std::string& output, const std::string& input) {
    const size_t at = output.find("first_frame_us ");
    ASSERT_NE(at, std::string::npos) << output;
    const double hostMs = std::atof(output.c_str() + at + 15) / 1000.0;
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -i " + Quoted(input) + " -frames:v 1 -f null -").c_str()), 0);
    const double ffmpegMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    std::printf("first frame %s: host %.1f ms, ffmpeg %.1f ms, ratio %.2f\n", name.c_str(), hostMs, ffmpegMs,
                ffmpegMs > 0 ? hostMs / ffmpegMs : 0.0);
    ::testing::Test::RecordProperty("first_frame_ms_" + name, std::to_string(hostMs));
    ::testing::Test::RecordProperty("ffmpeg_first_frame_ms_" + name, std::to_string(ffmpegMs));
  }

  static netpeer::TempDir* media;
  static netpeer::NginxPeer* nginx;
  netpeer::TempDir work;
};

netpeer::TempDir* CHostPlayTest::media = nullptr;
netpeer::NginxPeer* CHostPlayTest::nginx = nullptr;

TEST_F(CHostPlayTest, LocalMp4PlaysToTheEndFrameForFrame) {
  const std::string output = RunHost(media->File("clip.mp4"));
  if (HasFailure()) return;
  ExpectPlayedInOrder(ParseNotifies(output));
  EXPECT_NE(output.find("size 160 48"), std::string::npos) << output;
  ExpectFramesOf(media->File("clip.mp4"));
  ExpectCutsOf(media->File("clip.mp4"));
  ReportFirstFrame("local", output, media->File("clip.mp4"));
}

TEST_F(CHostPlayTest, Mp4OverNginxPlaysToTheEndFrameForFrame) {
  const std::string output = RunHost(nginx->url("/clip.mp4"));
  if (HasFailure()) return;
  ExpectPlayedInOrder(ParseNotifies(output));
  ExpectFramesOf(media->File("clip.mp4"));
  ExpectCutsOf(media->File("clip.mp4"));
}

// Over the network: the header and the query carry secrets, which must not
// reach the host's log listener while the lines about the play do.
TEST_F(CHostPlayTest, HlsOverNginxPlaysToTheEndFrameForFrame) {
  const std::string output =
      RunHost(nginx->url("/hls/index.m3u8?auth_token=QuerySecret42"), "Cookie", "session=HeaderSecret42");
  if (HasFailure()) return;
  ExpectPlayedInOrder(ParseNotifies(output));
  ExpectFramesOf(media->File("clip.mp4"));
  ExpectCutsOf(media->File("clip.mp4"));
  const std::string log = work.Read("log.txt");
  EXPECT_NE(log.find("index.m3u8"), std::string::npos);
  for (const char* secret : {"QuerySecret42", "HeaderSecret42"}) {
    const size_t at = log.find(secret);
    EXPECT_EQ(at, std::string::npos) << LineAround(log, at);
  }
  ReportFirstFrame("hls", output, nginx->url("/hls/index.m3u8"));
}

// Media that is hard to play right, through the host: files with a flaw
// ffmpeg still decodes around, and seeks over HLS. Each picture the host
// gets is told by the number it carries and must be ffmpeg's picture of
// that number, whole.
class CHostHardMediaTest : public CHostPlayTest {
 protected:
  static void SetUpTestSuite() {
    media = new netpeer::TempDir();
    netpeer::RunOrThrow("sh " + Quoted(std::string(testsupport::SourceDir()) + "/tests/player/make_flawed_clips.sh") +
                        " " + Quoted(media->path()));
    // Ten seconds, a key frame every second, one-second segments.
    netpeer::RunOrThrow("sh " + Quoted(ClipScript()) + " " + Quoted(media->File("seek.mp4")) + " 250 25 25 " +
                        std::to_string(kHeight));
    netpeer::RunOrThrow("mkdir -p " + Quoted(media->File("set")) + " && cd " + Quoted(media->File("set")) +
                        " && ffmpeg -nostdin -v error -y -i ../seek.mp4 -c copy -f hls -hls_time 1 "
                        "-hls_list_size 0 index.m3u8");
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : std::filesystem::directory_iterator(media->File("set"))) {
      const std::string name = entry.path().filename().string();
      files.emplace_back("seek/" + name, media->Read("set/" + name));
    }
    nginx = new netpeer::NginxPeer(files);
  }
  static void TearDownTestSuite() {
    delete nginx;
    delete media;
  }

  struct Played {
    int status = -1;
    std::string output;
    std::vector<Notify> notifies;
    std::vector<int> numbers;  // of each picture, -1 for one that is no picture of ffmpeg's
  };

  // Plays `url` with `options` to its end; the number of each picture the
  // host got, checked against ffmpeg's decode of `clip` (every picture it
  // gives, none repeated to fill time; no clip: no picture is right).
  Played PlayAgainst(const std::string& url, const std::string& clip, const std::string& options = "") {
    Played p;
    p.output = RunHostWith(
        "-q " + std::to_string(kQuietLimitSeconds) + " " + options + " " + Quoted(url) + " frames.raw log.txt",
        &p.status);
    p.notifies = ParseNotifies(p.output);
    // (ffmpeg's complaints about a flawed clip are no news here.)
    const std::string reference = clip.empty()
                                      ? std::string()
                                      : Capture("ffmpeg -nostdin -v quiet -i " + Quoted(clip) +
                                                " -fps_mode passthrough -vf format=bgra -f rawvideo - 2>/dev/null");
    EXPECT_EQ(reference.size() % kPictureBytes, 0u);
    std::map<int, const uint8_t*> byNumber;
    for (size_t at = 0; at + kPictureBytes <= reference.size(); at += kPictureBytes) {
      const auto* picture = reinterpret_cast<const uint8_t*>(reference.data() + at);
      byNumber[NumberOf(picture)] = picture;
    }
    const std::string got = work.Read("frames.raw");
    EXPECT_EQ(got.size() % kPictureBytes, 0u) << got.size();
    for (size_t at = 0; at + kPictureBytes <= got.size(); at += kPictureBytes) {
      const auto* picture = reinterpret_cast<const uint8_t*>(got.data() + at);
      const auto it = byNumber.find(NumberOf(picture));
      const bool whole = it != byNumber.end() && Compare(picture, it->second).max <= kConversionTolerance;
      p.numbers.push_back(whole ? it->first : -1);
    }
    return p;
  }

  static const Notify* ErrorOf(const Played& p) {
    for (const Notify& n : p.notifies) {
      if (n.what == 100) return &n;
    }
    return nullptr;
  }
  static bool Completed(const Played& p) {
    return std::any_of(p.notifies.begin(), p.notifies.end(), [](const Notify& n) { return n.what == 2; });
  }

  static constexpr int kQuietLimitSeconds = 60;
  static netpeer::TempDir* media;
  static netpeer::NginxPeer* nginx;
};

netpeer::TempDir* CHostHardMediaTest::media = nullptr;
netpeer::NginxPeer* CHostHardMediaTest::nginx = nullptr;

// Flawed files: every picture ffmpeg decodes of each, whole and in order,
// and either the end or, where nothing decodes, an error; never an end that
// showed nothing. A clock that jumps 56 s forward half-way through a
// transport stream leaves nothing out: the pictures after the jump are the
// stream's own, not fades from the last one before it. (The play is asked
// not to drop pictures it renders too slowly, as a loaded machine would.)
TEST_F(CHostHardMediaTest, FlawedFilesShowEveryPictureThatDecodes) {
  struct Case {
    const char* file;
    std::vector<int> whole;  // the pictures, in order
    bool fails;
  };
  std::vector<int> jump(200);
  for (int i = 0; i < 200; ++i) jump[static_cast<size_t>(i)] = i;
  std::vector<int> secondGroup;
  for (int i = 25; i < 35; ++i) secondGroup.push_back(i);
  const Case cases[] = {
      {"jump.ts", jump, false},
      {"damaged.mkv", secondGroup, false},
      {"damaged_head.mkv", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Played p = PlayAgainst(media->File(c.file), c.fails ? std::string() : media->File(c.file),
                                 "-o rw.instance.disable_drop_render_frame 1");
    const Notify* error = ErrorOf(p);
    if (c.fails) {
      EXPECT_EQ(p.status, 1) << Describe(p.notifies);
      EXPECT_NE(error, nullptr) << Describe(p.notifies);
      EXPECT_FALSE(Completed(p));
      EXPECT_TRUE(p.numbers.empty()) << ::testing::PrintToString(p.numbers);
      continue;
    }
    EXPECT_EQ(p.status, 0) << Describe(p.notifies);
    EXPECT_TRUE(Completed(p)) << Describe(p.notifies);
    EXPECT_EQ(error, nullptr) << Describe(p.notifies);
    EXPECT_EQ(p.numbers, c.whole);
  }
}

// Thirty seeks over HLS to whole seconds (key frames), each to another
// second than the one before, while playing and while paused: the first
// picture the host gets after asking for a seek is the asked one, never the
// picture of the seek before it nor one after the asked one. Playing, the
// one picture that may come first is the next one of the old position, on
// its way out as the seek was asked; paused, each seek shows its picture
// alone.
TEST_F(CHostHardMediaTest, EverySeekOverHlsFirstShowsTheAskedPicture) {
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> second(0, 8);
  std::string targets;
  std::vector<int> wanted;
  for (int i = 0, last = -1; i < 30; ++i) {
    int s = second(rng);
    while (s == last) s = second(rng);
    last = s;
    targets += (targets.empty() ? "" : ",") + std::to_string(s * 1000);
    wanted.push_back(s * 25);
  }
  for (const char* mode : {"-s", "-S"}) {
    SCOPED_TRACE(std::string(mode) + " " + targets + " (seed " + std::to_string(seed) + ")");
    const bool paused = std::string(mode) == "-S";
    const Played p =
        PlayAgainst(nginx->url("/seek/index.m3u8"), media->File("seek.mp4"), std::string(mode) + " " + targets);
    EXPECT_EQ(p.status, 0) << Describe(p.notifies);
    // The pictures after each ask, up to the next one, and the last
    // picture before it.
    std::vector<std::vector<int>> after;
    std::vector<int> lastBefore;
    int last = -1;
    std::istringstream lines(p.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("seek ", 0) == 0) {
        after.emplace_back();
        lastBefore.push_back(last);
      } else if (line.rfind("frame ", 0) == 0) {
        const size_t index = std::strtoul(line.c_str() + 6, nullptr, 10);
        ASSERT_LT(index, p.numbers.size()) << line;
        last = p.numbers[index];
        if (!after.empty()) after.back().push_back(last);
      }
    }
    ASSERT_EQ(after.size(), wanted.size());
    for (size_t i = 0; i < wanted.size(); ++i) {
      const std::vector<int>& shown = after[i];
      const std::string trace = "seek " + std::to_string(i) + " after picture " + std::to_string(lastBefore[i]) + ": " +
                                ::testing::PrintToString(shown);
      ASSERT_FALSE(shown.empty()) << trace;
      if (paused && i + 1 < wanted.size()) {
        EXPECT_EQ(shown, std::vector<int>{wanted[i]}) << trace;
        continue;
      }
      const size_t first = shown.size() > 1 && shown[0] == lastBefore[i] + 1 && shown[0] != wanted[i] ? 1 : 0;
      EXPECT_EQ(shown[first], wanted[i]) << trace;
    }
  }
}

// The host against a server that misbehaves: it stalls, promises bytes it
// never sends, swaps the file between two requests, or lists one set of
// segments under several variants. The host gets the clip's pictures in
// order, each picture of one version of the file, and either the end or an
// error notification; with a read time-out set the error comes within a few
// time-outs and names the time-out.
class CHostNetworkFaultsTest : public CHostPlayTest {
 protected:
  static void SetUpTestSuite() {
    media = new netpeer::TempDir();
    // Version one, and version two of other pictures (the same clip turned
    // negative). Each padded at its end with a free box to one size, so that
    // a swap keeps the size; "v2." is version two unpadded, of another size.
    netpeer::RunOrThrow("sh " + Quoted(ClipScript()) + " " + Quoted(media->File("a.mp4")) + " " +
                        std::to_string(kFrames) + " 10 10 " + std::to_string(kHeight));
    netpeer::RunOrThrow("ffmpeg -nostdin -v error -y -i " + Quoted(media->File("a.mp4")) +
                        " -vf negate -c:v libx264 -qp 0 -preset veryfast -g 10 -bf 2 " +
                        Quoted(media->File("v2.clip.mp4")));
    std::string one = media->Read("a.mp4");
    std::string two = media->Read("v2.clip.mp4");
    const size_t size = std::max(one.size(), two.size()) + 8;
    media->Write("clip.mp4", Padded(one, size));
    media->Write("same.clip.mp4", Padded(two, size));
    netpeer::RunOrThrow("cd " + Quoted(media->path()) +
                        " && ffmpeg -nostdin -v error -y -i clip.mp4 -c copy -f hls -hls_time 1 -hls_list_size 0 "
                        "-hls_segment_filename 'seg%d.ts' index.m3u8");
    const std::string index = media->Read("index.m3u8");
    // Segments from the third on stall half-way for good, or all overstate
    // their length and close.
    for (const auto& [name, mode, from] : {std::tuple<std::string, std::string, int>{"stall.m3u8", "stallafter", 2},
                                           std::tuple<std::string, std::string, int>{"liar.m3u8", "biglen", 0}}) {
      std::string text = index;
      for (int n = from; text.find("seg" + std::to_string(n) + ".ts") != std::string::npos; ++n) {
        const std::string segment = "seg" + std::to_string(n) + ".ts";
        text.replace(text.find(segment), segment.size(), "../" + mode + "/" + segment);
      }
      media->Write(name, text);
    }
    // Masters whose variants share their segments: one playlist listed
    // twice, and two playlists over one set.
    media->Write("b.m3u8", index);
    media->Write("twice.m3u8",
                 "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=100000\nindex.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=200000\n"
                 "index.m3u8\n");
    media->Write("pair.m3u8",
                 "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=100000\nindex.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=200000\n"
                 "b.m3u8\n");
    // The segments of both versions (the GOPs fall alike), each pair padded
    // with null packets to one size: a set that a swap keeps the size of.
    netpeer::RunOrThrow("cd " + Quoted(media->path()) +
                        " && ffmpeg -nostdin -v error -y -i same.clip.mp4 -c copy -f hls -hls_time 1 "
                        "-hls_list_size 0 -hls_segment_filename 'v2seg%d.ts' v2seg.m3u8");
    std::string padded = index;
    for (int n = 0; std::filesystem::exists(media->File("seg" + std::to_string(n) + ".ts")); ++n) {
      const std::string segment = "seg" + std::to_string(n) + ".ts";
      const std::string one = media->Read(segment);
      const std::string two = media->Read("v2" + segment);
      const size_t size = std::max(one.size(), two.size());
      media->Write("pad." + segment, NullPadded(one, size));
      media->Write("same.pad." + segment, NullPadded(two, size));
      padded.replace(padded.find("\n" + segment), segment.size() + 1, "\npad." + segment);
    }
    media->Write("pad.m3u8", padded);
    media->Write("same.pad.m3u8", padded);
    // The same set with the swaps from the third segment on only.
    for (const std::string mode : {"swap", "swapblind"}) {
      std::string late = padded;
      for (int n = 2; late.find("\npad.seg" + std::to_string(n) + ".ts") != std::string::npos; ++n) {
        late.insert(late.find("\npad.seg" + std::to_string(n) + ".ts") + 1, "../" + mode + "/");
      }
      media->Write("late" + mode + ".m3u8", late);
    }
    versions = new std::vector<std::string>{Reference(media->File("clip.mp4")), Reference(media->File("v2.clip.mp4"))};
    faults = new netpeer::PeerProcess(
        std::vector<std::string>{"python3", netpeer::NetPeerDir() + "/fault_server.py", media->path()}, true);
  }
  static void TearDownTestSuite() {
    delete faults;
    delete versions;
    delete media;
  }

  static std::string Padded(std::string bytes, size_t size) {
    const size_t free = size - bytes.size();
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((free >> shift) & 0xff);
    return bytes + "free" + std::string(free - 8, '\0');
  }

  // A transport stream lengthened to `size` with null packets.
  static std::string NullPadded(std::string bytes, size_t size) {
    constexpr size_t kPacket = 188;
    EXPECT_EQ((size - bytes.size()) % kPacket, 0u);
    while (bytes.size() < size) bytes += std::string("\x47\x1f\xff\x10", 4) + std::string(kPacket - 4, '\xff');
    return bytes;
  }

  static std::string fault(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(faults->port()) + path;
  }

  struct Played {
    int status = -1;
    std::vector<Notify> notifies;
    std::vector<std::pair<int, int>> pictures;  // version and frame of each
  };

  // Plays `path` of the fault server with a read time-out of kTimeOut.
  Played Play(const std::string& path) { return PlayUrl(fault(path)); }

  Played PlayUrl(const std::string& url) {
    Played p;
    const std::string output = RunHostWith("-q " + std::to_string(kQuietLimitSeconds) + " -g rw.global.vl_timeout " +
                                               std::to_string(kTimeOutUs) + " " + Quoted(url) + " frames.raw log.txt",
                                           &p.status);
    p.notifies = ParseNotifies(output);
    const std::string got = work.Read("frames.raw");
    EXPECT_EQ(got.size() % kPictureBytes, 0u) << got.size();
    for (size_t at = 0; at + kPictureBytes <= got.size(); at += kPictureBytes) {
      p.pictures.push_back(Identify(reinterpret_cast<const uint8_t*>(got.data() + at)));
    }
    return p;
  }

  // The version and frame `picture` shows, or {-1, -1}.
  static std::pair<int, int> Identify(const uint8_t* picture) {
    for (size_t v = 0; v < versions->size(); ++v) {
      for (int frame = 0; frame < kFrames; ++frame) {
        if (Compare(picture, ReferencePicture((*versions)[v], frame)).max <= kConversionTolerance) {
          return {static_cast<int>(v), frame};
        }
      }
    }
    return {-1, -1};
  }

  // Pictures of one version, from its first frame on, none missing; the
  // version they show.
  static int ExpectOneVersionInOrder(const Played& p) {
    if (p.pictures.empty()) return -1;
    const int version = p.pictures.front().first;
    for (size_t i = 0; i < p.pictures.size(); ++i) {
      EXPECT_EQ(p.pictures[i], std::make_pair(version, static_cast<int>(i))) << "picture " << i;
    }
    return version;
  }

  static const Notify* ErrorOf(const Played& p) {
    for (const Notify& n : p.notifies) {
      if (n.what == 100) return &n;
    }
    return nullptr;
  }
  static bool Completed(const Played& p) {
    return std::any_of(p.notifies.begin(), p.notifies.end(), [](const Notify& n) { return n.what == 2; });
  }

  static constexpr int kInfoOpenRetry = 601;
  // FFmpeg's AVERROR_INVALIDDATA: no demuxer takes the bytes.
  static constexpr long long kInvalidData = -1094995529;
  static constexpr long long kTimeOutUs = 2000000;
  // The error a segment replaced under its read ends the play with.
  static constexpr long long kSegmentReplaced = -951;
  // One GOP, one segment: ten pictures each.
  static constexpr size_t kSegmentFrames = 10;
  // A hang guard: ten times the few time-outs an error may take.
  static constexpr int kQuietLimitSeconds = 60;
  static netpeer::TempDir* media;
  static netpeer::PeerProcess* faults;
  static std::vector<std::string>* versions;
};

netpeer::TempDir* CHostNetworkFaultsTest::media = nullptr;
netpeer::PeerProcess* CHostNetworkFaultsTest::faults = nullptr;
std::vector<std::string>* CHostNetworkFaultsTest::versions = nullptr;

// A read time-out set, and a server that stalls for good: the segments from
// the third on half-way, or the playlist itself. The host gets the pictures
// before the stall, then an error that names the time-out (not an early end
// of the file, nor an endless wait while the opens are tried again).
TEST_F(CHostNetworkFaultsTest, AStalledServerEndsInATimeOutError) {
  struct Case {
    const char* path;
    size_t leastPictures;
  };
  const Case cases[] = {{"/ok/stall.m3u8", 5}, {"/stallafter/index.m3u8", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Played p = Play(c.path);
    EXPECT_EQ(p.status, 1) << Describe(p.notifies);
    const Notify* error = ErrorOf(p);
    ASSERT_NE(error, nullptr) << Describe(p.notifies);
    EXPECT_EQ(error->ext2, -ETIMEDOUT) << "error " << error->ext1 << "/" << error->ext2;
    EXPECT_FALSE(Completed(p));
    if (c.leastPictures > 0) {
      EXPECT_EQ(ExpectOneVersionInOrder(p), 0);
    }
    EXPECT_GE(p.pictures.size(), c.leastPictures);
    EXPECT_LT(p.pictures.size(), static_cast<size_t>(kFrames));
  }
}

// An input that never opens: a playlist or file the server refuses (500 and
// 404 alike are tried again by default), a local file of junk bytes or of
// text under a media name. Each refused request is tried the eight times
// the default allows; a local file no demuxer takes is refused at once,
// as trying it again reads the same bytes. Then the host gets one error
// notification naming the last open's result, never a prepare, and the
// host's quiet guard never fires.
TEST_F(CHostNetworkFaultsTest, AnInputThatNeverOpensEndsInOneErrorAfterItsRetries) {
  std::string junk(1 << 20, '\0');
  uint32_t seed = 12345;
  for (char& byte : junk) {
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<char>(seed >> 24);
  }
  media->Write("junk.mp4", junk);
  media->Write("text.mp4", "this is a text file, not a video\n");
  struct Case {
    std::string url;
    long long code;
    std::vector<long long> retries;
  };
  const std::vector<long long> eight = {1, 2, 3, 4, 5, 6, 7, 8};
  const Case cases[] = {
      {fault("/fail500/index.m3u8"), -500, eight}, {fault("/fail404/index.m3u8"), -404, eight},
      {fault("/fail500/clip.mp4"), -500, eight},   {media->File("junk.mp4"), kInvalidData, {}},
      {media->File("text.mp4"), kInvalidData, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const Played p = PlayUrl(c.url);
    EXPECT_EQ(p.status, 1) << Describe(p.notifies);
    std::vector<long long> retries;
    long error = -1;
    for (size_t i = 0; i < p.notifies.size(); ++i) {
      const Notify& n = p.notifies[i];
      EXPECT_NE(n.what, 1) << "prepared";
      if (n.what == 200 && n.ext1 == kInfoOpenRetry) retries.push_back(n.ext3);
      if (n.what == 100) {
        EXPECT_EQ(error, -1) << "a second error";
        error = static_cast<long>(i);
      }
    }
    ASSERT_NE(error, -1) << Describe(p.notifies);
    EXPECT_EQ(p.notifies[error].ext2, c.code);
    EXPECT_EQ(retries, c.retries);
    EXPECT_TRUE(p.pictures.empty());
  }
}

// Servers that lie or swap the file, and masters whose variants share their
// segments: every picture, in order, of one version of the file, then the
// end. (The swaps break the first answer off half-way; the version read on
// is the one the server holds from then on.)
TEST_F(CHostNetworkFaultsTest, LiesSwapsAndSharedSegmentsPlayOneVersionWhole) {
  struct Case {
    const char* path;
    int version;
  };
  const Case cases[] = {
      {"/ok/liar.m3u8", 0},      {"/swap/clip.mp4", 1}, {"/swapblind/clip.mp4", 1},
      {"/replaced/clip.mp4", 1}, {"/ok/twice.m3u8", 0}, {"/ok/pair.m3u8", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Played p = Play(c.path);
    EXPECT_EQ(p.status, 0) << Describe(p.notifies);
    EXPECT_TRUE(Completed(p)) << Describe(p.notifies);
    EXPECT_EQ(ErrorOf(p), nullptr) << Describe(p.notifies);
    EXPECT_EQ(ExpectOneVersionInOrder(p), c.version);
    EXPECT_EQ(p.pictures.size(), static_cast<size_t>(kFrames));
  }
}

// HLS segments swapped for ones of the same size, the first answer of each
// breaking off half-way while the player reads it (all of them, or those
// from the third on): every picture the host gets is whole and in order,
// each segment's of one version, and a segment replaced under its read ends
// the play in an error that says so, never in pictures of two versions.
TEST_F(CHostNetworkFaultsTest, HlsSegmentsSwappedUnderTheReadNeverMixTwoVersions) {
  for (const char* path : {"/swap/pad.m3u8", "/swapblind/pad.m3u8", "/ok/lateswap.m3u8", "/ok/lateswapblind.m3u8"}) {
    SCOPED_TRACE(path);
    const Played p = Play(path);
    const Notify* error = ErrorOf(p);
    // Printed, not checked: where the play ends depends on the timing.
    std::printf("%s: %zu pictures, %s (%s)\n", path, p.pictures.size(),
                error != nullptr ? "then the error" : "to the end", Describe(p.notifies).c_str());
    if (error != nullptr) {
      EXPECT_EQ(p.status, 1) << Describe(p.notifies);
      EXPECT_EQ(error->ext2, kSegmentReplaced) << "error " << error->ext1 << "/" << error->ext2;
      EXPECT_FALSE(Completed(p));
    } else {
      EXPECT_EQ(p.status, 0) << Describe(p.notifies);
      EXPECT_TRUE(Completed(p)) << Describe(p.notifies);
      EXPECT_EQ(p.pictures.size(), static_cast<size_t>(kFrames));
    }
    for (size_t i = 0; i < p.pictures.size(); ++i) {
      EXPECT_NE(p.pictures[i].first, -1) << "picture " << i << " is of no version whole";
      EXPECT_EQ(p.pictures[i].second, static_cast<int>(i)) << "picture " << i;
      const size_t first = i / kSegmentFrames * kSegmentFrames;
      EXPECT_EQ(p.pictures[i].first, p.pictures[first].first) << "picture " << i << ": a segment of two versions";
    }
  }
}

// The global keys of the network layer and the media cache act through the
// shared library from its first call: none of them is kept as text (so none
// reads back what was written), the prune keys check their numbers, and the
// watch-later query answers.
TEST(CHostGlobalKeysTest, NetworkAndMediaCacheKeysActThroughTheLibrary) {
  netpeer::TempDir work;
  struct Row {
    const char* key;
    const char* value;
    int result;
  };
  const std::string video = "http://127.0.0.1:1/watch/later.mp4";
  const Row rows[] = {
      {"rw.global.prune_cache", "true", 0},
      {"rw.global.prune_cache_expired", "abc", -1},
      {"rw.global.prune_cache_expired", "3600", 0},
      {"rw.global.prune_cache_to_free", "lots", -1},
      {"rw.global.prune_cache_to_free", "100", 0},
      {"rw.global.prune_to_max_cache_size", "500", 0},
      {"rw.global.foreground_change", "0", 0},
      {"rw.global.add_watch_later", video.c_str(), 0},
      {"rw.global.remove_watch_later", video.c_str(), 0},
      {"rw.global.clean_dump_rd", "1", 0},
      {"rw.global.pre_connect", "127.0.0.1:1", 0},
      {"rw.global.pre_dns_record", "example.invalid:127.0.0.1", 0},
      {"rw.global.disable_cache_protocol_host_list", "example.invalid", 0},
      {"rw.global.intercept_host_list", "example.invalid", 0},
      {"rw.global.connectivity_network_type", "1", 0},
      {"rw.global.connectivity_network_subtype", "2", 0},
      {"rw.global.network_module_type", "0", 0},
  };
  std::string command =
      "cd " + Quoted(work.path()) + " && XDG_CACHE_HOME=" + Quoted(work.File("xdg")) + " HOME=" + Quoted(work.path()) +
      " " +
      Quoted((std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ostreo_chost_global_keys").string());
  for (const Row& row : rows) command += std::string(" set ") + row.key + " " + Quoted(row.value) + " get " + row.key;
  command += " get " + Quoted("rw.global.get_watch_later=" + video);
  const std::string output = Capture(command + " 2>/dev/null");
  std::istringstream lines(output);
  for (const Row& row : rows) {
    std::string set;
    std::string get;
    ASSERT_TRUE(std::getline(lines, set) && std::getline(lines, get)) << output;
    EXPECT_EQ(set, std::string("set ") + row.key + " " + std::to_string(row.result)) << row.value;
    const std::string stored = std::string("get ") + row.key + " 0 " + row.value;
    EXPECT_NE(get, stored) << "kept as text, acting on nothing";
  }
  std::string watchLater;
  ASSERT_TRUE(std::getline(lines, watchLater)) << output;
  EXPECT_NE(watchLater.find("\"status\""), std::string::npos) << watchLater;
}

}  // namespace
}  // namespace chosttest
