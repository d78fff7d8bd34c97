#pragma once

// The public player object behind every IMediaPlayer the library hands out.
// It keeps the public state (0 idle, 1 initialized, 2 preparing, 3 prepared,
// 4 started, 5 paused, 6 stopped, 7 completed, 8 error), checks each call
// against it, forwards the work to its player wrapper and delivers the
// wrapper's notifications to the host's listener on the library's main
// thread, adjusting the state on the way. It also hands the host's renderers
// to the pipeline and passes subtitles to the subtitle renderer.
//
// Threads: the host calls the operations (one thread at a time);
// callbackEvent and renderSubtitle come from any thread and only copy and
// post; getVideoRenderer and getPlatformContext come from the pipeline.
// Every call into the listener holds the listener lock (recursive), so the
// listener may call the player back from onNotify.
//
// Ownership: the wrapper owns this object. After release the host must not
// use it; it lives on until the wrapper is deleted.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ostreo/r2/src/action/velora_action.h"
#include "ostreo/r2/src/api/media_player_interfaces.h"
#include "ostreo/r2/src/api/player_listener.h"
#include "ostreo/r2/src/common/velora_status.h"

namespace d2 {
class PlatformTaskQueue;
}

namespace r2 {

class ExternalVideoRendererWrapper;
class MediaPlayerInstance;
class SubtitleRendererWrapper;

// The action through which the subtitle player hands subtitles to a player.
class SubtitleVeloraAction : public IVeloraAction {
public:
    // `in` is a std::map<std::string, std::string>*; 0 for null.
    int execute(void* in, void* out) override;
    virtual int renderSubtitle(const std::map<std::string, std::string>& event) = 0;
};

class CxxMediaPlayer : public velora::IMediaPlayer,
                       public IPlayerListener,
                       public SubtitleVeloraAction,
                       public std::enable_shared_from_this<CxxMediaPlayer> {
public:
    enum State : int {
        kIdle = 0,
        kInitialized = 1,
        kPreparing = 2,
        kPrepared = 3,
        kStarted = 4,
        kPaused = 5,
        kStopped = 6,
        kCompleted = 7,
        kError = 8,
    };
    // Results sent as notify 100 (ext2): refused prepare, failed start,
    // refused seek.
    static constexpr int kErrorPrepare = velora::status::kErrorPrepare;
    static constexpr int kErrorCannotStart = velora::status::kErrorCannotStart;
    static constexpr int kErrorSeek = velora::status::kErrorSeek;

    // Makes the wrapper for a new player; tests give one of their own.
    using InstanceFactory = std::function<MediaPlayerInstance*(std::shared_ptr<CxxMediaPlayer>)>;

    // Never null. The wrapper made by the factory owns the player. The first
    // call of the process also runs the process-wide set-up.
    static velora::IMediaPlayer* createMediaPlayer(velora::IMediaPlayerListener* listener,
                                                   const InstanceFactory& factory = {});
    // Bodies of the exported global calls.
    static int setGlobalOption(const char* key, const char* value);
    static int getGlobalOption(const char* key, const char* param, velora::IString* out);
    static int setVeloraLogListener(std::shared_ptr<velora::IVeloraLogListener>& listener);
    // Once per process, before the first player: the storage path and the
    // cache and download directories recorded in the player configuration.
    static void initStoragePath();
    // Players alive in the process (constructed, not yet destroyed).
    static int playerCount();

    ~CxxMediaPlayer() override;

    // IMediaPlayer.
    int setDataSource(const velora::IDataSource& source) override;
    int setStreamSource(velora::IStreamSource* source) override;
    int prepare() override;
    int prepareAsync() override;
    int start() override;
    int pause() override;
    int stop() override;
    bool isPlaying() override;
    int seekTo(int ms) override;
    int reset() override;
    int release() override;
    int getCurrentPosition(int* ms) override;
    int getDuration(int* ms) override;
    int setLooping(bool on) override;
    bool isLooping() override;
    int setVolume(float left, float right) override;
    int getPlayableDuration(int* ms) override;
    int setOption(const char* key, const char* value) override;
    int getOption(const char* key, const char* param, velora::IString& out) override;
    int getMetaData(velora::IString& out) override;
    int setAction(velora::VeloraActionType type, velora::IMediaPlayerAction* action) override;
    int getVideoWidth(int* width) override;
    int getVideoHeight(int* height) override;
    int smoothSwitchVideo(const velora::IDataSource& source) override;

    // IPlayerListener.
    void callbackEvent(int what, int ext1, int64_t ext2, int64_t ext3, const char* text,
                       const std::map<std::string, std::string>* map) override;
    std::shared_ptr<velora::IExternalVideoRenderer> getVideoRenderer() override;
    void* getPlatformContext() override;

    // SubtitleVeloraAction.
    int renderSubtitle(const std::map<std::string, std::string>& event) override;

    int state() const { return _state.load(); }
    std::string uri() const;

private:
    CxxMediaPlayer();

    int doPrepare(bool async);
    int playFromState();
    void notifyError(int extra);
    // Main thread.
    void deliver(int what, int ext1, int64_t ext2, int64_t ext3, const std::string& text,
                 const std::shared_ptr<const std::map<std::string, std::string>>& map);
    int pauseToBuffering();
    int playFromBuffering();
    void setUpSubtitleRenderer();
    int setVeloraAction(int type, std::shared_ptr<IVeloraAction> action);
    void detachRenderers();

    MediaPlayerInstance* _instance = nullptr;           // owns this object
    velora::IMediaPlayerListener* _listener = nullptr;  // under _listenerLock
    std::unique_ptr<SubtitleRendererWrapper> _subtitleRenderer;
    std::shared_ptr<ExternalVideoRendererWrapper> _videoRenderer;
    mutable std::mutex _uriMutex;
    std::string _uri;  // under _uriMutex
    std::map<std::string, std::string> _headers;
    std::atomic<bool> _released{false};
    std::atomic<bool> _stopCalled{false};
    std::atomic<bool> _pausedForBuffering{false};
    std::recursive_mutex _listenerLock;
    std::recursive_mutex _rendererLock;
    std::atomic<int> _state{kIdle};
    // Last: its tasks capture this object.
    std::unique_ptr<d2::PlatformTaskQueue> _taskQueue;
};

}  // namespace r2
