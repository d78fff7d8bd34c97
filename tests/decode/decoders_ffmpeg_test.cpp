// Fixtures made by make_decode_fixtures.sh are demuxed with libavformat (as
// the data source will) and decoded by the track decoders; every picture must
// match `ffmpeg -f framemd5` (time and hash), audio frames `ffprobe
// -show_frames` (count, time, samples), subtitles their source text.

#include <gtest/gtest.h>

#include <cstring>
#include <stdlib.h>
#include <sys/wait.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ostreo/r2/src/decoder/ff_compat.h"
#include "ostreo/r2/src/decoder/ffmpeg_decoders.h"
#include "ostreo/r2/src/decoder/nal_helper.h"
#include "ostreo/r2/src/buffer/ffmpeg_packet_buffer.h"
#include "ostreo/r2/src/buffer/media_meta_data.h"
#include "tests/support/media_reference.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/source_paths.h"

namespace velora::decodetest {
namespace {

// Runs a shell command and returns its standard output; error output reaches the result when the
// command itself redirects it with 2>&1. If popen fails, *status is left untouched, so callers
// that check it start from -1. A child ended by a signal also gives -1, since WIFEXITED is then
// false.
std::string decRun(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> chunk{};
  size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
  // The pipe has been read to its end before pclose waits for the child. Waiting earlier could
  // leave a child that still has output to write stuck on a full pipe or ended by SIGPIPE.
  const int raw = ::pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

// Function-local statics make the script run once per process, on the first call, and keep the
// scratch directory until the process exits. A failed run is remembered too, as an empty string,
// so callers assert that the result is not empty before building a path from it.
const std::string& decFixtureDir() {
  static const testsupport::ScratchDir scratch("decode_fixtures");
  static const std::string dir = [] {
    const std::string& d = scratch.path();
    int status = -1;
    // The directory is put in single quotes for the shell, and 2>&1 draws the script's messages
    // into decRun's discarded result instead of the test output.
    decRun(std::string(testsupport::SourceDir()) + "/tests/decode/make_decode_fixtures.sh '" + d + "' 2>&1", &status);
    return status == 0 ? d : std::string();
  }();
  return dir;
}

// Stands in for the player side that the decoders ask for data. The public fields are its whole
// state: DecInput::open fills stream and startUs, and a test sets meta or charset before decoding.
// It offers no settings object, and an option other than sub_charenc comes back empty.
class DecFakeAssistant : public MediaDecoderAssistant {
 public:
  // Hands out a reference to the field, so entries a test adds to meta after the assistant is
  // created are seen by the next reader.
  const MediaMetaData& assistantGetMetaData() const override { return meta; }
  AVStream* assistantGetAVStream() const override { return stream; }
  int64_t assistantGetStreamStartTimeUs() const override { return startUs; }
  void assistantNotifyDetectNoiseResult(float) override {}
  std::shared_ptr<VeloraSettings> assistantGetVeloraSettings() const override { return nullptr; }
  std::string getOptionValue(const std::string& key) const override { return key == "sub_charenc" ? charset : ""; }

  MediaMetaData meta;
  AVStream* stream = nullptr;
  // The stream's first timestamp in microseconds. DecInput::next subtracts it from packet times,
  // so a stream starting at 1400000 us still gives its first packet a time of 0.
  int64_t startUs = 0;
  std::string charset;
};

bool decIsPlaylist(const std::string& path) { return path.ends_with(".m3u8"); }

// What DecInput gives a packet without a pts (the cover art's picture).
constexpr int64_t kDecNoPacketTime = -1;

// Multiplies before dividing to keep precision, and the integer division drops the fraction: 1024
// ticks at 1/44100 are 1024000000 / 44100 = 23219, not 23220. The product v * num * 1000000 must
// fit in 64 bits. Expected and actual times that must match exactly have to share this rounding.
int64_t decToUs(int64_t v, AVRational tb) { return v * tb.num * 1000000 / tb.den; }

// One opened file with a codec context for its first stream of a type.
struct DecInput {
  // DecInput owns format and ctx and frees both in its destructor. Decoders receive ctx as a plain
  // pointer, so the tests declare the decoder after the DecInput; reverse destruction order then
  // ends the decoder first. Copying a DecInput would make two objects free the same contexts.
  AVFormatContext* format = nullptr;
  AVCodecContext* ctx = nullptr;
  const AVCodec* codec = nullptr;
  int index = -1;
  // A test that needs its own assistant must replace this before open(), because open() writes the
  // stream and start time into whichever assistant is held at that moment. The noise tests do so
  // with NoiseAssistant.
  std::shared_ptr<DecFakeAssistant> assistant = std::make_shared<DecFakeAssistant>();

  // Call once per object. On a false return the pointers set so far stay in place and the
  // destructor releases them. The codec context gets the stream's parameters but is not opened
  // here; that is left to the decoder's init() or to the test.
  bool open(const std::string& path, AVMediaType type) {
    // The local HLS copy keeps its key beside the playlist as "hls.key".
    AVDictionary* options = nullptr;
    // The option belongs to libavformat's HLS demuxer, which otherwise refuses files whose
    // extension is not on its list. It is set for playlists alone, as other demuxers do not know
    // it.
    if (decIsPlaylist(path)) av_dict_set(&options, "allowed_extensions", "ALL", 0);
    const int opened = avformat_open_input(&format, path.c_str(), nullptr, &options);
    // avformat_open_input takes out the entries it used and leaves the others in the dictionary,
    // so it is freed on success and on failure alike, before the result is looked at.
    av_dict_free(&options);
    if (opened < 0) return false;
    // Raw streams such as ADTS or AC-3 carry no global header, so libavformat has to read some
    // packets before the codec parameters copied below are complete. Those packets are buffered
    // and still come out of av_read_frame.
    if (avformat_find_stream_info(format, nullptr) < 0) return false;
    index = av_find_best_stream(format, type, -1, -1, nullptr, 0);
    if (index < 0) return false;
    AVStream* s = format->streams[index];
    codec = avcodec_find_decoder(s->codecpar->codec_id);
    ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, s->codecpar);
    // Packet timestamps count in the stream's time base, which avcodec_parameters_to_context does
    // not copy, so the context is told separately.
    ffcompat::setPktTimebase(ctx, s->time_base);
    assistant->stream = s;
    // A stream without a known start time counts from 0. Otherwise AV_NOPTS_VALUE, a huge negative
    // number, would be subtracted from the packet times.
    assistant->startUs = s->start_time != AV_NOPTS_VALUE ? decToUs(s->start_time, s->time_base) : 0;
    return codec != nullptr;
  }
  // The next packet of the stream wrapped as the data source does, or an
  // empty (draining) packet at the end.
  turbo::refcount_ptr<MediaBuffer> next(bool* end) {
    // The packet is not freed in this function: on both return paths it goes on inside the
    // FFmpegPacketBuffer.
    AVPacket* p = av_packet_alloc();
    // Stops on a negative result, which covers a read error as well as the end of the file.
    // Callers see both as the end of the stream.
    while (av_read_frame(format, p) >= 0) {
      if (p->stream_index == index) {
        const AVRational tb = format->streams[index]->time_base;
        // A packet time is its pts in microseconds less the stream's start. A packet without a pts
        // gets -1, which can't be mistaken for the first packet's time of 0; the cover art check
        // counts on this value.
        const int64_t t = p->pts != AV_NOPTS_VALUE ? decToUs(p->pts, tb) - assistant->startUs : kDecNoPacketTime;
        return turbo::refcount_ptr<MediaBuffer>(
            new FFmpegPacketBuffer(p, t, p->duration > 0 ? decToUs(p->duration, tb) : 0));
      }
      // Packets of other streams are released before the same AVPacket is filled again; without
      // this their payload would leak.
      av_packet_unref(p);
    }
    *end = true;
    // A packet without data tells libavcodec to drain its delayed frames. *end is set to true here
    // and not reset elsewhere in the function, so the caller starts it at false and may pass this
    // buffer on or drop it, depending on whether it wants the drain.
    return turbo::refcount_ptr<MediaBuffer>(new FFmpegPacketBuffer(p, 0, 0));
  }
  // Both calls accept a pointer to null and set it to null afterwards, so this also works when
  // open() failed halfway or was not called.
  ~DecInput() {
    avcodec_free_context(&ctx);
    avformat_close_input(&format);
  }
};

// Decodes the whole first video stream and lists each picture's time and hash in output order. It
// returns an empty list if the file does not open, and the pictures so far if a decoder error
// occurs; the caller's comparison of counts then shows the loss.
std::vector<testsupport::VideoFrameLine> decDecodeVideo(const std::string& path) {
  DecInput input;
  std::vector<testsupport::VideoFrameLine> got;
  if (!input.open(path, AVMEDIA_TYPE_VIDEO)) return got;
  FFmpegVideoDecoder decoder(input.assistant, input.ctx, input.codec, 0);
  EXPECT_EQ(decoder.init(), 0);
  bool end = false;
  bool drained = false;
  while (!drained) {
    // next() sets end in the same call that returns the empty packet, so that packet still reaches
    // the decoder once. Later rounds send nothing and just pull what is left.
    if (!end) decoder.setRawBuffer(input.next(&end));
    for (;;) {
      // One packet may give no picture or several, because B-frames are held back for reordering.
      // Pulling goes on until the decoder says it has none.
      turbo::refcount_ptr<MediaBuffer> b = decoder.getDecodedBuffer();
      if (b->getFlags() == MediaBuffer::FLAG_NO_BUFFER) {
        // FLAG_NO_BUFFER means "feed me more" while packets remain, and "empty" once the draining
        // packet has gone in. Copying end here tells the two cases apart.
        drained = end;
        break;
      }
      EXPECT_TRUE(b->isDataBuffer()) << "error " << b->getErrorCode();
      // ASSERT macros return without a value and so can't be used in a function that returns a
      // vector; the failure is recorded by EXPECT above and the function leaves by hand.
      if (!b->isDataBuffer()) return got;
      got.push_back({b->getTimeUs(), testsupport::PictureMd5(static_cast<const FFmpegVideoBuffer&>(*b)._frame)});
    }
  }
  decoder.stop();
  return got;
}

// A fatal failure in SetUp keeps gtest from running the test body, so a broken fixture script
// gives one clear message per case instead of failed opens.
class DecodeFixtureTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { ASSERT_FALSE(decFixtureDir().empty()) << "fixture script failed"; }
};

TEST_P(DecodeFixtureTest, PicturesEqualFfmpegFrameMd5) {
  const std::string path = decFixtureDir() + "/" + GetParam();
  const std::vector<testsupport::VideoFrameLine> want =
      testsupport::FrameMd5Of(path, decIsPlaylist(path) ? "-allowed_extensions ALL" : "");
  const std::vector<testsupport::VideoFrameLine> got = decDecodeVideo(path);
  // An ffmpeg that could not run would give an empty reference list. Without this check, two empty
  // lists would compare equal and the test would pass having compared nothing.
  ASSERT_FALSE(want.empty());
  // Must be fatal: the loop below indexes got up to want.size().
  ASSERT_EQ(got.size(), want.size());
  // A picture without any timestamp (the cover art's) is placed one default
  // frame duration after its packet's time; ffmpeg puts it at 0.
  const bool untimed = std::string(GetParam()) == "cover_art.m4a";
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].md5, want[i].md5) << "frame " << i;
    if (untimed) {
      // The packet time is -1, so the expected value is -1 + 40000 = 39999 us. The exact
      // comparison also catches a decoder that treats the marker as time 0, which would give
      // 40000.
      EXPECT_EQ(got[i].timeUs, kDecNoPacketTime + 40000) << "frame " << i;
      continue;
    }
    // framemd5 rounds to its own time base (1/fps); ours keeps the stream's.
    EXPECT_NEAR(static_cast<double>(got[i].timeUs), static_cast<double>(want[i].timeUs), 1000.0) << "frame " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DecodeFixtureTest,
                         ::testing::Values("h264_bframes.mp4", "hevc.mp4", "hevc_10bit.mp4", "interlaced.mp4",
                                           "sar_4_3.mp4", "rotate_90.mp4", "rotate_270.mp4", "letterbox.mp4",
                                           "cover_art.m4a", "hls_aes.m3u8"));

struct DecAudioLine {
  int64_t timeUs;
  int samples;
};

// The subclass keeps the inherited SetUp but gives gtest a suite of its own, so the audio files
// can be listed separately from the video ones.
class DecodeAudioFixtureTest : public DecodeFixtureTest {};

TEST_P(DecodeAudioFixtureTest, FramesEqualFfprobe) {
  const std::string path = decFixtureDir() + "/" + GetParam();
  DecInput input;
  ASSERT_TRUE(input.open(path, AVMEDIA_TYPE_AUDIO));
  const AVRational tb = input.format->streams[input.index]->time_base;
  std::vector<DecAudioLine> want;
  {
    // ffprobe prints one "pts,nb_samples" line per frame. A line that does not start with two
    // numbers, such as one with N/A for the time, is left out by the sscanf count. With a 1/44100
    // time base and a start of 0, "1024,1024" becomes 23219 us and 1024 samples.
    std::istringstream in(
        decRun("ffprobe -v error -select_streams a:0 -show_entries frame=pts,nb_samples -of csv=p=0 '" + path + "'"));
    for (std::string line; std::getline(in, line);) {
      long long pts = 0;
      int samples = 0;
      if (std::sscanf(line.c_str(), "%lld,%d", &pts, &samples) == 2)
        want.push_back({decToUs(pts, tb) - input.assistant->startUs, samples});
    }
  }
  FFmpegAudioDecoder decoder(input.assistant, input.ctx, input.codec);
  ASSERT_EQ(decoder.init(), 0);
  std::vector<DecAudioLine> got;
  bool end = false;
  while (!end) {
    turbo::refcount_ptr<MediaBuffer> packet = input.next(&end);
    // The empty packet is dropped on purpose, so the decoder is not drained and its delayed frames
    // stay inside. The count checks after the loop allow for this.
    if (end) break;
    decoder.setRawBuffer(packet);
    // The pull ends on whatever is not data, an error as well as FLAG_NO_BUFFER. Frames lost to an
    // error show up below as a count or time mismatch.
    for (turbo::refcount_ptr<MediaBuffer> b = decoder.getDecodedBuffer(); b->isDataBuffer();
         b = decoder.getDecodedBuffer()) {
      const auto& audio = static_cast<const AudioBuffer&>(*b);
      got.push_back({b->getTimeUs(), static_cast<int>(audio._sampleCount)});
    }
  }
  ASSERT_FALSE(want.empty());
  // The decoder's delay keeps the last frames until a drain; the rest must match.
  ASSERT_LE(got.size(), want.size());
  // At most two frames may be missing. Adding 2 to the left side avoids want.size() - 2, which
  // would wrap to a huge unsigned number for a reference of one frame.
  ASSERT_GE(got.size() + 2, want.size());
  // A buffer takes its frame's own time, as ffprobe lists it: a decoder that
  // holds packets back gives frames later than their packets, and a frame
  // trimmed by the encoder's priming samples (Opus pre-skip) starts past them.
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].samples, want[i].samples) << "frame " << i;
    // Equality is exact here, unlike the video check, since the reference comes from the stream's
    // own time base and not from one framemd5 has rounded to.
    EXPECT_EQ(got[i].timeUs, want[i].timeUs) << "frame " << i;
  }
  // The flag is expected to stay false when each packet holds one frame; TwoFramesInOnePacket
  // checks the opposite case.
  EXPECT_FALSE(decoder.multiFramesInPacket());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DecodeAudioFixtureTest,
                         ::testing::Values("aac.m4a", "ac3.ac3", "opus.ogg", "six_channels_no_mask.nut"));

// Two ADTS frames in one packet: the one-call contract hands out two frames
// whose byte counts add up to the packet, and the audio decoder two buffers
// with the packet's time.
TEST(DecodeLegacyAudioTest, TwoFramesInOnePacket) {
  ASSERT_FALSE(decFixtureDir().empty());
  const std::string adts = decFixtureDir() + "/two_frames.adts";
  // ADTS puts a header in front of each AAC frame, which is what lets two packets be glued
  // together and still be told apart. The command's status is not read; a failed remux shows when
  // open() fails on the file.
  decRun("ffmpeg -nostdin -v error -y -i '" + decFixtureDir() + "/aac.m4a' -c copy -f adts '" + adts + "'");
  DecInput input;
  ASSERT_TRUE(input.open(adts, AVMEDIA_TYPE_AUDIO));
  bool end = false;
  turbo::refcount_ptr<MediaBuffer> a = input.next(&end);
  turbo::refcount_ptr<MediaBuffer> b = input.next(&end);
  ASSERT_FALSE(end);
  // pa and pb point to the packets held by a and b, so both buffers have to stay alive until the
  // bytes are copied.
  AVPacket* pa = packetOf(a.get());
  AVPacket* pb = packetOf(b.get());
  AVPacket* joined = av_packet_alloc();
  // av_new_packet allocates the payload plus the zeroed padding that libavcodec's readers need
  // past the end, which a plain array of pa->size + pb->size bytes would lack.
  ASSERT_EQ(av_new_packet(joined, pa->size + pb->size), 0);
  std::memcpy(joined->data, pa->data, static_cast<size_t>(pa->size));
  std::memcpy(joined->data + pa->size, pb->data, static_cast<size_t>(pb->size));
  joined->pts = pa->pts;
  joined->flags = AV_PKT_FLAG_KEY;

  // The one-call contract is tried first on the bare context, so it is opened by hand. The same
  // context later goes to FFmpegAudioDecoder, whose init() is expected to succeed on it although
  // it is already open.
  ASSERT_EQ(avcodec_open2(input.ctx, input.codec, nullptr), 0);
  ffcompat::LegacyCodec legacy;
  AVFrame* frame = av_frame_alloc();
  // The clone shares the payload but has its own data and size fields. Moving them forward below
  // leaves joined intact for the second half of the test.
  AVPacket* view = av_packet_clone(joined);
  int frames = 0;
  int used = 0;
  // Eight rounds are far more than two frames need; the limit ends the loop even if a call reports
  // a frame while consuming nothing.
  for (int guard = 0; guard < 8 && view->size > 0; ++guard) {
    int got = 0;
    const int ret = legacy.decodeAudio(input.ctx, frame, &got, view);
    ASSERT_GE(ret, 0);
    if (got == 0) break;
    ++frames;
    if (frames == 1) {
      // The first call must leave bytes over. If it took the whole packet, the second frame could
      // not be handed out by a later call.
      EXPECT_LT(ret, view->size);
    }
    used += ret;
    // Steps past the consumed bytes. With frames of 200 and 210 bytes, view->size goes 410, 210, 0
    // and used ends at 410, the size of joined.
    view->data += ret;
    view->size -= ret;
  }
  av_packet_free(&view);
  av_frame_free(&frame);
  EXPECT_EQ(frames, 2);
  EXPECT_EQ(used, joined->size);
  // Drops what the manual decoding left in the context, so the decoder built next does not
  // continue from those two frames.
  avcodec_flush_buffers(input.ctx);

  FFmpegAudioDecoder decoder(input.assistant, input.ctx, input.codec);
  ASSERT_EQ(decoder.init(), 0);
  const int64_t packetUs =
      decToUs(joined->pts, input.format->streams[input.index]->time_base) - input.assistant->startUs;
  // The buffer's own time 777 and length 46000 differ from the expected results. The checks below
  // therefore pass only if the decoder derives times from the packet's pts and lengths from the
  // sample count. The buffer carries joined from here on, so the test does not free it.
  decoder.setRawBuffer(turbo::refcount_ptr<MediaBuffer>(new FFmpegPacketBuffer(joined, 777, 46000)));
  turbo::refcount_ptr<MediaBuffer> first = decoder.getDecodedBuffer();
  turbo::refcount_ptr<MediaBuffer> second = decoder.getDecodedBuffer();
  ASSERT_TRUE(first->isDataBuffer());
  ASSERT_TRUE(second->isDataBuffer());
  // Each frame its own time and length from its samples: the first at the
  // packet's timestamp, the second where the first ends.
  const auto& head = static_cast<const AudioBuffer&>(*first);
  const int64_t rate = head._format._sampleRate;
  // Rounds to the nearest microsecond by adding half the rate: for 1024 samples at 44100 Hz,
  // (1024000000 + 22050) / 44100 = 23220. Plain division would give 23219 and the duration check
  // would be off by one.
  const int64_t headUs = (static_cast<int64_t>(head._sampleCount) * 1000000 + rate / 2) / rate;
  EXPECT_EQ(first->getTimeUs(), packetUs);
  EXPECT_EQ(first->getDurationUs(), headUs);
  EXPECT_EQ(second->getTimeUs(), packetUs + headUs);
  EXPECT_EQ(second->getDurationUs(), headUs);
  EXPECT_TRUE(decoder.multiFramesInPacket());
  EXPECT_EQ(decoder.getDecodedBuffer()->getFlags(), MediaBuffer::FLAG_NO_BUFFER);
}

// Text subtitles (SubRip and ASS in Matroska, mov_text in MP4) come out as text items
// at their start times; the end of the data gives no picture and no crash.
TEST(DecodeSubtitleTest, TextSubtitlesKeepTheirTextAndTimes) {
  ASSERT_FALSE(decFixtureDir().empty());
  for (const char* name : {"subtitles.mkv", "mov_text.mp4", "subtitles_ass.mkv"}) {
    DecInput input;
    ASSERT_TRUE(input.open(decFixtureDir() + "/" + name, AVMEDIA_TYPE_SUBTITLE)) << name;
    input.assistant->charset = "";
    FFmpegSubtitleDecoder decoder(input.assistant, input.ctx, input.codec);
    ASSERT_EQ(decoder.init(), 0) << name;
    std::vector<std::pair<int64_t, std::string>> got;
    bool end = false;
    while (true) {
      turbo::refcount_ptr<MediaBuffer> packet = input.next(&end);
      if (end) break;
      decoder.setRawBuffer(packet);
      turbo::refcount_ptr<MediaBuffer> b = decoder.getDecodedBuffer();
      // A packet that gives no subtitle is passed over; the count after the loop still requires
      // exactly two.
      if (!b->isDataBuffer()) continue;
      auto& sub = static_cast<SubtitleBuffer&>(*b);
      ASSERT_FALSE(sub._items.empty());
      got.emplace_back(b->getTimeUs(), sub._items[0]->_text);
    }
    // Fatal, because the lines below read got[0] and got[1] directly.
    ASSERT_EQ(got.size(), 2u) << name;
    EXPECT_EQ(got[0].first, 100000) << name;
    // Looks for the words inside the text instead of comparing whole strings, so formatting that
    // one of the three codecs adds around them does not matter.
    EXPECT_NE(got[0].second.find("first line"), std::string::npos) << name << ": " << got[0].second;
    EXPECT_EQ(got[1].first, 500000) << name;
    EXPECT_NE(got[1].second.find("second"), std::string::npos) << name;
    // Asking again without a new packet must report "nothing", not repeat the last subtitle. The
    // empty end packet was not passed on in this test.
    EXPECT_EQ(decoder.getDecodedBuffer()->getFlags(), MediaBuffer::FLAG_NO_BUFFER);
  }
}

}  // namespace
}  // namespace velora::decodetest

namespace velora::decodetest {
namespace {

// On real x264 and x265 packets: the key test agrees with the demuxer's key
// flags (which ffprobe shows), and every packet found droppable carries a B
// picture that ffprobe reports at that time.
TEST(DecodeNalHelperTest, RealPackets) {
  ASSERT_FALSE(decFixtureDir().empty());
  for (const char* name : {"h264_bframes.mp4", "hevc.mp4"}) {
    const std::string path = decFixtureDir() + "/" + name;
    // Both maps use the pts in the stream's own units as key, which is the value ffprobe prints
    // and also the one in AVPacket::pts. The microsecond time of the packet buffer would not
    // match.
    std::map<long long, std::string> pictTypes;
    std::map<long long, bool> keyFlags;
    {
      std::istringstream frames(
          decRun("ffprobe -v error -select_streams v:0 -show_entries "
                 "frame=pts,pict_type -of csv=p=0 '" +
                 path + "'"));
      for (std::string line; std::getline(frames, line);) {
        long long pts = 0;
        char type[8] = {};
        // %7s leaves room for the terminating zero in the 8-byte array.
        if (std::sscanf(line.c_str(), "%lld,%7s", &pts, type) == 2) pictTypes[pts] = type;
      }
      std::istringstream packets(
          decRun("ffprobe -v error -select_streams v:0 -show_entries "
                 "packet=pts,flags -of csv=p=0 '" +
                 path + "'"));
      for (std::string line; std::getline(packets, line);) {
        long long pts = 0;
        char flags[8] = {};
        // ffprobe writes packet flags as a short string whose first character is K for a key
        // packet.
        if (std::sscanf(line.c_str(), "%lld,%7s", &pts, flags) == 2) keyFlags[pts] = flags[0] == 'K';
      }
    }
    DecInput input;
    ASSERT_TRUE(input.open(path, AVMEDIA_TYPE_VIDEO)) << name;
    // The context has the stream's parameters, extradata included, but has not been opened:
    // nothing here decodes, and the helper judges packets from their bytes.
    NalHelper helper(input.ctx);
    int packets = 0;
    int keys = 0;
    int droppable = 0;
    bool end = false;
    for (turbo::refcount_ptr<MediaBuffer> b = input.next(&end); !end; b = input.next(&end)) {
      AVPacket* p = packetOf(b.get());
      // Checks for presence before the lookups with [] below, which would insert a default false
      // for an unknown pts and hide the mismatch. It also keeps the map's size meaningful for the
      // final count.
      ASSERT_EQ(keyFlags.count(p->pts), 1u) << name << " pts " << p->pts;
      const bool key = helper.checkKeyPacket(p);
      EXPECT_EQ(key, keyFlags[p->pts]) << name << " pts " << p->pts;
      keys += key ? 1 : 0;
      if (helper.checkPacketDroppable(p)) {
        ++droppable;
        // A pts that ffprobe did not list as a frame gives an empty string here and fails the
        // comparison too.
        EXPECT_EQ(pictTypes[p->pts], "B") << name << " pts " << p->pts;
        EXPECT_FALSE(key) << name;
      }
      ++packets;
    }
    // Equal counts show that no packet was skipped and that no two packets shared a pts, since
    // duplicates would have collapsed in the map.
    EXPECT_EQ(packets, static_cast<int>(keyFlags.size())) << name;
    // At least two key packets and one droppable packet are required. A helper that accepts just
    // the first packet, or finds nothing droppable, would otherwise pass.
    EXPECT_GE(keys, 2) << name;
    EXPECT_GT(droppable, 0) << name;
  }
}

}  // namespace
}  // namespace velora::decodetest

#include "ostreo/r2/src/buffer/media_buffer_queue.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/r2/src/track/decode_loop.h"
#include "ostreo/turbo/test_support.h"
#include "tests/support/fuzz_input.h"

namespace velora::decodetest {
namespace {

// Feeds the seeds and their mutations (bytes flipped, cut or repeated) to a
// decoder, a few pulls per packet; answers how many buffers came back.
int decFeedMutated(MediaDecoder& decoder, const std::vector<std::string>& seeds) {
  // The log level is global to the process. It is silenced for the flood of expected decode errors
  // and set back to AV_LOG_INFO, libavutil's default, at the end.
  av_log_set_level(AV_LOG_QUIET);
  int64_t t = 0;
  int answers = 0;
  testsupport::fuzzinput::ForEachInput(seeds, [&](const std::string& bytes) {
    AVPacket* p = av_packet_alloc();
    if (av_new_packet(p, static_cast<int>(bytes.size())) < 0) {
      // On a failed allocation the packet has not been given to a buffer yet, so it is freed here.
      // The input is skipped and t does not move.
      av_packet_free(&p);
      return;
    }
    if (!bytes.empty()) std::memcpy(p->data, bytes.data(), bytes.size());
    p->pts = t;
    p->flags = AV_PKT_FLAG_KEY;
    // Times rise by 40000 us per input, so the third one is at 80000, giving the decoder
    // increasing timestamps however damaged the bytes are.
    decoder.setRawBuffer(turbo::refcount_ptr<MediaBuffer>(new FFmpegPacketBuffer(p, t, 40000)));
    t += 40000;
    // A codec that keeps refusing input stays bounded.
    for (int k = 0; k < 4; ++k) {
      turbo::refcount_ptr<MediaBuffer> out = decoder.getDecodedBuffer();
      // Inside the lambda a fatal failure ends the current input, not the whole function; the next
      // input is still fed.
      ASSERT_TRUE(out);
      // Markers and errors count as answers as well as data, so an input that reaches the decoder
      // adds at least one and at most four.
      ++answers;
      if (out->getFlags() == MediaBuffer::FLAG_NO_BUFFER) break;
    }
  });
  av_log_set_level(AV_LOG_INFO);
  return answers;
}

// Packets of the fixtures with bytes flipped, cut or repeated go through the
// decoders: every answer is a buffer or a marker, nothing reads out of bounds
// (ASan, UBSan) and nothing hangs.
TEST(DecodeFuzzTest, MutatedFixturePackets) {
  ASSERT_FALSE(decFixtureDir().empty());
  const struct {
    const char* file;
    AVMediaType type;
  } inputs[] = {{"h264_bframes.mp4", AVMEDIA_TYPE_VIDEO},
                {"hevc.mp4", AVMEDIA_TYPE_VIDEO},
                {"aac.m4a", AVMEDIA_TYPE_AUDIO},
                {"ac3.ac3", AVMEDIA_TYPE_AUDIO},
                {"subtitles.mkv", AVMEDIA_TYPE_SUBTITLE},
                {"mov_text.mp4", AVMEDIA_TYPE_SUBTITLE},
                {"subtitles_ass.mkv", AVMEDIA_TYPE_SUBTITLE}};
  for (const auto& in : inputs) {
    DecInput input;
    ASSERT_TRUE(input.open(decFixtureDir() + "/" + in.file, in.type)) << in.file;
    std::vector<std::string> seeds;
    bool end = false;
    // Collects up to 12 payloads, copied into strings because the packet goes away when b is
    // replaced. The !end test keeps the empty draining packet out of the seeds.
    for (auto b = input.next(&end); !end && seeds.size() < 12; b = input.next(&end)) {
      const AVPacket* p = packetOf(b.get());
      seeds.emplace_back(reinterpret_cast<const char*>(p->data), static_cast<size_t>(p->size));
    }
    ASSERT_FALSE(seeds.empty()) << in.file;
    std::unique_ptr<MediaDecoder> decoder;
    if (in.type == AVMEDIA_TYPE_VIDEO)
      decoder = std::make_unique<FFmpegVideoDecoder>(input.assistant, input.ctx, input.codec, 0);
    if (in.type == AVMEDIA_TYPE_AUDIO)
      decoder = std::make_unique<FFmpegAudioDecoder>(input.assistant, input.ctx, input.codec);
    if (in.type == AVMEDIA_TYPE_SUBTITLE)
      decoder = std::make_unique<FFmpegSubtitleDecoder>(input.assistant, input.ctx, input.codec);
    ASSERT_EQ(decoder->init(), 0) << in.file;
    // Twelve seeds with a single answer apiece would give 12 and fail, so the result must exceed
    // what one answer per seed can reach.
    EXPECT_GT(decFeedMutated(*decoder, seeds), static_cast<int>(seeds.size())) << in.file;
    decoder->stop();
  }
}

// A host with nothing behind it: no player, no statistics and no replacement decoder to switch to.
// Tasks posted to the decode queue run at once in the caller, which keeps the whole test on one
// thread and makes each pass complete when it returns.
class DecLoopHost : public DecodeLoopHost {
 public:
  void onTrackDropPacketsInRawBuffer(int32_t, int64_t) override {}
  void onAVTrackDroppingFinished() override {}
  void notifyFirstDecodedFrameTimeUs(int64_t, bool) override {}
  bool seekToInner(int64_t) override { return false; }
  bool hasPlayer() const override { return false; }
  std::shared_ptr<MediaDecoder> createAndInitFFmpegDecoder() override { return nullptr; }
  std::shared_ptr<VeloraStat> stat() override { return nullptr; }
  void postToDecodeQueue(std::function<void()> task) override { task(); }
};

// The same mutated packets through a track's decode loop (skips, lag and
// size checks, output fix-ups) with the software decoders: every packet is
// taken, and the end of the stream still comes out of the decoded queue.
TEST(DecodeFuzzTest, MutatedPacketsThroughTheDecodeLoop) {
  ASSERT_FALSE(decFixtureDir().empty());
  const struct {
    const char* file;
    AVMediaType type;
  } inputs[] = {{"h264_bframes.mp4", AVMEDIA_TYPE_VIDEO}, {"hevc.mp4", AVMEDIA_TYPE_VIDEO},
                {"aac.m4a", AVMEDIA_TYPE_AUDIO},          {"opus.ogg", AVMEDIA_TYPE_AUDIO},
                {"subtitles.mkv", AVMEDIA_TYPE_SUBTITLE}, {"subtitles_ass.mkv", AVMEDIA_TYPE_SUBTITLE},
                {"mov_text.mp4", AVMEDIA_TYPE_SUBTITLE}};
  for (const auto& in : inputs) {
    DecInput input;
    ASSERT_TRUE(input.open(decFixtureDir() + "/" + in.file, in.type)) << in.file;
    std::vector<std::string> seeds;
    bool end = false;
    for (auto b = input.next(&end); !end && seeds.size() < 8; b = input.next(&end)) {
      const AVPacket* p = packetOf(b.get());
      seeds.emplace_back(reinterpret_cast<const char*>(p->data), static_cast<size_t>(p->size));
    }
    std::shared_ptr<MediaDecoder> decoder;
    if (in.type == AVMEDIA_TYPE_VIDEO)
      decoder = std::make_shared<FFmpegVideoDecoder>(input.assistant, input.ctx, input.codec, 0);
    if (in.type == AVMEDIA_TYPE_AUDIO)
      decoder = std::make_shared<FFmpegAudioDecoder>(input.assistant, input.ctx, input.codec);
    if (in.type == AVMEDIA_TYPE_SUBTITLE)
      decoder = std::make_shared<FFmpegSubtitleDecoder>(input.assistant, input.ctx, input.codec);
    ASSERT_EQ(decoder->init(), 0) << in.file;
    MediaBufferQueue raw(0, 0, 0);
    MediaBufferQueue decoded(0, 0, 0);
    DecLoopHost host;
    {
      // The loop works on the two queues, the host and the assistant's metadata declared outside
      // this block. The block ends the loop before decoder->stop() is called, so no loop still
      // holds the decoder in use at that point.
      DecodeLoop loop(host, input.format->streams[input.index], input.ctx, raw, decoded, input.assistant->meta);
      loop.setDecoder(decoder);
      loop.setRunning(true, true);
      bool sawEnd = false;
      // Runs passes until the raw queue is empty, then empties the decoded queue and notes whether
      // the end marker came by. The limit of 64 turns a loop that stops taking input into a failed
      // check instead of a hang. Calling it after each input keeps both queues short.
      const auto runLoop = [&] {
        // Each pass takes at most one buffer; a drain may add a few.
        for (int guard = 0; guard < 64 && !raw._buffers.empty(); ++guard) loop.pass();
        EXPECT_TRUE(raw._buffers.empty()) << in.file;
        while (!decoded._buffers.empty()) {
          if (decoded.getNoBlock()->getFlags() == MediaBuffer::FLAG_END_OF_STREAM) sawEnd = true;
        }
      };
      av_log_set_level(AV_LOG_QUIET);
      int64_t t = 0;
      testsupport::fuzzinput::ForEachInput(seeds, [&](const std::string& bytes) {
        AVPacket* p = av_packet_alloc();
        if (av_new_packet(p, static_cast<int>(bytes.size())) < 0) {
          av_packet_free(&p);
          return;
        }
        if (!bytes.empty()) std::memcpy(p->data, bytes.data(), bytes.size());
        p->pts = t;
        // Every fourth input is flagged as a key packet: t / 40000 is the input's index, so t =
        // 160000 gives 4 % 4 = 0 and a key, while t = 200000 gives 1 and none. The loop's skipping
        // logic thus sees both kinds.
        p->flags = (t / 40000) % 4 == 0 ? AV_PKT_FLAG_KEY : 0;
        raw.put(turbo::refcount_ptr<MediaBuffer>(new FFmpegPacketBuffer(p, t, 40000)));
        t += 40000;
        runLoop();
      });
      // The end marker travels through the same raw queue behind the mutated packets, with the
      // time just after the last one. It has to come out even if the input before it was rubbish.
      raw.put(MediaBuffer::createFlagedMediaBuffer(MediaBuffer::FLAG_END_OF_STREAM, t));
      runLoop();
      av_log_set_level(AV_LOG_INFO);
      EXPECT_TRUE(sawEnd) << in.file;
    }
    decoder->stop();
  }
}

// DVD subtitle packets that libavcodec encodes (bitmaps of several sizes and
// places), mutated, through the subtitle decoder's RGBA conversion.
TEST(DecodeFuzzTest, MutatedDvdSubtitlePackets) {
  const AVCodec* encoderCodec = avcodec_find_encoder(AV_CODEC_ID_DVD_SUBTITLE);
  ASSERT_NE(encoderCodec, nullptr);
  AVCodecContext* enc = avcodec_alloc_context3(encoderCodec);
  enc->width = 320;
  enc->height = 240;
  enc->time_base = {1, 1000};
  ASSERT_EQ(avcodec_open2(enc, encoderCodec, nullptr), 0);
  std::vector<std::string> seeds;
  // Three shapes as width, height, x, y. The last one reaches 250 + 64 = 314 and 200 + 30 = 230,
  // close to the corner of the 320x240 picture but still inside it.
  for (const auto [w, h, x, y] : {std::array{16, 8, 40, 200}, std::array{2, 2, 0, 0}, std::array{64, 30, 250, 200}}) {
    std::vector<uint8_t> indexes(static_cast<size_t>(w * h));
    // Cycles through the indexes 1, 2, 3, leaving out the transparent entry 0, so each bitmap has
    // changing colours within a row.
    for (size_t i = 0; i < indexes.size(); ++i) indexes[i] = static_cast<uint8_t>(1 + i % 3);
    uint32_t palette[4] = {0x00000000u, 0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu};
    AVSubtitleRect rect{};
    rect.x = x;
    rect.y = y;
    rect.w = w;
    rect.h = h;
    rect.nb_colors = 4;
    rect.type = SUBTITLE_BITMAP;
    rect.data[0] = indexes.data();
    rect.data[1] = reinterpret_cast<uint8_t*>(palette);
    rect.linesize[0] = w;
    AVSubtitleRect* rects[1] = {&rect};
    // The subtitle points to the rectangle, indexes and palette on the stack or in vectors; the
    // encoder just reads them. avsubtitle_free must not be called on it, because it would try to
    // free that memory.
    AVSubtitle sub{};
    sub.num_rects = 1;
    sub.rects = rects;
    sub.end_display_time = 1000;
    std::vector<uint8_t> bytes(65536);
    const int n = avcodec_encode_subtitle(enc, bytes.data(), static_cast<int>(bytes.size()), &sub);
    ASSERT_GT(n, 0);
    // Keeps the n bytes the encoder wrote, not the 65536 of the scratch buffer, whose zero tail
    // would otherwise be mutated along with the packet.
    seeds.emplace_back(reinterpret_cast<const char*>(bytes.data()), static_cast<size_t>(n));
  }
  avcodec_free_context(&enc);

  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_DVD_SUBTITLE);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  // No demuxer is involved, so the picture size that a stream's parameters would bring is set by
  // hand.
  ctx->width = 320;
  ctx->height = 240;
  {
    // This context belongs to the test, not to a DecInput. The inner block destroys the decoder
    // before avcodec_free_context releases the context it uses.
    FFmpegSubtitleDecoder decoder(std::make_shared<DecFakeAssistant>(), ctx, codec);
    ASSERT_EQ(decoder.init(), 0);
    EXPECT_GT(decFeedMutated(decoder, seeds), static_cast<int>(seeds.size()));
    decoder.stop();
  }
  avcodec_free_context(&ctx);
}

}  // namespace
}  // namespace velora::decodetest

#include "ostreo/r2/src/track/track_setup.h"
#include "ostreo/r2/src/decoder/ffmpeg_audio_filter.h"

namespace velora::decodetest {
namespace {

// Returns ffprobe's "key=value" lines for one stream as a map; "codec_name=aac" becomes codec_name
// -> aac. The first value of a key wins, so a stream that ffprobe prints twice does not overwrite
// the earlier one. A property that was not printed is absent, and reading it with [] gives an
// empty string.
std::map<std::string, std::string> decProbeStream(const std::string& path, const char* selector) {
  std::map<std::string, std::string> out;
  std::istringstream in(decRun(std::string("ffprobe -v error ") +
                               (decIsPlaylist(path) ? "-allowed_extensions ALL " : "") + "-select_streams " + selector +
                               " -show_entries stream=codec_name,width,height,sample_aspect_ratio,sample_rate,"
                               "channels,avg_frame_rate,r_frame_rate:stream_side_data=rotation -of default=nw=1 '" +
                               path + "'"));
  for (std::string line; std::getline(in, line);) {
    // Splits at the first equals sign, so a value may contain further ones. Lines without the sign
    // are ignored.
    const size_t eq = line.find('=');
    if (eq != std::string::npos && out.count(line.substr(0, eq)) == 0) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// The track's metadata keys against ffprobe's view of the same stream: sizes,
// display size with the sample aspect ratio and rotation, codec, audio format.
TEST(DecodeTrackSetupTest, MetaDataMatchesFfprobe) {
  ASSERT_FALSE(decFixtureDir().empty());
  const struct {
    const char* file;
    AVMediaType type;
    const char* selector;
  } cases[] = {{"h264_bframes.mp4", AVMEDIA_TYPE_VIDEO, "v:0"},
               {"rotate_90.mp4", AVMEDIA_TYPE_VIDEO, "v:0"},
               {"rotate_270.mp4", AVMEDIA_TYPE_VIDEO, "v:0"},
               {"sar_4_3.mp4", AVMEDIA_TYPE_VIDEO, "v:0"},
               {"hevc_10bit.mp4", AVMEDIA_TYPE_VIDEO, "v:0"},
               {"cover_art.m4a", AVMEDIA_TYPE_VIDEO, "v:0"},
               {"hls_aes.m3u8", AVMEDIA_TYPE_VIDEO, "v:0"},
               {"aac.m4a", AVMEDIA_TYPE_AUDIO, "a:0"},
               {"ac3.ac3", AVMEDIA_TYPE_AUDIO, "a:0"},
               {"opus.ogg", AVMEDIA_TYPE_AUDIO, "a:0"},
               {"six_channels_no_mask.nut", AVMEDIA_TYPE_AUDIO, "a:0"},
               {"subtitles.mkv", AVMEDIA_TYPE_SUBTITLE, "s:0"},
               {"mov_text.mp4", AVMEDIA_TYPE_SUBTITLE, "s:0"}};
  for (const auto& c : cases) {
    const std::string path = decFixtureDir() + "/" + c.file;
    DecInput input;
    ASSERT_TRUE(input.open(path, c.type)) << c.file;
    MediaMetaData meta;
    AVStream* s = input.format->streams[input.index];
    const int64_t duration = trackDurationUs(s, input.format->duration);
    // The 3 is an arbitrary track index, read back below. It differs from v's starting value of 0,
    // so an entry that was not written can't pass.
    ASSERT_EQ(fillTrackMetaData(s, input.ctx, 3, duration, meta), 0) << c.file;
    auto probe = decProbeStream(path, c.selector);
    std::string name;
    meta.getString(kMetaCodecName, name);
    EXPECT_EQ(name, probe["codec_name"]) << c.file;
    int32_t v = 0;
    meta.getInt32(kMetaTrackIndex, v);
    EXPECT_EQ(v, 3);
    int32_t type = 0;
    meta.getInt32(kMetaMediaType, type);
    EXPECT_EQ(type, c.type == AVMEDIA_TYPE_VIDEO ? 1 : c.type == AVMEDIA_TYPE_AUDIO ? 2 : 3) << c.file;
    if (c.type == AVMEDIA_TYPE_VIDEO) {
      const int w = std::stoi(probe["width"]);
      const int h = std::stoi(probe["height"]);
      int sarNum = 1, sarDen = 1;
      // When ffprobe gives no ratio, sscanf matches nothing and both numbers keep their starting
      // value of 1, meaning square pixels.
      std::sscanf(probe["sample_aspect_ratio"].c_str(), "%d:%d", &sarNum, &sarDen);
      const int probeRotation = probe.count("rotation") ? std::stoi(probe["rotation"]) : 0;
      // Turns the angle clockwise and brings it into 0 to 359. The added 360 is needed because %
      // keeps the sign in C++: a probe value of 90 gives -90, then 270, while -90 gives 90.
      const int rotation = ((-probeRotation) % 360 + 360) % 360;  // ffprobe gives the counter-clockwise angle
      // Expected display width: the coded width stretched by the sample aspect ratio, cut to a
      // whole number and then raised to an even one. At 4:3, a width of 320 gives 426.67, so 426;
      // a width of 322 gives 429.33, so 429 and then 430.
      int width = (sarNum == sarDen) ? w : static_cast<int>(static_cast<double>(sarNum) / sarDen * w);
      if (width % 2 != 0) ++width;
      // A quarter turn swaps the displayed width and height but leaves the coded size alone. A
      // 320x240 stream turned by 90 degrees must report 240x320 for display and still 320x240 as
      // its size.
      const bool quarter = rotation == 90 || rotation == 270;
      int32_t k16 = 0, k17 = 0, k21 = 0, k22 = 0, k260 = -1;
      meta.getInt32(kMetaWidth, k16);
      meta.getInt32(kMetaHeight, k17);
      meta.getInt32(kMetaDisplayWidth, k21);
      meta.getInt32(kMetaDisplayHeight, k22);
      meta.getInt32(kMetaRotation, k260);
      EXPECT_EQ(k16, w) << c.file;
      EXPECT_EQ(k17, h) << c.file;
      EXPECT_EQ(k260, rotation) << c.file;
      EXPECT_EQ(k21, quarter ? h : width) << c.file;
      EXPECT_EQ(k22, quarter ? width : h) << c.file;
      // A still picture (cover art) has no average rate; the stream rate stands in.
      int rateNum = 0, rateDen = 0;
      // ffprobe prints "0/0" when it has no average rate. That still parses as two numbers, hence
      // the extra tests for values that are not positive before falling back to r_frame_rate.
      if (std::sscanf(probe["avg_frame_rate"].c_str(), "%d/%d", &rateNum, &rateDen) != 2 || rateNum <= 0 ||
          rateDen <= 0)
        std::sscanf(probe["r_frame_rate"].c_str(), "%d/%d", &rateNum, &rateDen);
      // Guards the division below; rateDen stays 0 if neither rate could be parsed.
      ASSERT_GT(rateDen, 0) << c.file;
      double fps = 0;
      EXPECT_TRUE(meta.getDouble(kMetaFps, fps));
      EXPECT_DOUBLE_EQ(fps, static_cast<double>(rateNum) / rateDen) << c.file;
    } else if (c.type == AVMEDIA_TYPE_AUDIO) {
      int32_t rate = 0, channels = 0, layout = -1;
      meta.getInt32(kMetaSampleRate, rate);
      meta.getInt32(kMetaChannels, channels);
      meta.getInt32(kMetaChannelLayout, layout);
      EXPECT_EQ(rate, std::stoi(probe["sample_rate"])) << c.file;
      EXPECT_EQ(channels, std::stoi(probe["channels"])) << c.file;
      EXPECT_NE(layout, AudioFormat::CHANNEL_LAYOUT_NONE) << c.file;
      std::string title;
      meta.getString(kMetaTitle, title);
      EXPECT_FALSE(title.empty()) << c.file;
    } else {
      int32_t kind = 0;
      meta.getInt32(kMetaSubtitleType, kind);
      EXPECT_EQ(kind, 1) << c.file;
    }
  }
}

}  // namespace
}  // namespace velora::decodetest

#include "ostreo/r2/src/stat/velora_stat.h"

namespace velora::decodetest {
namespace {

// AAC through the decoder with "volume=2" set: every sample equals what
// `ffmpeg -af volume=2` writes for the same file; other filters are dropped.
TEST(DecodeAudioFilterTest, VolumeTwoEqualsFfmpeg) {
  ASSERT_FALSE(decFixtureDir().empty());
  const std::string path = decFixtureDir() + "/aac.m4a";
  const std::string want =
      decRun("ffmpeg -nostdin -v error -i '" + path + "' -af volume=2 -f f32le -c:a pcm_f32le - 2>/dev/null");
  ASSERT_GT(want.size(), 4000u);
  DecInput input;
  ASSERT_TRUE(input.open(path, AVMEDIA_TYPE_AUDIO));
  // These entries describe the decoded audio: 32 the sample rate, 33 the channel count, 34 the
  // sample format and 35 the channel layout. They are set before the decoder is built. The test of
  // FFmpegAudioFilter alone passes the same four to its init().
  input.assistant->meta.setInt32(32, input.ctx->sample_rate);
  input.assistant->meta.setInt32(33, input.ctx->ch_layout.nb_channels);
  input.assistant->meta.setInt32(34, FFmpegAudioFormat::toAudioSampleFormat(input.ctx->sample_fmt));
  input.assistant->meta.setInt32(35, FFmpegAudioFormat::toAudioChannelLayout(AV_CH_LAYOUT_STEREO));
  FFmpegAudioDecoder decoder(input.assistant, input.ctx, input.codec);
  ASSERT_EQ(decoder.init(), 0);
  // Fields are separated by "`^": ff holds the filter chain and id the number reported back. foo
  // is not on the whitelist and drops out, so volume=2 alone shapes the samples and the output can
  // equal ffmpeg's.
  decoder.setFilterStr("ff=foo=1,volume=2`^id=7");
  std::string got;
  bool end = false;
  for (auto packet = input.next(&end); !end; packet = input.next(&end)) {
    decoder.setRawBuffer(packet);
    for (auto b = decoder.getDecodedBuffer(); b->isDataBuffer(); b = decoder.getDecodedBuffer()) {
      const auto& audio = static_cast<const AudioBuffer&>(*b);
      ASSERT_EQ(audio._format._sampleFormat, FFmpegAudioFormat::toAudioSampleFormat(AV_SAMPLE_FMT_FLTP));
      for (uint64_t i = 0; i < audio._sampleCount; ++i) {
        // The decoder keeps one plane per channel while ffmpeg's f32le output interleaves them, so
        // a sample is taken from each plane in turn: L0 R0 L1 R1. Each float is 4 bytes, which
        // puts sample i at byte i * 4 of its plane.
        for (int c = 0; c < 2; ++c) got.append(reinterpret_cast<const char*>(audio._planes[c]) + i * 4, 4);
      }
    }
  }
  ASSERT_GT(got.size(), 4000u);
  // The decoder is not drained, so it may give less than ffmpeg does. The comparison covers as
  // many bytes as were decoded, and the size check above it keeps that from being next to nothing.
  ASSERT_LE(got.size(), want.size());
  // Compares inside EXPECT_TRUE so that a failure prints the short message and not two long binary
  // strings.
  EXPECT_TRUE(got == want.substr(0, got.size())) << "filtered samples differ from ffmpeg's";
  EXPECT_EQ(decoder.filter().appliedIds(), "7");
  auto stat = std::make_shared<VeloraStat>(7);
  decoder.getStatData(stat);
  StatMap stats;
  stat->getStat(stats);
  EXPECT_EQ(stats["an_a_ft"], "7");
  // Uses count() and not [], since the point is that the key is absent.
  EXPECT_EQ(stats.count("an_a_ft_nd"), 0u);
}

TEST(DecodeAudioFilterTest, DescriptionsAndWhitelist) {
  // Shows the clean-up rules together: unknown names (foo) and empty names (=3) disappear, spaces
  // around names and values go, a filter without arguments (anull) stays, and an argument
  // containing a second equals sign (highpass=f=200) is kept whole.
  EXPECT_EQ(FFmpegAudioFilter::filterNotSupportFilters("foo=1, volume = 0.5 ,anull,=3,highpass=f=200"),
            "volume=0.5,anull,highpass=f=200");
  std::string chain, id;
  // The ff field alone gives no chain. The last step of this test relies on it: the same text
  // there leaves the filter switched off.
  FFmpegAudioFilter::parseDescription("ff=volume=2", &chain, &id);
  EXPECT_TRUE(chain.empty());
  FFmpegAudioFilter::parseDescription("id=3`^ff=foo=1,volume=0.5`^x=y", &chain, &id);
  // parseDescription only splits the text, in whatever order the fields come, and skips unknown
  // fields such as x. foo is still in the chain here; taking it out is the work of
  // filterNotSupportFilters.
  EXPECT_EQ(chain, "foo=1,volume=0.5");
  EXPECT_EQ(id, "3");
  FFmpegAudioFilter filter;
  MediaMetaData meta;
  meta.setInt32(32, 48000);
  meta.setInt32(33, 2);
  meta.setInt32(34, FFmpegAudioFormat::toAudioSampleFormat(AV_SAMPLE_FMT_FLTP));
  meta.setInt32(35, FFmpegAudioFormat::toAudioChannelLayout(AV_CH_LAYOUT_STEREO));
  filter.init(meta);
  filter.setFilterStr("ff=volume=2`^id=7");
  filter.configFilterIfNeeded();
  EXPECT_TRUE(filter.hasFilter());
  filter.setFilterStr("ff=volume=2`^id=7");
  filter.configFilterIfNeeded();  // same description: nothing new
  filter.setFilterStr("ff=foo`^id=8");
  filter.configFilterIfNeeded();
  EXPECT_TRUE(filter.hasFilter());  // nothing left to build: the old graph stays
  filter.setFilterStr("ff=volume=2");
  filter.configFilterIfNeeded();
  EXPECT_FALSE(filter.hasFilter());
  // The history of ids shows what counted as a change: 7 once although it was set twice, 8
  // although its chain had nothing usable and the old graph stayed, and 0 for the description that
  // turned the filter off.
  EXPECT_EQ(filter.appliedIds(), "7|8|0");
}

}  // namespace
}  // namespace velora::decodetest

#include <fstream>

#include "ostreo/r2/src/addons/preview_info_processor.h"

namespace velora::decodetest {
namespace {

// Lets a second JSON parser judge the text: true means Python loaded it. The text travels through
// a file, not the command line, so quotes and backslashes in it do not meet the shell.
bool decPythonParsesJson(const std::string& text) {
  const std::string file = decFixtureDir() + "/preview.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(file, std::ios::binary) << text;
  int status = -1;
  decRun("python3 -c 'import json,sys; json.load(open(sys.argv[1]))' '" + file + "' 2>&1", &status);
  return status == 0;
}

// The local AES-128 copy: segment files with their times, the key read from
// disk as hex and the playlist's IV without "0x"; byte for byte, and valid
// JSON for Python.
TEST(DecodePreviewInfoTest, LocalHlsCopy) {
  ASSERT_FALSE(decFixtureDir().empty());
  const std::string dir = decFixtureDir() + "/";
  std::vector<int> durationsMs;
  {
    std::ifstream playlist(dir + "hls_aes.m3u8");
    for (std::string line; std::getline(playlist, line);) {
      double seconds = 0;
      // Takes the real segment lengths from the playlist, since the encoder decides where to cut.
      // Adding 0.5 rounds to the nearest millisecond: a product of 2039.9999 becomes 2040 instead
      // of 2039.
      if (std::sscanf(line.c_str(), "#EXTINF:%lf", &seconds) == 1)
        durationsMs.push_back(static_cast<int>(seconds * 1000 + 0.5));
    }
  }
  ASSERT_EQ(durationsMs.size(), 2u);
  PreviewInfoProcessor processor;
  const std::vector<std::string> texts = processor.buildLocalM3u8PreviewInfo(dir + "hls_aes.m3u8");
  ASSERT_EQ(texts.size(), 1u);
  const std::string key = "30313233343536373839616263646566";  // "0123456789abcdef"
  const std::string iv = "00112233445566778899aabbccddeeff";
  // Times run on across segments: lengths of 2000 and 1000 ms would give 0 to 2000 and 2000 to
  // 3000. The text is compared whole, so field order and the line break between entries are part
  // of the contract.
  const std::string want = "{\"dir\":\"" + dir + "\",\"ts\":[{\"no\":0,\"name\":\"hls_aes0.ts\",\"start\":0,\"end\":" +
                           std::to_string(durationsMs[0]) + ",\"key\":\"" + key + "\",\"iv\":\"" + iv +
                           "\"},\n{\"no\":1,\"name\":\"hls_aes1.ts\",\"start\":" + std::to_string(durationsMs[0]) +
                           ",\"end\":" + std::to_string(durationsMs[0] + durationsMs[1]) + ",\"key\":\"" + key +
                           "\",\"iv\":\"" + iv + "\"}]}";
  EXPECT_EQ(texts[0], want);
  EXPECT_TRUE(decPythonParsesJson(texts[0]));
}

// A playlist on disk whose IV carries a quote and a backslash must not break
// the JSON the application parses: only hexadecimal digits pass.
TEST(DecodePreviewInfoTest, HostileIvKeepsTheJsonValid) {
  ASSERT_FALSE(decFixtureDir().empty());
  const std::string dir = decFixtureDir() + "/hostile/";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(decFixtureDir() + "/hls.key", dir + "k.key",
                             std::filesystem::copy_options::overwrite_existing);
  // Once the C++ escapes are resolved, the IV attribute reads 0x00\"},{\"no\":9. Copied unchecked
  // into a JSON string, it would end the value and start another object.
  std::ofstream(dir + "index.m3u8") << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n"
                                       "#EXT-X-KEY:METHOD=AES-128,URI=\"k.key\",IV=0x00\\\"},{\\\"no\\\":9\n"
                                       "#EXTINF:2.0,\na.ts\n#EXTINF:2.0,\nb.ts\n#EXT-X-ENDLIST\n";
  PreviewInfoProcessor processor;
  const std::vector<std::string> texts = processor.buildLocalM3u8PreviewInfo(dir + "index.m3u8");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(decPythonParsesJson(texts[0])) << texts[0];
  // Valid JSON alone would also be reached by escaping the quotes. This check asks for more: no
  // backslash followed by a quote may appear, so the bad value has to be dropped.
  EXPECT_EQ(texts[0].find("\\\""), std::string::npos) << texts[0];
  EXPECT_EQ(PreviewInfoProcessor::ivText(""), std::string(32, '0'));
  EXPECT_EQ(PreviewInfoProcessor::ivText("0xABcd"), "ABcd");
  // One character that is not hexadecimal empties the whole result; the good digits before it are
  // not kept. The case above shows that the 0x prefix goes and letter case stays.
  EXPECT_EQ(PreviewInfoProcessor::ivText("0x12\"}"), "");
}

}  // namespace
}  // namespace velora::decodetest

#include "ostreo/r2/src/addons/black_margin_detector.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace velora::decodetest {
namespace {

// An RGBA picture of w x h: black except the rectangle, which is grey.
std::vector<uint8_t> marginPicture(int w, int h, BlackMarginDetector::Rect inside) {
  // The rectangle's edges are inclusive: a 240-pixel-wide picture without side margins has left 0
  // and right 239. Pixels outside it stay zero in all four bytes, alpha included.
  std::vector<uint8_t> p(static_cast<size_t>(w * h * 4), 0);
  for (int y = inside.top; y <= inside.bottom; ++y) {
    for (int x = inside.left; x <= inside.right; ++x) {
      uint8_t* px = &p[static_cast<size_t>((y * w + x) * 4)];
      px[0] = px[1] = px[2] = 120;
      px[3] = 255;
    }
  }
  return p;
}

TEST(DecodeBlackMarginTest, SyntheticFrames) {
  EXPECT_EQ(BlackMarginDetector::pixelThreshold(0.8f), 50);
  EXPECT_EQ(BlackMarginDetector::pixelThreshold(0.9f), 25);
  auto letterbox = marginPicture(240, 135, {0, 15, 239, 119});
  auto r = BlackMarginDetector::detect(3, 0.2f, 0.9f, letterbox.data(), 240, 135, 240 * 4);
  EXPECT_TRUE(r.detected);
  // Rows 0 to 14 and 120 to 134 are black, 15 on either side, so the picture spans rows 15 to 119.
  // A result of 14 or 120 would mean that a black line was counted as picture.
  EXPECT_EQ(r.rect, (BlackMarginDetector::Rect{0, 15, 239, 119}));
  auto full = marginPicture(240, 135, {0, 0, 239, 134});
  EXPECT_FALSE(BlackMarginDetector::detect(3, 0.2f, 0.9f, full.data(), 240, 135, 240 * 4).detected);

  // Samples A, A, B, B, C with A inside B inside C: A wins (nested first).
  BlackMarginDetector detector(0, 0, 5, 0.2f, 0.9f);
  const BlackMarginDetector::Rect a{20, 20, 219, 114}, b{10, 10, 229, 124}, c{5, 5, 234, 129};
  // The samples arrive unsorted on purpose. In sorted order the middle of the five is b, so a
  // detector that took the median, or simply the last sample, would not give the expected a.
  for (const auto& rect : {b, a, c, a, b}) {
    auto pic = marginPicture(240, 135, rect);
    detector.detectAndSaveResult(3, pic.data(), 240, 135, 240 * 4);
  }
  ASSERT_TRUE(detector.isFinished());
  auto final = detector.getFinalResult();
  EXPECT_EQ(final.rect, a);
  EXPECT_TRUE(final.detected);
  EXPECT_GT(final.score, 0.5f);
}

// The sort must be a strict weak ordering for any mix of rectangles, nested
// or not (sorting with a broken comparator is undefined behaviour).
TEST(DecodeBlackMarginTest, SortIsAStrictWeakOrdering) {
  // Two values each for left, right and top make 8 rectangles. Some contain one another; others,
  // such as left 0 with right 200 against left 3 with right 239, merely overlap. The loops check
  // that no rectangle comes before itself, that no pair comes before each other, and that the
  // order carries over through 8 * 8 * 8 triples.
  std::vector<BlackMarginDetector::Rect> rects;
  for (int l : {0, 3}) {
    for (int r : {200, 239}) {
      for (int t : {0, 9}) rects.push_back({l, t, r, 120});
    }
  }
  for (const auto& a : rects) {
    EXPECT_FALSE(BlackMarginDetector::rectBefore(a, a));
    for (const auto& b : rects) {
      if (BlackMarginDetector::rectBefore(a, b)) {
        EXPECT_FALSE(BlackMarginDetector::rectBefore(b, a));
      }
      for (const auto& c : rects) {
        if (BlackMarginDetector::rectBefore(a, b) && BlackMarginDetector::rectBefore(b, c)) {
          EXPECT_TRUE(BlackMarginDetector::rectBefore(a, c));
        }
      }
    }
  }
}

// The letterboxed fixture (320x180 picture padded to 320x240 at row 30):
// decoded, turned into RGBA and sampled five times, the margins equal the
// pad geometry.
TEST(DecodeBlackMarginTest, LetterboxedClipMatchesThePad) {
  ASSERT_FALSE(decFixtureDir().empty());
  DecInput input;
  ASSERT_TRUE(input.open(decFixtureDir() + "/letterbox.mp4", AVMEDIA_TYPE_VIDEO));
  FFmpegVideoDecoder decoder(input.assistant, input.ctx, input.codec, 0);
  ASSERT_EQ(decoder.init(), 0);
  BlackMarginDetector detector(0, 160000, 5, 0.2f, 0.9f);
  SwsContext* sws = nullptr;
  bool end = false;
  while (!end && !detector.isFinished()) {
    decoder.setRawBuffer(input.next(&end));
    for (auto b = decoder.getDecodedBuffer(); b->isDataBuffer(); b = decoder.getDecodedBuffer()) {
      auto& yuv = static_cast<FFmpegVideoBuffer&>(*b);
      // The raw pointer gives access to the video fields, while holder, created on the next line,
      // keeps the reference and releases the picture at the end of the round.
      auto* rgba = new FFmpegVideoBuffer(AV_PIX_FMT_RGBA, yuv.getWidth(), yuv.getHeight(), b->getTimeUs(), 0);
      turbo::refcount_ptr<MediaBuffer> holder(rgba);
      ASSERT_TRUE(rgba->isDataBuffer());
      // Starts from null and is reused as long as size and format stay the same, so one context
      // serves the whole clip. Source and target sizes are equal, so this changes just the pixel
      // format and the rows keep their positions.
      sws = sws_getCachedContext(sws, yuv._frame->width, yuv._frame->height,
                                 static_cast<AVPixelFormat>(yuv._frame->format), rgba->_width, rgba->_height,
                                 AV_PIX_FMT_RGBA, SWS_POINT, nullptr, nullptr, nullptr);
      sws_scale(sws, yuv._frame->data, yuv._frame->linesize, 0, yuv._frame->height, rgba->_planes, rgba->_lineSizes);
      if (detector.shouldDetect(*rgba)) {
        EXPECT_TRUE(detector.detectAndSaveResult(*rgba));
      }
    }
  }
  sws_freeContext(sws);
  ASSERT_TRUE(detector.isFinished());
  auto result = detector.getFinalResult();
  EXPECT_TRUE(result.detected);
  // The picture starts at row 30 and is 180 rows high, so its last row is 30 + 180 - 1 = 209; the
  // right edge is 320 - 1 = 319.
  EXPECT_EQ(result.rect, (BlackMarginDetector::Rect{0, 30, 319, 209}));
  decoder.stop();
}

}  // namespace
}  // namespace velora::decodetest

namespace velora::decodetest {
namespace {

// Every border width is found exactly, on all four sides; searching from
// the end the binary search must answer the last picture line, not the
// first black one after it.
TEST(DecodeBlackMarginTest, EveryEdgePositionIsFound) {
  const int w = 240, h = 136;
  for (int border = 3; border < 60; ++border) {
    // Side and top margins differ, so a mix-up of the two axes shows. Border 3 gives columns 3 to
    // 236 and rows 3 to 132; border 59 gives columns 59 to 180 and rows 31 to 104.
    const BlackMarginDetector::Rect inside{border, border / 2 + 2, w - 1 - border, h - 1 - (border / 2 + 2)};
    auto pic = marginPicture(w, h, inside);
    auto r = BlackMarginDetector::detect(3, 0.2f, 0.9f, pic.data(), w, h, w * 4);
    EXPECT_EQ(r.rect, inside) << "border " << border;
  }
}

}  // namespace
}  // namespace velora::decodetest

namespace velora::decodetest {
namespace {

// A DVD subtitle (made by libavcodec's encoder from a palette bitmap, since
// ffmpeg's tool cannot turn text into bitmaps) decodes to an RGBA item whose
// pixels are the palette's colours.
TEST(DecodeSubtitleTest, BitmapSubtitleComesOutRgba) {
  const AVCodec* encoderCodec = avcodec_find_encoder(AV_CODEC_ID_DVD_SUBTITLE);
  ASSERT_NE(encoderCodec, nullptr);
  AVCodecContext* enc = avcodec_alloc_context3(encoderCodec);
  enc->width = 320;
  enc->height = 240;
  enc->time_base = {1, 1000};
  ASSERT_EQ(avcodec_open2(enc, encoderCodec, nullptr), 0);
  const int w = 16, h = 8;
  std::vector<uint8_t> indexes(static_cast<size_t>(w * h));
  for (int y = 0; y < h; ++y) {
    // The left half uses entry 1 and the right half entry 2, both opaque in the palette, so one
    // row is enough to see two colours.
    for (int x = 0; x < w; ++x) indexes[static_cast<size_t>(y * w + x)] = x < 8 ? 1 : 2;
  }
  uint32_t palette[4] = {0x00000000u, 0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu};  // ARGB
  AVSubtitleRect rect{};
  rect.x = 40;
  rect.y = 200;
  rect.w = w;
  rect.h = h;
  rect.nb_colors = 4;
  rect.type = SUBTITLE_BITMAP;
  rect.data[0] = indexes.data();
  rect.data[1] = reinterpret_cast<uint8_t*>(palette);
  rect.linesize[0] = w;
  AVSubtitleRect* rects[1] = {&rect};
  AVSubtitle sub{};
  sub.num_rects = 1;
  sub.rects = rects;
  sub.start_display_time = 0;
  sub.end_display_time = 1000;
  sub.pts = 0;
  std::vector<uint8_t> bytes(65536);
  const int n = avcodec_encode_subtitle(enc, bytes.data(), static_cast<int>(bytes.size()), &sub);
  // Freed before the result is asserted, so a failed encode does not leave the context behind.
  avcodec_free_context(&enc);
  ASSERT_GT(n, 0);

  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_DVD_SUBTITLE);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = 320;
  ctx->height = 240;
  auto assistant = std::make_shared<DecFakeAssistant>();
  {
    FFmpegSubtitleDecoder decoder(assistant, ctx, codec);
    ASSERT_EQ(decoder.init(), 0);
    AVPacket* p = av_packet_alloc();
    ASSERT_EQ(av_new_packet(p, n), 0);
    std::memcpy(p->data, bytes.data(), static_cast<size_t>(n));
    p->pts = 0;
    // The packet's pts is 0 but the buffer's time is 500000. The check on the output time further
    // down shows that the subtitle takes the buffer's time.
    decoder.setRawBuffer(turbo::refcount_ptr<MediaBuffer>(new FFmpegPacketBuffer(p, 500000, 0)));
    turbo::refcount_ptr<MediaBuffer> out = decoder.getDecodedBuffer();
    ASSERT_TRUE(out->isDataBuffer()) << "flags " << out->getFlags();
    auto& subtitle = static_cast<SubtitleBuffer&>(*out);
    ASSERT_TRUE(subtitle.isGraphicSubtitle());
    ASSERT_EQ(subtitle._items.size(), 1u);
    const AVFrame* f = subtitle._items[0]->_frame;
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->format, AV_PIX_FMT_RGBA);
    // The decoded picture may be wider than the bitmap that went in, so the right-hand sample
    // below is measured from f->width and not from w.
    ASSERT_GE(f->width, w);
    // The encoder maps colours to the DVD palette: the two halves keep two
    // different opaque colours.
    const uint8_t* left = f->data[0] + (f->height / 2) * f->linesize[0] + 2 * 4;
    // Both samples lie in the middle row, three pixels in from their side: for a 16x8 picture that
    // is row 4, columns 2 and 13. Four bytes per pixel and linesize, which may include padding,
    // give the address.
    const uint8_t* right = f->data[0] + (f->height / 2) * f->linesize[0] + (f->width - 3) * 4;
    EXPECT_GT(left[3], 0);
    EXPECT_GT(right[3], 0);
    // Compares red, green and blue; alpha, the fourth byte, was checked on its own above.
    EXPECT_NE(std::memcmp(left, right, 3), 0);
    EXPECT_EQ(out->getTimeUs(), 500000);
    decoder.stop();
  }
  avcodec_free_context(&ctx);
}

}  // namespace
}  // namespace velora::decodetest

#include "ostreo/r2/src/decoder/audio_noise_detect.h"
#include "ostreo/r2/src/decoder/noise_gain_estimator.h"

namespace velora::decodetest {
namespace {

// Builds the same 23 values for each channel: the first 22 are band gains and the last one is the
// voice value.
NoiseGains noiseGains(int channels, float band, float voice) {
  std::array<float, 23> g{};
  g.fill(band);
  g[22] = voice;
  return NoiseGains(static_cast<size_t>(channels), g);
}

TEST(DecodeNoiseTest, ArgumentsAndCriteria) {
  NoiseDetectArgs args;
  // The text mixes good and bad parts: spaces around key and value are trimmed, a number that does
  // not parse leaves 0, and a part without an equals sign is skipped. Start time and minimum
  // length become microseconds, while detectDurationS stays in seconds.
  FFmpegAudioNoiseDetect::parseArgs(" m = /x/model.rnnn &start_time_s=2&duration_s=x&bad&min_duration_s=3", args);
  EXPECT_EQ(args.modelPath, "/x/model.rnnn");
  EXPECT_EQ(args.startTimeUs, 2000000);
  EXPECT_EQ(args.detectDurationS, 0);
  EXPECT_EQ(args.minDurationUs, 3000000);
  // Noisy means low but non-zero band gains together with a clear voice value. Starting from 0.05
  // and 0.5, the next three lines break one condition at a time: gains too high, voice too low,
  // gains exactly zero.
  EXPECT_TRUE(FFmpegAudioNoiseDetect::computeResult(noiseGains(2, 0.05f, 0.5f), 2));
  EXPECT_FALSE(FFmpegAudioNoiseDetect::computeResult(noiseGains(2, 0.55f, 0.5f), 2));
  EXPECT_FALSE(FFmpegAudioNoiseDetect::computeResult(noiseGains(2, 0.05f, 0.03f), 2));
  EXPECT_FALSE(FFmpegAudioNoiseDetect::computeResult(noiseGains(2, 0.0f, 0.5f), 2));
  NoiseGains mixed = noiseGains(2, 0.05f, 0.5f);
  mixed[1].fill(0.55f);
  EXPECT_FALSE(FFmpegAudioNoiseDetect::computeResult(mixed, 2));  // every channel must be noisy
}

// Replaces the real estimator with a fixed pattern: one set of gains per frame, noisy for the
// first, third, fifth and so on. The share of noisy frames can then be worked out by hand.
class ScriptedGains : public NoiseGainSource {
 public:
  explicit ScriptedGains(int channels) : _channels(channels) {}
  int addFrame(const AVFrame*, const std::function<void(const NoiseGains&)>& onGains) override {
    // Every other analysis frame is noisy.
    onGains(noiseGains(_channels, (_n++ % 2) == 0 ? 0.05f : 0.55f, 0.5f));
    return 0;
  }

 private:
  int _channels;
  int _n = 0;
};

// Records the reported results, so a test can check the value and also how many times it was
// reported.
struct NoiseAssistant : DecFakeAssistant {
  void assistantNotifyDetectNoiseResult(float r) override { results.push_back(r); }
  std::vector<float> results;
};

// 44.1 kHz AAC in 1,024-sample frames with duration_s=1 from time 0: 43
// frames go to the gain source, then the share of noisy analysis frames is
// reported once and lands in the statistics.
TEST(DecodeNoiseTest, DetectionOverDecodedFrames) {
  ASSERT_FALSE(decFixtureDir().empty());
  // Entry 2 of the metadata is the stream's length. With no min_duration_s given, 179 s is too
  // short and the detection must not start, while exactly 180 s is enough.
  for (const int64_t streamUs : {179000000LL, 180000000LL}) {
    DecInput input;
    auto assistant = std::make_shared<NoiseAssistant>();
    input.assistant = assistant;
    ASSERT_TRUE(input.open(decFixtureDir() + "/aac.m4a", AVMEDIA_TYPE_AUDIO));
    assistant->meta.setInt32(32, input.ctx->sample_rate);
    assistant->meta.setInt32(33, input.ctx->ch_layout.nb_channels);
    assistant->meta.setInt64(2, streamUs);
    FFmpegAudioDecoder decoder(input.assistant, input.ctx, input.codec);
    ASSERT_EQ(decoder.init(), 0);
    int sourceFrames = 0;
    decoder.setNoiseGainSourceFactory([&](const std::string& model, int channels, int rate) {
      EXPECT_EQ(model, "/m");
      EXPECT_EQ(rate, 44100);
      // Despite its name, this counts the sources created, not frames; it must be 1 for the long
      // stream and 0 for the short one.
      ++sourceFrames;
      return std::make_unique<ScriptedGains>(channels);
    });
    decoder.setDetectNoiseArgs("m=/m&start_time_s=0&duration_s=1");
    bool end = false;
    for (auto p = input.next(&end); !end; p = input.next(&end)) {
      decoder.setRawBuffer(p);
      // Empty body on purpose: pulling the frames is what drives the detection, and the audio
      // itself is not needed.
      while (decoder.getDecodedBuffer()->isDataBuffer()) {
      }
    }
    auto stat = std::make_shared<VeloraStat>(7);
    decoder.getStatData(stat);
    StatMap stats;
    stat->getStat(stats);
    if (streamUs < 180000000) {
      EXPECT_EQ(sourceFrames, 0);
      EXPECT_TRUE(assistant->results.empty());
      EXPECT_EQ(stats.count("an_a_ndr"), 0u);
      continue;
    }
    EXPECT_EQ(sourceFrames, 1);
    ASSERT_EQ(assistant->results.size(), 1u);
    // One second at 44100 Hz holds 44100 / 1024 = 43 whole frames. Numbered 0 to 42, the noisy
    // ones are the even numbers, 22 of them, so the share is 22 / 43 = 0.511628.
    EXPECT_NEAR(assistant->results[0], 22.0f / 43.0f, 1e-6);
    EXPECT_EQ(stats["an_a_ndr"], "0.511628");
  }
}

// Through the decoder without a source of the build's: our estimator tells
// steady noise (most analysis frames noisy) from a clean tone in bursts over
// silence (almost none).
TEST(DecodeNoiseTest, SpectralEstimatorTellsNoiseFromACleanSignal) {
  ASSERT_FALSE(decFixtureDir().empty());
  std::map<std::string, float> results;
  for (const char* name : {"noise.wav", "tone_bursts.wav"}) {
    DecInput input;
    auto assistant = std::make_shared<NoiseAssistant>();
    input.assistant = assistant;
    ASSERT_TRUE(input.open(decFixtureDir() + "/" + name, AVMEDIA_TYPE_AUDIO)) << name;
    assistant->meta.setInt32(32, input.ctx->sample_rate);
    assistant->meta.setInt32(33, input.ctx->ch_layout.nb_channels);
    assistant->meta.setInt64(2, 3000000);
    FFmpegAudioDecoder decoder(input.assistant, input.ctx, input.codec);
    ASSERT_EQ(decoder.init(), 0);
    // No factory is set here, so the decoder falls back to the spectral estimator.
    // min_duration_s=1 is needed because the length set above is 3 s, far below the 180 s that
    // applies otherwise.
    decoder.setDetectNoiseArgs("m=builtin&start_time_s=0&duration_s=2&min_duration_s=1");
    bool end = false;
    for (auto p = input.next(&end); !end && assistant->results.empty(); p = input.next(&end)) {
      decoder.setRawBuffer(p);
      while (decoder.getDecodedBuffer()->isDataBuffer()) {
      }
    }
    ASSERT_EQ(assistant->results.size(), 1u) << name;
    results[name] = assistant->results[0];
    RecordProperty(name, std::to_string(results[name]));
  }
  EXPECT_GT(results["noise.wav"], 0.8f);
  // The lower bound matters: -1 stands for "no result" and would pass the upper bound by itself.
  EXPECT_GE(results["tone_bursts.wav"], 0.0f);
  EXPECT_LT(results["tone_bursts.wav"], 0.1f);
}

// The estimator's windows and values on made-up frames: silence has nothing
// to remove (gains 1, no energy above the floor), and a stream format it
// cannot read is refused.
TEST(DecodeNoiseTest, SpectralEstimatorWindowsAndSilence) {
  EXPECT_EQ(SpectralNoiseGainSource::create(0, 48000), nullptr);
  EXPECT_EQ(SpectralNoiseGainSource::create(2, 100), nullptr);
  auto source = SpectralNoiseGainSource::create(2, 48000);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->windowSize(), 512);
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_SAMPLE_FMT_FLTP;
  frame->nb_samples = 1000;
  // Format, sample count and channel layout must be set before av_frame_get_buffer, which sizes
  // the planes from them. The new memory is not cleared, so the silence is written by hand.
  av_channel_layout_default(&frame->ch_layout, 2);
  ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
  for (int c = 0; c < 2; ++c) std::memset(frame->extended_data[c], 0, sizeof(float) * 1000);
  int windows = 0;
  const auto count = [&](const NoiseGains& gains) {
    ++windows;
    ASSERT_EQ(gains.size(), 2u);
    for (const auto& g : gains) {
      for (int b = 0; b < 22; ++b) EXPECT_EQ(g[static_cast<size_t>(b)], 1.0f);
      EXPECT_EQ(g[22], 0.0f);
    }
  };
  EXPECT_EQ(source->addFrame(frame, count), 0);
  EXPECT_EQ(windows, 1);  // 1,000 samples: one window of 512, the rest waits
  EXPECT_EQ(source->addFrame(frame, count), 0);
  // The remainder carries over between calls: 1000 - 512 leaves 488, and 488 + 1000 = 1488 holds
  // two more windows with 464 samples left, making three in total.
  EXPECT_EQ(windows, 3);
  AVFrame* mono = av_frame_alloc();
  mono->format = AV_SAMPLE_FMT_S16;
  mono->nb_samples = 16;
  av_channel_layout_default(&mono->ch_layout, 1);
  ASSERT_EQ(av_frame_get_buffer(mono, 0), 0);
  EXPECT_LT(source->addFrame(mono, count), 0);  // another channel count
  EXPECT_LT(source->addFrame(nullptr, count), 0);
  av_frame_free(&mono);
  av_frame_free(&frame);
}

// Without a model (or a source) the detection ends at once with -1.
TEST(DecodeNoiseTest, NoModelReportsNoResult) {
  ASSERT_FALSE(decFixtureDir().empty());
  DecInput input;
  auto assistant = std::make_shared<NoiseAssistant>();
  input.assistant = assistant;
  ASSERT_TRUE(input.open(decFixtureDir() + "/aac.m4a", AVMEDIA_TYPE_AUDIO));
  assistant->meta.setInt64(2, 200000000);
  FFmpegAudioDecoder decoder(input.assistant, input.ctx, input.codec);
  ASSERT_EQ(decoder.init(), 0);
  // There is no m entry, so no model is named. The length of 200 s set above rules out the other
  // reason for not detecting, a stream that is too short.
  decoder.setDetectNoiseArgs("start_time_s=0");
  bool end = false;
  for (auto p = input.next(&end); !end && assistant->results.empty(); p = input.next(&end)) {
    decoder.setRawBuffer(p);
    while (decoder.getDecodedBuffer()->isDataBuffer()) {
    }
  }
  ASSERT_EQ(assistant->results.size(), 1u);
  EXPECT_EQ(assistant->results[0], -1.0f);
  auto stat = std::make_shared<VeloraStat>(7);
  decoder.getStatData(stat);
  StatMap stats;
  stat->getStat(stats);
  EXPECT_EQ(stats["an_a_no_ndr"], "1");
}

}  // namespace
}  // namespace velora::decodetest

namespace velora::decodetest {
namespace {

// Filter descriptions and noise arguments from a seeded mutation loop: the
// whitelist never lets an unknown filter name through, parsing never fails.
TEST(DecodeNoiseTest, DescriptionsAndArgumentsFuzz) {
  const std::vector<std::string> seeds = {"ff=volume=2,aecho=0.8:0.9:1000:0.3`^id=7", "id=3`^ff=foo=1,volume=0.5",
                                          "m=/a/b.rnnn&start_time_s=15&duration_s=20&min_duration_s=180"};
  size_t n = 0;
  turbo::testkit::LogCapture quiet;
  testsupport::fuzzinput::ForEachInput(seeds, [&](const std::string& in) {
    std::string chain, id;
    FFmpegAudioFilter::parseDescription(in, &chain, &id);
    // When an input has no chain, the raw text goes through the whitelist instead, so that step is
    // exercised for each mutation.
    const std::string kept = FFmpegAudioFilter::filterNotSupportFilters(chain.empty() ? in : chain);
    size_t start = 0;
    // Walks the comma-separated result and looks up each name before its equals sign. Using <=
    // lets a trailing comma give one more, empty name, which is not in the whitelist and fails the
    // check.
    while (!kept.empty() && start <= kept.size()) {
      const size_t comma = kept.find(',', start);
      const std::string filter = kept.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      const std::string name = filter.substr(0, filter.find('='));
      EXPECT_EQ(FFmpegAudioFilter::getSupportFilters().count(name), 1u) << kept;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    NoiseDetectArgs args;
    FFmpegAudioNoiseDetect::parseArgs(in, args);
    ++n;
  });
  EXPECT_GT(n, seeds.size());
}

}  // namespace
}  // namespace velora::decodetest

namespace velora::decodetest {
namespace {

// Seven AAC packets in a row that fail: the seventh tries the other sample
// rates on a scratch decoder; when none decodes, the retry is marked failed
// and never runs again, and the statistics say so.
TEST(DecodeLegacyAudioTest, AacRetryOverSampleRates) {
  ASSERT_FALSE(decFixtureDir().empty());
  DecInput input;
  ASSERT_TRUE(input.open(decFixtureDir() + "/aac.m4a", AVMEDIA_TYPE_AUDIO));
  FFmpegAudioDecoder decoder(input.assistant, input.ctx, input.codec);
  ASSERT_EQ(decoder.init(), 0);
  turbo::testkit::LogCapture log;
  av_log_set_level(AV_LOG_QUIET);
  for (int i = 0; i < 9; ++i) {
    AVPacket* p = av_packet_alloc();
    ASSERT_EQ(av_new_packet(p, 64), 0);
    // 64 bytes of 0xFF are not a decodable AAC frame here, so each of the nine packets must come
    // back as an error. No pts is set on the packet, and the answer is expected to carry the
    // buffer's time, i * 23000.
    std::memset(p->data, 0xFF, 64);
    decoder.setRawBuffer(turbo::refcount_ptr<MediaBuffer>(new FFmpegPacketBuffer(p, i * 23000, 23000)));
    turbo::refcount_ptr<MediaBuffer> b = decoder.getDecodedBuffer();
    EXPECT_EQ(b->getFlags(), MediaBuffer::FLAG_ERROR) << i;
    EXPECT_EQ(b->getTimeUs(), i * 23000);
  }
  av_log_set_level(AV_LOG_INFO);
  // Packets eight and nine fail as well, so a count of one shows that the retry is not started
  // again. The error total further down still covers all nine packets.
  EXPECT_EQ(log.count("retry by change sample start"), 1u);
  EXPECT_EQ(log.count("retry by change sample error"), 1u);
  auto stat = std::make_shared<VeloraStat>(7);
  decoder.getStatData(stat);
  StatMap stats;
  stat->getStat(stats);
  EXPECT_EQ(stats["an_ad_ce"], "1");
  EXPECT_EQ(stats["an_ad_rs"], "2");
  EXPECT_EQ(stats["an_ad_cec"], "9");
}

}  // namespace
}  // namespace velora::decodetest

#include "ostreo/r2/src/decoder/ffmpeg_video_filters.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

namespace velora::decodetest {
namespace {

// Decoded pictures through format=rgb24,scale=160:120 equal what ffmpeg
// writes with the same chain, picture by picture.
TEST(DecodeVideoFilterTest, FormatAndScaleEqualFfmpeg) {
  ASSERT_FALSE(decFixtureDir().empty());
  const std::string path = decFixtureDir() + "/h264_bframes.mp4";
  const std::string want = decRun("ffmpeg -nostdin -v error -threads 1 -i '" + path +
                                  "' -vf format=pix_fmts=rgb24,scale=160:120 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
  const size_t frameBytes = 160 * 120 * 3;
  // One picture is 160 * 120 * 3 = 57600 bytes; a remainder would mean that ffmpeg's output was
  // cut short.
  ASSERT_EQ(want.size() % frameBytes, 0u);
  DecInput input;
  ASSERT_TRUE(input.open(path, AVMEDIA_TYPE_VIDEO));
  FFmpegVideoDecoder decoder(input.assistant, input.ctx, input.codec, 0);
  ASSERT_EQ(decoder.init(), 0);
  FFmpegFilters filters;
  bool ready = false;
  std::string got;
  bool end = false;
  AVFrame* out = av_frame_alloc();
  while (true) {
    // One buffer is pulled per round. After the end no more packets go in, and the rounds go on
    // until the decoder has nothing left, which brings out the pictures held for reordering.
    if (!end) decoder.setRawBuffer(input.next(&end));
    auto b = decoder.getDecodedBuffer();
    if (!b->isDataBuffer()) {
      if (end) break;
      continue;
    }
    AVFrame* f = static_cast<FFmpegVideoBuffer&>(*b)._frame;
    // The graph is built on the first decoded picture, when its real size and pixel format are
    // known.
    if (!ready) {
      ASSERT_GE(
          filters.init(AVRational{1, 1}, AVRational{1, 25}, f->width, f->height, f->format, AV_PIX_FMT_RGB24, 160, 120),
          0);
      EXPECT_EQ(filters.description(), "format=pix_fmts=rgb24,scale=160:120");
      ready = true;
    }
    // The picture still belongs to b. Without KEEP_REF the buffer source would take over the
    // frame's reference and leave an empty frame behind in the decoder's buffer.
    ASSERT_GE(av_buffersrc_add_frame_flags(filters._source, f, AV_BUFFERSRC_FLAG_KEEP_REF), 0);
    while (av_buffersink_get_frame(filters._sink, out) >= 0) {
      // Copies 480 bytes per row and moves on by linesize, because rows may be padded. Copying a
      // whole plane at once would mix that padding into the comparison.
      for (int y = 0; y < out->height; ++y)
        got.append(reinterpret_cast<const char*>(out->data[0] + y * out->linesize[0]), 160 * 3);
      av_frame_unref(out);
    }
  }
  av_frame_free(&out);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "filtered pictures differ from ffmpeg's";
  decoder.stop();
}

}  // namespace
}  // namespace velora::decodetest

namespace velora::decodetest {
namespace {

// x265's hvcC record as Annex B: the same bytes ffmpeg's hevc_mp4toannexb
// puts in front of the first picture; the parameter sets copied out of that
// first packet are the VPS, SPS and PPS among them.
TEST(DecodeNalHelperTest, HvcCToAnnexBMatchesFfmpeg) {
  ASSERT_FALSE(decFixtureDir().empty());
  const std::string path = decFixtureDir() + "/hevc.mp4";
  const std::string annexB = decRun("ffmpeg -nostdin -v error -i '" + path +
                                    "' -c:v copy -bsf:v hevc_mp4toannexb -frames:v 1 -f hevc - 2>/dev/null");
  DecInput input;
  ASSERT_TRUE(input.open(path, AVMEDIA_TYPE_VIDEO));
  const AVCodecParameters* par = input.format->streams[input.index]->codecpar;
  std::vector<uint8_t> out(4096);
  size_t outSize = 0;
  size_t lengthSize = 0;
  // The entries start as null, and the loops below stop at the first one still null. That is how
  // the number of parameter sets found is known, up to the limit of 8.
  uint8_t* sets[8] = {};
  size_t sizes[8] = {};
  ASSERT_EQ(NalHelper::parseHevcParameterSets(par->extradata, static_cast<size_t>(par->extradata_size), out.data(),
                                              out.size(), &outSize, &lengthSize, sets, sizes, 8),
            0);
  EXPECT_EQ(lengthSize, 4u);
  ASSERT_GT(outSize, 0u);
  ASSERT_GE(annexB.size(), outSize);
  // The reference also contains the picture after the parameter sets, so just its first outSize
  // bytes are compared.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), outSize), annexB.substr(0, outSize));
  // An HEVC unit's type sits in bits 1 to 6 of its first byte: 0x40 gives 32 (VPS), 0x42 gives 33
  // (SPS) and 0x44 gives 34 (PPS).
  EXPECT_EQ(sets[0][0] >> 1 & 0x3F, 32);  // VPS first

  // A length-prefixed packet holding parameter sets gives them back with start codes.
  std::vector<uint8_t> packet;
  for (int i = 0; i < 8 && sets[i] != nullptr; ++i) {
    const uint32_t n = static_cast<uint32_t>(sizes[i]);
    // Writes the length as four bytes, highest first, as MP4 samples store it: a set of 24 bytes
    // is preceded by 00 00 00 18. Four matches the lengthSize checked above.
    for (int b = 3; b >= 0; --b) packet.push_back(static_cast<uint8_t>(n >> (8 * b)));
    packet.insert(packet.end(), sets[i], sets[i] + n);
  }
  AVPacket* p = av_packet_alloc();
  ASSERT_EQ(av_new_packet(p, static_cast<int>(packet.size())), 0);
  std::memcpy(p->data, packet.data(), packet.size());
  std::vector<uint8_t> copied(4096);
  const size_t n = NalHelper::copyHevcParameterSets(p, copied.data(), copied.size());
  size_t parameterBytes = 0;
  for (int i = 0; i < 8 && sets[i] != nullptr; ++i) {
    const int type = sets[i][0] >> 1 & 0x3F;
    // Units of other types, such as SEI, may be in the record too but must not be copied. Each
    // expected set counts its payload plus a 4-byte start code in place of the length.
    if (type >= 32 && type <= 34) parameterBytes += 4 + sizes[i];
  }
  EXPECT_EQ(n, parameterBytes);
  av_packet_free(&p);
}

}  // namespace
}  // namespace velora::decodetest
