#pragma once

// The players of one plug-in: creates each wrapper, registers its texture,
// makes its two event channels, files it under the decimal text of its
// texture id and routes every command to it. Main thread only, except the
// frame callback it installs, which posts from the render thread. The
// engine-restart notification stops every player and unregisters every
// texture; the players stay filed until "releaseExtendChannel".
//
//   auto manager = VideoPlayerManager::initWithTextureRegistrar(registry, main);
//   int64_t id = manager->prepareVideoPlayer(arguments, messenger);   // -1 on failure

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "plugins/embedding/channels.h"
#include "plugins/embedding/texture_registry.h"
#include "plugins/lumette/player_wrapper.h"

namespace lumette {

// A tiny process-wide notification centre: named notifications to observers
// (held weakly through their token). Any thread; observers run on the posting
// thread.
class NotificationCenter {
public:
    static NotificationCenter& defaultCenter();
    using Observer = std::function<void()>;
    // The observer is called while `token` lives.
    void addObserver(const std::string& name, std::weak_ptr<void> token, Observer observer);
    void post(const std::string& name);

private:
    struct Entry {
        std::string name;
        std::weak_ptr<void> token;
        Observer observer;
    };
    std::mutex _mutex;
    std::vector<Entry> _entries;
};

// The engine-restart notification's name.
inline constexpr const char* kEngineRestartNotification = "io.pellam.lumette.engineRestart";

class VideoEventStreamHandler : public embedding::StreamHandler {
public:
    VideoEventStreamHandler(std::weak_ptr<VeloraMediaPlayerWrapper> player, bool extend)
        : extend(extend), player(std::move(player)) {}
    std::optional<embedding::MethodReply> onListen(const embedding::Value& arguments,
                                                   std::shared_ptr<embedding::EventSink> sink) override;
    std::optional<embedding::MethodReply> onCancel(const embedding::Value& arguments) override;

private:
    const bool extend;
    std::weak_ptr<VeloraMediaPlayerWrapper> player;
};

class VideoPlayerManager : public std::enable_shared_from_this<VideoPlayerManager> {
public:
    static std::shared_ptr<VideoPlayerManager> initWithTextureRegistrar(
        const std::shared_ptr<embedding::TextureRegistry>& registry, std::shared_ptr<embedding::MainThread> main);
    ~VideoPlayerManager();

    int64_t prepareVideoPlayer(const embedding::Value& arguments,
                               const std::shared_ptr<embedding::Messenger>& messenger);
    int64_t setupTextureForPlayer(const std::shared_ptr<VeloraMediaPlayerWrapper>& player);
    void setupEventChannelForPlayer(const std::shared_ptr<VeloraMediaPlayerWrapper>& player, int64_t textureId,
                                    const std::shared_ptr<embedding::Messenger>& messenger, bool extend);
    void destoryVideoPlayer(int64_t textureId);  // keep this spelling
    void releaseEventChannel(int64_t textureId);
    void play(int64_t textureId);
    void pause(int64_t textureId);
    void stop(int64_t textureId);
    void seekTo(int64_t textureId, int32_t position);
    void setLooping(int64_t textureId, bool looping);
    void setVolumn(int64_t textureId, float volume);  // keep this spelling
    void setOption(int64_t textureId, const std::string& key, const std::string& value);
    int32_t getCurrentPosition(int64_t textureId);
    std::optional<std::string> getOption(int64_t textureId, const std::string& key, const std::string& param);
    std::optional<std::string> getMetaData(int64_t textureId);
    void smoothSwitchVideo(int64_t textureId, const embedding::Value& arguments);
    void setGlobalOption(const std::string& key, const std::string& value);
    std::string getGlobalOptions(const std::string& key, const std::string& param);  // keep this spelling
    void onEngineRestart();

    size_t playerCount() const { return videoPlayerDict.size(); }

private:
    VideoPlayerManager(const std::shared_ptr<embedding::TextureRegistry>& registry,
                       std::shared_ptr<embedding::MainThread> main)
        : textureRegistry(registry), _main(std::move(main)) {}
    std::shared_ptr<VeloraMediaPlayerWrapper> player(int64_t textureId) const;
    void stopAllAndUnregister();

    std::map<std::string, std::shared_ptr<VeloraMediaPlayerWrapper>> videoPlayerDict;
    std::map<std::string, std::shared_ptr<VeloraMediaPlayerWrapper>> textureDict;
    std::weak_ptr<embedding::TextureRegistry> textureRegistry;
    std::shared_ptr<void> _observerToken = std::make_shared<int>(0);
    const std::shared_ptr<embedding::MainThread> _main;
};

}  // namespace lumette
