#pragma once

// The play history of this machine: the last position of each video file,
// in whole seconds, under "pref_key_history_prefix_<file id>"; read back as
// a resume position unless it is within 10 s of either end. UI thread only.

#include <cstdint>
#include <optional>

#include "app/lib/network/models.h"

namespace app {

struct HistoryHelper {
    static constexpr const char* kPrefix = "pref_key_history_prefix_";
    static constexpr double kMarginSeconds = 10;
    static void write(const VideoFileModel& file, int64_t seconds);
    static std::optional<int64_t> read(const std::optional<VideoFileModel>& file);
};

}  // namespace app
