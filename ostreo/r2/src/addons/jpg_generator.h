#pragma once

// Writes JPEG images of frames: asynchronously one cut per "interval=" of
// presentation time (default 1000 ms) as "snap<wall ms>.jpg" into a folder,
// or synchronously one image under a set file name (thumbnails). Every image
// is complete in itself: encoder and file are set up and closed per image;
// only the scaler is kept. Threads as for every VideoFrameProcessor.

#include <cstdint>
#include <memory>
#include <string>

#include "ostreo/r2/src/addons/video_frame_processor.h"

struct AVCodec;
struct AVCodecContext;
struct AVFormatContext;
struct AVOutputFormat;
struct AVStream;
struct SwsContext;

namespace r2 {

class JpgGenerator final : public VideoFrameProcessor, public std::enable_shared_from_this<JpgGenerator> {
public:
    static constexpr int kDefaultIntervalMs = 1000;

    // A missing folder is made (mode 0750); when that fails every image fails.
    JpgGenerator(int sourcePixelFormat, int width, int height, std::string outputDir, const std::string& params,
                 bool synchronous);
    ~JpgGenerator() override;

    // Every image then goes to the folder plus this name.
    void setFileName(std::string fileName) { _fileName = std::move(fileName); }

    bool attemptToProcessFrame(int64_t ptsUs) override;
    std::shared_ptr<VideoFrameProcessor> sharedFromChildThis() override { return shared_from_this(); }
    int onProcessFrame(AVFrame* frame, int64_t ptsUs) override;
    void onRelease() override;

    int intervalMs() const { return _intervalMs; }
    int cutCount() const { return _cutCount; }
    int64_t lastCutTimeMs() const { return _lastCutTimeMs; }
    const std::string& outputDir() const { return _outputDir; }
    // The file the last image went to.
    const std::string& outputFilePath() const { return _outputFilePath; }

private:
    int init();
    AVFrame* getFilterFrame(AVFrame* frame);
    void cleanUp(bool fileOpened);

    int _sourcePixelFormat;
    AVFormatContext* _formatContext = nullptr;
    const AVOutputFormat* _outputFormat = nullptr;
    AVStream* _stream = nullptr;
    AVCodecContext* _codecContext = nullptr;
    const AVCodec* _codec = nullptr;
    SwsContext* _scaler = nullptr;
    int _intervalMs = kDefaultIntervalMs;
    int _cutCount = 0;
    std::string _outputDir;
    std::string _outputFilePath;
    std::string _fileName;
    int64_t _lastCutTimeMs = 0;
};

}  // namespace r2
