/*
 * Builds a graph that runs from a buffer source through a textual filter chain to a buffer sink.
 * init creates both end points, has setPixFmt and setScale append to the shared description, then
 * parses that text between the end points and configures the result. Text appended before init
 * therefore runs ahead of what init adds.
 */
#include "ostreo/r2/src/decoder/ffmpeg_video_filters.h"

#include <cstdio>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
}

#include "ostreo/turbo/log.h"

namespace velora {

// The graph owns the source and sink contexts, so they go with it; a null graph, left when init
// never ran, is accepted.
FFmpegFilters::~FFmpegFilters() { avfilter_graph_free(&_graph); }

void FFmpegFilters::setPixFmt(int pixelFormat) {
    const char* text = nullptr;
    switch (pixelFormat) {
        case AV_PIX_FMT_RGB8:
            text = "format=pix_fmts=rgb8";
            break;
        case AV_PIX_FMT_RGB24:
            text = "format=pix_fmts=rgb24";
            break;
        case AV_PIX_FMT_YUV420P:
            text = "format=pix_fmts=yuv420p";
            break;
        default:
            // A format without a case appends nothing, not even a comma, so the chain stays well
            // formed.
            return;
    }
    // The comma chains filters in call order: rgb24 followed by a 640x360 target gives
    // "format=pix_fmts=rgb24,scale=640:360".
    if (!_description.empty()) _description += ",";
    _description += text;
}

void FFmpegFilters::setScale(int width, int height) {
    if (!_description.empty()) _description += ",";
    char text[64];
    std::snprintf(text, sizeof text, "scale=%d:%d", width, height);
    _description += text;
}

int FFmpegFilters::init(AVRational sar, AVRational timeBase, int width, int height, int pixelFormat,
                        int outputPixelFormat, int scaleWidth, int scaleHeight) {
    const AVFilter* buffer = avfilter_get_by_name("buffer");
    const AVFilter* bufferSink = avfilter_get_by_name("buffersink");
    AVFilterInOut* outputs = avfilter_inout_alloc();
    AVFilterInOut* inputs = avfilter_inout_alloc();
    _graph = avfilter_graph_alloc();
    int ret = 0;
    // Captures the lists by reference because parsing updates both pointers; each exit then frees
    // what is left.
    auto finish = [&](int result) {
        avfilter_inout_free(&inputs);
        avfilter_inout_free(&outputs);
        return result;
    };
    if (outputs == nullptr || inputs == nullptr || _graph == nullptr) {
        VLOGE("Alloc filter graph failed");
        return finish(AVERROR(ENOMEM));
    }
    char args[512];
    std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", width, height,
                  pixelFormat, timeBase.num, timeBase.den, sar.num, sar.den);
    VLOGD("Buffer args: %s", args);
    ret = avfilter_graph_create_filter(&_source, buffer, "in", args, nullptr, _graph);
    if (ret < 0) {
        VLOGE("Create buffer src context failed %d ", ret);
        return finish(ret);
    }
    ret = avfilter_graph_create_filter(&_sink, bufferSink, "out", nullptr, nullptr, _graph);
    if (ret < 0) {
        VLOGE("Create buffer sink context failed");
        return finish(ret);
    }
    // AV_PIX_FMT_NONE ends the list, and the same value is passed below so that the list's length
    // can be found.
    const enum AVPixelFormat formats[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_RGB24, AV_PIX_FMT_RGB8, AV_PIX_FMT_NONE};
    ret = av_opt_set_int_list(_sink, "pix_fmts", formats, AV_PIX_FMT_NONE, AV_OPT_SEARCH_CHILDREN);
    if (ret < 0) {
        VLOGE("Cannot set output pixel format");
        return finish(ret);
    }
    // The lists are named from outside the chain: the source's output feeds the chain's open
    // input. The names are duplicated because avfilter_inout_free frees them.
    outputs->name = av_strdup("in");
    outputs->filter_ctx = _source;
    outputs->pad_idx = 0;
    outputs->next = nullptr;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = _sink;
    inputs->pad_idx = 0;
    inputs->next = nullptr;
    setPixFmt(outputPixelFormat);
    if (scaleWidth > 0 && scaleHeight > 0) setScale(scaleWidth, scaleHeight);
    VLOGD("Filter desc %s", _description.c_str());
    ret = avfilter_graph_parse_ptr(_graph, _description.c_str(), &inputs, &outputs, nullptr);
    if (ret < 0) {
        VLOGE("Parse filter graph failed");
        return finish(ret);
    }
    // Has to follow parsing, since it checks the finished links and negotiates formats along them.
    ret = avfilter_graph_config(_graph, nullptr);
    if (ret < 0) VLOGE("Config filter graph failed");
    return finish(ret);
}

}  // namespace velora
