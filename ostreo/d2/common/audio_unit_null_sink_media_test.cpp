// Decoded media through the audio consumer and the null unit: what reaches
// the WAV file is exactly the PCM the converter handed over.

#include <gtest/gtest.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "ostreo/d2/common/audio_unit_playback_consumer.h"
#include "ostreo/d2/platform/null_output_unit.h"
#include "ostreo/r2/src/buffer/audio_format_converter.h"
#include "ostreo/turbo/looper.h"
#include "ostreo/turbo/test_support.h"

namespace d2 {
namespace {

using velora::AudioBuffer;
using velora::AudioFormat;
using velora::MediaBuffer;
using BufferRef = turbo::refcount_ptr<MediaBuffer>;

// Hands out the queued buffers, then the end of the stream.
class ListSource final : public velora::MediaBufferSource {
public:
    // An empty queue yields a fresh end-of-stream buffer on each call, so any pull past the end
    // gets the same answer and never a null.
    BufferRef getMediaBuffer() override {
        std::lock_guard lock(_mutex);
        if (_buffers.empty()) return MediaBuffer::createFlagedMediaBuffer(MediaBuffer::FLAG_END_OF_STREAM, 0);
        BufferRef next = _buffers.front();
        _buffers.pop_front();
        return next;
    }
    void push(BufferRef buffer) {
        std::lock_guard lock(_mutex);
        _buffers.push_back(std::move(buffer));
    }
    size_t left() {
        std::lock_guard lock(_mutex);
        return _buffers.size();
    }

private:
    std::mutex _mutex;
    std::deque<BufferRef> _buffers;
};

// Every decoded frame of the file's audio stream as a buffer of its own.
std::vector<BufferRef> decodeAudio(const std::string& path) {
    std::vector<BufferRef> out;
    AVFormatContext* format = nullptr;
    // avformat_open_input frees the context itself on failure and nothing else is allocated yet,
    // so this early return has nothing to release.
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return out;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const int stream = avformat_find_stream_info(format, nullptr) >= 0
                           ? av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0)
                           : -1;
    if (stream >= 0) {
        const AVCodecParameters* parameters = format->streams[stream]->codecpar;
        codec = avcodec_alloc_context3(avcodec_find_decoder(parameters->codec_id));
        // On failure the codec goes back to null, which the code below reads as "no decoder": both
        // decode steps are skipped and the result is an empty vector.
        if (avcodec_parameters_to_context(codec, parameters) < 0 || avcodec_open2(codec, nullptr, nullptr) < 0) {
            avcodec_free_context(&codec);
        }
    }
    // Takes every frame the decoder has ready. avcodec_receive_frame returns nonzero both when it
    // wants more input and at the end, and either one ends the loop.
    auto drain = [&] {
        while (avcodec_receive_frame(codec, frame) == 0) {
            // A WAV without a channel mask decodes with an unordered layout;
            // take the default one for the count, as a decoder track does.
            uint64_t mask = frame->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? frame->ch_layout.u.mask : 0;
            // The mask member of the layout union is valid only in native order. For two channels
            // without a mask the default layout gives 0x3, front left and front right.
            if (mask == 0) {
                AVChannelLayout fallback{};
                av_channel_layout_default(&fallback, frame->ch_layout.nb_channels);
                mask = fallback.order == AV_CHANNEL_ORDER_NATIVE ? fallback.u.mask : 0;
                av_channel_layout_uninit(&fallback);
            }
            AudioFormat f(velora::FFmpegAudioFormat::toAudioSampleFormat(frame->format),
                          velora::FFmpegAudioFormat::toAudioChannelLayout(mask),
                          static_cast<uint32_t>(frame->sample_rate));
            f._channels = static_cast<uint64_t>(frame->ch_layout.nb_channels);
            // Widened before the multiplication, because 2148 samples times 1000000 no longer fits
            // in 32 bits. 1024 samples at 48000 Hz give 21333 us.
            const int64_t durationUs = int64_t{frame->nb_samples} * 1000000 / frame->sample_rate;
            // FFmpeg fills only linesize[0] for audio, since all planes have the same size, and
            // extended_data reaches every plane however many channels there are.
            AudioBuffer wrapped(f, frame->extended_data, static_cast<uint64_t>(frame->linesize[0]),
                                static_cast<uint64_t>(frame->nb_samples), 0, durationUs);
            out.emplace_back(new AudioBuffer(wrapped));
            av_frame_unref(frame);
        }
    };
    while (codec != nullptr && av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == stream && avcodec_send_packet(codec, packet) == 0) drain();
        av_packet_unref(packet);
    }
    // A null packet tells the decoder that input has ended. Frames it still holds back come out
    // only now, and without this step the tail would be missing.
    if (codec != nullptr && avcodec_send_packet(codec, nullptr) == 0) drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    return out;
}

// One generated input and the channel count expected after conversion. The name goes into file
// names and the gtest case name, so it must be unique and made of letters, digits or underscores.
// lavfiSource sits in double quotes on the command line, which keeps its pipes and parentheses
// from the shell, while codecArgs is split by it.
struct MediaCase {
    const char* name;
    const char* lavfiSource;
    const char* codecArgs;
    const char* extension;
    uint32_t targetChannels;
};

class NullSinkMediaTest : public ::testing::TestWithParam<MediaCase> {};

// Generates media with the ffmpeg tool, decodes and converts it, records the converted bytes as
// the expectation, plays the same buffers through the consumer, then compares the WAV file with
// that record.
TEST_P(NullSinkMediaTest, WavEqualsTheConvertedPcmByteForByte) {
    const MediaCase& c = GetParam();
    const std::string base = ::testing::TempDir() + "/d2_sink_" + c.name + "_" + std::to_string(::getpid());
    // For the cases whose extension is .wav this is the same path as the sink's file, so decoding
    // has to be complete before the unit writes there.
    const std::string media = base + c.extension;
    const std::string wav = base + ".wav";
    const std::string command = std::string("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i \"") +
                                c.lavfiSource + "\" " + c.codecArgs + " '" + media + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    const std::vector<BufferRef> decoded = decodeAudio(media);
    ASSERT_FALSE(decoded.empty());
    const AudioFormat source = static_cast<const AudioBuffer&>(*decoded.front())._format;

    // The unit, the looper and the consumer share this one clock, so all of them see only the time
    // that the test advances.
    auto clock = std::make_shared<turbo::testkit::FakeClock>();
    ListSource queue;
    std::vector<uint8_t> expected;
    {
        // The block destroys the consumer before the file is read. The queue is declared outside
        // it because the consumer is given a plain pointer and must not outlive its source.
        auto units = std::make_shared<NullOutputUnitFactory>(NullOutputUnitOptions{clock, 1024, wav});
        LinuxAudioUnitPlaybackConsumer consumer(
            AudioUnitConsumerOptions{units, turbo::Looper::create("velora_AUnit", 0, clock), clock});
        // Must precede init, which derives the target format from it.
        consumer._sourceFormat = source;
        consumer.setBufferSource(&queue);
        ASSERT_EQ(consumer.init(), 0);
        ASSERT_EQ(consumer._targetFormat.channelCount(), c.targetChannels);
        ASSERT_EQ(consumer._targetFormat._sampleFormat, AudioFormat::SAMPLE_FMT_S16);

        // What the audio track player does: convert, then queue.
        velora::AudioFormatConverter converter(source, consumer._targetFormat);
        ASSERT_EQ(converter.init(), 0);
        // Records and queues the same buffer. The target is interleaved, so plane 0 holds all
        // channels: 1024 stereo frames of 16 bits are 1024 * 2 * 2 = 4096 bytes.
        auto queueConverted = [&](const BufferRef& converted) {
            if (!converted) return;
            const auto& audio = static_cast<const AudioBuffer&>(*converted);
            const uint64_t bytes = audio._sampleCount * audio._format.sampleSize() * audio._format.channelCount();
            expected.insert(expected.end(), audio._planes[0], audio._planes[0] + bytes);
            queue.push(converted);
        };
        for (const BufferRef& buffer : decoded) queueConverted(converter.convert(buffer));
        queueConverted(converter.drainConvert());
        ASSERT_FALSE(expected.empty());

        // Started only after everything is queued. A pull from a queue still being filled could
        // meet an early end of stream and put zeros between samples.
        ASSERT_TRUE(consumer.start());
        const int64_t periodUs = int64_t{1024} * 1000000 / consumer._targetFormat._sampleRate;
        // One second at 48000 Hz takes about 47 periods of 1024 frames. The bound ends the loop if
        // the queue never empties, and the check below then reports it.
        for (int period = 0; queue.left() > 0 && period < 10000; ++period) {
            ASSERT_TRUE(clock->waitForPending(1));
            clock->advanceUs(periodUs);
        }
        ASSERT_TRUE(clock->waitForPending(1));
        EXPECT_EQ(queue.left(), 0u);
        consumer.stop(true);
    }
    std::ifstream in(wav, std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Has to come before the comparison, since std::equal takes its length from expected alone and
    // would read past a shorter file. The 44 bytes are the plain PCM WAV header: 12 for RIFF, 24
    // for the format chunk, 8 for the data chunk header.
    ASSERT_GE(file.size(), 44u + expected.size());
    const std::vector<uint8_t> data(file.begin() + 44, file.end());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), data.begin()));
    // Whatever follows the last sample may only be the silence that pads a period after the end of
    // the stream.
    for (size_t i = expected.size(); i < data.size(); ++i) ASSERT_EQ(data[i], 0) << i;
    // A failed ASSERT returns before this point, so the files then stay in the temporary
    // directory.
    std::remove(media.c_str());
    std::remove(wav.c_str());
}

// The cases cover a 5.1 source reduced to two channels, a stereo source at 44100 Hz, and a mono
// float source that stays mono and only changes its sample format.
INSTANTIATE_TEST_SUITE_P(
    Sources, NullSinkMediaTest,
    ::testing::Values(
        MediaCase{"aac51",
                  "aevalsrc=sin(440*2*PI*t)|sin(550*2*PI*t)|sin(660*2*PI*t)|0.3*sin(60*2*PI*t)|sin(770*2*PI*t)|"
                  "sin(880*2*PI*t):s=48000:d=1:c=5.1",
                  "-c:a aac -b:a 256k", ".m4a", 2},
        MediaCase{"stereo44", "aevalsrc=sin(440*2*PI*t)|sin(660*2*PI*t):s=44100:d=1:c=stereo", "-c:a pcm_s16le", ".wav",
                  2},
        MediaCase{"mono", "sine=frequency=300:sample_rate=22050:duration=1", "-c:a pcm_f32le", ".wav", 1}),
    [](const ::testing::TestParamInfo<MediaCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace d2
