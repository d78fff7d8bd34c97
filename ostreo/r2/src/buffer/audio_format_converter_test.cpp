/*
 * Exercises the converter with generated sines and silence, and judges the output by length,
 * pitch, timestamps and the converter's public fields. One helper has the ffmpeg command line tool
 * write a raw sine, others cut it into timed buffers and gather the output, and a zero-crossing
 * count gives the frequency. Sine tests first assert the sample count, so a missing tool shows up
 * there. The last test drives the tempo wrapper directly, without the converter.
 */
#include "ostreo/r2/src/buffer/audio_format_converter.h"
#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/buffer/velora_soundtouch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace velora {
namespace {

namespace fs = std::filesystem;
using BufferRef = turbo::refcount_ptr<MediaBuffer>;

// Going from this format to the next changes sample type, plane layout and rate at once, while the
// channels stay stereo.
const AudioFormat kConvFltp48k(AudioFormat::SAMPLE_FMT_FLTP, AudioFormat::CHANNEL_LAYOUT_STEREO, 48000);
const AudioFormat kConvS16Stereo44k(AudioFormat::SAMPLE_FMT_S16, AudioFormat::CHANNEL_LAYOUT_STEREO, 44100);

// Raw samples of a stereo sine made by the ffmpeg tool.
template <class Sample>
std::vector<Sample> makeSine(int frequency, int rate, double seconds, const char* rawFormat) {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array. Each call
    // gets a directory of its own.
    char pattern[] = "/tmp/audio_converter_test_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return {};
    fs::path dir = pattern;
    fs::path out = dir / "sine.raw";
    // The raw format has no header, so the file can be read back as plain samples. rawFormat must
    // match Sample: f32le for float, s16le for int16_t.
    std::string command =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i sine=frequency=" + std::to_string(frequency) +
        ":sample_rate=" + std::to_string(rate) + ":duration=" + std::to_string(seconds) + " -ac 2 -f " + rawFormat +
        " " + out.string();
    std::vector<Sample> samples;
    // If the tool fails the vector stays empty, which the callers' size assertions catch.
    if (std::system(command.c_str()) == 0) {
        std::ifstream in(out, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Rounds down to whole samples: one second of 48 kHz stereo float is 384000 bytes, or
        // 96000 samples.
        samples.resize(bytes.size() / sizeof(Sample));
        std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(Sample));
    }
    // Runs whether or not the tool succeeded, so no directory is left behind.
    fs::remove_all(dir);
    return samples;
}

// Frequency of channel 0 of interleaved stereo 16-bit samples from its rising zero crossings.
double risingCrossingFrequency(const std::vector<int16_t>& interleaved, int rate) {
    std::vector<size_t> crossings;
    // Steps by one stereo frame and compares channel 0 with its previous value; i / 2 turns the
    // sample index into a frame index.
    for (size_t i = 2; i < interleaved.size(); i += 2) {
        if (interleaved[i - 2] < 0 && interleaved[i] >= 0) crossings.push_back(i / 2);
    }
    // A period needs two crossings; this also keeps the division below from dividing by zero.
    if (crossings.size() < 2) return 0;
    double seconds = static_cast<double>(crossings.back() - crossings.front()) / rate;
    // n crossings enclose n - 1 periods: 1001 crossings over exactly one second mean 1000 Hz.
    return static_cast<double>(crossings.size() - 1) / seconds;
}

// Needs a non-empty handle holding packed 16-bit audio. The line size is in bytes, so half of it
// is the number of samples over both channels.
void appendS16(std::vector<int16_t>& all, const BufferRef& buffer) {
    const auto& audio = static_cast<const AudioBuffer&>(*buffer);
    const auto* samples = reinterpret_cast<const int16_t*>(audio._planes[0]);
    all.insert(all.end(), samples, samples + audio._lineSize / 2);
}

// A stereo frame is two samples or 4 bytes, so 1024 frames copy 4096 bytes and last 23219 us. The
// caller must keep firstFrame + frames within the sine.
BufferRef s16Chunk(const std::vector<int16_t>& sine, size_t firstFrame, size_t frames, int64_t timeUs) {
    BufferRef buffer = MediaBuffer::createAudioBuffer(kConvS16Stereo44k, static_cast<uint32_t>(frames), timeUs,
                                                      static_cast<int64_t>(frames) * 1000000 / 44100);
    std::memcpy(static_cast<AudioBuffer&>(*buffer)._planes[0], sine.data() + firstFrame * 2, frames * 4);
    return buffer;
}

// An unset source and a target with rate 0 must both be refused. Equal formats succeed without a
// resampler; differing ones must have made it by the time init returns.
TEST(AudioFormatConverterTest, InitRejectsInvalidFormats) {
    struct Case {
        AudioFormat source;
        AudioFormat target;
        int32_t result;
        bool resampler;
    };
    const std::vector<Case> cases = {
        {AudioFormat(), kConvS16Stereo44k, velora::status::kErrorInvalidAudioFormat, false},
        {kConvFltp48k, AudioFormat(AudioFormat::SAMPLE_FMT_S16, AudioFormat::CHANNEL_LAYOUT_STEREO, 0),
         velora::status::kErrorInvalidAudioFormat, false},
        {kConvS16Stereo44k, kConvS16Stereo44k, 0, false},
        {kConvFltp48k, kConvS16Stereo44k, 0, true},
    };
    for (const auto& c : cases) {
        AudioFormatConverter converter(c.source, c.target);
        EXPECT_EQ(converter.init(), c.result);
        EXPECT_EQ(converter._swrContext != nullptr, c.resampler);
    }
}

// The handle must be a new one, yet time, duration and size have to match the input.
TEST(AudioFormatConverterTest, SameFormatGivesACopy) {
    AudioFormatConverter converter(kConvS16Stereo44k, kConvS16Stereo44k);
    ASSERT_EQ(converter.init(), 0);
    BufferRef in = MediaBuffer::createAudioSilentBuffer(kConvS16Stereo44k, 123, 10000);
    BufferRef out = converter.convert(in);
    ASSERT_TRUE(out);
    EXPECT_NE(out.get(), in.get());
    EXPECT_EQ(out->getTimeUs(), 123);
    EXPECT_EQ(out->getDurationUs(), 10000);
    EXPECT_EQ(out->getDataSize(), in->getDataSize());
}

TEST(AudioFormatConverterTest, ResampledSineKeepsItsFrequency) {
    std::vector<float> sine = makeSine<float>(1000, 48000, 1.0, "f32le");
    // 48000 frames of two channels.
    ASSERT_EQ(sine.size(), 96000u);
    AudioFormatConverter converter(kConvFltp48k, kConvS16Stereo44k);
    ASSERT_EQ(converter.init(), 0);

    std::vector<int16_t> out;
    const size_t chunk = 1024;
    for (size_t first = 0; first < 48000; first += chunk) {
        // 48000 is not a multiple of 1024: after 46 full chunks the last one has 896 frames.
        size_t frames = std::min(chunk, 48000 - first);
        BufferRef in = MediaBuffer::createAudioBuffer(kConvFltp48k, static_cast<uint32_t>(frames),
                                                      static_cast<int64_t>(first) * 1000000 / 48000, 21333);
        auto& planar = static_cast<AudioBuffer&>(*in);
        // The tool writes interleaved samples while FLTP wants one plane per channel, so the loop
        // splits them.
        auto* left = reinterpret_cast<float*>(planar._planes[0]);
        auto* right = reinterpret_cast<float*>(planar._planes[1]);
        for (size_t i = 0; i < frames; ++i) {
            left[i] = sine[(first + i) * 2];
            right[i] = sine[(first + i) * 2 + 1];
        }
        BufferRef converted = converter.convert(in);
        ASSERT_TRUE(converted);
        // Only the first call is sure to meet a resampler without delay, which makes the estimate
        // exact: 1024 * 44100 / 48000 rounds up to 941, plus the margin of 256.
        if (first == 0) {
            EXPECT_EQ(converter._maxOutSamples, 941 + 256);
        }
        const auto& audio = static_cast<const AudioBuffer&>(*converted);
        EXPECT_EQ(audio._format, kConvS16Stereo44k);
        EXPECT_EQ(audio._timeUs, planar._timeUs);
        EXPECT_EQ(audio._lineSize, audio._sampleCount * 4);
        EXPECT_LE(audio._sampleCount, static_cast<uint64_t>(converter._maxOutSamples));
        appendS16(out, converted);
    }
    // One second in, about one second out (the resampler keeps a few samples).
    EXPECT_NEAR(static_cast<double>(out.size() / 2), 44100.0, 100.0);
    EXPECT_NEAR(risingCrossingFrequency(out, 44100), 1000.0, 5.0);
    // Both channels carry the sine.
    int16_t peak = 0;
    // Starts at index 1 to read the second channel, which the frequency helper never looks at.
    for (size_t i = 1; i < out.size(); i += 2) peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(out[i])));
    EXPECT_GT(peak, 2000);  // the tool spreads the mono sine at -3 dB per channel
}

// init is not called, as the tempo path does not use the resampler. The first call lies within the
// 0.001 tolerance, so it returns the same handle and creates no tempo changer.
TEST(AudioFormatConverterTest, SpeedOneAndPendingRules) {
    AudioFormatConverter converter(kConvS16Stereo44k, kConvS16Stereo44k);
    BufferRef silent = MediaBuffer::createAudioSilentBuffer(kConvS16Stereo44k, 0, 23219);
    EXPECT_EQ(converter.convertSpeedBuffer(silent, 1.0005f).get(), silent.get());
    EXPECT_EQ(converter._tempo, nullptr);

    // A small first input leaves the tempo changer filling.
    BufferRef small = MediaBuffer::createAudioSilentBuffer(kConvS16Stereo44k, 0, 2000);
    // 2000 us are only about 88 frames, too few for the tempo changer to give output.
    EXPECT_FALSE(converter.convertSpeedBuffer(small, 2.0f));
    EXPECT_TRUE(converter._tempoPending);
    // Still filling: speed 1 does not pass the buffer through but keeps converting at 2.
    BufferRef next = converter.convertSpeedBuffer(small, 1.0f);
    // Holds whether the call answers with converted audio or is still filling with an empty
    // handle; only a pass-through would fail.
    EXPECT_NE(next.get(), small.get());
    EXPECT_FLOAT_EQ(converter._speed, 2.0f);

    converter.flush();
    EXPECT_FALSE(converter._tempoPending);
    EXPECT_EQ(converter._nextTempoTimeUs, AudioFormatConverter::kTempoTimeUnset);
    // With the pending flag cleared by flush, speed 1 passes buffers through again.
    EXPECT_EQ(converter.convertSpeedBuffer(small, 1.0f).get(), small.get());
}

// What one run delivers: all samples, the time of the first output, or -1 when there was none, and
// the summed durations.
struct TempoRun {
    std::vector<int16_t> out;
    int64_t firstTimeUs = -1;
    int64_t durationUs = 0;
};

// Feeds whole chunks to a fresh converter. Frames beyond the last full chunk are left out and the
// tempo changer is not drained, so callers must allow for a missing tail.
TempoRun runTempo(const std::vector<int16_t>& sine, size_t chunk, float speed) {
    AudioFormatConverter converter(kConvS16Stereo44k, kConvS16Stereo44k);
    TempoRun run;
    size_t frames = sine.size() / 2;
    for (size_t first = 0; first + chunk <= frames; first += chunk) {
        int64_t timeUs = static_cast<int64_t>(first) * 1000000 / 44100;
        BufferRef out = converter.convertSpeedBuffer(s16Chunk(sine, first, chunk, timeUs), speed);
        // An empty answer only means the tempo changer is still filling.
        if (!out) continue;
        if (run.firstTimeUs < 0) run.firstTimeUs = out->getTimeUs();
        run.durationUs += out->getDurationUs();
        appendS16(run.out, out);
    }
    return run;
}

// 86 chunks of 1024 frames, nearly two seconds, go in and about one second should come out. The
// tolerance of 0.06 s covers the tail left in the tempo changer.
TEST(AudioFormatConverterTest, DoubleSpeedHalvesTheDurationAtTheSamePitch) {
    std::vector<int16_t> sine = makeSine<int16_t>(1000, 44100, 2.0, "s16le");
    ASSERT_EQ(sine.size(), 2u * 88200);
    TempoRun run = runTempo(sine, 1024, 2.0f);
    double outSeconds = static_cast<double>(run.out.size() / 2) / 44100;
    EXPECT_NEAR(outSeconds, 1.0, 0.06);
    // Merely playing the samples twice as fast would give 2000 Hz, so this tells a tempo change
    // from a pitch change.
    EXPECT_NEAR(risingCrossingFrequency(run.out, 44100), 1000.0, 10.0);
    // The first output carries the time of the first input, even if several inputs were needed to
    // produce it.
    EXPECT_EQ(run.firstTimeUs, 0);
    // The output's durations cover the media time consumed, not the output's length.
    EXPECT_NEAR(static_cast<double>(run.durationUs), 2000000.0, 150000.0);
}

TEST(AudioFormatConverterTest, SlowSpeedWithLargeInputStaysContinuous) {
    std::vector<int16_t> sine = makeSine<int16_t>(1000, 44100, 1.0, "s16le");
    ASSERT_EQ(sine.size(), 2u * 44100);
    TempoRun run = runTempo(sine, 4096, 0.1f);
    // Ten full chunks, 40960 frames. At speed 0.1 that should give about 409600, and the checks
    // accept 348160 to 430080.
    size_t inFrames = (44100 / 4096) * 4096;
    // Every frame the tempo changer delivers arrives, in order.
    EXPECT_GT(run.out.size() / 2, inFrames * 10 * 85 / 100);
    EXPECT_LT(run.out.size() / 2, inFrames * 10 * 105 / 100);
    EXPECT_NEAR(risingCrossingFrequency(run.out, 44100), 1000.0, 10.0);
    // A sine of amplitude ~4096 moves at most ~600 per sample at 1 kHz: no seams.
    int maxStep = 0;
    // Compares neighbouring frames of the same channel; a lost or repeated piece at a chunk border
    // would show as a jump.
    for (size_t i = 2; i < run.out.size(); i += 2) maxStep = std::max(maxStep, std::abs(run.out[i] - run.out[i - 2]));
    EXPECT_LT(maxStep, 1200);
}

// Back at speed 1 the tempo changer forgets what it held: a later stretch
// starts with the new audio, not with the tail of the old one.
TEST(AudioFormatConverterTest, AStretchAfterSpeedOneStartsWithNewAudioOnly) {
    std::vector<int16_t> sine = makeSine<int16_t>(1000, 44100, 1.0, "s16le");
    ASSERT_EQ(sine.size(), 2u * 44100);
    // Pure silence as the new audio makes every non-zero output sample a remnant of the sine.
    const std::vector<int16_t> silence(sine.size(), 0);
    AudioFormatConverter converter(kConvS16Stereo44k, kConvS16Stereo44k);
    const size_t chunk = 1024;
    int64_t timeUs = 0;
    // Each call reads its source from the start, while timeUs runs on across calls, so the
    // converter sees one gapless stream. A null out discards the result.
    auto feed = [&](const std::vector<int16_t>& source, float speed, size_t count, std::vector<int16_t>* out) {
        for (size_t n = 0; n < count; ++n) {
            BufferRef result = converter.convertSpeedBuffer(s16Chunk(source, n * chunk, chunk, timeUs), speed);
            timeUs += static_cast<int64_t>(chunk) * 1000000 / 44100;
            if (result && out != nullptr) appendS16(*out, result);
        }
    };
    feed(sine, 2.0f, 20, nullptr);
    // Several chunks, because one that arrives while the tempo changer is filling is still
    // converted at speed 2.
    feed(sine, 1.0f, 5, nullptr);
    std::vector<int16_t> stretched;
    feed(silence, 2.0f, 20, &stretched);
    // Without this check a run with no output would pass the peak test.
    ASSERT_FALSE(stretched.empty());
    int peak = 0;
    for (int16_t v : stretched) peak = std::max(peak, std::abs(static_cast<int>(v)));
    EXPECT_EQ(peak, 0) << "old audio in the new stretch";
}

// At the end of the stream the resampler and the tempo changer give up what
// they still hold: every input frame comes out.
TEST(AudioFormatConverterTest, DrainsReleaseTheTailsAtTheEndOfTheStream) {
    {
        std::vector<float> sine = makeSine<float>(1000, 48000, 1.0, "f32le");
        ASSERT_EQ(sine.size(), 96000u);
        AudioFormatConverter converter(kConvFltp48k, kConvS16Stereo44k);
        ASSERT_EQ(converter.init(), 0);
        std::vector<int16_t> out;
        // 1000 divides 48000 evenly, so the 48 chunks are all full and each lasts 20833 us.
        const size_t chunk = 1000;
        for (size_t first = 0; first < 48000; first += chunk) {
            BufferRef in = MediaBuffer::createAudioBuffer(kConvFltp48k, static_cast<uint32_t>(chunk),
                                                          static_cast<int64_t>(first) * 1000000 / 48000, 20833);
            auto& planar = static_cast<AudioBuffer&>(*in);
            for (size_t i = 0; i < chunk; ++i) {
                reinterpret_cast<float*>(planar._planes[0])[i] = sine[(first + i) * 2];
                reinterpret_cast<float*>(planar._planes[1])[i] = sine[(first + i) * 2 + 1];
            }
            BufferRef converted = converter.convert(in);
            ASSERT_TRUE(converted);
            appendS16(out, converted);
        }
        BufferRef tail = converter.drainConvert();
        ASSERT_TRUE(tail);
        // The last chunk starts at 979166 us and lasts 20833 us, so the tail should begin at
        // 999999 us.
        EXPECT_GE(tail->getTimeUs(), 999000);
        appendS16(out, tail);
        // Two frames of tolerance instead of the 100 allowed where the tail is not drained.
        EXPECT_NEAR(static_cast<double>(out.size() / 2), 44100.0, 2.0);
        EXPECT_FALSE(converter.drainConvert()) << "drained once";
    }
    {
        std::vector<int16_t> sine = makeSine<int16_t>(1000, 44100, 2.0, "s16le");
        ASSERT_EQ(sine.size(), 2u * 88200);
        // Equal formats need no resampler, so drainSpeedBuffer can be called here without
        // drainConvert before it.
        AudioFormatConverter converter(kConvS16Stereo44k, kConvS16Stereo44k);
        const size_t chunk = 1024;
        const size_t chunks = 88200 / chunk;
        std::vector<int16_t> out;
        for (size_t n = 0; n < chunks; ++n) {
            BufferRef result = converter.convertSpeedBuffer(
                s16Chunk(sine, n * chunk, chunk, static_cast<int64_t>(n * chunk) * 1000000 / 44100), 2.0f);
            if (result) appendS16(out, result);
        }
        BufferRef tail = converter.drainSpeedBuffer();
        ASSERT_TRUE(tail);
        appendS16(out, tail);
        // Half the frames put in, within 5 ms.
        EXPECT_NEAR(static_cast<double>(out.size() / 2), static_cast<double>(chunks * chunk) / 2.0, 221.0);
        // The first drain emptied the queue and cleared the pending flag, so there is nothing left
        // to ask for.
        EXPECT_FALSE(converter.drainSpeedBuffer()) << "drained once";
    }
}

}  // namespace
}  // namespace velora

namespace velora {
namespace {

TEST(TempoWrapperTest, OutputIsBoundedByCapacityAndTheRestStaysQueued) {
    // A null handle must be tolerated: translating and counting give 0, and destroying it does
    // nothing.
    EXPECT_EQ(velora_soundtouch_translate(nullptr, nullptr, 1, 1, 0, 2, 2, 44100, 0), 0);
    EXPECT_EQ(velora_soundtouch_numUnprocessedSamples(nullptr), 0);
    velora_soundtouch_destroy(nullptr);

    // Room for 16384 stereo frames though only 8192 are filled: the output overwrites the input,
    // and half speed doubles its length.
    std::vector<int16_t> buffer(2 * 16384);
    for (size_t frame = 0; frame < 8192; ++frame) {
        auto value = static_cast<int16_t>(4000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(frame) / 44100));
        buffer[2 * frame] = buffer[2 * frame + 1] = value;
    }
    velora_soundtouch_handle handle = velora_soundtouch_create();
    // 4000 bytes are 1000 stereo frames, far less than half speed makes of 8192, so the result
    // must hit the limit exactly.
    int32_t first = velora_soundtouch_translate(handle, buffer.data(), 0.5f, 2.0f, 8192, 2, 2, 44100, 4000);
    EXPECT_EQ(first, 4000);
    // Nothing new put in: what did not fit comes out now.
    int32_t rest = velora_soundtouch_translate(handle, buffer.data(), 0.5f, 2.0f, 0, 2, 2, 44100,
                                               static_cast<uint32_t>(buffer.size() * 2));
    EXPECT_GT(rest, 0);
    // Four bytes make one 16-bit stereo frame; a remainder would mean a frame was split.
    EXPECT_EQ(rest % 4, 0);
    velora_soundtouch_clear(handle);
    // Again no new input, but after the clear there must be nothing left to deliver.
    EXPECT_EQ(velora_soundtouch_translate(handle, buffer.data(), 0.5f, 2.0f, 0, 2, 2, 44100, 100000), 0);
    velora_soundtouch_destroy(handle);
}

}  // namespace
}  // namespace velora
