/*
 * Runs track players against recorded neighbours on time that the test moves by hand. Buffers go
 * from ScriptedTrack's queue through the player to PacedNullAudioSink, which pulls them, or to
 * CpuVideoConsumer, which is handed them. Both work on task queues made by their context, each
 * pull posting the next one and each early frame posting itself again. What they see is stored
 * under a mutex and handed out as copies. The waiting helpers use real time with a ten-second
 * limit, so the fake clock must be advanced separately for timed work to happen.
 */
#include "ostreo/r2/src/trackplayer/testing/track_player_test_support.h"

#include "ostreo/r2/src/consumer/media_player.h"

#include <chrono>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
#include <libavutil/pixfmt.h>
}

namespace velora::trackkit {

FakeTimeWorld::FakeTimeWorld() = default;

TrackPlayerContext FakeTimeWorld::context() const {
    // The factory captures the registry and the clock by shared pointer, not the world itself, so
    // a context stays usable after the FakeTimeWorld that made it is gone.
    std::shared_ptr<Loopers> loopers = _loopers;
    std::shared_ptr<turbo::testkit::FakeClock> fake = clock;
    return TrackPlayerContext{fake, [loopers, fake](const std::string& name, bool share, bool slowTask) {
                                  (void)slowTask;
                                  // Held across both lookup and insertion, so that two threads
                                  // asking for the same shared name cannot each create a looper.
                                  std::lock_guard lock(loopers->mutex);
                                  if (share) {
                                      auto found = loopers->shared.find(name);
                                      if (found != loopers->shared.end()) return turbo::TaskQueue(found->second);
                                  }
                                  std::shared_ptr<turbo::Looper> looper = turbo::Looper::create(name, 0, fake);
                                  // Kept as a weak pointer so that the list does not prolong a
                                  // looper's life; the shared map below does hold its loopers
                                  // strongly.
                                  loopers->all.push_back(looper);
                                  if (share) loopers->shared.emplace(name, looper);
                                  return turbo::TaskQueue(looper);
                              }};
}

// Counts the entries whose looper still exists. Expired ones stay in the list and add nothing,
// while a shared looper counts for as long as the registry lives.
size_t FakeTimeWorld::looperCount() const {
    std::lock_guard lock(_loopers->mutex);
    size_t alive = 0;
    for (const auto& looper : _loopers->all) alive += looper.expired() ? 0 : 1;
    return alive;
}

// Twice: a hand-over from one looper to another may wake a looper that had
// already gone to sleep once.
void FakeTimeWorld::settle() const {
    // The count is taken anew for each wait, so loopers created or released during the first wait
    // are accounted for in the second.
    clock->waitForPending(looperCount());
    clock->waitForPending(looperCount());
}

// Small steps let a task that posts another delayed task run near its due time instead of after
// one big jump. A total of 12000 with steps of 5000 moves 5000, 5000 and then 2000. stepUs must be
// positive or the loop does not end; a total of zero does not even settle.
void FakeTimeWorld::advance(int64_t totalUs, int64_t stepUs) {
    for (int64_t done = 0; done < totalUs; done += stepUs) {
        clock->advanceUs(std::min(stepUs, totalUs - done));
        settle();
    }
}

ScriptedTrack::ScriptedTrack() = default;

ScriptedTrack::~ScriptedTrack() { _decoded.setWorkingStopped(true); }

void ScriptedTrack::pushMarker(uint32_t flags, int64_t timeUs, int32_t errorCode) {
    turbo::refcount_ptr<MediaBuffer> marker = MediaBuffer::createFlagedMediaBuffer(flags, timeUs);
    // Set before the push, because a blocked reader may take the marker as soon as it is queued.
    marker->_errorCode = errorCode;
    push(marker);
}

bool ScriptedTrack::start() {
    _starts.fetch_add(1);
    // stop() leaves the queue in its stopped state, so a restart has to clear it before reads can
    // block again.
    _decoded.setWorkingStopped(false);
    return true;
}

void ScriptedTrack::stop() {
    _stops.fetch_add(1);
    // Ends a blocking read.
    _decoded.setWorkingStopped(true);
}

bool ScriptedTrack::play() {
    _plays.fetch_add(1);
    return true;
}

bool ScriptedTrack::pause() {
    _pauses.fetch_add(1);
    return true;
}

turbo::refcount_ptr<MediaBuffer> ScriptedTrack::readMediaBuffer(bool blocking, MediaBufferQueue::Filter filter) {
    // Raised before the wait and lowered after it, so a test can poll the counter to learn that a
    // reader has arrived at the queue.
    if (blocking) _blockedReads.fetch_add(1);
    turbo::refcount_ptr<MediaBuffer> buffer = blocking ? _decoded.get(filter) : _decoded.getNoBlock(filter);
    if (blocking) _blockedReads.fetch_sub(1);
    // Markers and null results are passed on but leave the last read time alone, so it always
    // belongs to real data.
    if (buffer && buffer->isDataBuffer()) _lastReadTimeUs.store(buffer->getTimeUs());
    return buffer;
}

bool ScriptedTrack::seekTo(int64_t timeUs, bool precise) {
    (void)precise;
    // Only the target is recorded. Queued buffers stay where they are, and the test itself pushes
    // whatever should follow the seek.
    _seekTarget.store(timeUs);
    return true;
}

void ScriptedTrack::setDesiredTargetAudioFormat(const AudioFormat& format) {
    std::lock_guard lock(_mutex);
    _targetFormat = format;
}

std::shared_ptr<VideoSEIInfo> ScriptedTrack::getSEIInfo(const turbo::refcount_ptr<MediaBuffer>& buffer) {
    (void)buffer;
    return nullptr;
}

void ScriptedTrack::setReadStrategyLevel(int32_t level) {
    // The atomic serves getReadStrategyLevel() without the lock; the history is appended
    // afterwards and keeps repeated levels as separate entries.
    _level.store(level);
    std::lock_guard lock(_mutex);
    _levels.push_back(level);
}

std::vector<int32_t> ScriptedTrack::levelHistory() const {
    std::lock_guard lock(_mutex);
    return _levels;
}

bool RecordingObserver::getPreferredAudioParams(int32_t& format, int32_t& layout, int32_t& rate) {
    // On false the three outputs are left untouched. The fields behind them are plain integers, so
    // a test sets them before it raises _hasAudio.
    if (!_hasAudio.load()) return false;
    format = _format;
    layout = _layout;
    rate = _rate;
    return true;
}

void RecordingObserver::add(std::string event) {
    std::lock_guard lock(_mutex);
    _events.push_back(std::move(event));
    // Wakes all waiters, since each may be waiting for a different line and checks the list for
    // itself.
    _changed.notify_all();
}

std::vector<std::string> RecordingObserver::events() const {
    std::lock_guard lock(_mutex);
    return _events;
}

void RecordingObserver::clear() {
    std::lock_guard lock(_mutex);
    _events.clear();
}

size_t RecordingObserver::count(const std::string& event) const {
    std::lock_guard lock(_mutex);
    // Compares whole lines, so "drop 4" does not match "drop 40", and counts only what was added
    // since the last clear().
    return static_cast<size_t>(std::count(_events.begin(), _events.end(), event));
}

bool RecordingObserver::waitFor(const std::string& event, size_t times) {
    std::unique_lock lock(_mutex);
    // Lines recorded before the call count too, so an event that has already happened returns at
    // once. On timeout the result is that of a last check.
    return _changed.wait_for(lock, std::chrono::seconds(10), [&] {
        return static_cast<size_t>(std::count(_events.begin(), _events.end(), event)) >= times;
    });
}

int RecordingSubtitleAction::execute(void* in, void* out) {
    (void)out;
    std::lock_guard lock(_mutex);
    // The pointer must be a non-null map of strings to strings, as it is cast unchecked. The map
    // is copied, so the caller may reuse its own.
    _maps.push_back(*static_cast<std::map<std::string, std::string>*>(in));
    _changed.notify_all();
    return 0;
}

std::vector<std::map<std::string, std::string>> RecordingSubtitleAction::maps() const {
    std::lock_guard lock(_mutex);
    return _maps;
}

bool RecordingSubtitleAction::waitForCount(size_t n) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, std::chrono::seconds(10), [&] { return _maps.size() >= n; });
}

namespace {

void sinkPutLe(std::FILE* file, uint32_t value, int bytes) {
    // Writes the lowest byte first whatever the host's byte order: 0x1234 in two bytes becomes 34
    // 12.
    for (int i = 0; i < bytes; ++i) std::fputc(static_cast<int>((value >> (8 * i)) & 0xff), file);
}

// Called once with zero bytes to reserve the 44-byte header and again at the end with the real
// size. Afterwards the file position is just behind the header, which is where the first samples
// belong.
void sinkWriteWavHeader(std::FILE* file, const AudioFormat& format, uint32_t dataBytes) {
    const uint32_t channels = format.channelCount();
    const uint32_t sampleBytes = format.sampleSize();
    std::fseek(file, 0, SEEK_SET);
    std::fwrite("RIFF", 1, 4, file);
    // The RIFF size leaves out its own first 8 bytes, so the 44-byte header contributes 36.
    sinkPutLe(file, 36 + dataBytes, 4);
    std::fwrite("WAVEfmt ", 1, 8, file);
    sinkPutLe(file, 16, 4);
    sinkPutLe(file, 1, 2);  // PCM
    sinkPutLe(file, channels, 2);
    sinkPutLe(file, format._sampleRate, 4);
    // Bytes per second: 16-bit stereo at 48000 gives 48000 * 2 * 2 = 192000, with a block size of
    // 4 in the next field.
    sinkPutLe(file, format._sampleRate * channels * sampleBytes, 4);
    sinkPutLe(file, channels * sampleBytes, 2);
    sinkPutLe(file, sampleBytes * 8, 2);
    std::fwrite("data", 1, 4, file);
    sinkPutLe(file, dataBytes, 4);
}

}  // namespace

// The parameter has been moved from by the time the queue is made, so the queue comes from the
// member _context, which is declared, and hence initialised, before it. The latency is only
// reported and does not shift the pulls.
PacedNullAudioSink::PacedNullAudioSink(TrackPlayerContext context, int64_t latencyUs, std::string wavPath)
    : _context(std::move(context)),
      _latencyUs(latencyUs),
      _wavPath(std::move(wavPath)),
      _queue(_context.createTaskQueue("audio_null_sink", false, false)) {}

PacedNullAudioSink::~PacedNullAudioSink() {
    // Detached before the file is closed, because queued pulls write to it. After a final stop,
    // closeWav() finds no file and does nothing.
    _queue.detachFromLooper(TURBO_HERE);
    closeWav();
}

int32_t PacedNullAudioSink::init() {
    // The target is chosen before the base init runs. keepS16Samples() forces 16-bit samples in
    // the source's layout; otherwise an unset target becomes the source format unchanged.
    if (_keepS16 && _sourceFormat) {
        _targetFormat.set(AudioFormat::SAMPLE_FMT_S16, _sourceFormat._channelLayout,
                          _keepRate != 0 ? _keepRate : _sourceFormat._sampleRate);
    }
    if (!_targetFormat) _targetFormat = _sourceFormat;
    const int32_t result = AudioConsumer::init();
    if (result != 0) return result;
    // The null check keeps a second init from truncating a file that is already being written. If
    // opening fails, the sink still plays, only without a file.
    if (!_wavPath.empty() && _wav == nullptr) {
        _wav = std::fopen(_wavPath.c_str(), "wb");
        if (_wav != nullptr) sinkWriteWavHeader(_wav, _targetFormat, 0);
    }
    _initialized.store(true);
    return 0;
}

bool PacedNullAudioSink::start() {
    if (!_queue.start()) return false;
    // A start while already running succeeds without beginning a second chain of pulls.
    if (_running.exchange(true)) return true;
    // Gives this start a number of its own. After start, stop and start the number is 2, and a
    // leftover pull carrying 1 returns without touching the source.
    const uint64_t generation = _generation.fetch_add(1) + 1;
    return _queue.postInternal(TURBO_HERE, 0, false, nullptr, &PacedNullAudioSink::restart, this, generation);
}

void PacedNullAudioSink::stop(bool isFinal) {
    // Cleared before the queue is emptied, so that a pull in progress sees it and does not post a
    // successor after the removal.
    _running.store(false);
    _queue.removeAllPendingTasks(true);
    if (isFinal) {
        _queue.detachFromLooper(TURBO_HERE);
        closeWav();
    }
}

void PacedNullAudioSink::closeWav() {
    // The same lock that covers the writes in pull(), so the size patched into the header matches
    // the bytes already written.
    std::lock_guard lock(_mutex);
    if (_wav == nullptr) return;
    sinkWriteWavHeader(_wav, _targetFormat, static_cast<uint32_t>(_wavBytes));
    std::fclose(_wav);
    _wav = nullptr;
}

void PacedNullAudioSink::restart(uint64_t generation) {
    // Begins a new schedule from now. With the old due time, the whole pause would count as delay
    // and be caught up in a burst of pulls.
    _nextDueUs = _context.nowUs();
    pull(generation);
}

// One link of the chain: takes a buffer, records it and posts the next pull. Nulls and markers
// count as pulls too, but are not recorded as played and use the idle pace.
void PacedNullAudioSink::pull(uint64_t generation) {
    if (!_running.load() || generation != _generation.load()) return;
    MediaBufferSource* source = bufferSource();
    turbo::refcount_ptr<MediaBuffer> buffer = source != nullptr ? source->getMediaBuffer() : nullptr;
    _pulls.fetch_add(1);
    int64_t pace = kIdlePullUs;
    if (buffer && buffer->isDataBuffer()) {
        // Taken only after the source has answered, so the lock is not held during the call into
        // the player.
        std::lock_guard lock(_mutex);
        const auto* audio = dynamic_cast<const AudioBuffer*>(buffer.get());
        _played.push_back(Played{buffer->getTimeUs(), _context.nowUs(), audio != nullptr ? audio->_sampleCount : 0});
        if (_keepS16 && audio != nullptr && audio->_format._sampleFormat == AudioFormat::SAMPLE_FMT_S16 &&
            audio->_planes[0] != nullptr) {
            const auto* first = reinterpret_cast<const int16_t*>(audio->_planes[0]);
            // The sample count is per channel and the data interleaved, so 960 stereo samples
            // append 1920 values.
            _samples.insert(_samples.end(), first, first + audio->_sampleCount * audio->_format.channelCount());
        }
        if (_wav != nullptr && buffer->getData() != nullptr) {
            // With an item size of 1, fwrite returns the bytes actually written, which is what the
            // final header must state.
            _wavBytes += std::fwrite(buffer->getData(), 1, buffer->getDataSize(), _wav);
        }
        pace = buffer->getDurationUs();
    }
    // Fixed rate: each pull is due one buffer duration after the previous one.
    _nextDueUs += pace;
    // Checked again because stop() may have run while the source was being asked.
    if (!_running.load()) return;
    _queue.postRepeatedInternal(TURBO_HERE, 0, _nextDueUs - _context.nowUs(), 0, &PacedNullAudioSink::pull, this,
                                generation);
}

std::vector<PacedNullAudioSink::Played> PacedNullAudioSink::played() const {
    std::lock_guard lock(_mutex);
    return _played;
}

std::vector<int16_t> PacedNullAudioSink::samples() const {
    std::lock_guard lock(_mutex);
    return _samples;
}

CpuVideoConsumer::CpuVideoConsumer(TrackPlayerContext context, bool immediate)
    : _context(std::move(context)),
      _immediate(immediate),
      _queue(_context.createTaskQueue("cpu_video_render", false, false)) {}

CpuVideoConsumer::~CpuVideoConsumer() { _queue.detachFromLooper(TURBO_HERE); }

bool CpuVideoConsumer::start() { return _queue.start(); }

void CpuVideoConsumer::stop(bool isFinal) {
    // A stop that is not final leaves waiting frames in the queue; flush() is what drops them.
    if (isFinal) _queue.detachFromLooper(TURBO_HERE);
}

void CpuVideoConsumer::setMasterClock(std::function<int64_t(int64_t)> master) {
    std::lock_guard lock(_framesMutex);
    _master = std::move(master);
}

void CpuVideoConsumer::setPresentHook(std::function<std::string(FFmpegVideoBuffer&)> hook) {
    std::lock_guard lock(_framesMutex);
    _presentHook = std::move(hook);
}

void CpuVideoConsumer::notifyFirstRender(int64_t timeUs) {
    // Without an owning player the report is dropped; the two methods below do the same.
    if (MediaPlayer* player = mediaPlayer()) player->notifyFirstRender(timeUs);
}

void CpuVideoConsumer::notifyFirstPreRender(int64_t timeUs) {
    if (MediaPlayer* player = mediaPlayer()) player->notifyFirstPreRender(timeUs);
}

void CpuVideoConsumer::notifyFirstRenderAfterSurfaceChanged() {
    if (MediaPlayer* player = mediaPlayer()) player->firstRenderAfterSurfaceChanged();
}

void CpuVideoConsumer::setMediaBuffer(turbo::refcount_ptr<MediaBuffer>& buffer) {
    // Drawing happens on the render looper, so the player's thread does not wait for the copy and
    // the digest.
    _queue.postInternal(TURBO_HERE, 0, false, nullptr, &CpuVideoConsumer::render, this, buffer);
}

void CpuVideoConsumer::flush() {
    // Also drops a frame that has posted itself again to wait for its time.
    _queue.removeAllPendingTasks(false);
    {
        std::lock_guard lock(_bufferMutex);
        _lastBuffer = nullptr;
    }
    // A dropped frame does not reach the end of render(), so the source gets here the call that
    // would have reported it consumed. The returned buffer is ignored.
    if (MediaBufferSource* source = bufferSource()) (void)source->getMediaBuffer();
}

void CpuVideoConsumer::render(turbo::refcount_ptr<MediaBuffer> buffer) {
    const bool preRender = (buffer->getFlags() & MediaBuffer::FLAG_PRE_RENDER) != 0;
    std::function<int64_t(int64_t)> master;
    std::function<std::string(FFmpegVideoBuffer&)> hook;
    {
        // Both functions are copied under the lock and called without it, so a hook may itself
        // call frames() without deadlock.
        std::lock_guard lock(_framesMutex);
        master = _master;
        hook = _presentHook;
    }
    const int64_t frameTime = buffer->getTimeUs();
    // With no master clock the frame's own time is used, which makes every frame due at once.
    int64_t masterUs = master ? master(frameTime) : frameTime;
    // A frame at 4040000 with the master at 4000000 comes back after 40 ms and asks the master
    // again, so a master that stood still makes it wait once more. A late frame is drawn, not
    // skipped.
    if (!preRender && !_immediate && masterUs < frameTime) {
        // Not due yet: wait on the looper's clock.
        _queue.postRepeatedInternal(TURBO_HERE, 0, frameTime - masterUs, 0, &CpuVideoConsumer::render, this, buffer);
        return;
    }
    RenderedFrame frame{preRender, frameTime, _context.nowUs(), masterUs, 0, 0, std::string(), std::string()};
    if (auto* picture = dynamic_cast<FFmpegVideoBuffer*>(buffer.get())) {
        frame.width = picture->getWidth();
        frame.height = picture->getHeight();
        const auto format = static_cast<AVPixelFormat>(picture->getPixFmt());
        const int size =
            av_image_get_buffer_size(format, static_cast<int>(frame.width), static_cast<int>(frame.height), 1);
        // An alignment of 1 packs the rows without padding, so the digest does not depend on the
        // decoder's line sizes; a 16x16 YUV420P picture is 256 + 64 + 64 = 384 bytes. If the size
        // cannot be computed, the frame is still recorded, with an empty md5.
        if (size > 0) {
            std::vector<uint8_t> packed(static_cast<size_t>(size));
            const AVFrame* decoded = picture->_frame;
            // The pixels are either in a decoded AVFrame or in the buffer's own planes; both end
            // up in the same packed form.
            if (decoded != nullptr) {
                av_image_copy_to_buffer(packed.data(), size, decoded->data, decoded->linesize, format,
                                        static_cast<int>(frame.width), static_cast<int>(frame.height), 1);
            } else {
                av_image_copy_to_buffer(packed.data(), size, picture->_planes, picture->lineSizes(), format,
                                        static_cast<int>(frame.width), static_cast<int>(frame.height), 1);
            }
            uint8_t digest[16];
            av_md5_sum(digest, packed.data(), size);
            char hex[33];
            // Each call writes two digits and a terminator that the next one overwrites, so 16
            // bytes need 32 + 1 characters.
            for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
            frame.md5 = hex;
        }
        if (hook) frame.extra = hook(*picture);
    }
    {
        std::lock_guard lock(_bufferMutex);
        _lastBuffer = buffer;
    }
    {
        std::lock_guard lock(_framesMutex);
        // Recorded before the player hears of it: a test woken by waitForFrames() may run ahead of
        // the calls below.
        _frames.push_back(frame);
        _framesChanged.notify_all();
    }
    onVideoFrameRendered(buffer);
    // A pre-rendered frame is shown but not played, so it is not reported as consumed.
    if (preRender) return;
    if (MediaBufferSource* source = bufferSource()) (void)source->getMediaBuffer();
}

std::vector<RenderedFrame> CpuVideoConsumer::frames() const {
    std::lock_guard lock(_framesMutex);
    return _frames;
}

bool CpuVideoConsumer::waitForFrames(size_t n) {
    std::unique_lock lock(_framesMutex);
    return _framesChanged.wait_for(lock, std::chrono::seconds(10), [&] { return _frames.size() >= n; });
}

turbo::refcount_ptr<MediaBuffer> makeTestPicture(int64_t timeUs, int64_t durationUs) {
    return turbo::refcount_ptr<MediaBuffer>(new FFmpegVideoBuffer(AV_PIX_FMT_YUV420P, 16, 16, timeUs, durationUs));
}

turbo::refcount_ptr<MediaBuffer> makeTestAudio(int64_t timeUs, int64_t durationUs) {
    AudioFormat format(AudioFormat::SAMPLE_FMT_S16, AudioFormat::CHANNEL_LAYOUT_STEREO, 48000);
    // Rounds down: 20000 gives 960 samples, while 21333 gives 1023.
    const auto samples = static_cast<uint32_t>(durationUs * 48000 / 1000000);
    turbo::refcount_ptr<MediaBuffer> buffer = MediaBuffer::createAudioBuffer(format, samples, timeUs, durationUs);
    if (buffer->_data != nullptr) {
        // Bytes cycle through 0 to 63, so the content is the same on each run. Read as
        // little-endian 16-bit samples the peak is 63 * 256 + 62 = 16190, about half of full
        // scale.
        for (uint64_t i = 0; i < buffer->_size; ++i) buffer->_data[i] = static_cast<uint8_t>(i & 0x3f);
    }
    return buffer;
}

}  // namespace velora::trackkit
