// Plug-in subtitles added to a running data source, and the character set
// of a local subtitle file.

#include <uchardet/uchardet.h>

#include <array>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "ostreo/r2/src/source/ffmpeg_data_source.h"
#include "ostreo/r2/src/protocols/content_provider.h"
#include "ostreo/r2/src/subtitle/plugin_subtitle.h"
#include "ostreo/turbo/log.h"

namespace velora {

// Turns one external subtitle, given as a URL or as text in memory, into one more input stream and
// one more track of the data source. addPluginSubtitle settles the URL, has
// detectCharacterEncoding look at the first 2048 bytes of a file, and opens the stream and its
// track. Both join the shared lists only after they started without error, so a failed call leaves
// the lists as they were. The caller's object gets the charset, track index and subtitle type
// written back.
std::string FFmpegDataSource::detectCharacterEncoding(const std::string& path) {
    std::array<char, 2048> bytes{};
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // read() fails on a file shorter than the buffer, so the byte count, not the stream state,
    // tells whether there is text.
    const std::streamsize n = in.gcount();
    if (n <= 0) return {};
    uchardet_t detector = uchardet_new();
    if (detector == nullptr) return {};
    std::string charset;
    if (uchardet_handle_data(detector, bytes.data(), static_cast<size_t>(n)) == 0) {
        uchardet_data_end(detector);
        const char* name = uchardet_get_charset(detector);
        charset = name != nullptr ? name : "";
    }
    uchardet_delete(detector);
    // UTF-8, UTF-16 and undetected (binary) text are the decoder's own to read.
    if (charset.empty() || charset == "UTF-8" || charset.rfind("UTF-16", 0) == 0) return {};
    return charset;
}

bool FFmpegDataSource::addPluginSubtitle(const std::shared_ptr<PluginSubtitle>& subtitle) {
    if (!subtitle) return false;
    const bool hasContent = subtitle->content && !subtitle->content->empty();
    if (hasContent && !subtitle->url.empty()) {
        VLOGW("url and content can not exit at the same time");
        return false;
    }
    std::string url;
    std::string charset;
    if (!subtitle->url.empty()) {
        url = subtitle->url;
        // A URL that cannot be opened as a local file gives an empty charset, and then no
        // sub_charenc option is set.
        charset = detectCharacterEncoding(url);
    } else if (hasContent) {
        url = r2::BufferContent::cacheBufferContent(subtitle->content);
    }
    if (url.empty()) return false;
    // The current list sizes become the stream and track indexes. They match the places taken by
    // push_back below as long as no other input joins in between.
    const auto streamIndex = static_cast<int32_t>(getStreams().size());
    auto stream = FFmpegMediaStream::create(shared_from_this(), url, 0, streamIndex);
    auto params = std::make_shared<FFmpegMediaStream::MediaStreamInitParams>();
    params->url = url;
    params->inputFormatName = subtitle->type;
    if (!charset.empty()) {
        params->setOption("sub_charenc", charset);
        params->applySubtitleCharset = true;
    }
    subtitle->charset = charset;
    if (stream->init(params) != 0) {
        stream->stop();
        return false;
    }
    VLOGI("track_subtitle_plugin this:%p, new mediaStream:%p", static_cast<void*>(this),
          static_cast<void*>(stream.get()));
    stream->setListener(std::weak_ptr<IFFmpegMediaStreamListener>(shared_from_this()));
    AVFormatContext* context = stream->getFormatCtx();
    if (context == nullptr || context->nb_streams == 0 || !_trackFactory) {
        stream->stop();
        return false;
    }
    const auto trackIndex = static_cast<int32_t>(getTrackCount());
    auto track = _trackFactory(*this, stream, context->streams[0], trackIndex, 0);
    // A factory that returns null takes the same way out as a failed init: the stream, already
    // running, is stopped first.
    const int result = track ? track->init() : -1;
    if (result != 0) {
        stream->stop();
        return false;
    }
    track->getMetaData().setString(FFmpegMediaTrack::kMetaKeyResourceId, subtitle->id);
    track->getMetaData().setInt32(FFmpegMediaTrack::kMetaKeyOtherInput, 1);
    {
        // The read path and the buffering check walk these lists: append
        // under both of their locks.
        std::lock_guard streamsGuard(_streamsMutex);
        std::lock_guard tracksGuard(_trackLock);
        _streams.push_back(stream);
        _streamCount = _streams.size();
        _tracks.push_back(track);
        // Grows together with _tracks, so that one index fits both lists.
        _lastPacketBuffers.emplace_back();
    }
    if (_trackSmoothSwitchEnabled && track->isValid() && track->getTrackType() == FFmpegMediaTrack::kTypeSubtitle) {
        track->setSmoothSwitch(true);
    }
    VLOGD("track_subtitle_plugin add track, ret:%d, type:%d, valid:%d, size:%zu", result, track->getTrackType(),
          track->isValid() ? 1 : 0, getTrackCount());
    subtitle->index = track->getTrackIndex();
    int32_t subType = 1;
    track->getMetaData().getInt32(FFmpegMediaTrack::kMetaKeySubtitleSubType, subType);
    subtitle->subType = subType;
    initStreamStartTimeForAllTracks();
    if (track->isSmoothSwitch()) {
        VLOGD("track_subtitle_plugin read packet from new media stream:%p", static_cast<void*>(stream.get()));
        // When blocking calls are interrupted nothing is read yet, but the track has joined and
        // the call still succeeds.
        if (!_interruptBlockingCalls) stream->readPacketAsync();
    }
    return true;
}

}  // namespace velora
