#pragma once

// Subtitles for the player: a subtitle file fetched through the file cache
// becomes the JSON description the player takes ("subtitle_lang",
// "subtitle_type", "subtitle_content", "subtitle_id", "subtitle_context").
// Every failure ends in a toast and a log line, never towards the screens.
// SubtitleUtil picks the subtitle when a video starts and loads external
// files; SubtitlePreference remembers the external file per video. UI
// thread only.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "app/lib/api/video_player_controller.h"
#include "app/lib/network/models.h"

namespace app {

struct SubtitleHelper {
    // The type from the URL's last path segment, else from the file name;
    // lower case, "vtt" as "webvtt", "" when neither has an extension.
    static std::string subtitleType(const std::string& url, const std::optional<std::string>& fileName);
    // Removes every brace group ("{" up to the nearest "}"), in one pass.
    static std::string stripAssBraces(const std::string& text);
    // The file as UTF-8 text, or byte by byte as Latin-1 when it is not UTF-8.
    static std::expected<std::string, std::string> readText(const std::string& path);
    static std::expected<std::string, std::string> buildDescription(const std::string& path, const std::string& type,
                                                                    const std::optional<std::string>& language,
                                                                    const std::optional<std::string>& context);
    static void loadAndPlaySubtitle(const std::string& url, const std::optional<std::string>& language,
                                    const std::optional<std::string>& context,
                                    const std::optional<std::string>& fileName,
                                    std::function<void(std::optional<std::string> description)> done);
};

struct SubtitlePreference {
    static void saveVideoSubtitle(const std::optional<VideoFileModel>& file,
                                  const std::optional<ExtraSubtitleData>& data);
    static std::optional<ExtraSubtitleData> readVideoSubtitle(const std::optional<VideoFileModel>& file);
};

struct SubtitleUtil {
    static void tryAddSubtitle(VideoPlayerController& player, std::function<void()> done = {});
    // `file`: a map with "driveId", "fileId" and "fileName"; anything else does nothing.
    static void addExtraFile(VideoPlayerController& player, const Json& file, std::function<void()> done = {});
    // The track to select once the player reports an added subtitle: the
    // "subtitle_index" of a successful "onSubtitlesAdded" (the player adds a
    // track without switching to it); none for any other event.
    static std::optional<std::string> addedTrack(const VideoStateEvent& event);
};

}  // namespace app
