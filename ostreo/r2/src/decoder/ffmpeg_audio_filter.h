#pragma once

// The audio filter graph of one software audio decoder: a description set
// at run time ("ff=<chain>" and "id=<request>" joined by "`^") becomes an
// abuffer -> chain -> abuffersink graph that hands out frames in the same
// format it takes in. Only a fixed list of filters is let through. The
// description may be set from any thread; the graph is built, fed and read
// on the decode queue only.

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

struct AVFilterContext;
struct AVFilterGraph;
struct AVFrame;

namespace velora {

class MediaMetaData;

class FFmpegAudioFilter {
public:
    static constexpr const char* NONE_ID = "0";

    FFmpegAudioFilter() = default;
    virtual ~FFmpegAudioFilter();
    FFmpegAudioFilter(const FFmpegAudioFilter&) = delete;
    FFmpegAudioFilter& operator=(const FFmpegAudioFilter&) = delete;

    void init(const MediaMetaData& meta);
    void setFilterStr(const std::string& description);
    void configFilterIfNeeded();
    bool hasFilter() const { return _source != nullptr && _sink != nullptr; }
    int addFrame(AVFrame* frame);
    int getFrame(AVFrame* frame);
    void appendFilterId(const std::string& id);
    static std::string filterNotSupportFilters(const std::string& chain);
    static const std::set<std::string>& getSupportFilters();
    // Splits a description into its chain and identifier.
    static void parseDescription(const std::string& description, std::string* chain, std::string* id);

    // A copy: the statistics read it while the decode queue appends.
    std::string appliedIds() const;

private:
    void configFilters(const std::string& chain);
    void freeGraph();

    AVFilterGraph* _graph = nullptr;
    AVFilterContext* _source = nullptr;
    AVFilterContext* _sink = nullptr;
    int _sampleRate = 0;
    int _channels = 0;
    uint64_t _channelLayout = 0;
    int _sampleFormat = -1;
    mutable std::mutex _mutex;
    std::string _requested;   // under _mutex
    bool _changed = false;    // under _mutex
    std::string _appliedIds;  // under _mutex
};

}  // namespace velora
