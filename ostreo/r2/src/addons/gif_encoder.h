#pragma once

// Records frames into one animated GIF at a reduced frame rate: frames pass
// attemptToProcessFrame at about "fps=" (default 10) of the source rate, go
// through a filter graph to rgb8 at the output size and are written with
// delays of 100/fps hundredths of a second. Three filter failures in a row,
// a failed output set-up or the release stop the recorder for good. Threads
// as for every VideoFrameProcessor.

#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavutil/rational.h>
}

#include "ostreo/r2/src/addons/video_frame_processor.h"

struct AVCodec;
struct AVCodecContext;
struct AVFormatContext;
struct AVPacket;
struct AVStream;

namespace velora {
class FFmpegFilters;
namespace ffcompat {
class LegacyCodec;
}  // namespace ffcompat
}  // namespace velora

namespace r2 {

class GifEncoder final : public VideoFrameProcessor, public std::enable_shared_from_this<GifEncoder> {
public:
    static constexpr int kDefaultExpectedFps = 10;
    static constexpr int kDefaultSourceFps = 30;
    static constexpr int kMaxFilterFailures = 3;

    // The time base is not used. Recorders are asynchronous; a synchronous
    // one encodes in the caller's thread.
    GifEncoder(int width, int height, AVRational sampleAspectRatio, AVRational timeBase, int sourceFps,
               std::string outputPath, const std::string& params, bool synchronous = false);
    ~GifEncoder() override;

    bool attemptToProcessFrame(int64_t ptsUs) override;
    std::shared_ptr<VideoFrameProcessor> sharedFromChildThis() override { return shared_from_this(); }
    int onProcessFrame(AVFrame* frame, int64_t ptsUs) override;
    void onRelease() override;

    int expectedFps() const { return _expectedFps; }
    int sourceFps() const { return _sourceFps; }
    // The expected rate for a parameter text and a source rate.
    static int expectedFpsFor(const std::string& params, int sourceFps);

private:
    AVFrame* getFilterFrame(AVFrame* frame);
    int init(const AVFrame* filtered);
    int save();
    void finish();

    AVRational _sampleAspectRatio;
    std::string _outputPath;
    AVFormatContext* _formatContext = nullptr;
    AVStream* _stream = nullptr;
    AVCodecContext* _codecContext = nullptr;
    const AVCodec* _codec = nullptr;
    AVPacket* _packet = nullptr;
    std::unique_ptr<velora::FFmpegFilters> _filters;
    std::unique_ptr<velora::ffcompat::LegacyCodec> _legacy;
    int _expectedFps = kDefaultExpectedFps;
    int _sourceFps = kDefaultSourceFps;
    int _attempts = 0;
    int _encoded = 0;
    int _frameIndex = 0;
    bool _released = false;
    int _filterFailures = 0;
    bool _initFailed = false;
};

}  // namespace r2
