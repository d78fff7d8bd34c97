#pragma once

// One video filter graph: frames of one input format go in at the "in"
// buffer source and come out of the "out" buffer sink in an output pixel
// format (yuv420p, rgb24 or rgb8), scaled to a target size when asked. The
// owner feeds and drains the two contexts itself; one thread at a time.

#include <string>

extern "C" {
#include <libavutil/rational.h>
}

struct AVFilterContext;
struct AVFilterGraph;

namespace velora {

class FFmpegFilters {
public:
    FFmpegFilters() = default;
    virtual ~FFmpegFilters();
    FFmpegFilters(const FFmpegFilters&) = delete;
    FFmpegFilters& operator=(const FFmpegFilters&) = delete;

    virtual void setPixFmt(int pixelFormat);
    void setScale(int width, int height);
    // 0 or more on success, a negative FFmpeg error otherwise. Called once.
    int init(AVRational sampleAspectRatio, AVRational timeBase, int width, int height, int pixelFormat,
             int outputPixelFormat, int scaleWidth, int scaleHeight);

    const std::string& description() const { return _description; }

    AVFilterGraph* _graph = nullptr;
    AVFilterContext* _source = nullptr;
    AVFilterContext* _sink = nullptr;

private:
    std::string _description;
};

}  // namespace velora
