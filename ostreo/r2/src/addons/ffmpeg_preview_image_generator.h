#pragma once

// Thumbnails of media files: for a JSON request it opens the file (or its
// AES-decrypted form), seeks near the requested time, decodes the first key
// frame of the video stream and writes it as a JPEG of the requested width,
// then reports {"type": "generate", "id", "result"} to the player instance's
// "NOTIFY_PREVIEW" action. Requests run one at a time on "velora_PreviewImg";
// the opened input is kept while requests name the same file and succeed.
// Always owned by a shared pointer; every operation is callable from any
// thread.
//
//   auto generator = std::make_shared<FFmpegPreviewImageGenerator>(instanceId);
//   generator->generatePreviewImageAsync(R"({"id":"1","path":"/m.mp4","time":"2000",
//       "pos":"1","image_path":"/t/1.jpg","width":"320","height":"180"})");

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "ostreo/r2/src/decoder/ff_compat.h"
#include "ostreo/r2/src/download/net/interrupt_callback_opaque.h"
#include "ostreo/r2/src/addons/preview_image_generator.h"
#include "ostreo/turbo/listener/log_action.h"
#include "ostreo/turbo/task_queue.h"

struct AVCodec;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;

namespace r2 {

class FFmpegPreviewImageGenerator;

// Carried by the input's interrupt callback; reaches the generator only
// through a weak pointer.
class PreviewImageGeneratorOpaque final : public InterruptCallbackOpaque {
public:
    static constexpr int32_t kType = 2;
    explicit PreviewImageGeneratorOpaque(std::weak_ptr<FFmpegPreviewImageGenerator> generator)
        : generator(std::move(generator)) {}
    int32_t getType() const override { return kType; }

    std::weak_ptr<FFmpegPreviewImageGenerator> generator;
};

class FFmpegPreviewImageGenerator final : public PreviewImageGenerator,
                                          public std::enable_shared_from_this<FFmpegPreviewImageGenerator> {
public:
    static constexpr const char* kLooperName = "velora_PreviewImg";
    // Results of the generator's own, beside FFmpeg's codes.
    static constexpr int kErrorNoPicture = -1;
    static constexpr int kErrorNoPixelFormat = -199;
    static constexpr int kErrorNoVideoStream = -200;
    static constexpr int kErrorNoDecoderContext = -201;
    static constexpr int kErrorNoDecoder = -202;
    static constexpr int kErrorMissingInput = -203;

    // One request; values the JSON text lacks are empty or 0.
    struct Request {
        std::string id;
        std::string path;
        std::string imagePath;
        int64_t timeMs = 0;
        int64_t pos = 0;
        int width = 0;
        int height = 0;
        std::string key;
        std::string iv;
    };
    // Every value is read from a JSON string; another type counts as empty.
    static Request parseRequest(const std::string& json);
    // The seek target in the stream's time base for a time in ms after the
    // input's start (µs, negative counts as 0); held inside int64.
    static int64_t seekTargetFor(int64_t timeMs, int64_t startTimeUs, int timeBaseNum, int timeBaseDen);

    explicit FFmpegPreviewImageGenerator(std::string groupId);
    ~FFmpegPreviewImageGenerator() override;
    FFmpegPreviewImageGenerator(const FFmpegPreviewImageGenerator&) = delete;
    FFmpegPreviewImageGenerator& operator=(const FFmpegPreviewImageGenerator&) = delete;

    void generatePreviewImageAsync(const std::string& request) override;
    void generatePreviewImageAsync(const Request& request);
    void onCollectStat(const std::shared_ptr<velora::VeloraStat>& stat) override;
    void stop() override;

    // The input's interrupt callback: 1 once the opaque's generator stopped.
    static int interruptCallback(void* opaque);

    int requestCount() const { return _requestCount.load(); }
    int runCount() const { return _runCount.load(); }
    int successCount() const { return _successCount.load(); }
    int failureCount() const { return _failureCount.load(); }
    // How many times an input was opened (kept inputs are not counted).
    int openCount() const { return _openCount.load(); }

private:
    void generatePreviewImage(const Request& request);
    int initInputIfNeeded(const std::string& path, const std::string& key, const std::string& iv);
    int readKeyPacket(int64_t timeMs, int64_t pos, AVPacket** packetOut);
    int decodeKeyPacket(AVPacket* packet, AVFrame** frameOut);
    int generateImage(AVFrame* frame, const std::string& imagePath, int width, int height);
    void notifyGenerateImageResult(const std::string& id, int result);
    void closeInput();

    const std::string _groupId;
    std::string _currentInput;
    AVFormatContext* _inputContext = nullptr;
    AVCodecContext* _codecContext = nullptr;
    const AVCodec* _codec = nullptr;
    velora::ffcompat::LegacyCodec _legacy;
    AVStream* _videoStream = nullptr;
    int _videoStreamIndex = -1;
    std::shared_ptr<IVeloraAction> _resultAction;
    std::atomic<bool> _stopped{false};
    std::unique_ptr<PreviewImageGeneratorOpaque> _interruptOpaque;
    bool _lastSucceeded = false;
    std::atomic<int> _lastError{0};
    std::atomic<int> _requestCount{0};
    std::atomic<int> _runCount{0};
    std::atomic<int> _successCount{0};
    std::atomic<int> _failureCount{0};
    std::atomic<int> _openCount{0};
    // Last: its tasks hold the generator itself, but one never stopped
    // detaches here before the members above go.
    turbo::TaskQueue _taskQueue;
};

}  // namespace r2
