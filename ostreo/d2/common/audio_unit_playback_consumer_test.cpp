/*
 * Checks how the Linux audio unit consumer creates, feeds, pauses and tears down its output unit.
 * Most tests act as the audio thread themselves: they queue buffers in a scripted source, call
 * renderAudioData directly and compare the output bytes, while a recording unit notes in a shared
 * book what the consumer did to it. The source, looper and consumer share one fake clock, so
 * delays and polling take no real time. A test sets the source format and buffer source, then
 * calls init, start, render and finally stop(true). The last two tests use null units, which pull
 * periods on a thread of their own.
 */
#include "ostreo/d2/common/audio_unit_playback_consumer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

#include "ostreo/d2/platform/null_output_unit.h"
#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/looper.h"
#include "ostreo/turbo/test_support.h"

namespace d2 {
namespace {

using turbo::testkit::FakeClock;
using velora::AudioFormat;
using velora::MediaBuffer;

// Interleaved s16 stereo takes 4 bytes per frame, which is the factor 4 in the output sizes and
// byte offsets below. At this rate 48 frames last one millisecond.
const AudioFormat kStereo48k(AudioFormat::SAMPLE_FMT_S16, AudioFormat::CHANNEL_LAYOUT_STEREO, 48000);

// What the consumer did to its units, kept by the test after the unit is gone.
struct UnitBook {
    // Guards the whole book, since the consumer also reaches its unit from the looper thread while
    // the test reads.
    std::mutex mutex;
    int instances = 0;
    int starts = 0;
    int stops = 0;
    int uninitializes = 0;
    std::vector<uint32_t> layoutTags;
    std::vector<float> volumes;
    std::vector<AudioFormat> streamFormats;
    // Failure statuses by operation name.
    std::map<std::string, int32_t> fail;
    // Makes hasComponent answer false, the one failure that has no status of its own to put in
    // `fail`.
    bool noComponent = false;
    // Kept here so that a test can still call it after the unit has been torn down.
    AudioOutputUnit::RenderCallback callback;

    // Returns by value, so a vector read through it is copied while the lock is held. The mutex is
    // not recursive: `f` must not call `locked` again or call into a unit.
    template <class F>
    auto locked(F f) {
        std::lock_guard lock(mutex);
        return f();
    }
};

class RecordingUnit final : public AudioOutputUnit {
public:
    explicit RecordingUnit(std::shared_ptr<UnitBook> book) : _book(std::move(book)) {}
    int32_t setStreamFormat(const AudioFormat& format) override {
        std::lock_guard lock(_book->mutex);
        _book->streamFormats.push_back(format);
        // Looking up a missing key inserts 0, which means success, so an operation fails only when
        // the test names it in `fail`. The call is recorded either way.
        return _book->fail["format"];
    }
    int32_t setChannelLayoutTag(uint32_t tag) override {
        std::lock_guard lock(_book->mutex);
        _book->layoutTags.push_back(tag);
        return _book->fail["layout"];
    }
    int32_t setRenderCallback(RenderCallback callback) override {
        std::lock_guard lock(_book->mutex);
        _book->callback = std::move(callback);
        return _book->fail["callback"];
    }
    int32_t initialize() override {
        std::lock_guard lock(_book->mutex);
        return _book->fail["initialize"];
    }
    int32_t start() override {
        std::lock_guard lock(_book->mutex);
        // Counted even when the start is about to fail, so the book holds attempts and not
        // successes.
        ++_book->starts;
        return _book->fail["start"];
    }
    int32_t stop() override {
        std::lock_guard lock(_book->mutex);
        ++_book->stops;
        return 0;
    }
    int32_t uninitialize() override {
        std::lock_guard lock(_book->mutex);
        ++_book->uninitializes;
        return 0;
    }
    int32_t setVolume(float volume) override {
        std::lock_guard lock(_book->mutex);
        _book->volumes.push_back(volume);
        return 0;
    }

private:
    std::shared_ptr<UnitBook> _book;
};

class RecordingUnitFactory final : public AudioOutputUnitFactory {
public:
    explicit RecordingUnitFactory(std::shared_ptr<UnitBook> book) : _book(std::move(book)) {}
    bool hasComponent(uint32_t subType) override {
        EXPECT_EQ(subType, LinuxAudioUnitPlaybackConsumer::kDefaultOutputSubType);
        return !_book->locked([&] { return _book->noComponent; });
    }
    int32_t newInstance(uint32_t subType, std::unique_ptr<AudioOutputUnit>* unit) override {
        (void)subType;
        std::lock_guard lock(_book->mutex);
        // Counted before the failure check, so a refused creation still shows up as an attempt.
        // The creation failure test relies on this to prove there is no second try.
        ++_book->instances;
        if (_book->fail["new"] != 0) return _book->fail["new"];
        *unit = std::make_unique<RecordingUnit>(_book);
        return 0;
    }

private:
    std::shared_ptr<UnitBook> _book;
};

// A queue of buffers; when empty it answers "no data yet" and moves the
// fake clock on by one millisecond, as real time passes while a callback polls.
class QueueSource final : public velora::MediaBufferSource {
public:
    explicit QueueSource(FakeClock* clock = nullptr) : _clock(clock) {}
    turbo::refcount_ptr<MediaBuffer> getMediaBuffer() override {
        // Runs before the lock is taken because the hook may itself call push, which locks the
        // same non-recursive mutex.
        if (onPull) onPull();
        std::lock_guard lock(_mutex);
        ++_pulls;
        if (_buffers.empty()) {
            // Without this step a consumer polling on the fake clock would never see its time
            // limit pass. A source built without a clock leaves time alone.
            if (_clock != nullptr) _clock->advanceUs(1000);
            return MediaBuffer::createFlagedMediaBuffer(_whenEmpty, 0);
        }
        auto next = _buffers.front();
        _buffers.pop_front();
        return next;
    }
    void push(turbo::refcount_ptr<MediaBuffer> buffer) {
        std::lock_guard lock(_mutex);
        _buffers.push_back(std::move(buffer));
    }
    size_t left() {
        std::lock_guard lock(_mutex);
        return _buffers.size();
    }
    int pulls() {
        std::lock_guard lock(_mutex);
        return _pulls;
    }
    // Written without the lock, so call it before another thread starts to pull.
    void setWhenEmpty(uint32_t flags) { _whenEmpty = flags; }
    // Called at the start of every pull, on the pulling thread.
    std::function<void()> onPull;

private:
    std::mutex _mutex;
    std::deque<turbo::refcount_ptr<MediaBuffer>> _buffers;
    FakeClock* _clock;
    int _pulls = 0;
    uint32_t _whenEmpty = MediaBuffer::FLAG_NO_BUFFER;
};

// An interleaved s16 buffer whose bytes count up from `seed`.
turbo::refcount_ptr<MediaBuffer> pcm(const AudioFormat& format, uint32_t frames, uint8_t seed) {
    // The LL constant makes the product 64-bit; in 32 bits it would overflow from 4295 frames on.
    // For example, 100 frames at 48000 Hz give 100000000 / 48000 = 2083 us.
    auto buffer = MediaBuffer::createAudioBuffer(format, frames, 0, frames * 1000000LL / format._sampleRate);
    auto* audio = static_cast<velora::AudioBuffer*>(buffer.get());
    const uint64_t bytes = uint64_t{frames} * format.sampleSize() * format.channelCount();
    // Values wrap at 256: with seed 7, byte 248 is 255 and byte 249 is 0. Comparisons must
    // therefore cast the expected sum to uint8_t as well.
    for (uint64_t i = 0; i < bytes; ++i) audio->_planes[0][i] = static_cast<uint8_t>(seed + i);
    return buffer;
}

// One interleaved output buffer filled with stale bytes.
struct Output {
    // The filler is not zero, so a byte the consumer left alone can be told from silence it wrote.
    // The list points into `memory`, so the vector must not be resized, and a copy of an Output
    // would still point at the first one's bytes.
    explicit Output(uint32_t bytes) : memory(bytes, 0xA5) {
        list.count = 1;
        list.buffers[0] = AudioOutputBuffer{memory.data(), bytes};
    }
    std::vector<uint8_t> memory;
    AudioOutputBufferList list;
};

class AudioUnitConsumerTest : public ::testing::Test {
protected:
    // The looper runs on the fake clock, so a delayed task becomes due only when something
    // advances that clock.
    void SetUp() override { looper = turbo::Looper::create("velora_AUnit", 0, clock); }

    std::unique_ptr<LinuxAudioUnitPlaybackConsumer> make(const AudioFormat& source = kStereo48k) {
        // The factory takes the book that is current now. A test that wants fresh counts must
        // replace `book` before it calls make.
        auto consumer = std::make_unique<LinuxAudioUnitPlaybackConsumer>(
            AudioUnitConsumerOptions{std::make_shared<RecordingUnitFactory>(book), looper, clock});
        // Must be set before init, which derives the target format from it.
        consumer->_sourceFormat = source;
        consumer->setBufferSource(&source_);
        return consumer;
    }
    std::unique_ptr<LinuxAudioUnitPlaybackConsumer> started() {
        auto consumer = make();
        EXPECT_EQ(consumer->init(), 0);
        EXPECT_TRUE(consumer->start());
        return consumer;
    }
    // Every task due at the fake clock's present time has run.
    void settle() { ASSERT_TRUE(clock->waitForPending(1)); }

    // Members are built in this order, and source_ takes a raw pointer from `clock`, so `clock`
    // has to stay above it.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<UnitBook> book = std::make_shared<UnitBook>();
    QueueSource source_{clock.get()};
    std::shared_ptr<turbo::Looper> looper;
};

// Six channels fold down to stereo and mono stays mono, whatever the sample format and whether it
// is planar or interleaved. The rate passes through unchanged.
TEST_F(AudioUnitConsumerTest, TargetIsAtMostTwoChannelsOfS16AtTheSourceRate) {
    struct Case {
        AudioFormat source;
        AudioFormat::AudioChannelLayout layout;
        uint32_t channels;
    };
    const Case cases[] = {
        {AudioFormat(AudioFormat::SAMPLE_FMT_FLTP, AudioFormat::CHANNEL_LAYOUT_5POINT1, 48000),
         AudioFormat::CHANNEL_LAYOUT_STEREO, 2},
        {AudioFormat(AudioFormat::SAMPLE_FMT_S16P, AudioFormat::CHANNEL_LAYOUT_STEREO, 44100),
         AudioFormat::CHANNEL_LAYOUT_STEREO, 2},
        {AudioFormat(AudioFormat::SAMPLE_FMT_S32, AudioFormat::CHANNEL_LAYOUT_MONO, 22050),
         AudioFormat::CHANNEL_LAYOUT_MONO, 1},
    };
    for (const Case& c : cases) {
        // A new book for each case, so layout tags noted for one format cannot show up in the
        // next.
        book = std::make_shared<UnitBook>();
        auto consumer = make(c.source);
        ASSERT_EQ(consumer->init(), 0);
        EXPECT_EQ(consumer->_targetFormat._sampleFormat, AudioFormat::SAMPLE_FMT_S16);
        EXPECT_EQ(consumer->_targetFormat._channelLayout, c.layout);
        EXPECT_EQ(consumer->_targetFormat.channelCount(), c.channels);
        EXPECT_EQ(consumer->_targetFormat._sampleRate, c.source._sampleRate);
        ASSERT_TRUE(consumer->start());
        // Stereo skips the layout step; mono asks for no multichannel tag.
        EXPECT_TRUE(book->locked([&] { return book->layoutTags.empty(); }));
        consumer->stop(true);
    }
}

TEST_F(AudioUnitConsumerTest, StartBeforeInitFailsAndCreatesNothing) {
    auto consumer = make();
    EXPECT_FALSE(consumer->start());
    EXPECT_EQ(book->locked([&] { return book->instances; }), 0);
}

TEST_F(AudioUnitConsumerTest, InitWithoutABufferSourceIsRefused) {
    auto consumer = make();
    // Undoes the source that make has just set.
    consumer->setBufferSource(nullptr);
    EXPECT_EQ(consumer->init(), velora::status::kErrorInvalidAudioFormat);
    EXPECT_FALSE(consumer->initialized());
}

// Makes one step of bringing up the unit fail at a time. Each step has its own site number, so the
// recorded site tells which one failed first.
TEST_F(AudioUnitConsumerTest, CreationFailuresRecordTheFirstStatusAndSiteAndAreNotRetried) {
    struct Case {
        const char* op;
        int32_t status;
        int32_t code;
        int32_t site;
    };
    const Case cases[] = {
        {"component", -1, -1, 91}, {"new", -7, -7, 99},           {"format", -8, -8, 172},
        {"callback", -9, -9, 149}, {"initialize", -10, -10, 237}, {"start", -11, -11, 278},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        book = std::make_shared<UnitBook>();
        if (std::string(c.op) == "component") {
            // hasComponent returns only a bool, so the expected code of -1 is the consumer's own
            // and not a status handed over by the fake.
            book->noComponent = true;
        } else {
            book->fail[c.op] = c.status;
        }
        auto consumer = make();
        // Init still succeeds here: trouble with the unit comes out of start.
        ASSERT_EQ(consumer->init(), 0);
        EXPECT_FALSE(consumer->start());
        // The second start must fail without another attempt. Instances then stay at 0 when the
        // component is absent and at 1 in the other cases.
        EXPECT_FALSE(consumer->start());
        EXPECT_EQ(consumer->firstErrorCode(), c.code);
        EXPECT_EQ(consumer->firstErrorLine(), c.site);
        EXPECT_LE(book->locked([&] { return book->instances; }), 1);
        EXPECT_FALSE(consumer->unitStarted());
        consumer->stop(true);
    }
}

TEST_F(AudioUnitConsumerTest, CopiesAcrossBuffersAndKeepsTheRestForTheNextCallback) {
    auto consumer = started();
    source_.push(pcm(kStereo48k, 100, 0));
    source_.push(pcm(kStereo48k, 100, 7));
    // 150 frames are 600 bytes: all 400 of the first buffer and 200 of the second. The next
    // callback gets the remaining 50 frames, which begin at byte 200 of the second buffer and so
    // at value 7 + 200.
    Output first(150 * 4);
    ASSERT_EQ(consumer->renderAudioData(150, first.list), 0);
    Output second(50 * 4);
    ASSERT_EQ(consumer->renderAudioData(50, second.list), 0);
    for (uint32_t i = 0; i < 400; ++i) EXPECT_EQ(first.memory[i], static_cast<uint8_t>(i)) << i;
    for (uint32_t i = 0; i < 200; ++i) EXPECT_EQ(first.memory[400 + i], static_cast<uint8_t>(7 + i)) << i;
    for (uint32_t i = 0; i < 200; ++i) EXPECT_EQ(second.memory[i], static_cast<uint8_t>(7 + 200 + i)) << i;
    consumer->stop(true);
}

// During each pull the latency is the unit's delay before the period, plus
// the frames of the period already copied, less the time the callback has
// spent polling meanwhile; a unit that gives no delay leaves it unmeasured.
TEST_F(AudioUnitConsumerTest, EachPullKnowsWhenItsBufferIsHeard) {
    struct Case {
        const char* name;
        int64_t delayUs;
        // In the dry case the pulls see 40000, then 40000 + 2083 = 42083 after 100 copied frames,
        // then 42083 - 1000 = 41083 after one empty pull.
        bool dryPullBetween;             // one empty pull (1 ms of polling) before the second buffer
        std::vector<int64_t> latencies;  // per pull; -1: unmeasured
    };
    // 100 frames at 48 kHz last 2083 us.
    const std::vector<Case> cases = {
        {"no delay from the unit", -1, false, {-1, -1}},
        {"delay and the frames before", 40000, false, {40000, 42083}},
        {"polling time is played meanwhile", 40000, true, {40000, 42083, 41083}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto consumer = started();
        std::vector<int64_t> seen;
        source_.onPull = [&] {
            seen.push_back(consumer->isRenderLatencyMeasured() ? consumer->getRenderLatencyTimeUs() : -1);
            // The third pull is the one after the empty one. The buffer is pushed from the hook,
            // before the source looks at its queue, so this same pull returns it.
            if (c.dryPullBetween && seen.size() == 3) source_.push(pcm(kStereo48k, 100, 7));
        };
        source_.push(pcm(kStereo48k, 100, 0));
        if (!c.dryPullBetween) source_.push(pcm(kStereo48k, 100, 7));
        Output out(150 * 4);
        out.list.delayUs = c.delayUs;
        ASSERT_EQ(consumer->renderAudioData(150, out.list), 0);
        EXPECT_EQ(seen, c.latencies);
        // The hook refers to locals of this round, while source_ lives on into the next. It also
        // has to be gone before the drain below, which pulls too.
        source_.onPull = nullptr;
        consumer->stop(true);
        while (source_.left() > 0) (void)source_.getMediaBuffer();
    }
}

TEST_F(AudioUnitConsumerTest, MismatchedBufferIsDroppedAndTheUnwrittenTailIsSilence) {
    auto consumer = started();
    source_.push(pcm(kStereo48k, 100, 1));
    // Same sample format and channels, only the rate differs, and that is enough for the consumer
    // to refuse it.
    source_.push(pcm(AudioFormat(AudioFormat::SAMPLE_FMT_S16, AudioFormat::CHANNEL_LAYOUT_STEREO, 44100), 100, 9));
    source_.push(pcm(kStereo48k, 10, 3));
    turbo::testkit::LogCapture log;
    Output out(256 * 4);
    ASSERT_EQ(consumer->renderAudioData(256, out.list), 0);
    for (uint32_t i = 0; i < 400; ++i) ASSERT_EQ(out.memory[i], static_cast<uint8_t>(1 + i)) << i;
    for (uint32_t i = 400; i < out.memory.size(); ++i) ASSERT_EQ(out.memory[i], 0) << "stale byte at " << i;
    EXPECT_EQ(log.count("audio buffer formats don't match, dropped."), 1u);
    EXPECT_EQ(source_.left(), 1u);  // the callback ended at the mismatch
    consumer->stop(true);
}

// Running dry must not discard what was already copied: 100 frames fill bytes 0 to 399, and only
// bytes 400 to 1023 become zeros.
TEST_F(AudioUnitConsumerTest, EmptySourceKeepsCopiedSamplesAndSilencesOnlyTheTail) {
    auto consumer = started();
    source_.push(pcm(kStereo48k, 100, 2));
    Output out(256 * 4);
    ASSERT_EQ(consumer->renderAudioData(256, out.list), 0);
    for (uint32_t i = 0; i < 400; ++i) ASSERT_EQ(out.memory[i], static_cast<uint8_t>(2 + i)) << i;
    for (uint32_t i = 400; i < out.memory.size(); ++i) ASSERT_EQ(out.memory[i], 0) << i;
    consumer->stop(true);
}

TEST_F(AudioUnitConsumerTest, EmptySourcePollsForHalfTheCallbackAtMost25Ms) {
    auto consumer = started();
    struct Case {
        uint32_t frames;
        int64_t limitUs;
    };
    // 256 frames last 5333 us; 4096 frames 85 ms, held at 50 ms.
    for (const Case c : {Case{256, 2666}, Case{4096, 25000}}) {
        Output out(c.frames * 4);
        const int64_t before = clock->nowUs();
        ASSERT_EQ(consumer->renderAudioData(c.frames, out.list), 0);
        const int64_t polled = clock->nowUs() - before;
        // The source moves the clock in steps of 1000 us, so polling passes the limit by at most
        // one step: 3000 us for a limit of 2666, and 26000 us for 25000.
        EXPECT_GT(polled, c.limitUs);
        EXPECT_LE(polled, c.limitUs + 1000);
        for (uint8_t b : out.memory) ASSERT_EQ(b, 0);
    }
    consumer->stop(true);
}

TEST_F(AudioUnitConsumerTest, EndOfStreamAndErrorSilenceOnlyTheTail) {
    for (uint32_t flag : {uint32_t{MediaBuffer::FLAG_END_OF_STREAM}, uint32_t{MediaBuffer::FLAG_ERROR}}) {
        auto consumer = started();
        source_.push(pcm(kStereo48k, 10, 4));
        // The marker is queued behind the samples, so the 40 bytes copied before the consumer
        // meets it have to survive.
        source_.push(MediaBuffer::createFlagedMediaBuffer(flag, 0));
        Output out(64 * 4);
        ASSERT_EQ(consumer->renderAudioData(64, out.list), 0);
        for (uint32_t i = 0; i < 40; ++i) ASSERT_EQ(out.memory[i], static_cast<uint8_t>(4 + i));
        for (uint32_t i = 40; i < out.memory.size(); ++i) ASSERT_EQ(out.memory[i], 0);
        consumer->stop(true);
    }
}

TEST_F(AudioUnitConsumerTest, MuteWritesZerosKeepsConsumingAndLeavesTheUnitVolume) {
    auto consumer = started();
    consumer->setVolume(0.0f, 0.0f);
    for (int i = 0; i < 4; ++i) source_.push(pcm(kStereo48k, 64, 5));
    Output out(128 * 4);
    ASSERT_EQ(consumer->renderAudioData(128, out.list), 0);
    for (uint8_t b : out.memory) ASSERT_EQ(b, 0);
    // 128 frames used up two of the four 64-frame buffers, so the stream moves on while muted and
    // does not resume late after the unmute.
    EXPECT_EQ(source_.left(), 2u);
    consumer->setVolume(1.0f, 1.0f);
    Output loud(128 * 4);
    ASSERT_EQ(consumer->renderAudioData(128, loud.list), 0);
    // Seed 5 plus offset 1: the third buffer is heard from its very start.
    EXPECT_EQ(loud.memory[1], 6);
    EXPECT_EQ(source_.left(), 0u);
    consumer->setVolume(0.3f, 0.3f);  // the first change the unit should see
    // The unit's volume is set by a looper task, so the looper has to catch up before the book is
    // read.
    settle();
    EXPECT_EQ(book->locked([&] { return book->volumes; }), (std::vector<float>{0.3f}));
    consumer->stop(true);
}

TEST_F(AudioUnitConsumerTest, VolumeChangesReachTheUnitOnceBeyondTheTolerance) {
    auto consumer = started();
    consumer->setVolume(0.5f, 0.5f);
    // Only 0.0004 away from the last volume, which is within the tolerance, so no second call
    // reaches the unit.
    consumer->setVolume(0.5004f, 0.5004f);
    settle();
    EXPECT_EQ(book->locked([&] { return book->volumes; }), (std::vector<float>{0.5f}));
    // (1.0 + 0.5) / 2 = 0.75: the unit has a single volume for both channels.
    consumer->setVolume(1.0f, 0.5f);  // the average counts
    settle();
    EXPECT_EQ(book->locked([&] { return book->volumes; }), (std::vector<float>{0.5f, 0.75f}));
    consumer->stop(true);
}

TEST_F(AudioUnitConsumerTest, StopThatIsNotFinalSilencesAtOnceAndStopsTheUnitASecondLater) {
    auto consumer = started();
    source_.push(pcm(kStereo48k, 64, 1));
    consumer->stop(false);
    Output out(64 * 4);
    ASSERT_EQ(consumer->renderAudioData(64, out.list), 0);
    for (uint8_t b : out.memory) ASSERT_EQ(b, 0);
    // A paused callback writes zeros without pulling, so the queued buffer is still there for the
    // resume.
    EXPECT_EQ(source_.left(), 1u);

    // One microsecond short of the delay, to show that the unit keeps running right up to it.
    clock->advanceUs(999999);
    settle();
    EXPECT_EQ(book->locked([&] { return book->stops; }), 0);
    EXPECT_TRUE(consumer->unitStarted());
    clock->advanceUs(1);
    settle();
    EXPECT_EQ(book->locked([&] { return book->stops; }), 1);
    EXPECT_FALSE(consumer->unitStarted());

    EXPECT_TRUE(consumer->start());  // the unit starts again, without a new one
    EXPECT_EQ(book->locked([&] { return std::make_pair(book->starts, book->instances); }), std::make_pair(2, 1));
    consumer->stop(true);
}

TEST_F(AudioUnitConsumerTest, StartWithinASecondCancelsTheDelayedStop) {
    auto consumer = started();
    consumer->stop(false);
    clock->advanceUs(500000);
    settle();
    EXPECT_TRUE(consumer->start());
    // Takes the clock well past the moment the delayed stop was due. One start and no stops show
    // that the unit ran through without being touched.
    clock->advanceUs(2000000);
    settle();
    EXPECT_EQ(book->locked([&] { return std::make_pair(book->starts, book->stops); }), std::make_pair(1, 0));
    EXPECT_TRUE(consumer->unitStarted());
    source_.push(pcm(kStereo48k, 8, 3));
    Output out(8 * 4);
    ASSERT_EQ(consumer->renderAudioData(8, out.list), 0);
    EXPECT_EQ(out.memory[0], 3);
    consumer->stop(true);
}

TEST_F(AudioUnitConsumerTest, FinalStopStopsAtOnceThenTearsTheUnitDownAndRefusesCallbacks) {
    auto consumer = started();
    auto callback = book->locked([&] { return book->callback; });
    consumer->stop(true);
    // Read without settling first: the unit is stopped before stop(true) returns, while
    // uninitialize follows on the looper.
    EXPECT_EQ(book->locked([&] { return book->stops; }), 1);
    settle();
    EXPECT_EQ(book->locked([&] { return book->uninitializes; }), 1);
    Output out(16);
    // A late callback is refused with an error and leaves the output as it was, stale filler
    // included.
    EXPECT_EQ(callback(4, out.list), -1);
    EXPECT_EQ(out.memory[0], 0xA5);
}

// An underrun means the source had no data while sound was due. Muting still consumes, so a dry
// source counts there; a pause, the end of the stream and an error explain the silence and do not
// count.
TEST_F(AudioUnitConsumerTest, OnlyADrySourceWhilePlayingCountsAsAnUnderrun) {
    enum Setup { kNone, kMute, kPause };
    struct Case {
        const char* name;
        uint32_t framesQueued;
        uint32_t flagAfter;  // a marker queued after the samples, 0 for none
        Setup setup;
        bool underrun;
    };
    const Case cases[] = {
        {"whole period", 64, 0, kNone, false},
        {"dry part-way", 10, 0, kNone, true},
        {"dry from the start", 0, 0, kNone, true},
        {"muted and dry", 10, 0, kMute, true},
        {"paused", 10, 0, kPause, false},
        {"end of stream", 10, MediaBuffer::FLAG_END_OF_STREAM, kNone, false},
        {"error", 10, MediaBuffer::FLAG_ERROR, kNone, false},
    };
    // Each case has a new consumer, whose count starts at zero, but source_ is shared. What the
    // paused case leaves queued is drained at the end of the round.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto consumer = started();
        if (c.framesQueued > 0) source_.push(pcm(kStereo48k, c.framesQueued, 1));
        if (c.flagAfter != 0) source_.push(MediaBuffer::createFlagedMediaBuffer(c.flagAfter, 0));
        if (c.setup == kMute) consumer->setVolume(0.0f, 0.0f);
        if (c.setup == kPause) consumer->stop(false);
        Output out(64 * 4);
        ASSERT_EQ(consumer->renderAudioData(64, out.list), 0);
        EXPECT_EQ(out.list.underrun, c.underrun);
        EXPECT_EQ(consumer->underrunCount(), c.underrun ? 1u : 0u);
        consumer->stop(true);
        while (source_.left() > 0) (void)source_.getMediaBuffer();
    }
}

TEST_F(AudioUnitConsumerTest, UnderrunsReachTheStatisticsOnlyOnceThereAreAny) {
    auto consumer = started();
    auto collect = [&] {
        velora::VeloraStat stat(7);
        consumer->onCollectStat(&stat);
        velora::StatMap out;
        stat.getStat(out);
        return out;
    };
    // The key is absent, not "0", as long as nothing ran dry.
    EXPECT_EQ(collect().count("an_au_urc"), 0u);
    for (int i = 0; i < 3; ++i) {
        Output out(32 * 4);
        ASSERT_EQ(consumer->renderAudioData(32, out.list), 0);
    }
    EXPECT_EQ(collect()["an_au_urc"], "3");
    consumer->stop(true);
}

// Keeps a view of each null unit it makes; the consumer owns them.
class WatchedNullUnits final : public AudioOutputUnitFactory {
public:
    explicit WatchedNullUnits(NullOutputUnitOptions options) : _options(std::move(options)) {}
    bool hasComponent(uint32_t) override { return true; }
    int32_t newInstance(uint32_t, std::unique_ptr<AudioOutputUnit>* unit) override {
        auto made = std::make_unique<NullOutputUnit>(_options);
        // A borrowed pointer, good only while the consumer keeps the unit, so the test must be
        // done with it before the final stop.
        last = made.get();
        *unit = std::move(made);
        return 0;
    }
    NullOutputUnit* last = nullptr;

private:
    NullOutputUnitOptions _options;
};

// The unit paces pulls on its own clock; the consumer polls a dry source on
// another, which the source moves on, so neither test thread nor unit waits
// on time the other owns.
TEST(AudioUnitNullSinkTest, CountsPullsPaddedForWantOfDataWhilePlaying) {
    auto unitClock = std::make_shared<FakeClock>();
    auto pollClock = std::make_shared<FakeClock>();
    QueueSource source(pollClock.get());
    source.push(pcm(kStereo48k, 480, 1));
    // 480 frames at 48 kHz last 10000 us, so each advance of unitClock by that much lets the unit
    // make one more pull.
    auto units = std::make_shared<WatchedNullUnits>(NullOutputUnitOptions{unitClock, 480, ""});
    // Looper and consumer get pollClock, which leaves the unit as the only one waiting on
    // unitClock.
    auto looper = turbo::Looper::create("velora_AUnit", 0, pollClock);
    LinuxAudioUnitPlaybackConsumer consumer(AudioUnitConsumerOptions{units, looper, pollClock});
    consumer._sourceFormat = kStereo48k;
    consumer.setBufferSource(&source);
    ASSERT_EQ(consumer.init(), 0);
    ASSERT_TRUE(consumer.start());
    NullOutputUnit* unit = units->last;
    ASSERT_NE(unit, nullptr);
    // Each step: one more pull, then the counts it leaves.
    auto pull = [&](uint64_t periods, uint64_t underruns) {
        // Once the unit waits on its clock again the pull is over, and the counts hold still for
        // the checks.
        ASSERT_TRUE(unitClock->waitForPending(1));
        EXPECT_EQ(unit->periodsRendered(), periods);
        EXPECT_EQ(unit->underruns(), underruns);
        EXPECT_EQ(consumer.underrunCount(), underruns);
    };
    pull(1, 0);  // a whole period of samples
    unitClock->advanceUs(10000);
    pull(2, 1);  // dry while playing
    // The delayed stop runs on pollClock, which has moved only a few milliseconds, so the unit
    // keeps pulling during the pause and start cancels the stop in time.
    consumer.stop(false);
    unitClock->advanceUs(10000);
    pull(3, 1);  // paused: silence is expected
    ASSERT_TRUE(consumer.start());
    source.push(MediaBuffer::createFlagedMediaBuffer(MediaBuffer::FLAG_END_OF_STREAM, 0));
    unitClock->advanceUs(10000);
    pull(4, 1);  // the stream ended
    // The end marker covers just the pull that met it; the next pull finds an empty source and
    // counts again.
    unitClock->advanceUs(10000);
    pull(5, 2);  // dry again
    consumer.stop(true);
}

// The null unit pulls periods on the fake clock and keeps what it got.
TEST(AudioUnitNullSinkTest, WavHoldsTheSourcePcmByteForByte) {
    auto clock = std::make_shared<FakeClock>();
    // The process id keeps test runs going on side by side from writing to the same file.
    const std::string wav = ::testing::TempDir() + "/null_sink_" + std::to_string(::getpid()) + ".wav";
    QueueSource source;  // no clock: it must not move time under the unit
    // Answering "no data yet" would make the consumer poll on a clock that this source does not
    // move.
    source.setWhenEmpty(MediaBuffer::FLAG_END_OF_STREAM);
    std::vector<uint8_t> expected;
    for (int i = 0; i < 7; ++i) {
        // 333 frames do not divide a period of 480, so buffers straddle periods, and the differing
        // seeds would reveal a lost or swapped one.
        auto buffer = pcm(kStereo48k, 333, static_cast<uint8_t>(i * 31));
        const auto* audio = static_cast<velora::AudioBuffer*>(buffer.get());
        expected.insert(expected.end(), audio->_planes[0], audio->_planes[0] + 333 * 4);
        source.push(buffer);
    }
    {
        // The inner scope ends the consumer and its unit before the file is read back.
        auto units = std::make_shared<NullOutputUnitFactory>(NullOutputUnitOptions{clock, 480, wav});
        auto looper = turbo::Looper::create("velora_AUnit", 0, clock);
        LinuxAudioUnitPlaybackConsumer consumer(AudioUnitConsumerOptions{units, looper, clock});
        consumer._sourceFormat = kStereo48k;
        consumer.setBufferSource(&source);
        ASSERT_EQ(consumer.init(), 0);
        ASSERT_TRUE(consumer.start());
        // 7 x 333 frames fill five periods of 480 and part of a sixth.
        // Only the unit's thread waits on the clock until the final stop.
        for (int period = 0; period < 6; ++period) {
            // Waiting first makes sure the unit is ready for the step, so each advance releases
            // one period.
            ASSERT_TRUE(clock->waitForPending(1));
            clock->advanceUs(10000);
        }
        ASSERT_TRUE(clock->waitForPending(1));
        EXPECT_EQ(source.left(), 0u);
        consumer.stop(true);
        ASSERT_TRUE(clock->waitForPending(1));
    }
    std::ifstream in(wav, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 44 bytes is the size of a plain PCM WAV header; the samples follow it.
    ASSERT_GE(file.size(), 44u + expected.size());
    const std::vector<uint8_t> data(file.begin() + 44, file.end());
    // The unit writes whole periods, so the data is longer than the source's samples and the
    // excess has to be silence.
    EXPECT_EQ(data.size() % (480 * 4), 0u);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), data.begin()));
    for (size_t i = expected.size(); i < data.size(); ++i) ASSERT_EQ(data[i], 0) << i;
    std::remove(wav.c_str());
}

}  // namespace
}  // namespace d2
