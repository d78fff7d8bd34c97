#include "ostreo/r2/src/source/ffmpeg_data_source.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <utility>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "ostreo/r2/src/source/ffmpeg_build_hooks.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/r2/src/subtitle/plugin_subtitle.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/looper.h"

namespace velora {
namespace {

int64_t sourceNowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t msOptionUs(const std::shared_ptr<VeloraSettings>& settings, const char* key, int64_t fallbackUs) {
    if (!settings) return fallbackUs;
    const int64_t ms = std::atoll(settings->get(key).c_str());
    return ms >= 1 ? ms * 1000 : fallbackUs;
}

}  // namespace

FFmpegDataSource::FFmpegDataSource(std::string uri, std::shared_ptr<VeloraSettings> settings,
                                   FFmpegMediaTrackFactory trackFactory, std::shared_ptr<const turbo::Clock> clock)
    : _datasourceName(std::move(uri)),
      _settings(std::move(settings)),
      _trackFactory(std::move(trackFactory)),
      _clock(clock ? std::move(clock) : turbo::steadyClock()),
      _taskQueue(turbo::Looper::defaultLooper()) {
    _firstBufferTimeUs = msOptionUs(_settings, "vl_first_buf", 2000000);
    _configNextBufUs = msOptionUs(_settings, "vl_next_buf", 5000000);
    _configNextBufUs = msOptionUs(_settings, "rw.instance.next_buffer_time", _configNextBufUs);
    _maxBufferTimeUs = msOptionUs(_settings, "vl_max_buf", 10000000);
    _minBufferTimeUs = msOptionUs(_settings, "vl_min_buf", 500000);
    if (_settings) {
        const std::string seek = _settings->getSettingValue("vl_seek_buf", "rw.instance.seek_buffer_time", "", "");
        const int64_t seekMs = std::atoll(seek.c_str());
        if (seekMs >= 1) _seekBufferTimeUs = seekMs * 1000;
        _loopFilter = std::atoi(_settings->get("vl_loop_filter").c_str());
        _trackSmoothSwitchEnabled =
            _settings->getSettingValue("vl_enable_track_smooth_switch", "rw.instance.enable_track_smooth_switch",
                                       "rw.global.track_smooth_switch", "") != "0";
        _bufferStateMsgWaitMs = std::atoi(_settings->get("rw.global.bufmsgque_waittime").c_str());
        _rawQueueMaxBufferTimeUs = msOptionUs(_settings, "rw.global.raw_queue_max_buffer_time_ms", 30000000);
        _infiniteBufOpt = _settings->get("vl_infinite_buf_opt") == "1";
        _queueDropMode = std::atoi(_settings->get("vl_queue_drop").c_str());
        if (const std::string v = _settings->get("vl_disable_https_proxy"); !v.empty()) {
            _disableHttpsProxy = std::atoi(v.c_str());
        }
        // Process-wide: once installed the proxy question serves every later
        // input, and each data source answers it by its own options.
        if (readFreeFlowOption(_settings)) {
            set_proxy_info_callback(&FFmpegDataSource::GetProxyInfo);
            _freeFlowEnabled = true;
        }
        initDLBufferLimit();
        const std::string startWait = _settings->get("vl_start_wait_time_ms");
        if (!startWait.empty()) {
            _configStartPlayWaitTimeMs = std::atoll(startWait.c_str());
            VLOGD("configStartPlayWaitTimeMs:%lli", static_cast<long long>(_configStartPlayWaitTimeMs));
        }
    }
    _tracks.reserve(50);
    _lastPacketBuffers.reserve(50);
    _streams.reserve(10);
}

FFmpegDataSource::~FFmpegDataSource() {
    VLOGD("%p", static_cast<void*>(this));
    // A track let go here may stop itself and call back: it finds no track.
    std::vector<std::shared_ptr<FFmpegMediaTrack>> tracks;
    {
        std::lock_guard guard(_trackLock);
        tracks.swap(_tracks);
    }
    tracks.clear();
}

void FFmpegDataSource::addHTTPHeader(const char* name, const char* value) {
    if (name == nullptr || value == nullptr) return;
    _httpHeaders.push_back({name, value});
}

std::vector<std::shared_ptr<FFmpegMediaTrack>> FFmpegDataSource::tracksSnapshot() {
    std::lock_guard guard(_trackLock);
    return _tracks;
}

size_t FFmpegDataSource::getTrackCount() {
    std::lock_guard guard(_trackLock);
    return _tracks.size();
}

std::shared_ptr<FFmpegMediaTrack> FFmpegDataSource::getTrack(size_t index) {
    std::lock_guard guard(_trackLock);
    return index < _tracks.size() ? _tracks[index] : nullptr;
}

std::shared_ptr<FFmpegMediaTrack> FFmpegDataSource::getSelectedTrack(int32_t type) {
    for (const auto& track : tracksSnapshot()) {
        if (track && track->isSelected() && track->isValid() && track->getTrackType() == type) return track;
    }
    return nullptr;
}

std::vector<std::shared_ptr<FFmpegMediaStream>> FFmpegDataSource::getStreams() {
    std::lock_guard guard(_streamsMutex);
    return _streams;
}

std::shared_ptr<FFmpegMediaStream::MediaStreamInitParams> FFmpegDataSource::getExtraAudioInitParams(
    const FFmpegMediaStream::MediaStreamInitParams& main) {
    const std::string audioUrl = _settings ? _settings->get("rw.instance.set_audio_play_url") : std::string();
    if (audioUrl.empty()) return nullptr;
    VLOGD("%p  audio play Url:%s", static_cast<void*>(this), FFmpegMediaStream::loggableUrl(audioUrl).c_str());
    auto copy = std::make_shared<FFmpegMediaStream::MediaStreamInitParams>(main);
    copy->url = audioUrl;
    copy->setOption("cache_key", _settings->get("rw.instance.cache_key_audio"));
    return copy;
}

void FFmpegDataSource::addMediaTrack(const std::shared_ptr<FFmpegMediaTrack>& track) {
    {
        std::lock_guard guard(_trackLock);
        _tracks.push_back(track);
        _lastPacketBuffers.emplace_back();
    }
    VLOGI("this:%p, new mediaTrack:%p", static_cast<void*>(this), static_cast<void*>(track.get()));
    if (_trackSmoothSwitchEnabled && track->isValid() && track->getTrackType() == FFmpegMediaTrack::kTypeSubtitle) {
        track->setSmoothSwitch(true);
    }
}

int FFmpegDataSource::init() {
    if (_interruptBlockingCalls) {
        VLOGW("Interrupted at start!");
        return kErrorInterrupted;
    }
    if (_taskQueue.isDetached() || !_taskQueue.start()) {
        VLOGW("failed to start looper thread");
        return kErrorQueueNotStarted;
    }
    {
        const int64_t born = _mediaPlayer != nullptr ? _mediaPlayer->getPlayerBornTimeUs() : 0;
        _beginTimeUs = born > 0 ? born : _clock->nowUs();
        _preloadStartUs = _clock->nowUs();
        VLOGD("this:%p _userPlayBeginTimeUs:%lld", static_cast<void*>(this), static_cast<long long>(_beginTimeUs));
    }
    if (_settings) {
        int fixedMs = std::atoi(_settings->get("rw.global.fixed_buffer_time").c_str());
        if (fixedMs <= 0) fixedMs = std::atoi(_settings->get("rw.instance.fixed_buffer_time").c_str());
        if (fixedMs > 0) {
            VLOGI("SettingKey_FixedBuf:%d ms", fixedMs);
            _fixedBufferTimeUs = static_cast<int64_t>(fixedMs) * 1000;
        }
        const int firstMs = std::atoi(_settings->get("rw.instance.first_buffer_time").c_str());
        if (firstMs > 0) _firstBufferTimeUs = static_cast<int64_t>(firstMs) * 1000;
        if (_settings->get("rw.instance.enable_player_preload") == "1") {
            _isPlayerPreloading = true;
            _playerPreloadEnabled = true;
            VLOGD("_isPlayerPreloading:%d", 1);
        }
    }
    {
        std::lock_guard guard(_networkMutex);
        _speedWindowStartUs = _clock->nowUs();
    }
    InstallBuildHooks();
    // Before any input opens: its download side asks for the manager.
    initSuggestSwitchManager();
    _openStartTimeUs = sourceNowUs();

    auto mainParams = FFmpegMediaStream::createInitParams(_datasourceName, _httpHeaders, _settings);
    _freeFlowEnabled = mainParams->freeFlow;
    _configEnableCache = mainParams->enableCache;
    VLOGI("init _configEnableCache:%d, _datasourceName:%s", mainParams->enableCache ? 1 : 0,
          FFmpegMediaStream::loggableUrl(_datasourceName).c_str());
    std::vector<std::shared_ptr<FFmpegMediaStream::MediaStreamInitParams>> inputs{mainParams};
    if (auto audio = getExtraAudioInitParams(*mainParams)) inputs.push_back(std::move(audio));

    std::vector<std::shared_ptr<FFmpegMediaStream>> streams;
    for (size_t i = 0; i < inputs.size(); ++i) {
        auto stream = FFmpegMediaStream::create(shared_from_this(), inputs[i]->url, _seekNo, static_cast<int32_t>(i));
        stream->setListener(std::weak_ptr<IFFmpegMediaStreamListener>(shared_from_this()));
        streams.push_back(std::move(stream));
        VLOGI("this:%p, new mediaStream:%p", static_cast<void*>(this), static_cast<void*>(streams.back().get()));
    }
    if (_interruptBlockingCalls) {
        VLOGW("Interrupted before init stream!");
        return kErrorInterrupted;
    }
    {
        std::lock_guard guard(_streamsMutex);
        if (_interruptBlockingCalls) {
            VLOGW("Interrupted before init stream!");
            return kErrorInterrupted;
        }
        _streams = streams;
        _streamCount = _streams.size();
    }
    if (streams.size() >= 2 && streams[1]->initAsync(inputs[1]) < 0) {
        VLOGW("async start thread failed.");
        return kErrorQueueNotStarted;
    }
    if (_settings) {
        const std::string offset = _settings->get("rw.instance.media_byte_offset");
        if (!offset.empty()) mainParams->setOption("media_byte_offset", offset);
    }
    (void)streams[0]->init(mainParams);
    for (const auto& stream : streams) {
        const int result = stream->getInitResultCodeWithBlock();
        if (_interruptBlockingCalls) {
            VLOGW("Interrupted at wait for init result!");
            return kErrorInterrupted;
        }
        if (result != 0) return result;
    }
    if (_interruptBlockingCalls) {
        VLOGW("Interrupted at get all init result!");
        return kErrorInterrupted;
    }
    _durationUs = streams[0]->getDurationUs();
    const std::string format = streams[0]->getIFormatName();
    if (_settings && !format.empty()) _settings->__setPresetValue("ro.instance.info_media_format", format);
    const auto stat = _mediaPlayer != nullptr ? _mediaPlayer->getVeloraStat() : nullptr;
    if (stat && !format.empty()) {
        stat->setStat(VeloraStat::STAT_KEY_FORMAT, format, true);
        VLOGD("format name %s", format.c_str());
    }
    if (_interruptBlockingCalls) {
        VLOGW("Interrupted at track init start!");
        return kErrorInterrupted;
    }
    const int64_t jumpThresholdUs = (_settings ? static_cast<int64_t>(_settings->getSettingValueInt(
                                                     "vl_packet_jump_thresh_ms", "rw.instance.packet_jump_thresh_ms",
                                                     "rw.global.packet_jump_thresh_ms", 1000))
                                               : 1000) *
                                    1000;
    int32_t audioCount = 0;
    int32_t videoCount = 0;
    int32_t trackCount = 0;
    for (size_t input = 0; input < streams.size(); ++input) {
        const auto& stream = streams[input];
        AVFormatContext* context = stream->getFormatCtx();
        if (context == nullptr) continue;
        for (unsigned i = 0; i < context->nb_streams; ++i) {
            AVStream* avStream = context->streams[i];
            const int codecType = avStream->codecpar->codec_type;
            // The separate audio input gives audio tracks only.
            if (input >= 1 && codecType != AVMEDIA_TYPE_AUDIO) continue;
            if (!_trackFactory) continue;
            // The track index is the track's position in the list, so every
            // index-based call finds it; the AVStream index stays with the track.
            const auto trackIndex = static_cast<int32_t>(getTrackCount());
            auto track = _trackFactory(*this, stream, avStream, trackIndex, _loopFilter);
            if (!track) continue;
            if (codecType == AVMEDIA_TYPE_VIDEO || codecType == AVMEDIA_TYPE_AUDIO) {
                track->setPacketJumpThresholdUs(jumpThresholdUs);
                ++(codecType == AVMEDIA_TYPE_VIDEO ? videoCount : audioCount);
            }
            const int result = track->init();
            addMediaTrack(track);
            VLOGD("add track, ret:%d, type:%d, valid:%d, size:%zu", result, track->getTrackType(),
                  track->isValid() ? 1 : 0, getTrackCount());
            if (stat) statCodecInfo(*stat, avStream->codecpar);
            if (input >= 1) track->getMetaData().setInt32(FFmpegMediaTrack::kMetaKeyOtherInput, 1);
            ++trackCount;
        }
    }
    enableMultiAudioTrackSmoothSwitchIfAllowed();
    if (stat) {
        stat->setStat(VeloraStat::STAT_KEY_AUDIO_STREAM_COUNT, audioCount, true);
        stat->setStat(VeloraStat::STAT_KEY_VIDEO_STREAM_COUNT, videoCount, true);
        stat->setStat(VeloraStat::STAT_KEY_STREAM_COUNT, trackCount, true);
    }
    if (const int64_t bitRate = getBitRate(); bitRate != 0) {
        const std::string text = std::to_string(static_cast<int>(bitRate));
        if (stat) stat->setStat(VeloraStat::STAT_KEY_BITRATE, text, true);
        if (_settings) _settings->__setPresetValue("ro.instance.info_media_bitrate", text);
        if (_mediaPlayer != nullptr) _mediaPlayer->onBitRateUpdate(static_cast<int>(bitRate));
    }
    _firstVideoKeyPacketReceived = false;
    int64_t sourceDurationUs = 0;
    for (const auto& stream : streams) sourceDurationUs = std::max(sourceDurationUs, stream->getDurationUs());
    _isLive = resolveSourceIsLive(sourceDurationUs, streams[0]->getSupportRangeDetectResult(), streams[0]->isSeekable(),
                                  format, streams[0]->getUrl());
    VLOGD("formatName:%s, SupportRangeDetectResult:%d, isSeekable:%d", format.c_str(),
          streams[0]->getSupportRangeDetectResult(), streams[0]->isSeekable() ? 1 : 0);
    if (_isLive && _settings && _settings->get("rw.instance.enable_live_catch_up_frame") == "1") {
        _liveCatchUpEnabled = true;
        _liveControlParam =
            LiveControlParamManager::getInstance().getBestLiveControlParam(_settings, _firstBufferTimeUs);
    }
    adjustMaxBufferTimeIfNeed(1012, -1.0f);
    // Opened and sized: the start-of-play wait applies from here.
    determineCurrentBufferWaitTimeMs();
    _initCompleted = true;
    return 0;
}

void FFmpegDataSource::enableMultiAudioTrackSmoothSwitchIfAllowed() {
    if (!_trackSmoothSwitchEnabled) return;
    int quota = 4;
    std::string languages = "chi";
    if (_settings) {
        quota = std::atoi(_settings
                              ->getSettingValue("vl_max_atrack_count_allow_smooth_switch",
                                                "rw.instance.max_atrack_count_allow_smooth_switch",
                                                "rw.global.max_atrack_count_allow_smooth_switch", "4")
                              .c_str());
        languages = _settings->getSettingValue("vl_atrack_smooth_switch_language_priority",
                                               "rw.instance.atrack_smooth_switch_language_priority",
                                               "rw.global.atrack_smooth_switch_language_priority", "chi");
    }
    if (quota < 1) return;
    std::vector<std::shared_ptr<FFmpegMediaTrack>> audio;
    for (const auto& track : tracksSnapshot()) {
        if (track && track->isValid() && track->getTrackType() == FFmpegMediaTrack::kTypeAudio) audio.push_back(track);
    }
    if (audio.empty()) return;
    audio.front()->setSmoothSwitch(true);
    audio.erase(audio.begin());
    int remaining = quota - 1;
    if (quota < 2) return;
    auto lower = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        return text;
    };
    if (!languages.empty()) {
        std::vector<std::string> order;
        size_t start = 0;
        for (;;) {
            const size_t end = languages.find('|', start);
            order.push_back(lower(languages.substr(start, end == std::string::npos ? std::string::npos : end - start)));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        std::map<std::string, std::vector<std::shared_ptr<FFmpegMediaTrack>>> groups;
        std::vector<std::shared_ptr<FFmpegMediaTrack>> rest;
        for (const auto& track : audio) {
            std::string language;
            track->getMetaData().getString(9, language);
            language = lower(language);
            if (!language.empty() && std::find(order.begin(), order.end(), language) != order.end()) {
                groups[language].push_back(track);
            } else {
                rest.push_back(track);
            }
        }
        for (const auto& language : order) {
            for (const auto& track : groups[language]) {
                track->setSmoothSwitch(true);
                if (remaining < 2) return;
                --remaining;
            }
            groups.erase(language);
        }
        audio = std::move(rest);
    }
    for (const auto& track : audio) {
        track->setSmoothSwitch(true);
        if (remaining < 2) return;
        --remaining;
    }
}

bool FFmpegDataSource::start() {
    VLOGD("start this:%p ", static_cast<void*>(this));
    const auto streams = getStreams();
    if (streams.empty()) {
        VLOGW("cannot start mediaStream list is empty.");
        return false;
    }
    for (const auto& stream : streams) stream->setEndOfStream(false);
    _avStreamError = false;
    _interruptBlockingCalls = false;
    initStreamStartTimeForAllTracks();
    readPacketFromAllStreamAsync();
    startTimer();
    initStreamAdapterIfNeed();
    return true;
}

void FFmpegDataSource::initStreamStartTimeForAllTracks() {
    const auto streams = getStreams();
    const auto tracks = tracksSnapshot();
    if (streams.size() == 1) {
        initStreamStartTimeForTracksList(tracks);
        return;
    }
    for (const auto& stream : streams) {
        std::vector<std::shared_ptr<FFmpegMediaTrack>> group;
        for (const auto& track : tracks) {
            if (track && track->isValid() && track->getStream() == stream) group.push_back(track);
        }
        initStreamStartTimeForTracksList(group);
    }
}

void FFmpegDataSource::initStreamStartTimeForTracksList(const std::vector<std::shared_ptr<FFmpegMediaTrack>>& tracks) {
    int64_t start = 0;
    bool found = false;
    for (const auto& track : tracks) {
        if (!track || !track->isValid()) continue;
        const AVStream* avStream = track->getAVStream();
        if (avStream == nullptr || avStream->start_time == AV_NOPTS_VALUE) continue;
        const int32_t type = track->getTrackType();
        const bool candidate =
            (type == FFmpegMediaTrack::kTypeVideo && track->isSelected()) || type == FFmpegMediaTrack::kTypeAudio;
        if (!candidate) continue;
        const int64_t us = track->timeBaseValueToUs(avStream->start_time);
        start = found ? std::min(start, us) : us;
        found = true;
    }
    VLOGI("minStreamStartTimeUs:%lld", static_cast<long long>(start));
    for (const auto& track : tracks) {
        if (track && track->isValid()) track->setStreamStartTimeUs(start);
    }
}

void FFmpegDataSource::readPacketFromAllStreamAsync() {
    const auto streams = getStreams();
    if (_interruptBlockingCalls || streams.empty()) return;
    VLOGD("start");
    if (_readStartTimeUs == 0) _readStartTimeUs = sourceNowUs();
    for (const auto& stream : streams) {
        if (stream && !_interruptBlockingCalls) stream->readPacketAsync();
    }
}

void FFmpegDataSource::interruptBlockingCalls() {
    _interruptBlockingCalls = true;
    _lastSeekTime = -1;
    for (const auto& stream : getStreams()) stream->wakeUp();
    for (size_t i = 0;; ++i) {
        std::lock_guard guard(_trackLock);
        if (i >= _tracks.size()) break;
        if (_tracks[i]) _tracks[i]->interruptBlockingCalls();
    }
}

void FFmpegDataSource::stop() {
    VLOGI("stop this:%p, _interruptBlockingCalls %d", static_cast<void*>(this), _interruptBlockingCalls.load() ? 1 : 0);
    interruptBlockingCalls();
    stopTimer();
    _taskQueue.detachFromLooper(TURBO_HERE);
    {
        std::lock_guard guard(_adapterMutex);
        if (_streamAutoAdapter) _streamAutoAdapter->stop();
    }
    for (size_t i = 0;; ++i) {
        std::shared_ptr<FFmpegMediaTrack> track;
        {
            std::lock_guard guard(_trackLock);
            if (i >= _tracks.size()) break;
            track = _tracks[i];
        }
        if (track) track->stop();
    }
    for (const auto& stream : getStreams()) stream->stop();
    stopSuggestSwitchManager();
    _dlBufferLimitOpen = false;
    // What this play learned serves the next live play of its type.
    if (_liveCatchUpEnabled) LiveControlParamManager::getInstance().updateLiveControlParamIfNeeded(_liveControlParam);
}

void FFmpegDataSource::onPlayMessage(int32_t message, int64_t value1, int64_t value2, const std::string& text) {
    for (const auto& stream : getStreams()) {
        if (stream) stream->onPlayMessage(static_cast<r2::MediaPlayMessage>(message), value1, value2, text);
    }
}

int FFmpegDataSource::findTrackIndex(const std::shared_ptr<FFmpegMediaStream>& stream, int avStreamIndex) {
    size_t streamCount = 0;
    {
        std::lock_guard guard(_streamsMutex);
        streamCount = _streams.size();
    }
    return findTrackIndexLocked(stream, avStreamIndex, streamCount);
}

int FFmpegDataSource::findTrackIndexLocked(const std::shared_ptr<FFmpegMediaStream>& stream, int avStreamIndex,
                                           size_t streamCount) {
    const uint32_t avStreamCount = stream->getAvStreamCount();
    std::lock_guard guard(_trackLock);
    // One input whose every stream is a track: the indexes coincide.
    if (streamCount == 1 && _tracks.size() == avStreamCount) return avStreamIndex;
    if (avStreamIndex < 0 || static_cast<uint32_t>(avStreamIndex) >= avStreamCount) return -1;
    for (int i = static_cast<int>(_tracks.size()) - 1; i >= 0; --i) {
        const auto& track = _tracks[i];
        if (track && track->getStream() == stream && track->getAVStream() != nullptr &&
            track->getAVStream()->index == avStreamIndex) {
            return i;
        }
    }
    return -1;
}

void FFmpegDataSource::onReadCompleted(const std::shared_ptr<FFmpegMediaStream>& stream, int result, AVPacket* packet,
                                       bool firstAfterError) {
    if (_interruptBlockingCalls) {
        VLOGD("%p, _interruptBlockingCalls %d", static_cast<void*>(this), 1);
        av_packet_free(&packet);
        return;
    }
    std::lock_guard guard(_streamsMutex);
    if (!onReadCompletedInternal(stream, result, packet, firstAfterError)) av_packet_free(&packet);
}

bool FFmpegDataSource::onReadCompletedInternal(const std::shared_ptr<FFmpegMediaStream>& stream, int result,
                                               AVPacket* packet, bool firstAfterError) {
    if (isSeekFlushing()) {
        VLOGW("_flushedTrackCount %d, pending seek interrupt read", _flushedTrackCount.load());
        return false;
    }
    if (_interruptBlockingCalls) {
        VLOGD("_interruptBlockingCalls %d, av_read_frame return %d", 1, result);
        return false;
    }
    if (_avStreamError) {
        VLOGW("current has error of av stream");
        return false;
    }
    if (stream->takeFirstReadAfterSeek()) startPreciseSeekIfNeeded();
    if (result == AVERROR_EOF) {
        queueBufferToTracksIfNeeded(stream, MediaBuffer::createFlagedMediaBuffer(MediaBuffer::FLAG_END_OF_STREAM, 0));
        stream->setEndOfStream(true);
        VLOGI("av_read_frame returned EOF");
        return false;
    }
    if (result < 0) {
        _avStreamError = isAVStreamError();
        if (_avStreamError) {
            auto marker = MediaBuffer::createFlagedMediaBuffer(MediaBuffer::FLAG_ERROR, 0);
            marker->_errorCode = result;
            queueBufferToAllSelectedTracks(marker);
        }
        VLOGE("av_read_frame returned Error %d, treated as onError", result);
        return false;
    }
    if (packet == nullptr) return false;
    const int index = findTrackIndexLocked(stream, packet->stream_index, _streams.size());
    const std::shared_ptr<FFmpegMediaTrack> track = index >= 0 ? getTrack(static_cast<size_t>(index)) : nullptr;
    if (index < 0 || !track) {
        if (index < 0 || static_cast<size_t>(index) >= getTrackCount()) {
            VLOGW("findTrackIndex trackIndex:%d, streamIndex:%d", index, packet->stream_index);
        }
        if (!_interruptBlockingCalls) stream->readPacketAsync();
        return false;
    }
    _firstPacketRead = true;
    if (_readStartTimeUs - _openStartTimeUs > 1000000 && _firstBufferTimeUs > 1000000) _firstBufferTimeUs = 1000000;
    if (!track->isValid()) {
        if (!_interruptBlockingCalls) stream->readPacketAsync();
        return false;
    }
    const int64_t t = track->getTimeUsFromPacket(packet);
    const int64_t start = track->getStreamStartTimeUs();
    const int64_t d = track->getDurationTimeUsFromPacket(packet);
    const int64_t p = track->getPtsUsFromPacket(packet);
    stream->notePacketTimes(t - start, p >= 0 ? p - start : -1, d);
    turbo::refcount_ptr<FFmpegPacketBuffer> buffer(new FFmpegPacketBuffer(packet, t - start, d));
    {
        std::lock_guard guard(_trackLock);
        if (static_cast<size_t>(index) < _lastPacketBuffers.size()) _lastPacketBuffers[index] = buffer;
    }
    if (track->isSelected() || track->isSmoothSwitch()) {
        const bool video = track->getTrackType() == FFmpegMediaTrack::kTypeVideo;
        bool queue = true;
        if (video && buffer->isKeyPacket()) {
            if (_lastVideoKeyPacketTimeUs != -1 && t > _lastVideoKeyPacketTimeUs) {
                _gopTotalUs += t - _lastVideoKeyPacketTimeUs;
                ++_gopCount;
                _gopAvgIntervalUs = _gopTotalUs / _gopCount;
            }
            _lastVideoKeyPacketTimeUs = t;
        }
        if (video && !_firstVideoKeyPacketReceived) {
            queue = buffer->isKeyPacket();
            _firstVideoKeyPacketReceived = queue;
        }
        if (queue) track->queueRawDataBuffer(turbo::refcount_ptr<MediaBuffer>(buffer), firstAfterError);
    }
    if (!_interruptBlockingCalls) stream->readPacketAsync();
    return true;
}

void FFmpegDataSource::queueBufferToTracksIfNeeded(const std::shared_ptr<FFmpegMediaStream>& stream,
                                                   const turbo::refcount_ptr<MediaBuffer>& buffer) {
    for (const auto& track : tracksSnapshot()) {
        if (track && track->isValid() && (track->isSelected() || track->isSmoothSwitch()) &&
            track->getStream() == stream) {
            track->queueRawDataBuffer(buffer, false);
        }
    }
}

void FFmpegDataSource::queueBufferToAllSelectedTracks(const turbo::refcount_ptr<MediaBuffer>& buffer) {
    const auto tracks = tracksSnapshot();
    for (size_t i = 0; i < tracks.size(); ++i) {
        const auto& track = tracks[i];
        if (!track || !track->isValid() || !track->isSelected()) continue;
        VLOGD("queue buffer to track:%zu, track stream startTimeUs:%lld", i,
              static_cast<long long>(track->getStreamStartTimeUs()));
        track->queueRawDataBuffer(buffer, false);
    }
}

bool FFmpegDataSource::isAVStreamError() {
    const auto audio = getSelectedTrack(FFmpegMediaTrack::kTypeAudio);
    const auto video = getSelectedTrack(FFmpegMediaTrack::kTypeVideo);
    const auto audioStream = audio ? audio->getStream() : nullptr;
    if (audioStream && audioStream->isErrorOfStream()) return true;
    const auto videoStream = video ? video->getStream() : nullptr;
    return videoStream && videoStream != audioStream && videoStream->isErrorOfStream();
}

void FFmpegDataSource::waitForTrackRawQueueNotFullIfNeed(const std::shared_ptr<FFmpegMediaStream>& stream,
                                                         int avStreamIndex) {
    const int index = findTrackIndex(stream, avStreamIndex);
    const auto track = index >= 0 ? getTrack(static_cast<size_t>(index)) : nullptr;
    if (!track || !track->isValid() || !(track->isSelected() || track->isSmoothSwitch())) return;
    // No lock held: the wait may last until the track drains or stops.
    if (track->rawDataQueueIsFull()) {
        stream->setWaitingForRawQueue(true);
        track->waitForRawQueueNotFull();
        stream->setWaitingForRawQueue(false);
    }
}

void FFmpegDataSource::onTrackDropPacketsInRawBuffer(int32_t count, int64_t durationUs) {
    _droppedRawPacketCount += count;
    ++_rawPacketDropCount;
    _droppedRawDurationUs += durationUs;
}

void FFmpegDataSource::onRawBufferQueueFull(const std::shared_ptr<FFmpegMediaTrack>& fullTrack) {
    if (!fullTrack) return;
    const int64_t threshold = _firstBufferTimeUs / 20;
    const auto audio = getSelectedTrack(FFmpegMediaTrack::kTypeAudio);
    const auto video = getSelectedTrack(FFmpegMediaTrack::kTypeVideo);
    const int32_t type = fullTrack->getTrackType();
    while (!_interruptBlockingCalls && fullTrack->rawDataQueueIsFull()) {
        const int64_t audioBuffered = audio ? audio->getBufferTimeUs() : -1;
        const int64_t videoBuffered = video ? video->getBufferTimeUs() : -1;
        if (type == FFmpegMediaTrack::kTypeVideo && (audioBuffered < 0 || audioBuffered >= threshold)) break;
        if (type == FFmpegMediaTrack::kTypeAudio && (videoBuffered < 0 || videoBuffered >= threshold)) break;
        const int32_t droppedBefore = _droppedRawPacketCount;
        fullTrack->dropPacketsInRawBufferQueue();
        // A video queue without a later key packet drops nothing: stop
        // rather than spin on the shared looper.
        if (_droppedRawPacketCount == droppedBefore) break;
    }
}

int64_t FFmpegDataSource::getRecentDownloadAvgSpeed(int64_t windowMs) {
    int64_t sum = 0;
    for (const auto& stream : getStreams()) {
        const int64_t speed = stream->getRecentDownloadAvgSpeed(windowMs);
        // -1 means nothing measured, not a speed.
        if (speed > 0) sum += speed;
    }
    return sum;
}

}  // namespace velora
