#include "app/lib/subtitle/subtitle_helper.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <utility>

#include "app/lib/network/request.h"
#include "app/lib/network/services.h"
#include "app/lib/subtitle/video_player_controller_ext.h"
#include "app/lib/providers/video_play_data_source.h"
#include "app/lib/subtitle/file_cache.h"
#include "app/lib/utils/log.h"
#include "app/lib/utils/preferences.h"

namespace app {

namespace {

std::string extensionOf(const std::string& name) {
    const size_t slash = name.find_last_of('/');
    const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    const size_t dot = last.find_last_of('.');
    if (dot == std::string::npos || dot + 1 >= last.size()) return "";
    std::string ext = last.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

// The URL's path without query and fragment.
std::string urlPath(const std::string& url) {
    const size_t end = url.find_first_of("?#");
    std::string path = url.substr(0, end);
    const size_t scheme = path.find("://");
    if (scheme != std::string::npos) {
        const size_t slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? "" : path.substr(slash);
    }
    return path;
}

bool validUtf8(const std::string& text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        for (size_t k = 1; k <= extra; ++k) {
            if (i + k >= n) return false;
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        i += extra + 1;
    }
    return true;
}

std::string latin1ToUtf8(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace

std::string SubtitleHelper::subtitleType(const std::string& url, const std::optional<std::string>& fileName) {
    std::string type = extensionOf(urlPath(url));
    if (type.empty() && fileName) type = extensionOf(*fileName);
    return type == "vtt" ? "webvtt" : type;
}

std::string SubtitleHelper::stripAssBraces(const std::string& text) {
    // "\{.*?\}" in one linear pass: the dot stops at line ends, so a brace
    // group never spans lines and an unclosed brace stays.
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const size_t open = text.find('{', i);
        if (open == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        const size_t stop = text.find_first_of("}\n\r", open + 1);
        if (stop == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        if (text[stop] == '}') {
            out.append(text, i, open - i);
            i = stop + 1;
        } else {
            out.append(text, i, stop - i);
            i = stop;
        }
    }
    return out;
}

std::expected<std::string, std::string> SubtitleHelper::readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot read " + path);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) return std::unexpected(std::string("the subtitle file is empty"));
    if (bytes.find('\0') != std::string::npos) return std::unexpected(std::string("the subtitle file is binary"));
    if (validUtf8(bytes)) return bytes;
    return latin1ToUtf8(bytes);
}

std::expected<std::string, std::string> SubtitleHelper::buildDescription(const std::string& path,
                                                                         const std::string& type,
                                                                         const std::optional<std::string>& language,
                                                                         const std::optional<std::string>& context) {
    auto content = readText(path);
    if (!content) return std::unexpected(content.error());
    const std::string finalType = type == "vtt" ? "webvtt" : type;
    if (finalType == "ass") *content = stripAssBraces(*content);
    Json description = Json::object();
    description["subtitle_lang"] = language.value_or("english");
    description["subtitle_type"] = finalType;
    description["subtitle_content"] = std::move(*content);
    description["subtitle_id"] = path;
    description["subtitle_context"] = context.value_or("ctx");
    return description.dump();
}

void SubtitleHelper::loadAndPlaySubtitle(const std::string& url, const std::optional<std::string>& language,
                                         const std::optional<std::string>& context,
                                         const std::optional<std::string>& fileName,
                                         std::function<void(std::optional<std::string>)> done) {
    Log::i("download subtitle file: " + url);
    FileCache::instance().getFile(
        url, Request::imageHeader(), [=, done = std::move(done)](std::expected<std::string, std::string> path) {
            if (!path) {
                Log::e("Velora Subtitle loadAndPlaySubtitle error: " + path.error());
                showToast("字幕加载失败，请重试");
                done(std::nullopt);
                return;
            }
            Log::i("downloaded subtitle file: " + *path);
            std::error_code ec;
            if (!std::filesystem::is_regular_file(*path, ec)) {
                Log::e("Subtitle file not found at " + url);
                showToast("字幕加载失败，请重试");
                done(std::nullopt);
                return;
            }
            auto description = buildDescription(*path, subtitleType(url, fileName), language, context);
            if (!description) {
                Log::e("Velora Subtitle loadAndPlaySubtitle error: " + description.error());
                showToast("字幕内容异常，无法解析");
                showToast("字幕内容异常，无法解析");
                done(std::nullopt);
                return;
            }
            done(std::move(*description));
        });
}

void SubtitlePreference::saveVideoSubtitle(const std::optional<VideoFileModel>& file,
                                           const std::optional<ExtraSubtitleData>& data) {
    if (!file) return;
    const std::string key = file->fileId.value_or("null");
    if (data) {
        Preferences::instance().setString(key, data->toJson());
    } else {
        Preferences::instance().remove(key);
    }
}

std::optional<ExtraSubtitleData> SubtitlePreference::readVideoSubtitle(const std::optional<VideoFileModel>& file) {
    if (!file) return std::nullopt;
    const auto text = Preferences::instance().getString(file->fileId.value_or("null"));
    if (!text) return std::nullopt;
    return ExtraSubtitleData::fromJson(*text);
}

void SubtitleUtil::tryAddSubtitle(VideoPlayerController& player, std::function<void()> done) {
    auto& source = VideoPlayDataSource::instance();
    if (auto remembered = SubtitlePreference::readVideoSubtitle(source.videoFileModel)) {
        Log::v("读取到外挂字幕， " + remembered->fileId.value_or("null"));
        Json file = Json::object();
        file["driveId"] = remembered->driveId ? Json(*remembered->driveId) : Json(nullptr);
        file["fileId"] = remembered->fileId ? Json(*remembered->fileId) : Json(nullptr);
        file["fileName"] = remembered->fileName ? Json(*remembered->fileName) : Json(nullptr);
        addExtraFile(player, file, std::move(done));
        return;
    }
    const auto& list = source.playInfo ? source.playInfo->quickVideoSubtitleList : std::nullopt;
    if (!list || list->empty()) {
        if (done) done();
        return;
    }
    const SubtitleInfoModel chosen = source.currentEmbeddedSubtitle.value_or(list->front());
    Log::i("读取到内嵌字幕， " + encodeRecord(chosen).dump());
    if (!chosen.url || chosen.url->empty()) {
        if (done) done();
        return;
    }
    VideoPlayerControllerExt::playOnlineSubtitle(player, *chosen.url, chosen.language, *chosen.url, std::nullopt,
                                                 std::move(done));
    source.currentEmbeddedSubtitle = chosen;
}

void SubtitleUtil::addExtraFile(VideoPlayerController& player, const Json& file, std::function<void()> done) {
    const auto finish = [done] {
        if (done) done();
    };
    if (!file.is_object()) {
        finish();
        return;
    }
    const auto text = [&file](const char* key) -> std::optional<std::string> {
        const auto it = file.find(key);
        return it != file.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
    };
    Log::v("字幕文件getDownloadUrl");
    GetDownloadUrlRequest request;
    request.driveId = text("driveId");
    request.fileId = text("fileId");
    const auto fileName = text("fileName");
    std::weak_ptr<VideoPlayerController> weak = player.weak_from_this();
    FileService::getDownloadUrl(request, [=](RestResult<GetDownloadUrlResponse> answer) {
        if (!answer) {
            Log::e("addExtraFile error: " + answer.error().toString());
            showToast("字幕文件加载失败，请重试");
            finish();
            return;
        }
        Log::v("字幕文件url:" + answer->url.value_or("null"));
        if (!answer->url || answer->url->empty()) {
            showToast("字幕文件加载失败，请重试");
            finish();
            return;
        }
        ExtraSubtitleData data;
        data.fileName = fileName.value_or("字幕文件");
        data.driveId = request.driveId;
        data.fileId = request.fileId;
        data.downloadUrl = answer->url;
        auto& source = VideoPlayDataSource::instance();
        source.extraSubtitle = data;
        SubtitlePreference::saveVideoSubtitle(source.videoFileModel, data);
        auto self = weak.lock();
        if (!self) {
            finish();
            return;
        }
        VideoPlayerControllerExt::playOnlineSubtitle(*self, *answer->url, std::string("chi"), *answer->url, fileName,
                                                     finish);
    });
}

std::optional<std::string> SubtitleUtil::addedTrack(const VideoStateEvent& event) {
    if (event.name != "onSubtitlesAdded") return std::nullopt;
    const auto success = event.params.find("success");
    const auto values = event.params.find("values");
    if (success == event.params.end() || values == event.params.end()) return std::nullopt;
    const int32_t* ok = success->second.asInt32();
    const embedding::ValueMap* added = values->second.asMap();
    if (ok == nullptr || *ok != 1 || added == nullptr) return std::nullopt;
    const auto index = added->find("subtitle_index");
    const std::string* text = index != added->end() ? index->second.asString() : nullptr;
    // Index 0 is no track of the data source: the add did not make one.
    if (text == nullptr || text->empty() || *text == "0") return std::nullopt;
    return *text;
}

}  // namespace app
