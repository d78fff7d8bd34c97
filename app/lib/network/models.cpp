/*
 * Ranks and labels the entries of a preview answer, builds the request for such an answer, and
 * converts an external subtitle record to and from JSON text. arrange() moves the best template to
 * the front and may mark it, and stringForTemplate() reads that mark to choose a label, so labels
 * made before arrange() can differ from those made after it. Both sorts rank entries through
 * priorityOf() over the fixed priorityOrder() lists.
 */
#include "app/lib/network/models.h"

#include <algorithm>

namespace app {

namespace {

std::string textOrNull(const OptText& text) { return text ? *text : "null"; }

// The position of `key` in `order`, -1 when absent: unlisted entries first.
int priorityOf(const std::vector<std::string>& order, const std::string& key) {
    const auto it = std::find(order.begin(), order.end(), key);
    // In the play order "QHD" gives 0 and "LD" gives 4, while "FHD_SUPER" is not listed and gives
    // -1.
    return it == order.end() ? -1 : static_cast<int>(it - order.begin());
}

}  // namespace

std::string VideoFileModel::description() const {
    return "VideoFileModel:{ driveId: " + textOrNull(driveId) + ", fileId: " + textOrNull(fileId) +
           ", name: " + textOrNull(name) + " } ";
}

const std::vector<std::string>& PlayInfoModel::priorityOrder() {
    static const std::vector<std::string> order{"QHD", "FHD", "HD", "SD", "LD"};
    return order;
}

const std::vector<std::string>& SubtitleInfoModel::priorityOrder() {
    static const std::vector<std::string> order{"chi", "eng", "jpn"};
    return order;
}

std::optional<std::string> PlayInfoModel::stringForTemplate(const PlayInfoModel& model, bool shortName) {
    const std::string top = shortName ? "Vexora" : "Vexora视界";
    const std::string id = model.templateId.value_or("");
    if (id == "QHD" || id == "FHD_SUPER") return top;
    // The mark set by arrange() matters for this id alone: a marked FHD entry gets the top label,
    // an unmarked one "超清".
    if (id == "FHD") return model.superHD ? top : "超清";
    if (id == "HD") return std::string("高清");
    if (id == "SD") return std::string("标清");
    if (id == "LD") return std::string("省流");
    return std::nullopt;
}

void VideoPreviewPlayInfo::arrange() {
    // The lists are copied, so sorting and marking below leave the live-transcoding lists as
    // received. A quick list that is present but empty is kept, not replaced.
    if (!quickVideoList) quickVideoList = liveTranscodingTaskList;
    if (!quickVideoSubtitleList) quickVideoSubtitleList = liveTranscodingSubtitleTaskList;
    if (quickVideoSubtitleList) {
        const auto& order = SubtitleInfoModel::priorityOrder();
        // The stable sort keeps entries of equal rank, such as two unlisted languages, in the
        // order they arrived.
        std::stable_sort(quickVideoSubtitleList->begin(), quickVideoSubtitleList->end(),
                         [&](const SubtitleInfoModel& a, const SubtitleInfoModel& b) {
                             return priorityOf(order, a.language.value_or("")) <
                                    priorityOf(order, b.language.value_or(""));
                         });
    }
    if (quickVideoList && !quickVideoList->empty()) {
        const auto& order = PlayInfoModel::priorityOrder();
        std::stable_sort(
            quickVideoList->begin(), quickVideoList->end(), [&](const PlayInfoModel& a, const PlayInfoModel& b) {
                return priorityOf(order, a.templateId.value_or("")) < priorityOf(order, b.templateId.value_or(""));
            });
        // Templates SD, FHD, HD sort to FHD, HD, SD, and the FHD entry is marked. With an unlisted
        // id in front nothing is marked, since only the front entry is examined.
        const std::string first = quickVideoList->front().templateId.value_or("");
        if (first == "QHD" || first == "FHD") quickVideoList->front().setSuperHD();
    }
}

GetVideoPreviewPlayInfoRequest GetVideoPreviewPlayInfoRequest::make(std::string driveId, std::string fileId,
                                                                    bool quickVideo) {
    GetVideoPreviewPlayInfoRequest request;
    request.driveId = std::move(driveId);
    request.fileId = std::move(fileId);
    if (quickVideo) request.category = "quick_video";
    return request;
}

std::string ExtraSubtitleData::toJson() const { return encodeRecord(*this).dump(); }

std::optional<ExtraSubtitleData> ExtraSubtitleData::fromJson(const std::string& text) {
    // Exceptions are turned off here, so malformed text gives a discarded value instead of
    // throwing.
    const Json json = Json::parse(text, nullptr, false);
    auto data = decodeRecord<ExtraSubtitleData>(json);
    if (!data) return std::nullopt;
    if (!data->fileName) data->fileName = "";
    if (!data->downloadUrl) data->downloadUrl = "";
    return *data;
}

}  // namespace app
