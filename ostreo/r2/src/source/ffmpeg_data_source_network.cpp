// Network figures of a data source (download speed per second, byte totals,
// segment and playlist times), the build's report hooks that feed them, and
// configuration updates of a running data source.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
}

#include "ostreo/r2/src/download/demux/dl_data_source_bridge.h"
#include "ostreo/r2/src/source/ffmpeg_build_hooks.h"
#include "ostreo/r2/src/source/ffmpeg_data_source.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/turbo/log.h"

namespace velora {
namespace {

constexpr int32_t kMessageDownloadSpeed = 1009;
// Microseconds, the unit of _clock->nowUs(). The same value closes a speed window and is handed to
// the repeated task that checks for the next one, so a change shifts both together.
constexpr int64_t kSpeedWindowUs = 1000000;

// One tag for the whole process, generated on first use; the initialisation of a local static is
// thread-safe. Posting and removing must use this same tag, or removePendingTasks would not find
// the task queued earlier.
int32_t networkSpeedTaskTag() {
    static const int32_t tag = turbo::TaskQueue::generateTaskId();
    return tag;
}

// The build's hooks carry no source pointer, so the source is found through the interrupt callback
// of the stream. The result is null when no stream belongs to the callback or when its listener is
// of another type, so callers must test it. The returned shared pointer keeps the source alive for
// the length of the hook call.
std::shared_ptr<FFmpegDataSource> sourceOfCallback(const AVIOInterruptCB* callback) {
    const auto stream = FFmpegMediaStream::fromInterruptCallback(callback);
    return stream ? std::dynamic_pointer_cast<FFmpegDataSource>(stream->getListener()) : nullptr;
}

}  // namespace

// Filters messages by the buffering state before they reach the player. 1004 counts only outside
// buffering and 1005 only inside it, so a repeated start or end has no effect. 1013 is handled
// here and not passed on; codes without a case, such as the speed message 1009, go straight to the
// player.
void FFmpegDataSource::notifyDataSourceMsg(int32_t code, int64_t ext1, int64_t ext2, const std::string& text) {
    switch (code) {
        case 1003:
            // Progress is told only while buffering and only when it grows: after 40 has been
            // reported, another 40 or a 35 is dropped and 55 passes.
            if (!_isBuffering || ext1 <= _lastBufferingPercent) return;
            _lastBufferingPercent = static_cast<int32_t>(ext1);
            if (_mediaPlayer != nullptr) _mediaPlayer->bufferingUpdate(static_cast<int32_t>(ext1));
            return;
        case 1004:
            if (_isBuffering) return;
            onBufferingStart(ext1);
            return;
        case 1005:
            if (!_isBuffering) return;
            onBufferingEnd(ext1);
            return;
        case 1006:
            if (!_isBuffering) return;
            break;
        case 1013:
            increasePreloadSizeIfNeeded();
            notifyPlayerPreloadCompletedIfNeeded();
            return;
        default:
            break;
    }
    if (_mediaPlayer == nullptr) {
        VLOGD("no player, msg %d dropped", code);
        return;
    }
    _mediaPlayer->onDataSourceMessage(code, ext1, ext2, text);
}

void FFmpegDataSource::onNotifyMediaMsg(int what, int64_t arg1, int64_t arg2, const std::string& text) {
    notifyDataSourceMsg(what, arg1, arg2, text);
}

void FFmpegDataSource::onNetworkSpeed(int bytes, int64_t /*timeValue*/) {
    // -1 marks a figure as having nothing to report, since 0 is a valid speed that must still be
    // told. The figures are gathered under the lock and published after it is released, so the
    // player and the settings are not called with _networkMutex held, which getters such as
    // getDownloadNetworkBytes also take.
    int64_t speed = -1;
    int64_t freeFlowBytes = -1;
    int64_t downloadedBytes = -1;
    {
        std::lock_guard guard(_networkMutex);
        // The timer task calls with 0 bytes: the totals stay as they are and only the window below
        // is evaluated.
        if (bytes > 0) {
            // HTTPS goes through the free-flow proxy unless told otherwise.
            if (_freeFlowEnabled && _disableHttpsProxy == 0 && _datasourceName.find("https://") != std::string::npos) {
                _freeFlowBytes += bytes;
                freeFlowBytes = _freeFlowBytes;
            }
            if (_isBuffering) _bufferingDownloadBytes += bytes;
            _speedWindowBytes += bytes;
            _totalDownloadBytes += bytes;
            downloadedBytes = _totalDownloadBytes;
        }
        const int64_t now = _clock->nowUs();
        // The first call only opens the window. Its bytes are already in the totals but are
        // cleared from the window, because the time in which they arrived was not measured.
        if (_speedWindowStartUs == -1) {
            _speedWindowStartUs = now;
            _speedWindowBytes = 0;
        } else {
            // Example: 500,000 bytes after 600,000 us give an average of 833,333 bytes per second
            // and no report yet. With 250,000 more at 1,250,000 us, the window holds 750,000
            // bytes, so 600,000 is reported and a new window starts at that time. Dividing by the
            // real elapsed time keeps the rate right when a window runs longer than a second. An
            // elapsed time of 0 must not reach the division.
            const int64_t elapsed = now - _speedWindowStartUs;
            // The running window's rate stands for the average.
            _aveSpeed = elapsed > 0 ? _speedWindowBytes * 1000000 / elapsed : 0;
            if (elapsed >= kSpeedWindowUs) {
                speed = _speedWindowBytes * 1000000 / elapsed;
                _speedWindowStartUs = now;
                _speedWindowBytes = 0;
            }
        }
    }
    if (freeFlowBytes >= 0 && _settings) _settings->set("rw.instance.free_flow_bytes", std::to_string(freeFlowBytes));
    if (downloadedBytes >= 0 && !_configEnableCache && _mediaPlayer != nullptr) {
        _mediaPlayer->onDownloadedBytesUpdate(downloadedBytes);
    }
    if (speed < 0) return;
    notifyDataSourceMsg(kMessageDownloadSpeed, static_cast<int32_t>(speed), 0, std::string());
    if (_settings) _settings->set("rw.instance.net_speed", std::to_string(speed));
    if (speed <= 0) return;
    // While data arrives the speed is told about once a second, also
    // between reports; a quiet window tells 0 once and ends the chain.
    if (!_taskQueue.isDetached()) _taskQueue.removePendingTasks(networkSpeedTaskTag());
    // The queued task holds the source weakly, so a pending task does not prolong its life; if the
    // source is gone by then, the task does nothing.
    std::weak_ptr<FFmpegDataSource> weak = weak_from_this();
    _taskQueue.postRepeatedInternal(TURBO_HERE, networkSpeedTaskTag(), kSpeedWindowUs, 0, [weak] {
        if (auto self = weak.lock()) self->onNetworkSpeed(0, 0);
    });
    _networkSpeedTimerOn = true;
}

// One call feeds one kind of figure: a nonzero tsTime wins and m3u8Time is then ignored. In the
// minimum and maximum, 0 means that no value has been taken yet. Example: segment times 300 and
// 500 give count 2, total 800, minimum 300, maximum 500 and average 400.
void FFmpegDataSource::onNetWorkTsTime(int64_t tsTime, int64_t m3u8Time) {
    std::lock_guard guard(_networkMutex);
    SegmentTimeFigures& f = _segmentTimes;
    if (tsTime != 0) {
        ++f.tsCount;
        f.tsTotal += tsTime;
        if (f.minTs == 0 || (f.minTs > 0 && f.minTs > tsTime)) f.minTs = tsTime;
        if (f.maxTs == 0 || (f.maxTs > 0 && f.maxTs < tsTime)) f.maxTs = tsTime;
        f.aveTs = f.aveTs != 0 ? f.tsTotal / f.tsCount : tsTime;
    } else if (m3u8Time != 0) {
        ++f.m3u8Count;
        f.m3u8Total += m3u8Time;
        if (f.maxM3u8 == 0 || (f.maxM3u8 > 0 && f.maxM3u8 < m3u8Time)) f.maxM3u8 = m3u8Time;
        f.aveM3u8 = f.aveM3u8 != 0 ? f.m3u8Total / f.m3u8Count : m3u8Time;
    } else {
        VLOGD("no ts or m3u8 time");
    }
}

// Returns a copy made under the lock, so that counts, totals and averages belong to the same
// moment.
FFmpegDataSource::SegmentTimeFigures FFmpegDataSource::getSegmentTimeFigures() {
    std::lock_guard guard(_networkMutex);
    return _segmentTimes;
}

int64_t FFmpegDataSource::getDownloadNetworkBytes() {
    std::lock_guard guard(_networkMutex);
    return _totalDownloadBytes;
}

int64_t FFmpegDataSource::getFreeFlowBytes() {
    std::lock_guard guard(_networkMutex);
    return _freeFlowBytes;
}

// The disabling option wins over everything else. After it the instance value decides, and the
// global one is asked only when the instance value is empty: an instance "0" therefore beats a
// global "1". Only the exact text "1" switches free flow on.
bool FFmpegDataSource::readFreeFlowOption(const std::shared_ptr<VeloraSettings>& settings) {
    if (!settings || std::atoi(settings->get("vl_disable_free_flow").c_str()) == 1) return false;
    std::string value = settings->get("rw.instance.free_flow_enable");
    if (value.empty()) value = settings->get("rw.global.free_flow_enable");
    return value == "1";
}

// Rereads the option on each query and so refreshes the flag that onNetworkSpeed checks before
// counting free-flow bytes. The return value is 0 on every path; a caller sees a result only in
// the output arguments, which stay untouched when free flow is off or there is no player.
int32_t FFmpegDataSource::getProxyInfo(const std::string& url, int32_t* type, std::string& host, int32_t* port,
                                       std::string& auth) {
    if (_settings) _freeFlowEnabled = readFreeFlowOption(_settings);
    if (!_freeFlowEnabled || _mediaPlayer == nullptr) return 0;
    // Local copies let type and port be null and still give the player variables to write to.
    // Existing values are passed in, so they survive if the player leaves them alone.
    int typeValue = type != nullptr ? *type : 0;
    int portValue = port != nullptr ? *port : 0;
    _mediaPlayer->getProxyInfo(url, typeValue, host, portValue, auth);
    if (type != nullptr) *type = typeValue;
    if (port != nullptr) *port = portValue;
    return 0;
}

void FFmpegDataSource::GetProxyInfo(const char* url, int* type, char* ipOut, int* port, char* authOut,
                                    const AVIOInterruptCB* callback) {
    const auto stream = FFmpegMediaStream::fromInterruptCallback(callback);
    // An interrupted stream gets no proxy lookup, and the caller's buffers and numbers keep what
    // they held.
    const auto provider = stream && !stream->isInterrupted() ? stream->getProvider() : nullptr;
    if (!provider) return;
    std::string ip;
    std::string auth;
    provider->getProxyInfo(url != nullptr ? url : "", type, ip, port, auth);
    constexpr size_t kLongest = 1024;  // the build's buffers hold 1,025 bytes
    if (ip.size() > kLongest) {
        VLOGE("ip string is too long");
    } else if (ipOut != nullptr) {
        // The copy includes the terminating zero: a text of 1,024 characters takes all 1,025
        // bytes. A longer text is skipped rather than cut, since a shortened host or credential
        // would be useless.
        std::memcpy(ipOut, ip.c_str(), ip.size() + 1);
    }
    if (auth.size() > kLongest) {
        VLOGE("auth string is too long");
    } else if (authOut != nullptr) {
        std::memcpy(authOut, auth.c_str(), auth.size() + 1);
    }
}

// Gives the value worked out by the latest onNetworkSpeed call; asking does not recompute it, so
// it does not fall by itself between calls.
int64_t FFmpegDataSource::getAverageSpeed() {
    std::lock_guard guard(_networkMutex);
    return _aveSpeed;
}

void FFmpegDataSource::MesureNetworkSpeed(int bytes, int64_t timeValue, const AVIOInterruptCB* callback) {
    if (auto source = sourceOfCallback(callback)) source->onNetworkSpeed(bytes, timeValue);
}

void FFmpegDataSource::MesureNetworkTsTime(int64_t tsTime, int64_t m3u8Time, const AVIOInterruptCB* callback) {
    if (auto source = sourceOfCallback(callback)) source->onNetWorkTsTime(tsTime, m3u8Time);
}

void FFmpegDataSource::ReceiveStringOption(const char* key, const char* value, const AVIOInterruptCB* callback) {
    VLOGD("key:%s, len:%d, value:%s, int_cb:%p", key != nullptr ? key : "",
          value != nullptr ? static_cast<int>(std::strlen(value)) : 0, value != nullptr ? value : "",
          static_cast<const void*>(callback));
    if (key == nullptr || value == nullptr) return;
    const auto stream = FFmpegMediaStream::fromInterruptCallback(callback);
    const auto provider = stream ? stream->getProvider() : nullptr;
    if (!provider) {
        VLOGD("no provider");
        return;
    }
    const auto settings = provider->getVeloraSettings();
    VLOGD("setting %p", static_cast<void*>(settings.get()));
    if (settings) settings->__setPresetValue(key, value);
}

void FFmpegDataSource::OnMovInfo(const char* type, const char* info, const AVIOInterruptCB* callback) {
    if (type == nullptr || info == nullptr) return;
    const auto stream = FFmpegMediaStream::fromInterruptCallback(callback);
    if (!stream) {
        VLOGD("no provider");
        return;
    }
    if (std::string(type) == "moof_info") stream->setMovInfo(info);
}

void FFmpegDataSource::ReceiveResponseHeader(unsigned char* header, const AVIOInterruptCB* callback) {
    if (header == nullptr) return;
    const auto stream = FFmpegMediaStream::fromInterruptCallback(callback);
    const auto provider = stream ? stream->getProvider() : nullptr;
    const auto settings = provider ? provider->getVeloraSettings() : nullptr;
    // A later report replaces the earlier one.
    if (settings) settings->__setPresetValue("ro.instance.header", reinterpret_cast<const char*>(header));
}

// The hooks are set by plain functions for the whole process, not per source, which is why the
// receivers are static and look up their stream from the callback. call_once makes repeated and
// concurrent calls harmless: a second caller waits until the first has installed everything.
void FFmpegDataSource::InstallBuildHooks() {
    static std::once_flag once;
    std::call_once(once, [] {
        FFmpegMediaStream::GlobalInitialize();
        set_network_speed_callback(&FFmpegDataSource::MesureNetworkSpeed);
        set_network_time_callback(&FFmpegDataSource::MesureNetworkTsTime);
        set_network_response_header_callback(&FFmpegDataSource::ReceiveResponseHeader);
        set_string_option_callback(&FFmpegDataSource::ReceiveStringOption);
        set_mov_info_callback(&FFmpegDataSource::OnMovInfo);
        set_dl_open(&DLDataSourceBridge::DLOpen);
        set_dl_read(&DLDataSourceBridge::DLRead);
        set_dl_seek(&DLDataSourceBridge::DLSeek);
        set_dl_close(&DLDataSourceBridge::DLClose);
        set_dl_hls_open(&DLDataSourceBridge::DLHlsOpen);
        set_dl_hls_read(&DLDataSourceBridge::DLHlsRead);
        set_dl_mov_state(&DLDataSourceBridge::DLSetMovState);
    });
}

// The text only tells which settings changed: each known name found in it makes the value be read
// again from the settings. Several names may occur in one text, so the checks are independent and
// not an else chain.
void FFmpegDataSource::onVeloraStrUpdated(const std::string& text) {
    const auto settings = _settings;
    if (!settings) return;
    // atoi turns empty or non-numeric text into 0, which the checks below replace with a default.
    // Widening to 64 bits before the multiplication by 1000 matters: 3,000,000 ms become
    // 3,000,000,000 us, more than 32 bits can hold.
    auto ms = [&](const char* key) { return static_cast<int64_t>(std::atoi(settings->get(key).c_str())); };
    if (text.find("vl_first_buf") != std::string::npos) {
        const int64_t first = ms("vl_first_buf");
        // Example: a value of 500 gives 500,000 us, and 0 or less gives the default of 2,000,000
        // us. A positive instance value of 800 overrides either with 800,000 us. The next-buffer
        // block follows the same order with its own default.
        int64_t value = first < 1 ? 2000000 : first * 1000;
        if (ms("rw.instance.first_buffer_time") > 0) value = ms("rw.instance.first_buffer_time") * 1000;
        _firstBufferTimeUs = value;
        VLOGD("FirstBufUs:%lld", static_cast<long long>(value));
    }
    if (text.find("vl_next_buf") != std::string::npos) {
        const int64_t next = ms("vl_next_buf");
        int64_t value = next < 1 ? 5000000 : next * 1000;
        if (ms("rw.instance.next_buffer_time") > 0) value = ms("rw.instance.next_buffer_time") * 1000;
        _configNextBufUs = value;
        VLOGD("NextBufUs:%lld", static_cast<long long>(value));
    }
    if (text.find("vl_max_buf") != std::string::npos) {
        const int64_t max = ms("vl_max_buf");
        _maxBufferTimeUs = max < 1 ? 10000000 : max * 1000;
        VLOGD("MaxBufUs:%lld", static_cast<long long>(_maxBufferTimeUs.load()));
    }
    if (text.find("vl_min_buf") != std::string::npos) {
        const int64_t min = ms("vl_min_buf");
        _minBufferTimeUs = min < 1 ? 500000 : min * 1000;
        VLOGD("MinBufUs:%lld", static_cast<long long>(_minBufferTimeUs.load()));
    }
    if (text.find("vl_seek_buf") != std::string::npos) {
        const int64_t seek =
            std::atoi(settings->getSettingValue("vl_seek_buf", "rw.instance.seek_buffer_time", "", "").c_str());
        _seekBufferTimeUs = seek < 1 ? 5000000 : seek * 1000;
        VLOGD("SeekBufUs:%lld", static_cast<long long>(_seekBufferTimeUs.load()));
    }
}

}  // namespace velora

namespace velora {

std::string FFmpegDataSource::getAdaptiveVideoCodecName() {
    const auto video = getSelectedTrack(FFmpegMediaTrack::kTypeVideo);
    const AVStream* stream = video ? video->getAVStream() : nullptr;
    return stream != nullptr ? avcodec_get_name(stream->codecpar->codec_id) : "";
}

// Switches the address only while the source is buffering, blocking calls are not interrupted, and
// the source consists of exactly one live HTTP stream in flv format. The size test must come
// before streams[0] is used. The player is told only after the stream has accepted the new
// address, so false means that no switch was announced.
bool FFmpegDataSource::switchStream(int kind, int steps, StreamAutoAdapter::StreamInfo target) {
    if (_interruptBlockingCalls || !_isBuffering || target.url.empty()) return false;
    const auto streams = getStreams();
    if (streams.size() != 1 || !streams[0]->isHttpLiveSingleStream()) return false;
    if (streams[0]->getIFormatName() != "flv") return false;
    if (!streams[0]->setSwitchSameSource(target.url, true)) return false;
    if (_mediaPlayer != nullptr) _mediaPlayer->onAdaptiveStreamSwitch(kind, steps, target.id);
    return true;
}

// Adds up all streams, so separate video and audio streams of 2,000,000 and 128,000 give
// 2,128,000. Without streams the sum is 0.
int64_t FFmpegDataSource::getBitRate() {
    int64_t sum = 0;
    for (const auto& stream : getStreams()) sum += stream->getBitRate();
    return sum;
}

float FFmpegDataSource::getVideoFps() {
    const auto video = getSelectedTrack(FFmpegMediaTrack::kTypeVideo);
    double fps = 0;
    if (video && video->getMetaData().getDouble(38, fps)) return static_cast<float>(fps);
    return 0.0f;
}

// Bit rate, frame rate and the HDR flag are answered for the source as a whole, the other keys by
// a single stream.
std::string FFmpegDataSource::getMetaData(const std::string& key) {
    const auto streams = getStreams();
    if (key == "ro.metadata.bitrate") return std::to_string(getBitRate());
    if (key == "ro.metadata.fps") {
        // "%f" writes six decimals, so 25 becomes "25.000000". Even the largest float needs fewer
        // than 64 characters in this form.
        char text[64];
        std::snprintf(text, sizeof(text), "%f", static_cast<double>(getVideoFps()));
        return text;
    }
    // "merge" is returned for any number of streams other than one, including none, which also
    // guards the access to streams[0].
    if (key == "ro.metadata.format") return streams.size() != 1 ? "merge" : streams[0]->getMetaData(key);
    if (key == "ro.metadata.is_hdr") {
        const auto video = getSelectedTrack(FFmpegMediaTrack::kTypeVideo);
        int32_t hdr = 0;
        return video && video->getMetaData().getInt32(275, hdr) && hdr != 0 ? "1" : "0";
    }
    // Remaining keys go to the last stream; back() on an empty list would be undefined, hence the
    // check.
    return streams.empty() ? std::string() : streams.back()->getMetaData(key);
}

bool FFmpegDataSource::hasStreamAdapter() { return currentAdapter() != nullptr; }

// Hands out a shared copy, so a caller can use the adapter without holding _adapterMutex, and the
// adapter stays alive even if the member is replaced meanwhile.
std::shared_ptr<StreamAutoAdapter> FFmpegDataSource::currentAdapter() {
    std::lock_guard guard(_adapterMutex);
    return _streamAutoAdapter;
}

// An existing adapter is simply switched on or off. Without one, disabling needs no action, and
// enabling creates one only once the first play has happened.
void FFmpegDataSource::enableAdaptiveStream(bool enabled) {
    if (auto adapter = currentAdapter()) {
        adapter->enableAdaptiveStream(enabled);
        return;
    }
    if (enabled && _mediaPlayer != nullptr && _mediaPlayer->isFirstPlayHappened()) initStreamAdapterIfNeed();
}

// Needs exactly one stream and the setting at "1"; a call to enableAdaptiveStream(true) alone does
// not create an adapter.
void FFmpegDataSource::initStreamAdapterIfNeed() {
    const std::string enabled = _settings ? _settings->get("rw.instance.enable_adaptive_stream") : std::string();
    const bool single = getStreams().size() == 1;
    VLOGD("isSingleStream:%d, enableStr:%s", single ? 1 : 0, enabled.c_str());
    if (!single || enabled != "1") return;
    auto adapter = std::make_shared<StreamAutoAdapter>(
        std::weak_ptr<StreamAutoAdapter::AdaptiveStreamHandler>(shared_from_this()), _clock);
    const bool ok = adapter->initWithSetting(_settings);
    VLOGI("init result:%d", ok ? 1 : 0);
    if (!ok) return;
    // The member is set only after initialisation succeeded, so currentAdapter does not hand out
    // an adapter that is half set up. On failure the new object is dropped and the member keeps
    // its value.
    std::lock_guard guard(_adapterMutex);
    _streamAutoAdapter = adapter;
}

}  // namespace velora
