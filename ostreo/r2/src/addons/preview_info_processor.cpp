/*
 * Turns a local playlist or the player's samples into JSON texts and delivers them one after
 * another. The asynchronous entry claims its single run under the mutex, then posts a pool task
 * that holds a shared pointer to the processor; the task builds the whole list of texts first and
 * notifies afterwards, in list order. Building from a playlist keeps the segment folder and one
 * cached key in members touched without the mutex, so two such builds must not overlap on one
 * processor. The mutex guards the player pointer and the start flag.
 */
#include "ostreo/r2/src/addons/preview_info_processor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>

#include "ostreo/r2/src/action/velora_action.h"
#include "ostreo/r2/src/action/velora_action_manager.h"
#include "ostreo/r2/src/download/hls/parser/dl_hls_parser.h"
#include "ostreo/r2/src/download/utils/string_utils.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/velora_env.h"

namespace velora {
namespace {

std::string previewDropScheme(const std::string& url) {
    const std::string scheme = PreviewInfoProcessor::FILE_SCHEME;
    return url.compare(0, scheme.size(), scheme) == 0 ? url.substr(scheme.size()) : url;
}

}  // namespace

std::string PreviewInfoProcessor::ivText(const std::string& playlistIv) {
    if (playlistIv.empty()) return std::string(32, '0');
    std::string iv = playlistIv;
    const std::string prefix = IV_PREFIX;
    // The prefix is matched in lower case only: "0x1F" gives "1F", while "0X1F" keeps its X and
    // fails the digit test below.
    if (iv.compare(0, prefix.size(), prefix) == 0) iv = iv.substr(prefix.size());
    // The unsigned char parameter matters: isxdigit is undefined for most negative values, which a
    // plain char above 0x7F may give.
    const bool hex = std::all_of(iv.begin(), iv.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
    if (!hex) {
        // Written unescaped into the text: anything else could break the JSON.
        VLOGW("invalid iv in playlist, length:%zu", iv.size());
        return std::string();
    }
    return iv;
}

// Writes the segments in ascending index order, as the set yields them. The key text goes in
// unescaped, so keyContent must answer only characters that need no JSON escaping, such as
// hexadecimal digits.
void PreviewInfoProcessor::generatePreviewInfo(std::ostream& out, const DLHLSParser& parser,
                                               const std::set<int32_t>& indexes, const std::string& dir,
                                               const IndexText& fileName, const IndexText& keyContent) {
    out << "{\"dir\":\"" << StringUtils::escapeJson(dir) << "\",\"ts\":[";
    bool first = true;
    for (int32_t index : indexes) {
        const std::string name = fileName(index);
        if (name.empty()) {
            VLOGW("errorNo:%d", index);
            continue;
        }
        // Tied to what was written and not to the index, so a skipped first segment leaves no
        // leading comma.
        if (!first) out << ",\n";
        first = false;
        const int32_t start = parser.getSegmentStartPos(index);
        // Added as unsigned because huge values could overflow int32_t, which is undefined for
        // signed addition; a start of 20000 and a duration of 10000 give 30000.
        const int32_t end = static_cast<int32_t>(static_cast<uint32_t>(start) +
                                                 static_cast<uint32_t>(parser.getSegmentDuration(index)));
        out << "{\"no\":" << index << ",\"name\":\"" << StringUtils::escapeJson(name) << "\",\"start\":" << start
            << ",\"end\":" << end;
        // A key that could not be read still gives both fields, with "key" empty; they are absent
        // only for a segment without a key URL.
        if (!parser.getSegmentKeyUrlForIndex(index).empty()) {
            out << ",\"key\":\"" << keyContent(index) << "\",\"iv\":\"" << ivText(parser.getSegmentKeyIv(index))
                << "\"";
        }
        out << "}";
    }
    out << "]}";
}

std::string PreviewInfoProcessor::getLocalM3u8TsDir(const DLHLSParser& parser) const {
    if (parser.getSegmentUrls().empty()) return std::string();
    const std::string& url = parser.getSegmentUrls()[0];
    const size_t slash = url.rfind('/');
    if (slash == std::string::npos || slash + 1 == url.size()) return std::string();
    std::string dir = previewDropScheme(url.substr(0, slash + 1));
    if (dir.size() <= 1) return std::string();  // a segment in the root folder
    return dir;
}

std::string PreviewInfoProcessor::getLocalM3u8TsFileName(const DLHLSParser& parser, int32_t index) const {
    if (index < 0 || index >= parser.segmentCount()) return std::string();
    const std::string& url = parser.getSegmentUrls()[static_cast<size_t>(index)];
    if (!_tsDir.empty() && url.find(_tsDir) == std::string::npos) return std::string();
    const size_t slash = url.rfind('/');
    if (slash == std::string::npos || slash + 1 == url.size()) return std::string();
    return url.substr(slash + 1);
}

// Only the key read for segment 0 is remembered; segments sharing its URL skip the file, while
// other key URLs are read again on each call. An empty result from a short file is remembered too,
// but a failed open is not.
std::string PreviewInfoProcessor::getLocalM3u8TsKeyContent(const DLHLSParser& parser, int32_t index) {
    const std::string keyUrl = parser.getSegmentKeyUrlForIndex(index);
    if (!_keyUrl.empty() && keyUrl == _keyUrl) return _keyContent;
    const int fd = ::open(previewDropScheme(keyUrl).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    unsigned char key[16];
    const ssize_t n = ::pread(fd, key, sizeof key, 0);
    ::close(fd);
    // A file shorter than 16 bytes gives an empty key; of a longer one only the first 16 bytes
    // count.
    const std::string text = n == 16 ? StringUtils::bytesToHexString(key, 16) : std::string();
    if (index == 0) {
        _keyUrl = keyUrl;
        _keyContent = text;
    }
    return text;
}

std::vector<std::string> PreviewInfoProcessor::buildLocalM3u8PreviewInfo(const std::string& playlistPath) {
    std::vector<std::string> texts;
    DLHLSParser parser;
    // Segment and key URLs resolve against the playlist's own place.
    parser.setBaseUrl(std::string(FILE_SCHEME) + playlistPath);
    const int32_t type = parser.parseFile(playlistPath);
    if (type != 2) {
        VLOGW("local playlist not complete, type:%d", type);
        return texts;
    }
    const int32_t count = parser.segmentCount();
    // Must come before the texts are built, as getLocalM3u8TsFileName filters segments by this
    // folder.
    _tsDir = getLocalM3u8TsDir(parser);
    if (_tsDir.empty()) return texts;
    // 250 segments give three texts: 0 to 99, 100 to 199 and 200 to 249. A batch whose segments
    // were all skipped still gives a text, with an empty "ts" list.
    for (int32_t begin = 0; begin < count; begin += kSegmentsPerText) {
        std::set<int32_t> indexes;
        for (int32_t i = begin; i < std::min(begin + kSegmentsPerText, count); ++i) indexes.insert(i);
        std::ostringstream out;
        generatePreviewInfo(
            out, parser, indexes, _tsDir, [&](int32_t i) { return getLocalM3u8TsFileName(parser, i); },
            [&](int32_t i) { return getLocalM3u8TsKeyContent(parser, i); });
        texts.push_back(out.str());
    }
    return texts;
}

PreviewInfoProcessor::PreviewInfoProcessor(const std::string& instanceId)
    : _action(r2::VeloraActionManager::getInstance().getAction(instanceId,
                                                               d2::VeloraActionTypeDefinitions::NOTIFY_PREVIEW)) {}

void PreviewInfoProcessor::setMediaPlayer(Player* player) {
    // Waits for a player call in progress, so once this returns the previous player is no longer
    // called. The mutex is not recursive: calling this from a Player method that the processor
    // invoked would deadlock.
    std::lock_guard lock(_mutex);
    _player = player;
}

bool PreviewInfoProcessor::generateLocalPreviewInfoAndNotifyAsync(const std::string& path, bool isHls) {
    {
        std::lock_guard lock(_mutex);
        if (_started) return false;
        // Stays set even when the pool then refuses the task, so a failed start is not tried
        // again. The two methods called below do not look at the flag themselves.
        _started = true;
    }
    return isHls ? generateLocalM3u8PreviewInfoAndNotifyAsync(path)
                 : generateLocalNormalPreviewInfoAndNotifyAsync(path);
}

bool PreviewInfoProcessor::generateLocalM3u8PreviewInfoAndNotifyAsync(const std::string& playlistPath) {
    // Unlike shared_from_this(), which throws without an owner, this gives null and lets the
    // method answer false. The captured pointer keeps the processor alive until the task is done.
    auto self = weak_from_this().lock();
    if (!self) {
        VLOGE("preview info processor not shared, nothing generated");
        return false;
    }
    return VeloraEnv::threadPool().execute([self, playlistPath] { self->runLocalM3u8(playlistPath); });
}

bool PreviewInfoProcessor::generateLocalNormalPreviewInfoAndNotifyAsync(const std::string& filePath) {
    auto self = weak_from_this().lock();
    if (!self) {
        VLOGE("preview info processor not shared, nothing generated");
        return false;
    }
    return VeloraEnv::threadPool().execute([self, filePath] { self->runLocalNormal(filePath); });
}

void PreviewInfoProcessor::runLocalM3u8(const std::string& playlistPath) {
    for (const auto& text : buildLocalM3u8PreviewInfo(playlistPath)) notifyPreviewInfoDownloaded(text);
}

void PreviewInfoProcessor::runLocalNormal(const std::string& filePath) {
    PreviewSamples samples;
    {
        std::lock_guard lock(_mutex);
        // The player may have been unbound between posting the task and running it.
        if (_player == nullptr) return;
        _player->getPreviewInfos(samples);
    }
    // Runs after the lock is released, as notifyPreviewInfoDownloaded may take the same mutex.
    for (const auto& text : buildLocalNormalPreviewInfo(filePath, samples)) notifyPreviewInfoDownloaded(text);
}

void PreviewInfoProcessor::generatePreviewInfo(std::ostream& out, const std::string& path,
                                               const PreviewSamples& samples) {
    out << "{\"path\":\"" << StringUtils::escapeJson(path) << "\",\"infos\":[";
    bool first = true;
    for (const auto& sample : samples) {
        // Null samples are dropped before the comma is decided, so the list stays valid JSON.
        if (!sample) continue;
        if (!first) out << ",\n";
        first = false;
        // The id and the time are quoted while the position is a bare number, so a parser sees
        // different types.
        out << "{\"id\":\"" << sample->getIndex() << "\",\"time\":\"" << sample->getTimeStampMs()
            << "\",\"pos\":" << sample->getStartPos() << "}";
    }
    out << "]}";
}

std::vector<std::string> PreviewInfoProcessor::buildLocalNormalPreviewInfo(const std::string& path,
                                                                           const PreviewSamples& samples) {
    std::vector<std::string> texts;
    PreviewSamples batch;
    auto flush = [&] {
        std::ostringstream out;
        generatePreviewInfo(out, path, batch);
        texts.push_back(out.str());
        batch.clear();
    };
    for (const auto& sample : samples) {
        batch.insert(sample);
        // 205 samples give texts of 101, 101 and 3; a null sample counts here although it is not
        // written.
        if (batch.size() == kSamplesPerText) flush();
    }
    // Keeps 202 samples from giving an empty third text; no samples give no text at all.
    if (!batch.empty()) flush();
    return texts;
}

// Writes the samples into one text without the 101 limit, and sends a text even when there are
// none.
void PreviewInfoProcessor::generatePreviewInfoAndNotify(const std::string& path, const PreviewSamples& samples) {
    std::ostringstream out;
    generatePreviewInfo(out, path, samples);
    notifyPreviewInfoDownloaded(out.str());
}

void PreviewInfoProcessor::notifyPreviewInfoDownloaded(const std::string& text) {
    // The action is set only at construction, so it is read without the lock and runs outside it.
    // The map is a local, so its address is valid only until this method returns.
    if (_action) {
        std::map<std::string, std::string> values{{"type", "download"}, {"info", text}};
        _action->execute(&values, nullptr);
        return;
    }
    std::lock_guard lock(_mutex);
    if (_player != nullptr) _player->onPreviewTsDownloaded(text);
}

}  // namespace velora
