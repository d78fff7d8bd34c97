/*
 * Keeps the players of one plug-in under the text of their texture ids and forwards commands to
 * them. Creation runs in a fixed order: prepare the wrapper, register its texture, attach both
 * event channels, then file it. Teardown has two steps: destoryVideoPlayer stops the player and
 * unregisters its texture but leaves it filed, and releaseEventChannel clears and forgets it. The
 * notification center at the top lets an engine restart reach the managers that are still alive.
 */
#include "plugins/lumette/player_manager.h"

#include <cstdlib>
#include <utility>

#include "plugins/embedding/channel_names.h"

namespace lumette {

using embedding::Value;

NotificationCenter& NotificationCenter::defaultCenter() {
    // A function-local static is built on first use, and the language guarantees one construction
    // even when several threads arrive together.
    static NotificationCenter center;
    return center;
}

void NotificationCenter::addObserver(const std::string& name, std::weak_ptr<void> token, Observer observer) {
    std::lock_guard lock(_mutex);
    // Names are not checked for duplicates, so an observer added twice runs twice per post. An
    // entry whose token has died stays in the list until the next post removes it.
    _entries.push_back({name, std::move(token), std::move(observer)});
}

// The matching observers are gathered under the lock and run after it is released. An observer may
// therefore call addObserver or post itself, which would deadlock if the mutex were still held.
void NotificationCenter::post(const std::string& name) {
    std::vector<std::pair<std::shared_ptr<void>, Observer>> due;
    {
        std::lock_guard lock(_mutex);
        std::erase_if(_entries, [](const Entry& e) { return e.token.expired(); });
        for (const auto& entry : _entries) {
            if (entry.name != name) continue;
            // The strong token keeps the observer's condition true until it has run, and the
            // observer is copied because _entries may change once the lock is gone.
            if (auto token = entry.token.lock()) due.emplace_back(std::move(token), entry.observer);
        }
    }
    for (auto& [token, observer] : due) observer();
}

std::optional<embedding::MethodReply> VideoEventStreamHandler::onListen(const Value&,
                                                                        std::shared_ptr<embedding::EventSink> sink) {
    // The handler holds the player weakly, because the wrapper owns the channel that this handler
    // is set on. Setting the main sink also delivers an event that waited for a listener, so it
    // may go out before this method returns.
    if (auto wrapper = player.lock()) wrapper->setEventSink(std::move(sink), extend);
    return std::nullopt;
}

std::optional<embedding::MethodReply> VideoEventStreamHandler::onCancel(const Value&) {
    // A null sink on the main channel also discards events still waiting there, so a later
    // listener does not receive them.
    if (auto wrapper = player.lock()) wrapper->setEventSink(nullptr, extend);
    return std::nullopt;
}

namespace {

// Both dictionaries use this text as key, 42 becoming "42"; stopAllAndUnregister turns it back
// into a number, so the form must stay plain decimal.
std::string keyOf(int64_t textureId) { return std::to_string(textureId); }

}  // namespace

// The manager has to live in a shared_ptr, since the frame callback takes a weak reference from
// it. The observer captures it weakly too: the center lasts as long as the process and would
// otherwise keep the manager alive.
std::shared_ptr<VideoPlayerManager> VideoPlayerManager::initWithTextureRegistrar(
    const std::shared_ptr<embedding::TextureRegistry>& registry, std::shared_ptr<embedding::MainThread> main) {
    std::shared_ptr<VideoPlayerManager> manager(new VideoPlayerManager(registry, std::move(main)));
    VeloraMediaPlayerWrapper::loadVelora();
    std::weak_ptr<VideoPlayerManager> weak = manager;
    NotificationCenter::defaultCenter().addObserver(kEngineRestartNotification, manager->_observerToken, [weak] {
        if (auto self = weak.lock()) self->onEngineRestart();
    });
    return manager;
}

// Players still filed are cleared too: nothing else would break their
// cycles, and their library players would decode on until the process ends.
VideoPlayerManager::~VideoPlayerManager() {
    // The order matters: players are stopped and their textures unregistered first, then each one
    // is cleared, and the library is freed only after the filed players have been released.
    stopAllAndUnregister();
    for (auto& [key, wrapper] : videoPlayerDict) wrapper->clear();
    VeloraMediaPlayerWrapper::freeVelora();
}

std::shared_ptr<VeloraMediaPlayerWrapper> VideoPlayerManager::player(int64_t textureId) const {
    auto it = videoPlayerDict.find(keyOf(textureId));
    return it == videoPlayerDict.end() ? nullptr : it->second;
}

int64_t VideoPlayerManager::prepareVideoPlayer(const Value& arguments,
                                               const std::shared_ptr<embedding::Messenger>& messenger) {
    auto wrapper = VeloraMediaPlayerWrapper::initWithHardwareAccelerate(true, _main);
    // A failed creation is cleared before it is dropped: its listener and
    // renderers hold it in a cycle, and its library player would otherwise
    // go on preparing and decoding, never released.
    if (!wrapper->prepare(arguments)) {
        wrapper->clear();
        return -1;
    }
    // From here a failure means that no texture was filed, so clearing the wrapper is the whole
    // cleanup.
    const int64_t textureId = setupTextureForPlayer(wrapper);
    if (textureId == -1) {
        wrapper->clear();
        return -1;
    }
    // Both channels are in place before the id is returned, so the caller can listen as soon as it
    // knows the id.
    setupEventChannelForPlayer(wrapper, textureId, messenger, false);
    setupEventChannelForPlayer(wrapper, textureId, messenger, true);
    videoPlayerDict[keyOf(textureId)] = wrapper;
    return textureId;
}

int64_t VideoPlayerManager::setupTextureForPlayer(const std::shared_ptr<VeloraMediaPlayerWrapper>& player) {
    auto registry = textureRegistry.lock();
    // The registry answers 0 for a failed registration, and a registry that is gone is treated
    // alike; both become -1 for the caller.
    const int64_t textureId = registry ? registry->registerTexture(player) : 0;
    if (textureId == 0) return -1;
    textureDict[keyOf(textureId)] = player;
    std::weak_ptr<VideoPlayerManager> weak = weak_from_this();
    // The wrapper runs this callback on the render thread with its lock held, so it does nothing
    // but post. Both lambdas hold the manager weakly: a strong reference would tie manager and
    // player into a cycle, and a post still queued when the manager dies simply does nothing.
    player->setOnFrameAvailableCallback([weak, textureId, main = _main] {
        main->post([weak, textureId] {
            auto self = weak.lock();
            if (!self) return;
            if (auto registry = self->textureRegistry.lock()) registry->markTextureFrameAvailable(textureId);
        });
    });
    return textureId;
}

void VideoPlayerManager::setupEventChannelForPlayer(const std::shared_ptr<VeloraMediaPlayerWrapper>& player,
                                                    int64_t textureId,
                                                    const std::shared_ptr<embedding::Messenger>& messenger,
                                                    bool extend) {
    // The extend flag picks the channel name, the sink the handler sets and the wrapper field that
    // owns the channel, so the three must agree.
    auto channel = std::make_shared<embedding::EventChannel>(
        messenger, extend ? embedding::extendEventsChannel(textureId) : embedding::videoEventsChannel(textureId));
    channel->setStreamHandler(std::make_shared<VideoEventStreamHandler>(player, extend));
    player->setEventChannel(std::move(channel), extend);
}

void VideoPlayerManager::destoryVideoPlayer(int64_t textureId) {
    // Neither dictionary entry is removed here. The wrapper and its channels stay usable until
    // releaseEventChannel, and an unknown id changes nothing.
    if (textureDict.count(keyOf(textureId)) != 0) {
        if (auto registry = textureRegistry.lock()) registry->unregisterTexture(textureId);
    }
    if (auto wrapper = player(textureId)) wrapper->stop();
}

void VideoPlayerManager::releaseEventChannel(int64_t textureId) {
    const std::string key = keyOf(textureId);
    auto wrapper = player(textureId);
    // Without an earlier "dispose" the texture would stay registered (the
    // registry keeping the wrapper) and the player would be released while
    // still playing: unregister (a no-op when done already) and stop first.
    if (textureDict.count(key) != 0) {
        if (auto registry = textureRegistry.lock()) registry->unregisterTexture(textureId);
    }
    // clear() must come before the entries are erased: the listener and renderers hold the
    // wrapper, so erasing alone would not free it.
    if (wrapper) {
        wrapper->stop();
        wrapper->clear();
    }
    textureDict.erase(key);
    videoPlayerDict.erase(key);
}

void VideoPlayerManager::play(int64_t textureId) {
    // An id without a player is ignored, in this command and in those that follow.
    if (auto wrapper = player(textureId)) wrapper->play();
}
void VideoPlayerManager::pause(int64_t textureId) {
    if (auto wrapper = player(textureId)) wrapper->pause();
}
void VideoPlayerManager::stop(int64_t textureId) {
    if (auto wrapper = player(textureId)) wrapper->stop();
}
void VideoPlayerManager::seekTo(int64_t textureId, int32_t position) {
    if (auto wrapper = player(textureId)) wrapper->seekTo(position);
}
void VideoPlayerManager::setLooping(int64_t textureId, bool looping) {
    if (auto wrapper = player(textureId)) wrapper->setLooping(looping);
}
void VideoPlayerManager::setVolumn(int64_t textureId, float volume) {
    if (auto wrapper = player(textureId)) wrapper->setVolume(volume);
}
void VideoPlayerManager::setOption(int64_t textureId, const std::string& key, const std::string& value) {
    if (auto wrapper = player(textureId)) wrapper->setOption(key, value);
}

int32_t VideoPlayerManager::getCurrentPosition(int64_t textureId) {
    auto wrapper = player(textureId);
    // An unknown id gives 0, whereas a known wrapper without a library player answers -1.
    return wrapper ? wrapper->getCurrentPosition() : 0;
}

std::optional<std::string> VideoPlayerManager::getOption(int64_t textureId, const std::string& key,
                                                         const std::string& param) {
    auto wrapper = player(textureId);
    // No value means an unknown id; an empty string means the player exists but gave no answer.
    if (!wrapper) return std::nullopt;
    return wrapper->getOption(key, param);
}

std::optional<std::string> VideoPlayerManager::getMetaData(int64_t textureId) {
    auto wrapper = player(textureId);
    if (!wrapper) return std::nullopt;
    return wrapper->getMetaData();
}

void VideoPlayerManager::smoothSwitchVideo(int64_t textureId, const Value& arguments) {
    if (auto wrapper = player(textureId)) wrapper->smoothSwitchVideo(arguments);
}

// Global options belong to the library, not to one player, so no texture id is needed and managers
// in the same process share them.
void VideoPlayerManager::setGlobalOption(const std::string& key, const std::string& value) {
    VeloraMediaPlayerWrapper::setGlobalOption(key, value);
}

std::string VideoPlayerManager::getGlobalOptions(const std::string& key, const std::string& param) {
    return VeloraMediaPlayerWrapper::getGlobalOption(key, param);
}

void VideoPlayerManager::onEngineRestart() { stopAllAndUnregister(); }

void VideoPlayerManager::stopAllAndUnregister() {
    for (auto& [key, wrapper] : videoPlayerDict) wrapper->stop();
    // Players are stopped even when the registry has gone; only the unregistering is skipped. The
    // dictionaries are left filled, so the destructor can run this again and still find the
    // players to clear.
    auto registry = textureRegistry.lock();
    if (!registry) return;
    for (const auto& [key, wrapper] : textureDict) registry->unregisterTexture(std::strtoll(key.c_str(), nullptr, 10));
}

}  // namespace lumette
