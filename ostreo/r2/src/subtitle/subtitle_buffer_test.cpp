/*
 * Checks how SubtitleBuffer turns an FFmpeg AVSubtitle into timed items, with input from a real
 * decoder and from rectangles built by hand. The file-based test writes a small SRT, has the
 * ffmpeg tool convert it, and decodes the result packet by packet into plain records. The
 * hand-built tests point AVSubtitle at local storage, so avsubtitle_free must not be called on it.
 * The bitmap test sends one paletted picture through two converters and expects the same RGBA
 * bytes from both.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ostreo/r2/src/buffer/media_buffer.h"
#include "ostreo/r2/src/yuv2rgb/color_format_converter.h"
#include "ostreo/r2/src/yuv2rgb/ffmpeg_color_format.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

namespace velora {
namespace {

namespace fs = std::filesystem;

// Holds copies, so a record stays valid after the SubtitleBuffer, the AVSubtitle and the codec
// context it came from are gone.
struct DecodedSubtitle {
    int64_t startUs;
    int64_t endUs;
    std::vector<std::string> texts;
    uint64_t size;
};

// Decodes every subtitle packet of a file with libavcodec into SubtitleBuffers.
std::vector<DecodedSubtitle> decodeSubtitleFile(const std::string& path) {
    std::vector<DecodedSubtitle> out;
    AVFormatContext* format = nullptr;
    // An unreadable file gives an empty list, which the caller's size assertion reports.
    // avformat_open_input frees the context itself on failure, so nothing is left to close.
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return out;
    avformat_find_stream_info(format, nullptr);
    AVStream* stream = format->streams[0];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(context, stream->codecpar);
    // libavcodec needs the unit of the packet times to turn a packet's duration into
    // end_display_time. The expected end times depend on it.
    context->pkt_timebase = stream->time_base;
    if (avcodec_open2(context, codec, nullptr) == 0) {
        AVPacket* packet = av_packet_alloc();
        while (av_read_frame(format, packet) >= 0) {
            AVSubtitle subtitle{};
            int got = 0;
            // A non-negative result means no error, not that a subtitle came out; got tells that.
            if (avcodec_decode_subtitle2(context, &subtitle, &got, packet) >= 0 && got) {
                // Stream ticks become microseconds: 1500 ticks of 1/1000 s give 1500000.
                int64_t timeUs = av_rescale_q(packet->pts, stream->time_base, AVRational{1, 1000000});
                SubtitleBuffer buffer(&subtitle, timeUs);
                DecodedSubtitle decoded{buffer._startTimeUs, buffer._endTimeUs, {}, buffer.getDataSize()};
                for (const auto& item : buffer._items) {
                    EXPECT_EQ(item->_type, SubtitleBufferItem::TYPE_TEXT);
                    decoded.texts.push_back(item->_text);
                }
                EXPECT_FALSE(buffer.isGraphicSubtitle());
                out.push_back(decoded);
                // Freed after the buffer has been read and its texts copied, so the order holds
                // whether or not the buffer borrows from the rectangles.
                avsubtitle_free(&subtitle);
            }
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
    }
    avcodec_free_context(&context);
    avformat_close_input(&format);
    return out;
}

class SubtitleFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array. Each test gets its own directory.
        char pattern[] = "/tmp/subtitle_buffer_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        _dir = pattern;
        // The temporary stream closes at the end of the statement, so the file is complete before
        // ffmpeg reads it. The bold tag and the two-line cue are there to check markup removal and
        // kept line breaks.
        std::ofstream(_dir / "source.srt") << "1\n00:00:01,500 --> 00:00:03,000\nHello <b>world</b>\n\n"
                                              "2\n00:00:10,000 --> 00:00:12,250\nSecond line\ntwo\n\n";
    }
    void TearDown() override { fs::remove_all(_dir); }

    // Made by the ffmpeg tool from the source file.
    std::string make(const std::string& name) {
        // ffmpeg picks the output format from the extension of the name, and -nostdin keeps it
        // from waiting on a terminal.
        std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y -i " + (_dir / "source.srt").string() +
                              " " + (_dir / name).string();
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return (_dir / name).string();
    }

    fs::path _dir;
};

TEST_F(SubtitleFileTest, DecodedTextSubtitlesGiveTimesAndTexts) {
    for (const std::string name : {"made.srt", "made.ass"}) {
        SCOPED_TRACE(name);
        std::vector<DecodedSubtitle> decoded = decodeSubtitleFile(make(name));
        ASSERT_EQ(decoded.size(), 2u);
        EXPECT_EQ(decoded[0].startUs, 1500000);
        EXPECT_EQ(decoded[0].endUs, 3000000);
        EXPECT_EQ(decoded[0].texts, std::vector<std::string>{"Hello world"});
        EXPECT_EQ(decoded[1].startUs, 10000000);
        EXPECT_EQ(decoded[1].endUs, 12250000);
        EXPECT_EQ(decoded[1].texts, std::vector<std::string>{"Second line\ntwo"});
        // The size counts string capacity, which may exceed the length, so a lower bound is what
        // can be checked.
        EXPECT_GE(decoded[1].size, std::string("Second line\ntwo").size());
    }
}

// Start and end are the packet time plus display offsets in milliseconds: 10000000 + 500 * 1000 =
// 10500000 and 10000000 + 2000 * 1000 = 12000000. The largest uint32_t as end offset means no
// known end and gives 0.
TEST(SubtitleBufferTest, DisplayTimesAndRectangleKinds) {
    struct Case {
        const char* name;
        uint32_t start;
        uint32_t end;
        int64_t timeUs;
        int64_t startUs;
        int64_t endUs;
    };
    const std::vector<Case> cases = {
        {"open end", 0, 4294967295u, 3000000, 3000000, 0},
        {"start and end", 500, 2000, 10000000, 10500000, 12000000},
    };
    char text[] = "plain text";
    char ass[] = "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\\i1}Tilted{\\i0}\\Nnext";
    AVSubtitleRect textRect{};
    textRect.type = SUBTITLE_TEXT;
    textRect.text = text;
    AVSubtitleRect assRect{};
    assRect.type = SUBTITLE_ASS;
    assRect.ass = ass;
    AVSubtitleRect emptyRect{};
    emptyRect.type = SUBTITLE_TEXT;  // no text: skipped
    // Four entries must give two items in the same order: the null pointer and the rectangle
    // without text leave no gap.
    AVSubtitleRect* rects[] = {&textRect, nullptr, &emptyRect, &assRect};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AVSubtitle subtitle{};
        subtitle.format = 1;
        subtitle.start_display_time = c.start;
        subtitle.end_display_time = c.end;
        subtitle.num_rects = 4;
        subtitle.rects = rects;
        SubtitleBuffer buffer(&subtitle, c.timeUs);
        EXPECT_EQ(buffer._startTimeUs, c.startUs);
        EXPECT_EQ(buffer._endTimeUs, c.endUs);
        // The buffer's own time stays the packet time even when the display start lies later.
        EXPECT_EQ(buffer.getTimeUs(), c.timeUs);
        EXPECT_EQ(buffer.getDurationUs(), 0);
        ASSERT_EQ(buffer._items.size(), 2u);
        EXPECT_EQ(buffer._items[0]->_text, "plain text");
        EXPECT_EQ(buffer._items[1]->_text, "Tilted\nnext");
        EXPECT_EQ(buffer.getDataSize(), buffer._items[0]->_text.capacity() + buffer._items[1]->_text.capacity());

        // Passing the buffer its own items is the aliasing case: the first item is both target and
        // source. Its text is followed by both source texts, each after a CRLF.
        buffer.appendSubItems(buffer._items);
        EXPECT_EQ(buffer._items[0]->_text, "plain text\r\nplain text\r\nTilted\nnext");
    }
}

// Covers both event layouts. With a Dialogue prefix the text follows the ninth comma, without it
// the eighth; later commas belong to the text, as in "Hello, world".
TEST(SubtitleBufferTest, AssRectangleFormsGiveDisplayText) {
    struct Case {
        const char* line;
        const char* text;
    };
    const Case cases[] = {
        // FFmpeg 5: ReadOrder,Layer,Style,Name,MarginL,MarginR,MarginV,Effect,Text
        {"3,0,Default,,0,0,0,,Hello, {\\b1}world{\\b0}\\Nnext", "Hello, world\nnext"},
        {"0,1,Top,Speaker,10,10,20,Banner;5,Two\\nlines", "Two\nlines"},
        {"7,0,Default,,0,0,0,,", ""},
        {"  dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Old form", "Old form"},
        {"Dialogue: 0,bad,0:00:02.00,Default,,0,0,0,,Bad time", ""},
        {"only-read-order", ""},
        {"4,no-more-commas", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string line = c.line;
        AVSubtitleRect rect{};
        rect.type = SUBTITLE_ASS;
        rect.ass = line.data();
        AVSubtitleRect* rects[] = {&rect};
        AVSubtitle subtitle{};
        subtitle.format = 1;
        subtitle.num_rects = 1;
        subtitle.rects = rects;
        SubtitleBuffer buffer(&subtitle, 0);
        // A line that cannot be parsed still gives an item, with empty text, unlike a plain text
        // rectangle whose pointer is null.
        ASSERT_EQ(buffer._items.size(), 1u);
        EXPECT_EQ(buffer._items[0]->_type, SubtitleBufferItem::TYPE_TEXT);
        EXPECT_EQ(buffer._items[0]->_text, c.text);
    }
}

// Palette lookup into an RGBA picture, standing in for the subtitle decoder's converter.
class PaletteToRgbaTestConverter : public ColorFormatConverter {
public:
    uint32_t getMatchedSystemColorFormat(uint32_t) override { return kColorFormatRGBA; }
    turbo::refcount_ptr<MediaBuffer> convert(turbo::refcount_ptr<MediaBuffer> source, uint32_t width, uint32_t height,
                                             int32_t, uint32_t, uint32_t) override {
        ++calls;
        // The cast is unchecked, so the source must be an FFmpegVideoBuffer; the format
        // expectation below depends on that too.
        auto& picture = static_cast<FFmpegVideoBuffer&>(*source);
        EXPECT_EQ(picture.getPixFmt(), AV_PIX_FMT_PAL8);
        auto* out = new FFmpegVideoBuffer(AV_PIX_FMT_RGBA, width, height, 0, 0);
        const auto* planes = reinterpret_cast<uint8_t* const*>(picture.getData());
        const int32_t* lines = picture.lineSizes();
        const auto* palette = reinterpret_cast<const uint32_t*>(planes[1]);
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                // Entries are native 32-bit values laid out as 0xAARRGGBB: index 0 gives
                // 0x80102030, written as bytes 10 20 30 80.
                uint32_t argb = palette[planes[0][y * lines[0] + x]];
                // Rows are stepped by the line size, not by 4 * width, because a row may end in
                // padding.
                uint8_t* pixel = out->_planes[0] + y * out->_lineSizes[0] + 4 * x;
                pixel[0] = (argb >> 16) & 0xff;
                pixel[1] = (argb >> 8) & 0xff;
                pixel[2] = argb & 0xff;
                pixel[3] = argb >> 24;
            }
        }
        return turbo::refcount_ptr<MediaBuffer>(out);
    }
    int calls = 0;
};

TEST(SubtitleBufferTest, BitmapItemBecomesRgba) {
    PaletteToRgbaTestConverter lookup;
    PAL8ToRGBFormatConverter decoderConverter(0, AV_PIX_FMT_PAL8, kColorFormatRGBA, false);
    ASSERT_EQ(decoderConverter.init(), 0);
    struct Case {
        const char* name;
        ColorFormatConverter* converter;
    };
    const Case cases[] = {{"palette lookup", &lookup}, {"decoder's converter", &decoderConverter}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t indexes[2 * 3] = {0, 1, 2, 1, 0, 1};  // 3 x 2 picture, line size 3
        // Entry 2 has alpha 0 but a colour, which must survive: the expected bytes are 70 80 90
        // 00, so colour is not multiplied by alpha.
        uint32_t palette[256] = {0x80102030u, 0xff405060u, 0x00708090u};
        AVSubtitleRect rect{};
        rect.type = SUBTITLE_BITMAP;
        rect.x = 5;
        rect.y = 6;
        rect.w = 3;
        rect.h = 2;
        rect.data[0] = indexes;
        rect.data[1] = reinterpret_cast<uint8_t*>(palette);
        rect.linesize[0] = 3;
        // A palette is 256 entries of 4 bytes, 1024 in all.
        rect.linesize[1] = 1024;
        AVSubtitleRect* rects[] = {&rect};
        AVSubtitle subtitle{};
        subtitle.format = 0;
        subtitle.end_display_time = 1000;
        subtitle.num_rects = 1;
        subtitle.rects = rects;

        SubtitleBuffer buffer(&subtitle, 2000000);
        EXPECT_TRUE(buffer.isGraphicSubtitle());
        ASSERT_EQ(buffer._items.size(), 1u);
        // This reference is used across convertBitmap, so the conversion has to replace the frame
        // inside the item and leave the item in place.
        SubtitleBufferItem& item = *buffer._items[0];
        EXPECT_EQ(item._type, SubtitleBufferItem::TYPE_BITMAP);
        EXPECT_EQ(item._rect.x, 5);
        EXPECT_EQ(item._rect.height, 2);
        ASSERT_NE(item._frame, nullptr);
        EXPECT_EQ(item._frame->format, AV_PIX_FMT_PAL8);
        EXPECT_EQ(item._frame->pts, 2000000);
        EXPECT_EQ(buffer.getDataSize(), static_cast<uint64_t>(av_image_get_buffer_size(AV_PIX_FMT_PAL8, 3, 2, 1)));

        // The target size is just recorded; the picture itself stays 3 pixels wide.
        buffer.convertBitmap(*c.converter, turbo::Size{1280, 720});
        EXPECT_EQ(item._targetSize.width, 1280);
        ASSERT_NE(item._frame, nullptr);
        // Labelled with the layout the bytes have: R, G, B, A.
        EXPECT_EQ(item._frame->format, AV_PIX_FMT_RGBA);
        EXPECT_EQ(item._frame->width, 3);
        EXPECT_EQ(item._frame->pts, 2000000);
        EXPECT_EQ(buffer.getDataSize(), 3u * 2 * 4);
        const uint8_t* row0 = item._frame->data[0];
        const uint8_t* row1 = item._frame->data[0] + item._frame->linesize[0];
        EXPECT_EQ(std::vector<uint8_t>(row0, row0 + 12),
                  (std::vector<uint8_t>{0x10, 0x20, 0x30, 0x80, 0x40, 0x50, 0x60, 0xff, 0x70, 0x80, 0x90, 0x00}));
        // Index 1 opens the second row, so a wrong row step would show here.
        EXPECT_EQ(std::vector<uint8_t>(row1, row1 + 4), (std::vector<uint8_t>{0x40, 0x50, 0x60, 0xff}));
    }
    // One bitmap in one of the two cases goes through this converter.
    EXPECT_EQ(lookup.calls, 1);
}

}  // namespace
}  // namespace velora
