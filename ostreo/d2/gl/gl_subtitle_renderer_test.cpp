/*
 * Checks the overlay by drawing it into an off-screen 1920×1080 view and comparing boxes of pixels
 * with colours worked out on the CPU. A fake source hands the renderer hand-built graphic or text
 * subtitles, and a fake text renderer stands in where text must be drawn. Each drawing test fills
 * the source's buffer, initialises an overlay with that source, then calls the fixture's draw
 * helper, which clears, renders and reads back. Pixels come back with the picture's top in row 0
 * for either flip setting, so one set of coordinates serves both. The transform and line-splitting
 * tests need no GL context.
 */
#include "ostreo/d2/gl/gl_subtitle_renderer.h"

#include <GLES2/gl2.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ostreo/d2/gl/gl_frame_buffer.h"
#include "ostreo/d2/gl/gl_util.h"
#include "ostreo/d2/gl/testing/gl_test_context.h"
#include "ostreo/r2/src/trackplayer/default_subtitle_player.h"

namespace d2 {
namespace {

using Rgba = std::array<uint8_t, 4>;

// Hands out one fixed buffer for every span and counts the questions.
class FixedSubtitleSource : public velora::SubtitleBufferSource {
public:
    // Ignores the span and returns the same object each time, so a renderer that compares buffers
    // sees an unchanged subtitle from frame to frame. A null buffer stands for "no subtitle now".
    turbo::refcount_ptr<velora::MediaBuffer> getSubtitleBufferForTimeSpan(int64_t, int64_t) override {
        ++asked;
        return buffer;
    }
    turbo::refcount_ptr<velora::MediaBuffer> buffer;
    int asked = 0;
};

// Format, width and height must be set before av_frame_get_buffer, which sizes the planes from
// them. The frame is returned raw and is not freed here.
AVFrame* SolidRgbaFrame(int width, int height, Rgba colour) {
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_RGBA;
    frame->width = width;
    frame->height = height;
    // Alignment 32 gives rows with padding for odd widths.
    EXPECT_GE(av_frame_get_buffer(frame, 32), 0);
    // Rows are addressed through linesize, not width × 4: a row of 100 pixels holds 400 bytes but
    // takes at least 416 at this alignment.
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) std::memcpy(frame->data[0] + y * frame->linesize[0] + x * 4, colour.data(), 4);
    }
    return frame;
}

// Format 0 marks a graphic subtitle in FFmpeg, and 1 is used here for text. The AVSubtitle has no
// rects, so the callers append the items themselves.
velora::SubtitleBuffer* EmptySubtitle(bool graphic) {
    AVSubtitle subtitle{};
    subtitle.format = graphic ? 0 : 1;
    subtitle.end_display_time = 1000;
    return new velora::SubtitleBuffer(&subtitle, 0);
}

// Position and size are in pixels of the reference video, not of the view.
struct BitmapItem {
    int32_t x, y;
    int64_t width, height, referenceWidth, referenceHeight;
    Rgba colour;
};

turbo::refcount_ptr<velora::MediaBuffer> GraphicSubtitle(const std::vector<BitmapItem>& items) {
    velora::SubtitleBuffer* buffer = EmptySubtitle(true);
    for (const BitmapItem& i : items) {
        // The bitmap has exactly the size of the item's rectangle, so any scaling on screen comes
        // from the reference size alone.
        AVFrame* frame = SolidRgbaFrame(static_cast<int>(i.width), static_cast<int>(i.height), i.colour);
        auto item = std::make_shared<velora::SubtitleBufferItem>(
            velora::SubtitleBufferItem::TYPE_BITMAP, turbo::Rect{i.x, i.y, i.width, i.height}, std::string(), frame);
        item->_targetSize = turbo::Size{i.referenceWidth, i.referenceHeight};
        buffer->_items.push_back(item);
    }
    return turbo::refcount_ptr<velora::MediaBuffer>(buffer);
}

// The text goes in unsplit, separators included; cutting it into lines is left to the code under
// test.
turbo::refcount_ptr<velora::MediaBuffer> TextSubtitle(const std::string& text) {
    velora::SubtitleBuffer* buffer = EmptySubtitle(false);
    buffer->_items.push_back(std::make_shared<velora::SubtitleBufferItem>(velora::SubtitleBufferItem::TYPE_TEXT,
                                                                          turbo::Rect{}, text, nullptr));
    return turbo::refcount_ptr<velora::MediaBuffer>(buffer);
}

// The blend of the overlay: source alpha over the destination, alpha included.
Rgba Blend(Rgba src, Rgba dst) {
    // Example: {200, 40, 10, 128} over {20, 100, 220, 255} has a = 0.502 and gives {110, 70, 115,
    // 191}. Alpha goes through the same formula, so the result is 191 and not 255.
    Rgba out{};
    const double a = src[3] / 255.0;
    for (int c = 0; c < 4; ++c) out[c] = static_cast<uint8_t>(std::lround(src[c] * a + dst[c] * (1.0 - a)));
    return out;
}

class SubtitleOverlayTest : public gltest::GlContextTest {
protected:
    static constexpr int kW = 1920;
    static constexpr int kH = 1080;
    static constexpr Rgba kBackground{20, 100, 220, 255};

    void SetUp() override {
        GlContextTest::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so without this check the
        // view would be created with no usable context.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(_view.init(kW, kH, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE));
    }

    // Clears the view, draws the overlay once and reads the view back with
    // row 0 the picture's top (the flip undone when flipY).
    std::vector<uint8_t> Draw(GLSubtitleRenderer& overlay, bool flipY) {
        // The view has to be bound before the clear and the draw, since the overlay paints into
        // whatever frame buffer is bound.
        _view.bind(GL_FRAMEBUFFER);
        glClearColor(kBackground[0] / 255.f, kBackground[1] / 255.f, kBackground[2] / 255.f, 1.f);
        glClear(GL_COLOR_BUFFER_BIT);
        overlay.renderSubtitleForTimeSpan(0, 40000);
        const std::vector<uint8_t> gl = gltest::readBack(_view);
        _view.unbind(GL_FRAMEBUFFER);
        // Without the flip the picture's top is at clip y -1, which GL stores as the first row, so
        // the data is already top-down. With it, row 0 has to come from GL row 1079.
        if (!flipY) return gl;
        std::vector<uint8_t> top(gl.size());
        const size_t row = static_cast<size_t>(kW) * 4;
        for (int y = 0; y < kH; ++y) std::memcpy(&top[y * row], &gl[(kH - 1 - y) * row], row);
        return top;
    }
    static Rgba At(const std::vector<uint8_t>& p, int x, int y) {
        const uint8_t* px = &p[(static_cast<size_t>(y) * kW + x) * 4];
        return {px[0], px[1], px[2], px[3]};
    }
    // Every pixel inside [x0, x1) × [y0, y1) (view pixels from the top-left).
    static void ExpectBox(const std::vector<uint8_t>& p, int x0, int y0, int x1, int y1, Rgba want,
                          const std::string& what) {
        // Mismatches are counted per channel and reported once per box, which avoids one failure
        // message per pixel. A difference of 1 is allowed for rounding in the blend.
        int wrong = 0;
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                const Rgba got = At(p, x, y);
                for (int c = 0; c < 4; ++c) {
                    if (std::abs(got[c] - want[c]) > 1) ++wrong;
                }
            }
        }
        EXPECT_EQ(wrong, 0) << what << " box " << x0 << "," << y0 << " " << x1 << "," << y1;
    }

    GLFrameBuffer _view;
};

// A 400×60 item at (100, 600) of a 1280×720 video, on 1920×1080: scale 1.5,
// so 600×90 pixels from (150, 900). Its neighbours keep the background.
TEST_F(SubtitleOverlayTest, BitmapItemLandsWhereItsReferenceSizePutsIt) {
    // Half-transparent on purpose: an opaque colour would not show whether the blend is right.
    const Rgba colour{200, 40, 10, 128};
    const Rgba blended = Blend(colour, kBackground);
    for (const bool flipY : {false, true}) {
        SCOPED_TRACE(flipY ? "flipY" : "no flip");
        auto source = std::make_shared<FixedSubtitleSource>();
        source->buffer = GraphicSubtitle({{100, 600, 400, 60, 1280, 720, colour}});
        GLSubtitleRenderer overlay;
        ASSERT_TRUE(overlay.init(source, kW, kH, flipY));
        const std::vector<uint8_t> p = Draw(overlay, flipY);
        // One pixel in from each edge: the scaled bitmap is filtered there.
        ExpectBox(p, 151, 901, 749, 989, blended, "item");
        ExpectBox(p, 140, 880, 148, 1000, kBackground, "left of it");
        ExpectBox(p, 752, 880, 760, 1000, kBackground, "right of it");
        ExpectBox(p, 150, 890, 750, 898, kBackground, "above it");
        ExpectBox(p, 150, 992, 750, 1000, kBackground, "below it");
    }
}

// A 1440×1080 reference fits at scale 1 with a 240-pixel margin on the left;
// an item without reference height is skipped and the next one still drawn.
TEST_F(SubtitleOverlayTest, ReferenceVideoIsCentredAndBrokenItemsAreSkipped) {
    const Rgba red{255, 0, 0, 255};
    const Rgba green{0, 255, 0, 255};
    auto source = std::make_shared<FixedSubtitleSource>();
    source->buffer = GraphicSubtitle({
        {0, 0, 100, 50, 1440, 0, green},           // skipped: no reference height
        {0, 100, 100, 50, 1440, 1080, red},        // from (240, 100)
        {1340, 1030, 100, 50, 1440, 1080, green},  // ends at (1680, 1080)
    });
    GLSubtitleRenderer overlay;
    ASSERT_TRUE(overlay.init(source, kW, kH, false));
    const std::vector<uint8_t> p = Draw(overlay, false);
    ExpectBox(p, 241, 101, 339, 149, red, "first item");
    ExpectBox(p, 230, 100, 238, 150, kBackground, "left margin");
    ExpectBox(p, 0, 0, 100, 50, kBackground, "skipped item");
    // x = 1340 plus the 240 margin gives 1580, and the item's lower edge meets the view's bottom.
    ExpectBox(p, 1581, 1031, 1679, 1079, green, "last item");
    ExpectBox(p, 1682, 1030, 1700, 1080, kBackground, "right margin");
}

TEST_F(SubtitleOverlayTest, NothingIsDrawnWithoutASubtitleOrForATextOneWithoutTextRenderer) {
    auto source = std::make_shared<FixedSubtitleSource>();
    GLSubtitleRenderer overlay;
    // The refused init must leave the object usable, as the same overlay is initialised properly
    // next.
    EXPECT_FALSE(overlay.init(nullptr, kW, kH, false));
    ASSERT_TRUE(overlay.init(source, kW, kH, false));
    ExpectBox(Draw(overlay, false), 0, 0, kW, kH, kBackground, "no subtitle");
    source->buffer = GraphicSubtitle({});
    ExpectBox(Draw(overlay, false), 0, 0, kW, kH, kBackground, "no items");
    source->buffer = TextSubtitle("two\r\nlines");
    ExpectBox(Draw(overlay, false), 0, 0, kW, kH, kBackground, "text");
    EXPECT_EQ(overlay.textRasterCount(), 0);
    // One question per draw, including the draws that had nothing to show.
    EXPECT_EQ(source->asked, 3);
}

// The first call is the control; each of the others zeroes one of the four sizes.
TEST(SubtitleItemTransformTest, ItemsWithoutSizeHaveNoPlace) {
    GLMat4 m{};
    EXPECT_TRUE(GLSubtitleRenderer::bitmapItemTransform(0, 0, 10, 10, 100, 100, 1920, 1080, false, &m));
    EXPECT_FALSE(GLSubtitleRenderer::bitmapItemTransform(0, 0, 0, 10, 100, 100, 1920, 1080, false, &m));
    EXPECT_FALSE(GLSubtitleRenderer::bitmapItemTransform(0, 0, 10, 0, 100, 100, 1920, 1080, false, &m));
    EXPECT_FALSE(GLSubtitleRenderer::bitmapItemTransform(0, 0, 10, 10, 0, 100, 1920, 1080, false, &m));
    EXPECT_FALSE(GLSubtitleRenderer::bitmapItemTransform(0, 0, 10, 10, 100, 0, 1920, 1080, false, &m));
}

// A bitmap of one colour per line count, counting what the base asks of it.
class SolidTextBitmap : public TextBitmap {
public:
    SolidTextBitmap(int32_t width, int32_t height, Rgba colour) : _width(width), _height(height) {
        _pixels.resize(static_cast<size_t>(width) * height * 4);
        for (size_t i = 0; i < _pixels.size(); i += 4) std::memcpy(&_pixels[i], colour.data(), 4);
    }
    // The pointer stays valid for the bitmap's lifetime, because the vector is not resized after
    // construction.
    bool lockPixels(void** pixels) override {
        *pixels = _pixels.data();
        return true;
    }
    void unlockPixels() override {}
    int32_t getWidth() const override { return _width; }
    int32_t getHeight() const override { return _height; }
    void recycle() override {}

private:
    int32_t _width;
    int32_t _height;
    std::vector<uint8_t> _pixels;
};

class SolidTextRenderer : public TextRenderer {
public:
    explicit SolidTextRenderer(std::shared_ptr<const turbo::Clock> clock = nullptr) : TextRenderer(std::move(clock)) {}
    // Must run before createBitmap, which uses both values; a height of 1080 gives lines of 54
    // pixels.
    bool init(int32_t width, int32_t height) override {
        _width = width;
        lineHeight = height / 20;
        return true;
    }
    // Only records the lines: the bitmap is created solid white, so there is nothing to paint.
    bool drawTextOnBitmap(const std::vector<std::string>& lines, TextBitmap&) override {
        drawn.push_back(lines);
        return true;
    }
    std::unique_ptr<TextBitmap> createBitmap(int32_t lineCount) override {
        createdFor.push_back(lineCount);
        return std::make_unique<SolidTextBitmap>(_width, lineHeight * lineCount, Rgba{255, 255, 255, 255});
    }

    int32_t lineHeight = 0;
    std::vector<std::vector<std::string>> drawn;
    std::vector<int32_t> createdFor;

private:
    int32_t _width = 0;
};

// The text band spans the view's width, is as high as the bitmap and ends
// 3% of the view height above the picture's bottom; the same subtitle on
// later frames is drawn again without being rasterised again.
TEST_F(SubtitleOverlayTest, TextBandSitsAboveThePictureBottomAndIsRasterisedOnce) {
    for (const bool flipY : {false, true}) {
        SCOPED_TRACE(flipY ? "flipY" : "no flip");
        SolidTextRenderer* made = nullptr;
        // The overlay owns the renderer; the raw pointer is kept to inspect it and is valid only
        // while the overlay holds it. It stays null until the factory has run.
        GLSubtitleRenderer overlay([&made]() -> std::unique_ptr<TextRenderer> {
            auto renderer = std::make_unique<SolidTextRenderer>();
            made = renderer.get();
            return renderer;
        });
        auto source = std::make_shared<FixedSubtitleSource>();
        source->buffer = TextSubtitle("first line\r\nsecond line");
        ASSERT_TRUE(overlay.init(source, kW, kH, flipY));
        for (int frame = 0; frame < 3; ++frame) {
            const std::vector<uint8_t> p = Draw(overlay, flipY);
            ASSERT_NE(made, nullptr);
            // Two lines of 54 pixels: 108 high, ending at 1080 × 0.97 = 1047.6.
            ExpectBox(p, 0, 941, kW, 1047, Rgba{255, 255, 255, 255}, "band");
            // The band's top is at 1047.6 - 108 = 939.6, so the rows around that fractional edge
            // are left out of both boxes.
            ExpectBox(p, 0, 930, kW, 938, kBackground, "above the band");
            ExpectBox(p, 0, 1050, kW, kH, kBackground, "below the band");
        }
        // Three frames were drawn from one buffer object, yet the text was split and rasterised
        // once.
        EXPECT_EQ(overlay.textRasterCount(), 1);
        ASSERT_EQ(made->drawn.size(), 1u);
        EXPECT_EQ(made->drawn[0], (std::vector<std::string>{"first line", "second line"}));
    }
}

// Empty pieces are dropped: doubled separators add no blank line, and text made only of separators
// gives an empty list.
TEST(SubtitleLinesTest, SplitsAtEitherSeparator) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"one", {"one"}}, {"one\r\ntwo", {"one", "two"}}, {"one\ntwo\nthree", {"one", "two", "three"}},
        {"\r\n\r\n", {}}, {"a\r\n\r\nb", {"a", "b"}},
    };
    for (const Case& c : cases) EXPECT_EQ(splitSubtitleLines(c.text), c.lines) << c.text;
}

}  // namespace
}  // namespace d2
