#pragma once

// Preview information of a local copy as JSON texts the application parses:
// for an HLS copy which segment files lie on disk, with their time ranges and,
// for encrypted ones, key and initialisation vector (at most 100 segments a
// text); for a normal file the preview samples the player knows, with their
// times and positions (at most 101 a text). The initialisation vector comes
// from a playlist on disk that anyone may have written: only hexadecimal
// digits pass into the text. One processor per play, held by a shared
// pointer; the generation runs once on the process-wide pool and hands each
// text to the instance's "NOTIFY_PREVIEW" action or, without one, to the
// bound player. The static writers are callable on any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/dl_preview_info.h"
#include "ostreo/turbo/listener/log_action.h"

namespace velora {

class DLHLSParser;

class PreviewInfoProcessor : public std::enable_shared_from_this<PreviewInfoProcessor> {
public:
    static constexpr const char* IV_PREFIX = "0x";
    static constexpr const char* FILE_SCHEME = "file://";
    static constexpr int32_t kSegmentsPerText = 100;
    static constexpr size_t kSamplesPerText = 101;

    using IndexText = std::function<std::string(int32_t index)>;
    using PreviewSamples = std::set<DLPreviewInfoPtr, PreviewInfoComparator>;

    // What the processor uses of its player: the preview samples it knows and
    // the relay of a text to the application. Called with the processor's
    // lock held, so the player cannot be unbound in the middle.
    class Player {
    public:
        virtual ~Player() = default;
        virtual void getPreviewInfos(PreviewSamples& samples) = 0;
        virtual void onPreviewTsDownloaded(const std::string& info) = 0;
    };

    PreviewInfoProcessor() = default;
    // Looks up the instance's "NOTIFY_PREVIEW" action once.
    explicit PreviewInfoProcessor(const std::string& instanceId);

    // Binds or (with none) unbinds the player.
    void setMediaPlayer(Player* player);
    // Once per processor; later calls do nothing. False when the pool took
    // no task (or the processor is not held by a shared pointer).
    bool generateLocalPreviewInfoAndNotifyAsync(const std::string& path, bool isHls);
    bool generateLocalM3u8PreviewInfoAndNotifyAsync(const std::string& playlistPath);
    bool generateLocalNormalPreviewInfoAndNotifyAsync(const std::string& filePath);

    // The normal-file form for the given samples.
    static void generatePreviewInfo(std::ostream& out, const std::string& path, const PreviewSamples& samples);
    // The normal-file texts of the samples, 101 samples a text.
    static std::vector<std::string> buildLocalNormalPreviewInfo(const std::string& path, const PreviewSamples& samples);
    void generatePreviewInfoAndNotify(const std::string& path, const PreviewSamples& samples);
    // To the action when there is one, else to the bound player, else dropped.
    void notifyPreviewInfoDownloaded(const std::string& text);

    // The HLS form for the given segments.
    static void generatePreviewInfo(std::ostream& out, const DLHLSParser& parser, const std::set<int32_t>& indexes,
                                    const std::string& dir, const IndexText& fileName, const IndexText& keyContent);
    // The initialisation vector as written: without "0x", 32 zeros when the
    // playlist gives none, empty when it holds anything but hexadecimal digits.
    static std::string ivText(const std::string& playlistIv);

    // Parses the playlist file and answers its texts in order; none when it
    // is not a complete media playlist or its segments have no folder.
    std::vector<std::string> buildLocalM3u8PreviewInfo(const std::string& playlistPath);

    std::string getLocalM3u8TsDir(const DLHLSParser& parser) const;
    std::string getLocalM3u8TsFileName(const DLHLSParser& parser, int32_t index) const;
    std::string getLocalM3u8TsKeyContent(const DLHLSParser& parser, int32_t index);

private:
    void runLocalM3u8(const std::string& playlistPath);
    void runLocalNormal(const std::string& filePath);

    Player* _player = nullptr;  // under _mutex
    std::mutex _mutex;
    bool _started = false;  // under _mutex
    std::shared_ptr<r2::IVeloraAction> _action;
    std::string _keyContent;
    std::string _keyUrl;
    std::string _tsDir;
};

}  // namespace velora
