/*
 * Plays PCM through one output unit: start creates and configures the unit on its first run, and
 * the unit's thread then calls audioOutputCallback, which has renderAudioData copy buffers pulled
 * from the source. _startStopLock guards the started and initialized flags, _unitLock the unit
 * pointer and the read position, and where both are held _startStopLock is taken first. The unit's
 * start and stop are called outside _unitLock, because the callback takes that lock. init must
 * precede start, as it fixes the target format. stop silences output through a flag and leaves the
 * slower work to the task queue, or does it inline when the queue cannot take it.
 */
#include "ostreo/d2/common/audio_unit_playback_consumer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/task_queue_helper.h"

namespace d2 {

namespace {

using velora::AudioFormat;
using velora::MediaBuffer;

// Identifies the pending delayed stop, so start can cancel it alone.
const int32_t kDelayStopAuId = turbo::TaskQueue::generateTaskId();

// The low 16 bits of each tag equal its channel count, so 0x790006 goes with 6 channels and
// 0x7E0008 with 8.
constexpr uint32_t kLayoutTagStereo = 0x650002;
constexpr uint32_t kLayoutTag51 = 0x790006;
constexpr uint32_t kLayoutTag71 = 0x7E0008;

// A known layout wins over _channels, which counts only when no layout is set. A result of 0 means
// the format is unusable, and unit setup rejects it.
uint32_t auChannelsOf(const AudioFormat& format) {
    return format._channelLayout != AudioFormat::CHANNEL_LAYOUT_NONE
               ? AudioFormat::getNumberOfChannelsOfChannelLayout(format._channelLayout)
               : static_cast<uint32_t>(format._channels);
}

// Compares the layout value rather than the channel count, so a buffer must carry exactly the
// target's layout to be played.
bool auSameFormat(const AudioFormat& a, const AudioFormat& b) {
    return a._sampleFormat == b._sampleFormat && a._channelLayout == b._channelLayout && a._sampleRate == b._sampleRate;
}

// Zeros each output buffer from `from` (bytes per buffer) to its end.
void auZeroFrom(AudioOutputBufferList& output, uint64_t from) {
    for (uint32_t i = 0; i < output.count && i < AudioOutputBufferList::kMaxBuffers; ++i) {
        AudioOutputBuffer& b = output.buffers[i];
        // An offset at or past the end leaves the buffer alone, which also keeps the unsigned
        // subtraction from wrapping.
        if (b.data != nullptr && from < b.byteSize) std::memset(b.data + from, 0, b.byteSize - from);
    }
}

}  // namespace

// The task queue's initializer reads _options. That works because members are initialized in
// declaration order, where _options is first and _taskQueue last.
AudioUnitPlaybackConsumerExNoGraph::AudioUnitPlaybackConsumerExNoGraph(AudioUnitConsumerOptions options)
    : _options(std::move(options)),
      _taskQueue(_options.looper ? turbo::TaskQueue(_options.looper)
                                 : turbo::TaskQueueHelper::getInstance().createTaskQueue("velora_AUnit", true, false)) {
    if (!_options.clock) _options.clock = turbo::steadyClock();
    VLOGD("this:%p", static_cast<void*>(this));
}

// Once detached, the queue takes no more work: a later stop runs inline and a volume change is
// dropped with a warning.
void AudioUnitPlaybackConsumerExNoGraph::stopTasks() { _taskQueue.detachFromLooper(TURBO_HERE); }

AudioUnitPlaybackConsumerExNoGraph::~AudioUnitPlaybackConsumerExNoGraph() {
    stopTasks();
    VLOGD("this:%p", static_cast<void*>(this));
    // The owner stops finally first; should it not, the unit's audio thread
    // must still be gone before this object is.
    _finalizing = true;
    // The pointer is moved out under the lock but stopped after it is released, since stop may
    // wait for a callback that wants the same lock. The unit is destroyed when this local goes out
    // of scope.
    std::unique_ptr<AudioOutputUnit> unit;
    {
        std::lock_guard lock(_unitLock);
        unit = std::move(_audioUnit);
        _currentBuffer = nullptr;
    }
    if (unit) (void)unit->stop();
}

// Keeps the first status and site as a pair, while the metadata gets the latest status. Both
// fields are tested because a failure can carry status 0: after (0, 134) the code is still 0, but
// site 134 blocks later entries.
void AudioUnitPlaybackConsumerExNoGraph::recordFailure(int32_t status, int32_t site) {
    {
        std::lock_guard lock(_errorLock);
        if (_firstErrorLine.load() == 0 && _firstErrorCode.load() == 0) {
            _firstErrorCode = status;
            _firstErrorLine = site;
        }
    }
    _metaData.setInt32(kMetaKeyOsStatus, status);
}

int32_t AudioUnitPlaybackConsumerExNoGraph::init() {
    const bool preferMultichannel =
        _settings && _settings->getSettingValue("prefer_multich_audio", std::string()) == "1";
    // Unit setup, the converter's output and the render step all have to agree on this format.
    _targetFormat = deriveTargetAudioFormat(_sourceFormat, preferMultichannel);
    const int32_t result = AudioConsumer::init();
    if (result < 0) return result;
    _initialized = true;
    return 0;
}

bool AudioUnitPlaybackConsumerExNoGraph::start() {
    if (!_initialized.load()) return false;
    // A delayed stop that is already running escapes this removal, but the lock below orders the
    // two. If it runs first, _started is false and the unit is started again; if it runs second,
    // it finds _stopRequested cleared and returns.
    if (!_taskQueue.isDetached()) _taskQueue.removePendingTasks(kDelayStopAuId);
    std::lock_guard lock(_startStopLock);
    _stopRequested = false;
    if (_started) return true;
    // A muted consumer leaves the session alone, and setVolume activates it on unmuting. A failure
    // here is recorded but does not prevent the start.
    if (!_muted.load()) {
        const int32_t status = setAudioSessionActive(_failFast);
        if (status != 0) recordFailure(status, 587);
    }
    // Creation is tried once. After a failure each later start skips this block and returns false
    // at the next check.
    if (!_unitCreateAttempted) {
        _unitCreateAttempted = true;
        if (_initAudioUnit() < 0) return false;
    }
    if (!_unitInitialized) return false;
    AudioOutputUnit* unit = nullptr;
    {
        std::lock_guard unitLock(_unitLock);
        // Drops the rest of a buffer from before the stop, so playback resumes with a fresh pull.
        _currentBuffer = nullptr;
        unit = _audioUnit.get();
    }
    // The plain pointer stays valid outside _unitLock because teardown needs _startStopLock, held
    // here, to take the unit away.
    const int32_t status = unit != nullptr ? unit->start() : -1;
    if (status == 0) {
        _started = true;
        VLOGI("started AudioInit, this:%p", static_cast<void*>(this));
        return true;
    }
    recordFailure(status, 278);
    VLOGE("failed to call AudioOutputUnitStart:%d", status);
    return false;
}

// Runs with _startStopLock held. The stream format and callback are set before initialize. On
// failure the unit stays in _audioUnit with _unitInitialized false, and final teardown releases
// it.
int32_t AudioUnitPlaybackConsumerExNoGraph::_initAudioUnit() {
    int32_t result = _initAudioComponentInstance();
    if (result != 0) return result;
    result = _initAudioUnitProperties();
    if (result != 0) return result;
    AudioOutputUnit* unit = nullptr;
    {
        std::lock_guard lock(_unitLock);
        unit = _audioUnit.get();
    }
    const int32_t status = unit->initialize();
    if (status != 0) {
        recordFailure(status, 237);
        VLOGE("AudioUnitInitialize failed:%d", status);
        return kErrUnitInitialize;
    }
    VLOGI("initialized AudioUnit, this:%p", static_cast<void*>(this));
    _unitInitialized = true;
    return 0;
}

int32_t AudioUnitPlaybackConsumerExNoGraph::_initAudioComponentInstance() {
    const uint32_t subType = getAudioUnitSubType();
    if (!_options.units || !_options.units->hasComponent(subType)) {
        recordFailure(-1, 91);
        VLOGE("AudioComponentFindNext failed");
        return kErrNoComponent;
    }
    std::unique_ptr<AudioOutputUnit> unit;
    const int32_t status = _options.units->newInstance(subType, &unit);
    // Success without an instance counts as a failure too, recorded as -1 because there is no
    // status of its own.
    if (status != 0 || !unit) {
        recordFailure(status != 0 ? status : -1, 99);
        VLOGE("AudioComponentInstanceNew failed:%d", status);
        return kErrInstanceNew;
    }
    std::lock_guard lock(_unitLock);
    _audioUnit = std::move(unit);
    return 0;
}

int32_t AudioUnitPlaybackConsumerExNoGraph::_initAudioUnitProperties() {
    // The render step divides by the frame size and the sample rate, so neither may be zero.
    if (_targetFormat._sampleFormat == AudioFormat::SAMPLE_FMT_NONE || auChannelsOf(_targetFormat) == 0 ||
        _targetFormat._sampleRate == 0) {
        recordFailure(-1, 114);
        return kErrInvalidTarget;
    }
    int32_t result = _setupAudioUnitTargetFormat();
    if (result != 0) return result;
    // A stereo target needs no layout tag. If a wider layout is refused, the target is derived
    // again without multichannel, and the format must be set again before the stereo tag because
    // the channel count may have changed.
    if (_targetFormat._channelLayout != AudioFormat::CHANNEL_LAYOUT_STEREO &&
        _setupAudioUnitTargetChannelLayout(true) != 0) {
        _targetFormat = deriveTargetAudioFormat(_sourceFormat, false);
        result = _setupAudioUnitTargetFormat();
        if (result != 0) return result;
        if (_setupAudioUnitTargetChannelLayout(false) != 0) {
            recordFailure(0, 134);
            return kErrStreamFormat;
        }
        VLOGI("setting channel layout failed, will resort to stereo, original channels:%zu, channelLayout:%d",
              static_cast<size_t>(auChannelsOf(_sourceFormat)), static_cast<int>(_sourceFormat._channelLayout));
    }
    // The callback holds a bare this, so the unit has to be stopped before the object goes away.
    // The destructor sees to that when no final stop came.
    const int32_t status = _audioUnit->setRenderCallback(
        [this](uint32_t frames, AudioOutputBufferList& output) { return audioOutputCallback(this, frames, output); });
    if (status != 0) {
        recordFailure(status, 149);
        VLOGE("AudioUnitSetProperty (SetRenderCallback) failed:%d", status);
        return kErrRenderCallback;
    }
    return 0;
}

int32_t AudioUnitPlaybackConsumerExNoGraph::_setupAudioUnitTargetFormat() {
    const int32_t status = _audioUnit->setStreamFormat(_targetFormat);
    if (status != 0) {
        recordFailure(status, 172);
        VLOGE("AudioUnitSetProperty (StreamFormat) failed:%d", status);
        return kErrStreamFormat;
    }
    return 0;
}

// Six channels get the 5.1 tag and eight the 7.1 tag; other counts, such as mono, succeed without
// setting one. A refusal is logged but not recorded here, since the caller may still recover with
// stereo.
int32_t AudioUnitPlaybackConsumerExNoGraph::_setupAudioUnitTargetChannelLayout(bool multichannel) {
    uint32_t tag = kLayoutTagStereo;
    if (multichannel) {
        const uint32_t channels = auChannelsOf(_targetFormat);
        if (channels == 6) {
            tag = kLayoutTag51;
        } else if (channels == 8) {
            tag = kLayoutTag71;
        } else {
            return 0;
        }
    }
    const int32_t status = _audioUnit->setChannelLayoutTag(tag);
    if (status != 0) {
        VLOGE("AudioUnitSetProperty (kAudioUnitProperty_AudioChannelLayout) failed:%d, channelLayout:%zu", status,
              static_cast<size_t>(tag));
        return kErrStreamFormat;
    }
    return 0;
}

int32_t AudioUnitPlaybackConsumerExNoGraph::audioOutputCallback(AudioUnitPlaybackConsumerExNoGraph* consumer,
                                                                uint32_t frames, AudioOutputBufferList& output) {
    // Checked before any lock is taken, so callbacks during teardown leave at once.
    if (consumer == nullptr || consumer->_finalizing.load()) {
        VLOGD("ignore callback, consumer:%p, isFinalizing:%d", static_cast<void*>(consumer),
              consumer != nullptr && consumer->_finalizing.load() ? 1 : 0);
        return -1;
    }
    return consumer->renderAudioData(frames, output);
}

// Fills one period by looping over pull, check and copy until the requested bytes are written or
// the source has nothing to give. _unitLock is held throughout, so the unit, the buffer and the
// offset cannot change midway.
int32_t AudioUnitPlaybackConsumerExNoGraph::renderAudioData(uint32_t frames, AudioOutputBufferList& output) {
    std::lock_guard lock(_unitLock);
    if (!_audioUnit || output.count == 0) return -1;
    const bool planar = _targetFormat.isPlanar();
    // Bytes per frame in one output buffer: a planar buffer holds one channel, an interleaved one
    // holds all. 16-bit stereo gives 4, so 1024 frames ask for 4096 bytes.
    const uint64_t frameBytes =
        static_cast<uint64_t>(_targetFormat.sampleSize()) * (planar ? 1 : auChannelsOf(_targetFormat));
    if (frameBytes == 0 || _targetFormat._sampleRate == 0) return -1;
    const uint64_t requested = std::min<uint64_t>(uint64_t{frames} * frameBytes, output.buffers[0].byteSize);
    const uint64_t frameCount = requested / frameBytes;
    const int64_t durationUs = static_cast<int64_t>(frameCount * 1000000 / _targetFormat._sampleRate);
    // Half a period, with the period capped at 50 ms, so waiting takes 25 ms at most. 1024 frames
    // at 48000 Hz last 21333 us and allow 10666 us.
    const int64_t maxWaitUs = static_cast<int64_t>(static_cast<double>(std::min<int64_t>(durationUs, 50000)) * 0.5);
    const int64_t startUs = _options.clock->nowUs();
    if (requested == 0) return 0;

    uint64_t written = 0;
    for (;;) {
        // Checked on each turn so that a stop also ends the wait for data. The whole output is
        // zeroed, including samples already copied in this period.
        if (_stopRequested.load()) {
            auZeroFrom(output, 0);
            return 0;
        }
        if (!_currentBuffer) {
            if (output.delayUs >= 0) {
                // The buffer starts after the frames already copied; time
                // spent waiting for it in this callback has been played.
                const int64_t aheadUs =
                    static_cast<int64_t>(written / frameBytes * 1000000 / _targetFormat._sampleRate);
                // With a unit delay of 30000 us, 512 frames already copied at 48000 Hz (10666 us)
                // and 2000 us spent waiting, the next buffer is heard in 38666 us.
                const int64_t latencyUs = output.delayUs + aheadUs - (_options.clock->nowUs() - startUs);
                // Clamped at 0 because a negative value is reserved for "not measured".
                _pullLatencyUs.store(std::max<int64_t>(latencyUs, 0));
            } else {
                _pullLatencyUs.store(-1);
            }
            velora::MediaBufferSource* source = bufferSource();
            turbo::refcount_ptr<MediaBuffer> next = source != nullptr ? source->getMediaBuffer() : nullptr;
            _readOffset = 0;
            // A missing source or a null buffer is treated like an empty queue and goes through
            // the same wait.
            const uint32_t flags = next ? next->getFlags() : uint32_t{MediaBuffer::FLAG_NO_BUFFER};
            if ((flags & MediaBuffer::FLAG_NO_BUFFER) != 0) {
                // Time counts from the start of the callback, not from this pull, so several short
                // waits share one limit. The loop polls without sleeping and keeps _unitLock, so
                // flushBuffers and a mute change wait for it.
                if (_options.clock->nowUs() - startUs > maxWaitUs) {
                    // Samples already copied were taken from the queue: keep them.
                    auZeroFrom(output, written);
                    output.underrun = true;
                    _underrunCount.fetch_add(1, std::memory_order_relaxed);
                    return 0;
                }
                continue;
            }
            if ((flags & (MediaBuffer::FLAG_END_OF_STREAM | MediaBuffer::FLAG_ERROR)) != 0) {
                auZeroFrom(output, written);
                return 0;
            }
            // A seek marker carries no samples to play, so the next buffer is pulled in its place.
            if ((flags & MediaBuffer::FLAG_SEEK) != 0) continue;
            _currentBuffer = std::move(next);
        }
        auto* audio = dynamic_cast<velora::AudioBuffer*>(_currentBuffer.get());
        // Conversion happens before the queue, never here. A buffer in another format would be
        // read with the wrong frame size, so it is dropped and the rest of the period is silent.
        if (audio == nullptr || !auSameFormat(audio->_format, _targetFormat)) {
            const AudioFormat source = audio != nullptr ? audio->_format : AudioFormat();
            VLOGW(
                "audio buffer formats don't match, dropped. timeUs:%lli, Source: (%d, %d, %d, %zu, %s) -> Target: "
                "(%d, %d, %d, %zu, %s)",
                static_cast<long long>(_currentBuffer->getTimeUs()), static_cast<int>(source._sampleFormat),
                static_cast<int>(source._sampleRate), static_cast<int>(source._channelLayout),
                static_cast<size_t>(auChannelsOf(source)), source.isPlanar() ? "planar" : "interleaved",
                static_cast<int>(_targetFormat._sampleFormat), static_cast<int>(_targetFormat._sampleRate),
                static_cast<int>(_targetFormat._channelLayout), static_cast<size_t>(auChannelsOf(_targetFormat)),
                planar ? "planar" : "interleaved");
            _currentBuffer = nullptr;
            // The device would otherwise play whatever its memory held.
            auZeroFrom(output, written);
            return 0;
        }
        const uint64_t planeBytes = audio->_sampleCount * frameBytes;
        // Guards the unsigned subtraction. A buffer without samples gives 0, is released below,
        // and the loop pulls the next one.
        const uint64_t avail = planeBytes > _readOffset ? planeBytes - _readOffset : 0;
        const uint64_t n = std::min(requested - written, avail);
        // Muting still consumes the samples, so the stream moves on at its normal pace while
        // silent.
        if (_muted.load()) {
            auZeroFrom(output, 0);
        } else if (planar) {
            const uint32_t planes = std::min<uint32_t>(auChannelsOf(_targetFormat), output.count);
            for (uint32_t i = 0; i < planes && i < AudioOutputBufferList::kMaxBuffers; ++i) {
                if (output.buffers[i].data == nullptr || output.buffers[i].byteSize < written + n) continue;
                std::memcpy(output.buffers[i].data + written, audio->_planes[i] + _readOffset, n);
            }
        } else {
            std::memcpy(output.buffers[0].data + written, audio->_planes[0] + _readOffset, n);
        }
        // A 4608-byte buffer against 4096-byte periods: the first period copies 4096 and keeps the
        // offset, the next takes the last 512, releases the buffer and pulls another for the
        // remaining 3584.
        if (avail <= requested - written) {
            _currentBuffer = nullptr;
        } else {
            _readOffset += n;
        }
        written += n;
        if (written >= requested) return 0;
    }
}

void AudioUnitPlaybackConsumerExNoGraph::stop(bool isFinal) {
    // Set before any lock is taken, so a running callback turns silent even while start or
    // teardown holds _startStopLock.
    _stopRequested = true;
    if (isFinal) {
        {
            std::lock_guard lock(_startStopLock);
            if (_started) {
                AudioOutputUnit* unit = nullptr;
                {
                    std::lock_guard unitLock(_unitLock);
                    unit = _audioUnit.get();
                }
                // A final stop halts the unit on the caller's thread. Clearing _started then keeps
                // the teardown task from stopping it a second time.
                if (unit != nullptr) (void)unit->stop();
                _started = false;
            }
        }
        _finalizing = true;
        // Clears waiting delayed stops and volume changes before the teardown is queued, as they
        // have no unit to act on afterwards.
        _taskQueue.removeAllPendingTasks(true);
        // If the queue is detached, will not start or refuses the task, teardown runs here
        // instead, so the unit is released either way.
        if (_taskQueue.isDetached() || !_taskQueue.start() ||
            !_taskQueue.postInternal(TURBO_HERE, 0, false, nullptr,
                                     &AudioUnitPlaybackConsumerExNoGraph::_uninitializeAudioUnit, this)) {
            _uninitializeAudioUnit();
        }
    } else if (_taskQueue.isDetached() || !_taskQueue.start() ||
               !_taskQueue.postRepeatedInternal(TURBO_HERE, kDelayStopAuId, kDelayedStopUs, 0,
                                                &AudioUnitPlaybackConsumerExNoGraph::_stopAudioUnit, this)) {
        _stopAudioUnit();
    }
    VLOGI("stopped AudioInit, this:%p", static_cast<void*>(this));
}

void AudioUnitPlaybackConsumerExNoGraph::_stopAudioUnit() {
    std::lock_guard lock(_startStopLock);
    // Both flags are read again under the lock, because a start may have come between the posting
    // and the run of this task.
    if (!_stopRequested.load() || !_started) return;
    AudioOutputUnit* unit = nullptr;
    {
        std::lock_guard unitLock(_unitLock);
        unit = _audioUnit.get();
    }
    if (unit != nullptr) (void)unit->stop();
    _started = false;
}

// Takes the unit out under both locks, so from then on start and the callback find none, and a
// second call returns early. _unitCreateAttempted stays set, so the consumer cannot be started
// again after this.
void AudioUnitPlaybackConsumerExNoGraph::_uninitializeAudioUnit() {
    std::unique_ptr<AudioOutputUnit> unit;
    bool wasStarted = false;
    bool wasInitialized = false;
    {
        std::lock_guard startStop(_startStopLock);
        {
            std::lock_guard lock(_unitLock);
            unit = std::move(_audioUnit);
        }
        wasStarted = std::exchange(_started, false);
        wasInitialized = std::exchange(_unitInitialized, false);
    }
    if (!unit) return;
    // Out of the unit lock: a unit's stop waits for a callback in progress,
    // and that callback waits for the unit lock.
    if (wasStarted) (void)unit->stop();
    if (wasInitialized) (void)unit->uninitialize();
    unit.reset();
    VLOGI("uninitialized, this:%p", static_cast<void*>(this));
}

void AudioUnitPlaybackConsumerExNoGraph::setVolume(float left, float right) {
    const bool mute = left == 0.0f && right == 0.0f;
    if (mute != _muted.load()) {
        {
            // The lock makes the change fall between two callbacks, so a period is never partly
            // muted.
            std::lock_guard lock(_unitLock);
            _muted = mute;
        }
        // Does the activation that start skipped while muted, unless a stop has been requested in
        // the meantime.
        if (!mute && !_stopRequested.load()) {
            const int32_t status = setAudioSessionActive(_failFast);
            if (status != 0) recordFailure(status, 587);
        }
    }
    // Muting leaves _volume as it was, so unmuting at the same level posts no task.
    if (_muted.load() || !isVolumeSettingSupported()) return;
    // The unit has a single volume for both channels: 0.2 and 0.6 become 0.4. Changes of up to
    // 0.001 are ignored.
    const float average = (left + right) * 0.5f;
    if (std::fabs(_volume.load() - average) <= 0.001f) return;
    _volume = average;
    _postVolume(average);
}

void AudioUnitPlaybackConsumerExNoGraph::_postVolume(float volume) {
    const bool posted = !_taskQueue.isDetached() && _taskQueue.start() && _taskQueue.post(TURBO_HERE, [this, volume] {
        // The unit is looked up when the task runs, not when it is posted, because teardown may
        // have taken it by then. The lock keeps it alive during the call.
        std::lock_guard lock(_unitLock);
        int32_t status = 0;
        if (_audioUnit) {
            VLOGD("instance:%p, avgVolume:%f", static_cast<void*>(_audioUnit.get()), static_cast<double>(volume));
            status = setVolume(*_audioUnit, volume);
        }
        VLOGD("instance:%p, status:%d", static_cast<void*>(_audioUnit.get()), status);
    });
    if (!posted) VLOGW("instance:%p cannot start task queue", static_cast<void*>(this));
}

// Returns 0 both for no latency and for an unknown one; isRenderLatencyMeasured tells them apart.
int64_t AudioUnitPlaybackConsumerExNoGraph::getRenderLatencyTimeUs() {
    return std::max<int64_t>(_pullLatencyUs.load(), 0);
}

bool AudioUnitPlaybackConsumerExNoGraph::isRenderLatencyMeasured() { return _pullLatencyUs.load() >= 0; }

void AudioUnitPlaybackConsumerExNoGraph::flushBuffers() {
    std::lock_guard lock(_unitLock);
    // Only the buffer being played is dropped; what the source still queues is not touched. The
    // read offset needs no reset, as the next pull sets it to 0.
    _currentBuffer = nullptr;
}

void AudioUnitPlaybackConsumerExNoGraph::onCollectStat(velora::VeloraStat* stat) {
    if (stat == nullptr) return;
    if (_firstErrorCode.load() != 0)
        stat->setStat(velora::VeloraStat::STAT_KEY_OS_STATUS, _firstErrorCode.load(), true);
    // Reported independently of the code, since a failure recorded with status 0 has only its site
    // to show.
    if (_firstErrorLine.load() > 0) {
        stat->setStat(velora::VeloraStat::STAT_KEY_AUDIO_FAIL_LINE_NUM, _firstErrorLine.load(), true);
    }
    if (const uint64_t underruns = underrunCount(); underruns > 0) {
        stat->setStat(velora::VeloraStat::STAT_KEY_AUDIO_UNDERRUN_COUNT, static_cast<long long>(underruns), true);
    }
}

// After a stop that is not final this stays true until the delayed stop has run. The caller must
// not hold _startStopLock, which is not recursive.
bool AudioUnitPlaybackConsumerExNoGraph::unitStarted() {
    std::lock_guard lock(_startStopLock);
    return _started;
}

// There is no session to activate, so it reports success and start goes straight on to the unit.
int32_t LinuxAudioUnitPlaybackConsumer::setAudioSessionActive(bool failFast) {
    (void)failFast;
    return 0;
}

AudioFormat LinuxAudioUnitPlaybackConsumer::deriveTargetAudioFormat(const AudioFormat& source,
                                                                    bool preferMultichannel) {
    (void)preferMultichannel;
    // A 5.1 source at 48000 Hz becomes 16-bit stereo at 48000 Hz, while mono keeps its one channel
    // and its layout. The rate is always the source's. A count of 0 passes through and is rejected
    // in unit setup.
    const uint32_t channels = auChannelsOf(source);
    AudioFormat target;
    target._sampleFormat = AudioFormat::SAMPLE_FMT_S16;
    target._channelLayout = channels < 3 ? source._channelLayout : AudioFormat::CHANNEL_LAYOUT_STEREO;
    target._channels = channels < 3 ? channels : 2;
    target._sampleRate = source._sampleRate;
    return target;
}

}  // namespace d2
