#pragma once

// Preview information of a local HLS copy: which segment files lie on disk,
// with their time ranges and, for encrypted ones, key and initialisation
// vector, as JSON texts of at most 100 segments that the application parses.
// The initialisation vector comes from a playlist on disk that anyone may
// have written: only hexadecimal digits pass into the text. One processor
// per play; buildLocalM3u8PreviewInfo runs on a pool thread, the static
// writer on any thread.

#include <cstdint>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace velora {

class DLHLSParser;

class PreviewInfoProcessor {
public:
    static constexpr const char* IV_PREFIX = "0x";
    static constexpr const char* FILE_SCHEME = "file://";
    static constexpr int32_t kSegmentsPerText = 100;

    using IndexText = std::function<std::string(int32_t index)>;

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
    std::string _keyContent;
    std::string _keyUrl;
    std::string _tsDir;
};

}  // namespace velora
