#pragma once

// What ffmpeg and ffprobe say a media file decodes to, for tests that check
// decoded output against them: every video frame of `ffmpeg -f framemd5`
// (time and MD5 of the packed picture), every audio frame of `ffprobe
// -show_frames` (time and sample count), and the MD5 of a decoded AVFrame
// packed the way framemd5 packs it. Tests only; any thread.
//
//   const auto want = testsupport::FrameMd5Of(path);
//   EXPECT_EQ(testsupport::PictureMd5(frame), want[0].md5);

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
#include <libavutil/rational.h>
}

#include <array>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/command_output.h"

namespace testsupport {

// A value of time base `tb` in µs, truncated as the player converts.
inline int64_t TimeBaseToUs(int64_t value, AVRational tb) { return value * tb.num * 1000000 / tb.den; }

// The MD5 (hex) of a picture packed without padding (alignment 1).
inline std::string PictureMd5(const AVFrame* frame) {
  const auto format = static_cast<AVPixelFormat>(frame->format);
  const int size = av_image_get_buffer_size(format, frame->width, frame->height, 1);
  if (size <= 0) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  av_image_copy_to_buffer(bytes.data(), size, frame->data, frame->linesize, format, frame->width, frame->height, 1);
  uint8_t sum[16];
  av_md5_sum(sum, bytes.data(), size);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", sum[i]);
  return hex;
}

struct VideoFrameLine {
  int64_t timeUs = 0;  // the frame's pts in framemd5's time base, as µs
  std::string md5;
  bool operator==(const VideoFrameLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const VideoFrameLine& line) {
  return out << line.timeUs << "us/" << line.md5;
}

// The frame lines of `ffmpeg -f framemd5` output, in the order listed.
inline std::vector<VideoFrameLine> ParseFrameMd5(const std::string& text) {
  std::vector<VideoFrameLine> lines;
  AVRational tb{1, 1};
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("#tb 0:", 0) == 0) {
      std::sscanf(line.c_str(), "#tb 0: %d/%d", &tb.num, &tb.den);
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    long long dts = 0, pts = 0, duration = 0, size = 0;
    char md5[64] = {};
    if (std::sscanf(line.c_str(), "%*d, %lld, %lld, %lld, %lld, %63s", &dts, &pts, &duration, &size, md5) == 5) {
      lines.push_back({TimeBaseToUs(pts, tb), md5});
    }
  }
  return lines;
}

// The first video stream's frames as `ffmpeg -f framemd5` lists them.
// `inputOptions` go before the input (for example "-allowed_extensions ALL").
inline std::vector<VideoFrameLine> FrameMd5Of(const std::string& path, const std::string& inputOptions = "") {
  return ParseFrameMd5(CommandOutput("ffmpeg -nostdin -v error -threads 1 -noautorotate " + inputOptions + " -i '" +
                                     path + "' -map 0:v:0 -f framemd5 - 2>/dev/null"));
}

// The first video stream's pictures converted to BGRA, as a renderer
// receives them.
inline std::vector<VideoFrameLine> BgraFrameMd5Of(const std::string& path) {
  return ParseFrameMd5(CommandOutput("ffmpeg -nostdin -v error -threads 1 -i '" + path +
                                     "' -map 0:v:0 -vf format=bgra -f framemd5 - 2>/dev/null"));
}

struct AudioFrameLine {
  int64_t pts = 0;  // in the stream's time base
  int samples = 0;
  bool operator==(const AudioFrameLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const AudioFrameLine& line) {
  return out << line.pts << "/" << line.samples;
}

// The first audio stream's decoded frames as `ffprobe -show_frames` lists them.
inline std::vector<AudioFrameLine> ProbeAudioFramesOf(const std::string& path) {
  std::istringstream in(
      CommandOutput("ffprobe -v error -select_streams a:0 -show_entries frame=pts,nb_samples -of "
                    "csv=p=0 '" +
                    path + "' 2>/dev/null"));
  std::vector<AudioFrameLine> lines;
  for (std::string line; std::getline(in, line);) {
    long long pts = 0;
    int samples = 0;
    if (std::sscanf(line.c_str(), "%lld,%d", &pts, &samples) == 2) lines.push_back({pts, samples});
  }
  return lines;
}

}  // namespace testsupport
