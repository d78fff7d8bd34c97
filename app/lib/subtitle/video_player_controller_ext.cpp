#include "app/lib/subtitle/video_player_controller_ext.h"

#include <memory>
#include <utility>

#include "app/lib/providers/stores.h"
#include "app/lib/subtitle/subtitle_helper.h"
#include "app/lib/utils/log.h"

namespace app {

void VideoPlayerControllerExt::updateSubtitleOffset(VideoPlayerController& player, int64_t offsetMs) {
    const auto id = player.textureId();
    if (!id) return;
    std::weak_ptr<VideoPlayerController> weak = player.weak_from_this();
    player.platform()
        .getOption("ro.global.feature.subtitle_time_diff", "", *id)
        .then([weak, id, offsetMs](const Outcome<std::optional<std::string>>& supported) {
            if (!supported || supported->value_or("") != "1") {
                Log::e("不支持调节字幕偏移");
                return;
            }
            Log::i("调节字幕偏移：" + std::to_string(offsetMs));
            if (auto self = weak.lock())
                self->platform().setOption("rw.instance.subtitle_time_diff_ms", std::to_string(-offsetMs), *id);
        });
}

void VideoPlayerControllerExt::stopSubtitle(VideoPlayerController& player) {
    SubtitleRenderProvider::instance().stop();
    player.selectSubtitles("-1");
}

void VideoPlayerControllerExt::playOnlineSubtitle(VideoPlayerController& player, const std::string& url,
                                                  const std::optional<std::string>& language,
                                                  const std::optional<std::string>& context,
                                                  const std::optional<std::string>& fileName,
                                                  std::function<void()> done) {
    stopSubtitle(player);
    std::weak_ptr<VideoPlayerController> weak = player.weak_from_this();
    SubtitleHelper::loadAndPlaySubtitle(url, language, context, fileName,
                                        [weak, done = std::move(done)](std::optional<std::string> description) {
                                            Log::v("Velora挂载字幕json:" + description.value_or("null"));
                                            if (auto self = weak.lock(); self && description) {
                                                self->addSubtitles(*description);
                                            }
                                            if (done) done();
                                        });
}

void VideoPlayerControllerExt::selectAudioTrack(VideoPlayerController& player, int64_t index) {
    const auto id = player.textureId();
    if (!id) return;
    std::weak_ptr<VideoPlayerController> weak = player.weak_from_this();
    player.platform()
        .getOption("ro.instance.current_audio", "", *id)
        .then([weak, id, index](const Outcome<std::optional<std::string>>& current) {
            Log::d("当前音轨：" + (current ? current->value_or("null") : std::string("null")));
            if (auto self = weak.lock())
                self->platform().setOption("rw.instance.select_audio", std::to_string(index), *id);
        });
}

}  // namespace app
