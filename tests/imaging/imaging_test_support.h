#pragma once

// Frames, folders and outside checks shared by the imaging tests: synthetic
// pictures that change from frame to frame, a scratch folder removed at the
// end, ffprobe answers and ffmpeg's PSNR between two images. Tests only.

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "ostreo/r2/src/buffer/media_buffer.h"
#include "ostreo/turbo/refcount_ptr.h"
#include "tests/support/command_output.h"

namespace imagingtest {

// A planar YUV 4:2:0 picture (or packed RGBA) whose pattern moves with n.
inline AVFrame* MakeFrame(int width, int height, int n, AVPixelFormat format = AV_PIX_FMT_YUV420P) {
  AVFrame* frame = av_frame_alloc();
  frame->width = width;
  frame->height = height;
  frame->format = format;
  if (av_frame_get_buffer(frame, 0) < 0) {
    av_frame_free(&frame);
    return nullptr;
  }
  if (format == AV_PIX_FMT_RGBA) {
    for (int y = 0; y < height; ++y) {
      uint8_t* row = frame->data[0] + y * frame->linesize[0];
      for (int x = 0; x < width; ++x) {
        row[4 * x] = static_cast<uint8_t>(x * 4 + n * 8);
        row[4 * x + 1] = static_cast<uint8_t>(y * 4);
        row[4 * x + 2] = static_cast<uint8_t>(128 + n * 16);
        row[4 * x + 3] = 255;
      }
    }
    return frame;
  }
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) frame->data[0][y * frame->linesize[0] + x] = static_cast<uint8_t>(x + y + n * 8);
  }
  for (int y = 0; y < (height + 1) / 2; ++y) {
    for (int x = 0; x < (width + 1) / 2; ++x) {
      frame->data[1][y * frame->linesize[1] + x] = static_cast<uint8_t>(128 + x - n);
      frame->data[2][y * frame->linesize[2] + x] = static_cast<uint8_t>(128 - y + n);
    }
  }
  return frame;
}

inline turbo::refcount_ptr<velora::MediaBuffer> MakeBuffer(int width, int height, int n, int64_t timeUs,
                                                           AVPixelFormat format = AV_PIX_FMT_YUV420P) {
  return turbo::refcount_ptr<velora::MediaBuffer>(
      new velora::FFmpegVideoBuffer(MakeFrame(width, height, n, format), timeUs, 0));
}

// A fresh folder under /tmp, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/imaging_test_XXXXXX";
    const char* made = ::mkdtemp(pattern);
    _path = made != nullptr ? made : "";
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!_path.empty()) std::filesystem::remove_all(_path, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return _path; }
  std::string file(const std::string& name) const { return _path + "/" + name; }

 private:
  std::string _path;
};

// Lines of `ffprobe -of csv=p=0` for the entries asked, one per frame or packet.
inline std::vector<std::string> ProbeLines(const std::string& path, const std::string& entries) {
  const std::string text = testsupport::CommandOutput("ffprobe -v error -select_streams v:0 -show_entries " + entries +
                                                      " -of csv=p=0 '" + path + "' 2>/dev/null");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// ffmpeg's average PSNR of `image` against `reference` (the reference scaled
// to the image's size first when asked); 100 for identical pictures, -1 when
// ffmpeg gives no figure.
inline double Psnr(const std::string& image, const std::string& reference, bool scaleReference = false) {
  const std::string graph =
      scaleReference ? "[1:v][0:v]scale2ref=flags=fast_bilinear[r][i];[i][r]psnr" : "[0:v][1:v]psnr";
  const std::string text = testsupport::CommandOutput("ffmpeg -nostdin -hide_banner -i '" + image + "' -i '" +
                                                      reference + "' -lavfi '" + graph + "' -f null - 2>&1");
  const size_t at = text.find("average:");
  if (at == std::string::npos) return -1;
  const std::string value = text.substr(at + 8, text.find(' ', at) - at - 8);
  if (value.rfind("inf", 0) == 0) return 100;
  return std::atof(value.c_str());
}

inline int Run(const std::string& command) {
  std::string ignored;
  return testsupport::RunCommand(command + " >/dev/null 2>&1", ignored);
}

}  // namespace imagingtest
