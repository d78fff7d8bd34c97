#pragma once

// Test and benchmark helper: one raw frame of ffmpeg's test pattern in a given
// pixel format, made by the ffmpeg tool at run time, with plane views over it.
// Tests only; not thread-safe (each call runs one ffmpeg process).

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "ostreo/r2/src/yuv2rgb/color_format_converter.h"

namespace yuv2rgbtest {

struct RawFrame {
    std::vector<uint8_t> bytes;  // empty when ffmpeg failed
    int width = 0;
    int height = 0;
    std::string pixFmt;

    // Planes of yuv420p (three), nv12 or nv21 (two), tightly packed as ffmpeg writes them.
    velora::ColorPicture picture() {
        velora::ColorPicture p;
        const int cw = (width + 1) / 2, ch = (height + 1) / 2;
        p.width = static_cast<uint32_t>(width);
        p.height = static_cast<uint32_t>(height);
        p.planes[0] = bytes.data();
        p.lineSizes[0] = width;
        p.planes[1] = bytes.data() + static_cast<size_t>(width) * height;
        if (pixFmt == "yuv420p") {
            p.lineSizes[1] = p.lineSizes[2] = cw;
            p.planes[2] = p.planes[1] + static_cast<size_t>(cw) * ch;
        } else {
            p.lineSizes[1] = 2 * cw;
        }
        return p;
    }
};

inline RawFrame makeTestFrame(int width, int height, const std::string& pixFmt) {
    RawFrame f;
    f.width = width;
    f.height = height;
    f.pixFmt = pixFmt;
    const auto path = std::filesystem::temp_directory_path() /
                      ("yuv2rgb_" + std::to_string(::getpid()) + "_" + std::to_string(width) + "x" +
                       std::to_string(height) + "_" + pixFmt + ".raw");
    const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" + std::to_string(width) + "x" +
                            std::to_string(height) + ":rate=1 -frames:v 1 -pix_fmt " + pixFmt + " -f rawvideo '" +
                            path.string() + "'";
    if (std::system(cmd.c_str()) != 0) return f;
    std::ifstream in(path, std::ios::binary);
    f.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::error_code ec;
    std::filesystem::remove(path, ec);
    const size_t cw = (width + 1) / 2, ch = (height + 1) / 2;
    if (f.bytes.size() != static_cast<size_t>(width) * height + 2 * cw * ch) f.bytes.clear();
    return f;
}

}  // namespace yuv2rgbtest
