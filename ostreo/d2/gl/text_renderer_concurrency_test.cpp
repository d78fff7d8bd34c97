#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/d2/gl/text_renderer.h"
#include "ostreo/turbo/test_support.h"

namespace d2 {
namespace {

class RaceBitmap : public TextBitmap {
public:
    explicit RaceBitmap(int32_t lines) : _lines(lines) {}
    bool lockPixels(void** pixels) override {
        *pixels = &_pixel;
        return true;
    }
    void unlockPixels() override {}
    int32_t getWidth() const override { return 1; }
    int32_t getHeight() const override { return _lines; }
    void recycle() override {}

private:
    int32_t _lines;
    uint32_t _pixel = 0;
};

class RaceTextRenderer : public TextRenderer {
public:
    using TextRenderer::TextRenderer;
    bool init(int32_t, int32_t) override { return true; }
    bool drawTextOnBitmap(const std::vector<std::string>&, TextBitmap&) override { return true; }
    std::unique_ptr<TextBitmap> createBitmap(int32_t lineCount) override {
        return std::make_unique<RaceBitmap>(lineCount);
    }
};

// The expiry check of the worker thread recycles idle bitmaps while the
// render thread switches between line counts and reads the current one: the
// current bitmap is never taken away under it.
TEST(TextRendererConcurrencyTest, ExpiryCheckNeverTakesTheCurrentBitmap) {
    auto clock = std::make_shared<turbo::testkit::FakeClock>();
    RaceTextRenderer renderer(clock);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        while (!done.load()) renderer.checkAndClearExpiredBitmapsNow();
    });
    for (int round = 0; round < 2000; ++round) {
        const int lines = round % 5 + 1;
        ASSERT_TRUE(renderer.drawText(std::vector<std::string>(static_cast<size_t>(lines), "x")));
        // Everything else is old at once.
        clock->advanceUs(TextRenderer::kExpiryUs);
        void* pixels = nullptr;
        int32_t width = 0;
        int32_t height = 0;
        ASSERT_TRUE(renderer.lockPixels(&pixels, &width, &height));
        EXPECT_EQ(height, lines);
        renderer.unlockPixels();
    }
    done.store(true);
    worker.join();
}

}  // namespace
}  // namespace d2
