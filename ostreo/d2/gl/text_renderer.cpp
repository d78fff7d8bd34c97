/*
 * Splits subtitle text into lines and manages the bitmaps they are drawn on. A draw picks a slot
 * from the line count, creates its bitmap if there is none, makes it current and hands it to the
 * subclass; the caller then reads the pixels between lockPixels and unlockPixels. Moving from one
 * slot to another sets up a repeating check on a worker queue, which recycles idle bitmaps. Both
 * sides hold the mutex while they change the slots, and the check passes over the current one.
 */
#include "ostreo/d2/gl/text_renderer.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "ostreo/turbo/log.h"
#include "ostreo/turbo/task_queue.h"
#include "ostreo/turbo/task_queue_helper.h"

namespace d2 {

std::vector<std::string> splitSubtitleLines(const std::string& text) {
    // "\r\n" first, so that a CR never stays at the end of a line.
    constexpr std::string_view kSeparators[] = {"\r\n", "\n"};
    // One separator serves for the whole text. With "a\r\nb\nc" it is "\r\n", which gives "a" and
    // "b\nc".
    std::string_view separator = kSeparators[1];
    for (std::string_view candidate : kSeparators) {
        if (text.find(candidate) != std::string::npos) {
            separator = candidate;
            break;
        }
    }
    std::vector<std::string> lines;
    size_t start = 0;
    // After a trailing separator start equals the size; that last pass finds nothing, adds no line
    // and ends the loop.
    while (start <= text.size()) {
        const size_t end = text.find(separator, start);
        const size_t stop = end == std::string::npos ? text.size() : end;
        if (stop > start) lines.emplace_back(text.substr(start, stop - start));
        if (end == std::string::npos) break;
        start = end + separator.size();
    }
    return lines;
}

TextRenderer::TextRenderer(std::shared_ptr<const turbo::Clock> clock)
    : _clock(clock ? std::move(clock) : turbo::steadyClock()) {}

TextRenderer::~TextRenderer() {
    // The repeating check must not run while the slots go away.
    if (_workerQueue) _workerQueue->detachFromLooper(TURBO_HERE);
    // The subclass part is already destroyed here, so a bitmap's recycle must not rely on the
    // renderer that created it.
    for (auto& bitmap : _bitmaps) {
        if (bitmap) bitmap->recycle();
    }
}

bool TextRenderer::hasBitmap(int slot) const {
    if (slot < 0 || slot >= kSlotCount) return false;
    std::lock_guard lock(_mutex);
    return _bitmaps[static_cast<size_t>(slot)] != nullptr;
}

// The mutex is held throughout, also during createBitmap, onBitmapChanged and drawTextOnBitmap. It
// is not recursive, so an override that calls drawText or hasBitmap on this renderer would
// deadlock.
bool TextRenderer::drawText(const std::vector<std::string>& lines) {
    std::lock_guard lock(_mutex);
    // The cap keeps a huge line count from overflowing the cast; ensureBitmap then reduces it to
    // five.
    if (!ensureBitmap(static_cast<int32_t>(std::min<size_t>(lines.size(), 1000)))) return false;
    TextBitmap* bitmap = _bitmaps[static_cast<size_t>(_currentSlot.load())].get();
    if (bitmap == nullptr) return false;
    return drawTextOnBitmap(lines, *bitmap);
}

bool TextRenderer::ensureBitmap(int32_t lineCount) {
    if (lineCount <= 0) {
        VLOGW("lines must be greater than 0");
        return false;
    }
    const int32_t lines = std::min(lineCount, kSlotCount);
    const auto slot = static_cast<size_t>(lines - 1);
    // Stamped on every draw, also when the slot stays the same, so the idle time of a slot counts
    // from its last draw and not from when it became current.
    _lastUsedUs[slot] = _clock->nowUs();
    if (_currentSlot.load() == static_cast<int32_t>(slot)) return true;
    if (!_bitmaps[slot]) {
        _bitmaps[slot] = createBitmap(lines);
        if (!_bitmaps[slot]) {
            VLOGE("failed to create bitmap with lines:%d", lines);
            return false;
        }
    }
    // The slot is stored only after creation has succeeded, so a failure leaves the previous
    // bitmap current. During this call currentSlot() still gives the old slot.
    onBitmapChanged(*_bitmaps[slot]);
    // The first bitmap needs no check, as there is no other that could expire.
    if (_currentSlot.load() >= 0) checkAndClearExpiredBitmaps();
    _currentSlot.store(static_cast<int32_t>(slot));
    VLOGD("update bitmap index:%zu", slot);
    return true;
}

// Runs with the mutex held by drawText, while the task it posts takes that mutex itself on the
// worker.
void TextRenderer::checkAndClearExpiredBitmaps() {
    if (!_workerQueue) {
        _workerQueue = std::make_unique<turbo::TaskQueue>(
            turbo::TaskQueueHelper::getInstance().createTaskQueue("velora_Worker", true, true));
    }
    _workerQueue->start();
    _workerQueue->postRepeatedInternal(TURBO_HERE, 0, kExpiryCheckIntervalUs, kExpiryCheckIntervalUs,
                                       &TextRenderer::checkAndClearExpiredBitmapsNow, this);
}

void TextRenderer::checkAndClearExpiredBitmapsNow() {
    std::lock_guard lock(_mutex);
    const int64_t now = _clock->nowUs();
    for (size_t slot = 0; slot < _bitmaps.size(); ++slot) {
        if (static_cast<int32_t>(slot) == _currentSlot.load() || !_bitmaps[slot]) continue;
        // Exactly 30 s idle is enough. With checks 25 s apart, a bitmap that just misses one goes
        // at the next, after almost 55 s.
        if (now - _lastUsedUs[slot] < kExpiryUs) continue;
        _bitmaps[slot]->recycle();
        _bitmaps[slot].reset();
        VLOGI("recycled subtitle bitmap for lines:%d", static_cast<int>(slot) + 1);
    }
}

bool TextRenderer::lockPixels(void** pixels, int32_t* width, int32_t* height) {
    const int32_t current = _currentSlot.load();
    if (current < 0) return false;
    TextBitmap* bitmap = _bitmaps[static_cast<size_t>(current)].get();
    if (bitmap == nullptr || !bitmap->lockPixels(pixels)) return false;
    *width = bitmap->getWidth();
    *height = bitmap->getHeight();
    return true;
}

// Looks the slot up again, so it must follow its lockPixels before a drawText that could switch to
// another bitmap.
void TextRenderer::unlockPixels() {
    const int32_t current = _currentSlot.load();
    if (current < 0) return;
    TextBitmap* bitmap = _bitmaps[static_cast<size_t>(current)].get();
    if (bitmap != nullptr) bitmap->unlockPixels();
}

}  // namespace d2
