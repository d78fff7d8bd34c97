#pragma once

// Stock libavformat reading a network resource through the read-through
// callbacks: the main input is a custom I/O context whose reads and seeks go
// to DLRead and DLSeek on this input's slot, and the HLS demuxer's item opens
// (segments, keys, init sections, playlist reloads) go to DLHlsOpen and
// DLHlsRead; an AES-128 segment is fetched and cached as it is served and
// decrypted as it is read. Each rendition of a master playlist (a variant, an
// audio group, a playlist listed twice) is a download of its own on a slot of
// its own, with its own segment table and read position: the demuxer reads
// them side by side, and each variant's reloads and items keep to its own. A
// read that times out is asked again readTimeoutRetries times, then fails
// with the time-out code. A segment replaced by another version under its
// read fails the input for good. One input is driven from one thread; abort() may be
// called from any thread and ends a waiting open or read with AVERROR_EXIT.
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

    static constexpr int kDefaultReadTimeoutRetries = 2;

    explicit ReadThroughInput(int readTimeoutRetries = kDefaultReadTimeoutRetries);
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
    // True once a read waited out the open's "timeout" option: the input
    // fails from then on, though the HLS demuxer may end its packets as at
    // the playlist's end.
    bool timedOut() const;
    // The error the input fails with for good, 0 while it reads on: the
    // time-out above, or kDLReadItemReplaced once the server replaced a
    // segment by another version while it was read (its first bytes are
    // with the demuxer already, and the rest of their version is gone).
    int failure() const;

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

}  // namespace velora
