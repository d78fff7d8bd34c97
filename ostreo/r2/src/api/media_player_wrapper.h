#pragma once

// The player wrapper as the public player object and the notification layer
// see it: the instance settings, the stop and release flags and the observer
// entries that become notifications. The core player is attached by the
// wrapper proper; until then the operations that need one refuse (false, 0),
// so a player without a core reports every start as a failure.
//
// Threads: operations come from the public player's calls (the host's
// thread); observer entries from the core's queues. Settings and flags are
// thread-safe. Subclasses implement the callOn operations (notifications).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "ostreo/r2/src/player/velora_meta_data.h"
#include "ostreo/r2/src/player/media_player_observer.h"

namespace velora {
class VeloraSettings;
class VeloraStat;
}  // namespace velora

namespace r2 {

class MediaPlayerWrapper : public velora::MediaPlayerObserver {
public:
    using StringMap = std::map<std::string, std::string>;

    // The interrupted result of the library and FFmpeg's exit result.
    static constexpr int kResultInterrupted = -2007;
    static constexpr int kResultFFmpegExit = -1414092869;

    MediaPlayerWrapper();
    ~MediaPlayerWrapper() override;
    MediaPlayerWrapper(const MediaPlayerWrapper&) = delete;
    MediaPlayerWrapper& operator=(const MediaPlayerWrapper&) = delete;

    // Instance options: stored in the instance settings ("rw.instance.",
    // "ro.metadata." and "rw.global." keys), the store's result.
    virtual int setVeloraSetting(const std::string& key, const std::string& value);
    virtual std::string getVeloraSetting(const std::string& key, const std::string& param);
    static int setVeloraGlobalSetting(const std::string& key, const std::string& value);
    // "rw.global.has_filter" answers whether a filter of that name exists.
    static std::string getVeloraGlobalSetting(const std::string& key, const std::string& param);

    virtual void setInitPlaybackTimeUs(int64_t us) { _initPlaybackTimeUs = us; }
    int64_t initPlaybackTimeUs() const { return _initPlaybackTimeUs; }
    virtual bool prepare(const std::string& uri, const StringMap& headers, bool async);
    virtual bool start();
    virtual bool play();
    virtual bool pause(bool fromUser);
    // Marks the play interrupted; false when a stop began already.
    virtual bool stop();
    virtual bool isPlaying();
    virtual bool seekTo(int64_t us);
    virtual int64_t getCurrentPositionUs();
    virtual int64_t getDurationUs();
    virtual int64_t getPlayableDurationUs();
    virtual bool setVolume(float left, float right);
    virtual std::shared_ptr<VeloraMetaData> getVeloraMetaData();
    virtual int32_t getVideoWidth();
    virtual int32_t getVideoHeight();
    virtual bool smoothSwitchVideo(const std::string& uri, const StringMap& headers, const StringMap& options);
    // Stops, then hands the wrapper to deferred destruction.
    virtual void release();

    // True for the interrupted results, or once a stop began.
    bool isInterrupted(int result) const;
    bool isReleased() const { return _released.load(); }
    const std::shared_ptr<velora::VeloraSettings>& settings() const { return _settings; }

    // Notifications, implemented by the instance.
    virtual void callOnPrepared() = 0;
    virtual void callOnEndOfStream() = 0;
    virtual void callOnErrorOfStream(int what, int extra) = 0;
    virtual void callOnBufferingStateUpdate(bool buffering) = 0;
    virtual void callOnSmoothSwitchVideoEnd(const std::string& uri, int result, int extra) = 0;
    virtual void callOnSwitchVideoDoneOld(int result) = 0;
    virtual bool callUploadStat(velora::VeloraStat* stat) = 0;

    // The wrapper's own observer entries.
    void onEndOfStream(MediaPlayer* player) override;
    void onErrorOfStream(MediaPlayer* player, int what, int extra) override;
    void onPrepareEnd(MediaPlayer* player, bool isAsync, int result) override;
    void onBufferingStateUpdate(MediaPlayer* player, bool start) override;
    // Statistics of a finished play, handed to the host.
    virtual void upload(velora::VeloraStat* stat);

protected:
    // Called once by release; deletes the wrapper later, off the caller's
    // thread, so a release from inside a notification is safe.
    virtual void handOffForDestruction();

private:
    std::shared_ptr<velora::VeloraSettings> _settings;
    std::atomic<bool> _interrupted{false};
    std::atomic<bool> _released{false};
    std::atomic<bool> _isBuffering{false};
    std::atomic<int64_t> _initPlaybackTimeUs{0};
};

}  // namespace r2
