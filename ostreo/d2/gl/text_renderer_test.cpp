/*
 * Tests slot choice, failed creation and expiry of TextRenderer through a subclass that draws
 * nothing and records what the base asks of it. Each fake bitmap reports its line count as its
 * height, so the heights in the logs tell which slot was used. Time comes from a fake clock and
 * the expiry check is called directly, so the 30 s limit can be tested to the microsecond.
 */
#include "ostreo/d2/gl/text_renderer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ostreo/turbo/test_support.h"

namespace d2 {
namespace {

class CountingBitmap : public TextBitmap {
public:
    CountingBitmap(int32_t lines, std::shared_ptr<std::vector<int32_t>> recycled)
        : _lines(lines), _recycled(std::move(recycled)) {}
    bool lockPixels(void** pixels) override {
        *pixels = &_pixel;
        return true;
    }
    void unlockPixels() override {}
    int32_t getWidth() const override { return 1; }
    int32_t getHeight() const override { return _lines; }
    // Logs the line count, not the slot index: an entry of 1 means slot 0.
    void recycle() override { _recycled->push_back(_lines); }

private:
    int32_t _lines;
    // Shared: the base recycles what is left after the subclass is gone.
    std::shared_ptr<std::vector<int32_t>> _recycled;
    // One pixel is enough, since no test writes through the locked pointer.
    uint32_t _pixel = 0;
};

class CountingTextRenderer : public TextRenderer {
public:
    using TextRenderer::TextRenderer;
    bool init(int32_t, int32_t) override { return true; }
    bool drawTextOnBitmap(const std::vector<std::string>& lines, TextBitmap& bitmap) override {
        drawnOn.push_back(bitmap.getHeight());
        return !lines.empty();
    }
    // Kept apart from drawnOn, so a test can tell a switch of bitmap from a repeated draw on the
    // same one.
    void onBitmapChanged(TextBitmap& bitmap) override { changedTo.push_back(bitmap.getHeight()); }
    std::unique_ptr<TextBitmap> createBitmap(int32_t lineCount) override {
        // Stands in for a bitmap that cannot be created; the base then returns false from drawText
        // and never reaches drawTextOnBitmap.
        if (failCreate) return nullptr;
        return std::make_unique<CountingBitmap>(lineCount, recycledLog);
    }

    bool failCreate = false;
    std::vector<int32_t> drawnOn;
    std::vector<int32_t> changedTo;
    std::shared_ptr<std::vector<int32_t>> recycledLog = std::make_shared<std::vector<int32_t>>();
};

std::vector<std::string> Lines(int n) { return std::vector<std::string>(static_cast<size_t>(n), "line"); }

TEST(TextRendererTest, BitmapPerLineCountWithTheFiveLineOneShared) {
    CountingTextRenderer renderer(std::make_shared<turbo::testkit::FakeClock>());
    // No lines means no slot: the draw fails before any bitmap is created and the current slot
    // stays -1.
    EXPECT_FALSE(renderer.drawText({}));
    EXPECT_EQ(renderer.currentSlot(), -1);
    ASSERT_TRUE(renderer.drawText(Lines(2)));
    ASSERT_TRUE(renderer.drawText(Lines(2)));
    // Seven lines are reduced to five and use slot 4. The five lines after them find that slot
    // current, so drawnOn gets a second 5 but changedTo does not.
    ASSERT_TRUE(renderer.drawText(Lines(7)));
    ASSERT_TRUE(renderer.drawText(Lines(5)));
    EXPECT_EQ(renderer.drawnOn, (std::vector<int32_t>{2, 2, 5, 5}));
    // A change of bitmap only when the line count picks another slot.
    EXPECT_EQ(renderer.changedTo, (std::vector<int32_t>{2, 5}));
    EXPECT_EQ(renderer.currentSlot(), 4);
    void* pixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    ASSERT_TRUE(renderer.lockPixels(&pixels, &width, &height));
    EXPECT_EQ(height, 5);
    renderer.unlockPixels();
}

TEST(TextRendererTest, FailedBitmapLeavesNothingToLock) {
    CountingTextRenderer renderer(std::make_shared<turbo::testkit::FakeClock>());
    renderer.failCreate = true;
    EXPECT_FALSE(renderer.drawText(Lines(1)));
    void* pixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    // The failed draw left the current slot at -1, so lockPixels returns before it touches the
    // pointer or the sizes.
    EXPECT_FALSE(renderer.lockPixels(&pixels, &width, &height));
}

// Slots unused for 30 s go at the next check; the current one never does.
TEST(TextRendererTest, ExpiredSlotsAreRecycledButNeverTheCurrentOne) {
    auto clock = std::make_shared<turbo::testkit::FakeClock>();
    CountingTextRenderer renderer(clock);
    ASSERT_TRUE(renderer.drawText(Lines(1)));
    clock->advanceUs(10000000);
    ASSERT_TRUE(renderer.drawText(Lines(2)));
    // The clock is now at 29999999 us. Slot 0 was last drawn at 0, so it is one microsecond short
    // of the limit and stays.
    clock->advanceUs(19999999);
    renderer.checkAndClearExpiredBitmapsNow();
    EXPECT_TRUE(renderer.recycledLog->empty());
    EXPECT_TRUE(renderer.hasBitmap(0));
    clock->advanceUs(1);
    renderer.checkAndClearExpiredBitmapsNow();
    // At 30000000 us slot 0 reaches the limit and goes. Slot 1, drawn at 10 s, is only 20 s old
    // and also current.
    EXPECT_EQ(*renderer.recycledLog, (std::vector<int32_t>{1}));
    EXPECT_FALSE(renderer.hasBitmap(0));
    // The current two-line bitmap stays however old it gets.
    clock->advanceUs(100000000);
    // Slot 1 has now been idle for 120 s, four times the limit, so only being current keeps it.
    renderer.checkAndClearExpiredBitmapsNow();
    EXPECT_EQ(*renderer.recycledLog, (std::vector<int32_t>{1}));
    EXPECT_TRUE(renderer.hasBitmap(1));
    // A recycled slot is made again when its line count comes back.
    ASSERT_TRUE(renderer.drawText(Lines(1)));
    EXPECT_TRUE(renderer.hasBitmap(0));
}

}  // namespace
}  // namespace d2
