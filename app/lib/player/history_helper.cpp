/*
 * Keeps one resume position per file id in the preferences and offers it back only while enough of
 * the video remains.
 */
#include "app/lib/player/history_helper.h"

#include <charconv>
#include <string>

#include "app/lib/utils/preferences.h"

namespace app {

namespace {

std::optional<double> durationOf(const VideoFileModel& file) {
    if (!file.videoMediaMetadata || !file.videoMediaMetadata->duration) return std::nullopt;
    const std::string& text = *file.videoMediaMetadata->duration;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number; "93.5s" counts as no duration.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

void HistoryHelper::write(const VideoFileModel& file, int64_t seconds) {
    if (!file.fileId) return;
    Preferences::instance().setInt(kPrefix + *file.fileId, seconds);
}

std::optional<int64_t> HistoryHelper::read(const std::optional<VideoFileModel>& file) {
    if (!file || !file->fileId) return std::nullopt;
    const auto stored = Preferences::instance().getInt(kPrefix + *file->fileId);
    if (!stored) return std::nullopt;
    const auto duration = durationOf(*file);
    // Without a usable duration the stored position is returned unchecked.
    if (duration && *duration > 0) {
        if (*duration < kMarginSeconds) return std::nullopt;
        // In a 100 s video a stored 90 still resumes, since 10 is not below the margin, while 91
        // does not.
        if (*duration - static_cast<double>(*stored) < kMarginSeconds) return std::nullopt;
    }
    return stored;
}

}  // namespace app
