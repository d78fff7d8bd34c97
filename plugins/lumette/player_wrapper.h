#pragma once

// One video player of the plug-in: owns the library player (through the
// facade), its listener, renderers and data source, its two event channels
// and their sinks, and the newest pixel buffer, which it serves to the
// texture registry. The prepared event and an error that come before the UI
// listens are held and sent when it does, in that order. Commands, channel
// and sink setters and event sending run on the main thread (an event sent
// from another thread is posted there).
// The wrapper's recursive lock guards the newest pixel buffer, the renderer
// fields (looked up from the library's threads) and the frame callback.
//
//   auto wrapper = VeloraMediaPlayerWrapper::initWithHardwareAccelerate(true, main);
//   if (!wrapper->prepare(createArguments)) wrapper->clear();

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "plugins/embedding/channels.h"
#include "plugins/embedding/main_thread.h"
#include "plugins/embedding/texture_registry.h"
#include "plugins/embedding/value.h"
#include "plugins/lumette/player_callbacks.h"
#include "plugins/lumette/velora_interfaces.h"

namespace lumette {

// The argument conversions of the channel: a codec map of texts to an
// ordered text map (absent or null: empty; a value that is not a text reads
// as the empty text).
TextMap nsDict2stdMap(const embedding::Value* map);
// A text argument, "" when absent or not a text.
std::string stdString(const embedding::Value* text);

class VeloraMediaPlayerWrapper : public embedding::TextureSource,
                                 public std::enable_shared_from_this<VeloraMediaPlayerWrapper> {
public:
    static void loadVelora();
    static void freeVelora() {}
    static int setGlobalOption(const std::string& key, const std::string& value);
    static std::string getGlobalOption(const std::string& key, const std::string& param);

    static std::shared_ptr<VeloraMediaPlayerWrapper> initWithHardwareAccelerate(
        bool hardwareAccelerate, std::shared_ptr<embedding::MainThread> main);
    ~VeloraMediaPlayerWrapper() override;

    bool prepare(const embedding::Value& arguments);
    void setOption(const std::string& key, const std::string& value);
    std::string getOption(const std::string& key, const std::string& param);
    void setVolume(float volume);
    void setLooping(bool looping);
    void seekTo(int ms);
    void play();
    void pause();
    void stop();
    int getCurrentPosition();
    std::string getMetaData();
    void smoothSwitchVideo(const embedding::Value& arguments);

    void setEventChannel(std::shared_ptr<embedding::EventChannel> channel, bool extend);
    void setEventSink(std::shared_ptr<embedding::EventSink> sink, bool extend);
    void sendEvent(const std::string& name, embedding::ValueMap params);
    void sendExtendEvent(const std::string& name, embedding::ValueMap params);
    void setOnFrameAvailableCallback(std::function<void()> callback);

    // The newest pixel buffer with one retain for the caller, or null.
    IVeloraPixelBufferC* copyPixelBuffer();
    bool copyPixelBuffer(const std::function<void(IVeloraPixelBufferC*)>& upload) override;
    void clear();

    velora::IMediaPlayer* cpp_getPlayer() const { return inner_player_.get(); }
    velora::IVideoRenderer* cpp_getVideoRenderer();
    velora::ISubtitleRenderer* cpp_getSubtitleRenderer();
    // From the video renderer on the render thread; null drops the held one.
    void cpp_onGenerateVeloraVideoBuffer(IVeloraPixelBufferC* buffer);
    void cpp_onVeloraLog(const std::string& text);

    bool cleared() const { return _cleared; }

    explicit VeloraMediaPlayerWrapper(std::shared_ptr<embedding::MainThread> main) : _main(std::move(main)) {}

private:
    void sendOn(std::shared_ptr<embedding::EventSink> sink, const std::string& name, embedding::ValueMap params);
    std::unique_ptr<MediaPlayerDataSource> makeDataSource(const embedding::Value& arguments) const;

    std::unique_ptr<velora::IMediaPlayer> inner_player_;
    std::unique_ptr<MediaPlayerDataSource> data_source_;
    std::shared_ptr<MediaPlayerListener> media_listener_;
    std::unique_ptr<MediaPlayerSubtitlesRenderer> subtitles_renderer_;
    std::unique_ptr<MediaPlayerVideoRenderer> video_renderer_;
    std::function<void()> onFrameAvailableCallback;
    std::shared_ptr<embedding::EventChannel> eventChannel;
    std::shared_ptr<embedding::EventSink> eventSink;
    std::shared_ptr<embedding::EventChannel> extendEventChannel;
    std::shared_ptr<embedding::EventSink> extendEventSink;
    IVeloraPixelBufferC* lastCVBuffer = nullptr;
    std::function<void()> retrySendPreparedEvent;
    // Re-sends the last error that came while nobody listened, or none.
    std::function<void()> retrySendErrorEvent;
    bool _cleared = false;
    std::recursive_mutex _lock;
    const std::shared_ptr<embedding::MainThread> _main;
};

}  // namespace lumette
