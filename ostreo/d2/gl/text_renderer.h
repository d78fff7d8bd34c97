#pragma once

// The base of a text rasteriser for subtitles: five bitmaps, one per line
// count (texts of more lines share the five-line one), made on demand and
// recycled once unused for 30 s by a repeating check on the shared
// "velora_Worker" looper. A subclass supplies the bitmaps and draws the lines
// into them. drawText runs on the render thread; the expiry check takes the
// same lock on the worker; lockPixels and unlockPixels take none, since only
// the render thread changes the current slot and the check never recycles it.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/turbo/clock.h"

namespace turbo {
class TaskQueue;
}

namespace d2 {

// RGBA pixels, 4 bytes each, rows of getWidth pixels.
class TextBitmap {
public:
    virtual ~TextBitmap() = default;
    virtual bool lockPixels(void** pixels) = 0;
    virtual void unlockPixels() = 0;
    virtual int32_t getWidth() const = 0;
    virtual int32_t getHeight() const = 0;
    // Called before the bitmap is discarded.
    virtual void recycle() = 0;
};

class TextRenderer {
public:
    static constexpr int kSlotCount = 5;
    static constexpr int64_t kExpiryCheckIntervalUs = 25000000;
    static constexpr int64_t kExpiryUs = 30000000;

    // clock: the steady clock when null.
    explicit TextRenderer(std::shared_ptr<const turbo::Clock> clock = nullptr);
    virtual ~TextRenderer();
    TextRenderer(const TextRenderer&) = delete;
    TextRenderer& operator=(const TextRenderer&) = delete;

    virtual bool init(int32_t width, int32_t height) = 0;
    virtual bool drawTextOnBitmap(const std::vector<std::string>& lines, TextBitmap& bitmap) = 0;
    virtual void onBitmapChanged(TextBitmap& bitmap) { (void)bitmap; }
    virtual std::unique_ptr<TextBitmap> createBitmap(int32_t lineCount) = 0;

    bool drawText(const std::vector<std::string>& lines);
    bool lockPixels(void** pixels, int32_t* width, int32_t* height);
    void unlockPixels();

    // Recycles every bitmap other than the current one unused for 30 s.
    void checkAndClearExpiredBitmapsNow();
    int32_t currentSlot() const { return _currentSlot.load(); }
    bool hasBitmap(int slot) const;

protected:
    bool ensureBitmap(int32_t lineCount);
    void checkAndClearExpiredBitmaps();

private:
    const std::shared_ptr<const turbo::Clock> _clock;
    mutable std::mutex _mutex;
    std::array<std::unique_ptr<TextBitmap>, kSlotCount> _bitmaps;  // under _mutex
    std::array<int64_t, kSlotCount> _lastUsedUs{};                 // under _mutex
    // Written under _mutex on the render thread, read there without it.
    std::atomic<int32_t> _currentSlot{-1};
    // Last: its repeating task captures `this`.
    std::unique_ptr<turbo::TaskQueue> _workerQueue;
};

// Splits a subtitle text into lines at "\r\n" or "\n"; empty lines are kept
// between others but a text of separators alone has none.
std::vector<std::string> splitSubtitleLines(const std::string& text);

}  // namespace d2
