/*
 * Runs decoded audio through a libavfilter graph that can be replaced while a stream plays. A new
 * description is only stored under the mutex; configFilterIfNeeded later picks it up, extracts the
 * chain and id, drops unsupported filters and rebuilds the graph. Frames then go in through
 * addFrame and come out through getFrame. The mutex covers the request and the id list but not the
 * graph, so configuring, adding and getting must not overlap. The stream's format has to be set by
 * init before a graph is built.
 */
#include "ostreo/r2/src/decoder/ffmpeg_audio_filter.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

#include "ostreo/r2/src/buffer/audio_format.h"
#include "ostreo/r2/src/buffer/media_meta_data.h"
#include "ostreo/turbo/log.h"

namespace velora {
namespace {

std::string filterTrim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Empty pieces are kept, and an empty input gives one empty piece. `sep` must not be empty, or the
// search would never advance.
std::vector<std::string> filterSplit(const std::string& s, const std::string& sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t at = s.find(sep, start);
        if (at == std::string::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, at - start));
        start = at + sep.size();
    }
}

}  // namespace

FFmpegAudioFilter::~FFmpegAudioFilter() { freeGraph(); }

// The graph owns both filter contexts, so the source and sink pointers dangle once it is freed.
// Nulling them is also what makes addFrame and getFrame return -1.
void FFmpegAudioFilter::freeGraph() {
    avfilter_graph_free(&_graph);
    _source = nullptr;
    _sink = nullptr;
}

// Names that filterNotSupportFilters lets through; a filter missing here is dropped from the chain
// without failing the rest.
const std::set<std::string>& FFmpegAudioFilter::getSupportFilters() {
    static const std::set<std::string> names = {"aformat", "anull",  "atrim",    "aresample", "equalizer", "surround",
                                                "aecho",   "arnndn", "highpass", "lowpass",   "volume",    "afftdn"};
    return names;
}

// A value that the meta data does not supply leaves its member unchanged.
void FFmpegAudioFilter::init(const MediaMetaData& meta) {
    int32_t v = 0;
    if (meta.getInt32(34, v)) _sampleFormat = FFmpegAudioFormat::fromAudioSampleFormat(v);
    if (meta.getInt32(35, v)) _channelLayout = FFmpegAudioFormat::fromAudioChannelLayout(v);
    if (meta.getInt32(32, v)) _sampleRate = v;
    if (meta.getInt32(33, v)) _channels = v;
}

void FFmpegAudioFilter::setFilterStr(const std::string& description) {
    VLOGD("filtersDescription:%s", description.c_str());
    std::lock_guard lock(_mutex);
    // Setting the same text again does not trigger a rebuild. If several texts arrive before the
    // next configuration, only the last is used.
    if (description != _requested) {
        _requested = description;
        _changed = true;
    }
}

// "id=7`^ff=volume=0.5" gives id "7" and chain "volume=0.5", since each piece is cut at its first
// '=' only. Text without the "`^" separator leaves both outputs untouched, which the caller treats
// as a request to clear the filter.
void FFmpegAudioFilter::parseDescription(const std::string& description, std::string* chain, std::string* id) {
    const std::vector<std::string> pieces = filterSplit(description, "`^");
    if (pieces.size() < 2) return;
    for (const std::string& piece : pieces) {
        const size_t eq = piece.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = filterTrim(piece.substr(0, eq));
        const std::string value = filterTrim(piece.substr(eq + 1));
        if (key == "ff") *chain = value;
        if (key == "id") *id = value;
    }
}

void FFmpegAudioFilter::configFilterIfNeeded() {
    std::string chain;
    std::string id;
    {
        std::lock_guard lock(_mutex);
        if (!_changed) return;
        if (!_requested.empty()) parseDescription(_requested, &chain, &id);
        // Cleared before the graph is built, so a chain that fails is not tried again until a
        // different description is set.
        _changed = false;
    }
    if (!chain.empty()) {
        // Runs outside the locked block above because appendFilterId takes the same mutex. The id
        // is recorded before the build and regardless of how it ends.
        appendFilterId(id.empty() ? NONE_ID : id);
        configFilters(filterNotSupportFilters(chain));
    } else {
        appendFilterId(NONE_ID);
        VLOGD("clear filter");
        freeGraph();
    }
}

std::string FFmpegAudioFilter::appliedIds() const {
    std::lock_guard lock(_mutex);
    return _appliedIds;
}

// Keeps a history rather than the current id: "7" followed by "9" reads "7|9", and repeats are
// added again.
void FFmpegAudioFilter::appendFilterId(const std::string& id) {
    std::lock_guard lock(_mutex);
    if (_appliedIds.empty()) {
        _appliedIds = id;
    } else {
        _appliedIds += "|" + id;
    }
}

// Rebuilds the chain from the supported names: "volume=0.5, foo=1, lowpass=f=3000" becomes
// "volume=0.5,lowpass=f=3000". A link label in front of a name, as in "[a]volume", makes it fail
// the lookup.
std::string FFmpegAudioFilter::filterNotSupportFilters(const std::string& chain) {
    std::string result;
    for (const std::string& filter : filterSplit(chain, ",")) {
        const size_t eq = filter.find('=');
        const std::string name = filterTrim(eq == std::string::npos ? filter : filter.substr(0, eq));
        const std::string args = eq == std::string::npos ? std::string() : filterTrim(filter.substr(eq + 1));
        if (name.empty() || getSupportFilters().count(name) == 0) {
            VLOGD("not support filter:%s", name.c_str());
            continue;
        }
        if (!result.empty()) result += ",";
        result += args.empty() ? name : name + "=" + args;
    }
    return result;
}

void FFmpegAudioFilter::configFilters(const std::string& chain) {
    VLOGD("ff filter:%s", chain.c_str());
    // Returns before freeGraph, so when no filter of the new chain is supported, the graph already
    // in place keeps running.
    if (chain.empty()) return;
    freeGraph();
    _graph = avfilter_graph_alloc();
    if (_graph == nullptr) return;
    char args[256];
    const char* formatName = av_get_sample_fmt_name(static_cast<AVSampleFormat>(_sampleFormat));
    // The time base is one sample, so frame timestamps are read as sample counts: at 44100 Hz a
    // pts of 44100 is one second.
    int n = std::snprintf(args, sizeof args, "sample_rate=%d:sample_fmt=%s:channels=%d:time_base=%d/%d", _sampleRate,
                          formatName != nullptr ? formatName : "none", _channels, 1, _sampleRate);
    // snprintf returns the length it wanted, so `n` must be below the buffer size before it can
    // serve as an offset. A layout of 0 is left out and the channel count alone describes the
    // input.
    if (_channelLayout != 0 && n > 0 && static_cast<size_t>(n) < sizeof args) {
        std::snprintf(args + n, sizeof args - static_cast<size_t>(n), ":channel_layout=0x%" PRIx64, _channelLayout);
    }
    int ret = avfilter_graph_create_filter(&_source, avfilter_get_by_name("abuffer"), "ffplay_abuffer", args, nullptr,
                                           _graph);
    if (ret >= 0) {
        ret = avfilter_graph_create_filter(&_sink, avfilter_get_by_name("abuffersink"), "ffplay_abuffersink", nullptr,
                                           nullptr, _graph);
    }
    if (ret >= 0) {
        // The sink is held to the input's own format, layout and rate, so a filter that changes
        // them gets converted back. -1 ends each list, and the element type must match the option,
        // hence int64_t for layouts.
        const int formats[] = {_sampleFormat, -1};
        ret = av_opt_set_int_list(_sink, "sample_fmts", formats, -1, AV_OPT_SEARCH_CHILDREN);
    }
    if (ret >= 0) ret = av_opt_set_int(_sink, "all_channel_counts", 0, AV_OPT_SEARCH_CHILDREN);
    if (ret >= 0) {
        const int64_t layouts[] = {static_cast<int64_t>(_channelLayout), -1};
        ret = av_opt_set_int_list(_sink, "channel_layouts", layouts, -1, AV_OPT_SEARCH_CHILDREN);
    }
    if (ret >= 0) {
        // The count is listed only when no layout is known; otherwise the list is empty and the
        // layout decides.
        const int counts[] = {_channelLayout == 0 ? _channels : -1, -1};
        ret = av_opt_set_int_list(_sink, "channel_counts", counts, -1, AV_OPT_SEARCH_CHILDREN);
    }
    if (ret >= 0) {
        const int rates[] = {_sampleRate, -1};
        ret = av_opt_set_int_list(_sink, "sample_rates", rates, -1, AV_OPT_SEARCH_CHILDREN);
    }
    if (ret >= 0) {
        AVFilterInOut* outputs = avfilter_inout_alloc();
        AVFilterInOut* inputs = avfilter_inout_alloc();
        if (outputs == nullptr || inputs == nullptr) {
            ret = -12;
        } else {
            // Names are seen from the parsed chain: the source's open output feeds the chain's
            // "in", and the sink's open input takes its "out".
            outputs->name = av_strdup("in");
            outputs->filter_ctx = _source;
            outputs->pad_idx = 0;
            inputs->name = av_strdup("out");
            inputs->filter_ctx = _sink;
            inputs->pad_idx = 0;
            const unsigned before = _graph->nb_filters;
            // Parsing updates both lists to what remains unlinked, so they are passed by address
            // and freed afterwards on every path.
            ret = avfilter_graph_parse_ptr(_graph, chain.c_str(), &inputs, &outputs, nullptr);
            if (ret >= 0) {
                // The parsed filters go first, as the graph's own order expects.
                const unsigned added = _graph->nb_filters - before;
                // With source and sink at 0 and 1 and two parsed filters a and b, [source, sink,
                // a, b] becomes [a, b, source, sink].
                for (unsigned i = 0; i < added; ++i) std::swap(_graph->filters[i], _graph->filters[i + before]);
                ret = avfilter_graph_config(_graph, nullptr);
            }
        }
        avfilter_inout_free(&inputs);
        avfilter_inout_free(&outputs);
    }
    // Every step above runs only if the previous one succeeded, so this single check discards a
    // half-built graph.
    if (ret < 0) freeGraph();
    VLOGD("ret:%d", ret);
}

// On success a reference-counted frame's buffers move into the graph and `frame` comes back empty;
// on error it is left as it was.
int FFmpegAudioFilter::addFrame(AVFrame* frame) {
    return _source == nullptr ? -1 : av_buffersrc_add_frame(_source, frame);
}

// One input frame may yield no output or several, so call this until it returns a negative value;
// AVERROR(EAGAIN) just asks for more input.
int FFmpegAudioFilter::getFrame(AVFrame* frame) {
    return _sink == nullptr ? -1 : av_buffersink_get_frame(_sink, frame);
}

}  // namespace velora
