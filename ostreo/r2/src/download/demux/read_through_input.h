#pragma once

// Stock libavformat reading a network resource through the read-through
// callbacks: the main input is a custom I/O context whose reads and seeks go
// to DLRead and DLSeek on this input's slot, and the HLS demuxer's item opens
// (variant playlists, segments, keys, init sections) go to DLHlsOpen and
// DLHlsRead on the same slot; an AES-128 segment is fetched and cached as it
// is served and decrypted as it is read. One input is driven from one thread;
// abort() may be called from any thread and ends a waiting read with
// AVERROR_EXIT.
//
//   ReadThroughInput input;
//   FFmpegMediaStream::registerInterruptCallback(input.interruptCallback(), stream);  // optional
//   if (input.open(url, {{"cache_key", key}}) == 0) {
//       avformat_find_stream_info(input.formatContext(), nullptr);
//       ... av_read_frame(input.formatContext(), packet) ...
//   }

#include <map>
#include <memory>
#include <string>

struct AVFormatContext;
struct AVIOInterruptCB;

namespace velora {

class ReadThroughInput {
public:
    using Options = std::map<std::string, std::string>;

    ReadThroughInput();
    ~ReadThroughInput();  // closes the format context, then the slot
    ReadThroughInput(const ReadThroughInput&) = delete;
    ReadThroughInput& operator=(const ReadThroughInput&) = delete;

    // Opens the slot with `openOptions` (cache_key, precise_preload, ...) and
    // the format context over it; 0 or a negative FFmpeg error.
    int open(const std::string& url, const Options& openOptions);
    // Null until open succeeded.
    AVFormatContext* formatContext();
    // Stable for the input's life: the record DLOpen receives.
    const AVIOInterruptCB* interruptCallback() const;
    void abort();

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

}  // namespace velora
