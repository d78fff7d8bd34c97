/*
 * Turns a decoded FFmpeg subtitle into a list of text and bitmap items with a total byte size and
 * display times in microseconds. Pictures and strings are copied, so the items do not depend on
 * the AVSubtitle afterwards. ASS rectangles go through the dialogue-line parser and become plain
 * text items. Later steps can append the text of other items to the first one, or replace palette
 * pictures with RGBA ones, which also updates the total size.
 */
#include <strings.h>

#include <cstring>
#include <string_view>

#include "ostreo/r2/src/buffer/media_buffer.h"
#include "ostreo/r2/src/subtitle/ass_dialog_line.h"
#include "ostreo/r2/src/yuv2rgb/color_format_converter.h"
#include "ostreo/turbo/log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

namespace velora {
namespace {

// Display text of a decoded ASS rectangle through the dialogue-line parser.
// FFmpeg 5 hands "ReadOrder,Layer,Style,Name,MarginL,MarginR,MarginV,Effect,Text"
// without prefix and times; that form is rewritten as a dialogue line with zero
// times (the buffer's times come from the subtitle itself). Older decoders hand
// a full "Dialogue:" line, which is parsed as it stands.
std::string subtitleAssRectText(const char* line) {
    std::string_view rest(line);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    constexpr std::string_view kDialoguePrefix = "Dialogue:";
    // The length is checked first, so a shorter line is never taken for a dialogue line.
    const bool isDialogue = rest.size() >= kDialoguePrefix.size() &&
                            strncasecmp(rest.data(), kDialoguePrefix.data(), kDialoguePrefix.size()) == 0;
    std::string dialogue;
    if (isDialogue) {
        dialogue.assign(rest);
    } else {
        // ReadOrder is dropped and the times go in after the layer: "5,2,Default,,0,0,0,,Hi"
        // becomes "Dialogue: 2,0:00:00.00,0:00:00.00,Default,,0,0,0,,Hi". A line with fewer than
        // two commas gives empty text.
        const size_t readOrderEnd = rest.find(',');
        if (readOrderEnd == std::string_view::npos) return std::string();
        const std::string_view afterReadOrder = rest.substr(readOrderEnd + 1);
        const size_t layerEnd = afterReadOrder.find(',');
        if (layerEnd == std::string_view::npos) return std::string();
        // The rewrite adds 33 characters and drops two commas and ReadOrder, so it grows by at
        // most 31 and the string needs no second allocation.
        dialogue.reserve(rest.size() + 32);
        dialogue.append("Dialogue: ");
        dialogue.append(afterReadOrder.substr(0, layerEnd));
        dialogue.append(",0:00:00.00,0:00:00.00,");
        dialogue.append(afterReadOrder.substr(layerEnd + 1));
    }
    ass_dialog_line* parsed = ass_dialog_line_parse(dialogue.c_str());
    if (parsed == nullptr) return std::string();
    // Copied before the record is freed, because the record owns its text.
    std::string text(parsed->text);
    free_ass_dialog_line_struct(parsed);
    return text;
}

// Returns a frame the caller must free, or nullptr when an allocation fails.
AVFrame* subtitleBitmapFrame(const AVSubtitleRect& rect, int64_t timeUs) {
    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr) return nullptr;
    frame->format = AV_PIX_FMT_PAL8;
    frame->width = rect.w;
    frame->height = rect.h;
    if (av_frame_get_buffer(frame, 1) < 0) {
        av_frame_free(&frame);
        return nullptr;
    }
    // PAL8 keeps one index byte per pixel in the first plane and the colour table in the second,
    // so both are passed on.
    const uint8_t* srcData[4] = {rect.data[0], rect.data[1], nullptr, nullptr};
    const int srcLines[4] = {rect.linesize[0], rect.linesize[1], 0, 0};
    av_image_copy(frame->data, frame->linesize, srcData, srcLines, AV_PIX_FMT_PAL8, rect.w, rect.h);
    frame->pts = timeUs;
    // The clone refers to the same pixel buffers, which therefore outlive the release of `frame`
    // on the next line.
    AVFrame* clone = av_frame_clone(frame);
    av_frame_free(&frame);
    return clone;
}

}  // namespace

// Takes over `frame`, which the destructor frees; text items pass nullptr.
SubtitleBufferItem::SubtitleBufferItem(uint32_t type, const turbo::Rect& rect, std::string text, AVFrame* frame)
    : _type(type), _rect(rect), _text(std::move(text)), _frame(frame) {}

SubtitleBufferItem::~SubtitleBufferItem() {
    if (_frame != nullptr) av_frame_free(&_frame);
}

uint64_t SubtitleBufferItem::byteSize() const {
    // Text counts by reserved capacity, not by length.
    if (_type == TYPE_TEXT && _frame == nullptr) return _text.capacity();
    if (_frame == nullptr) return 0;
    int size = av_image_get_buffer_size(static_cast<AVPixelFormat>(_frame->format), _frame->width, _frame->height, 1);
    return size < 0 ? 0 : static_cast<uint64_t>(size);
}

// Cuts blanks and line ends from both sides and starts a new line if needed: "Hi" plus " there\n"
// gives "Hi\r\nthere". Text with nothing else in it changes nothing.
void SubtitleBufferItem::appendText(const std::string& text) {
    constexpr const char* kTrimmed = " \r\n";
    size_t first = text.find_first_not_of(kTrimmed);
    if (first == std::string::npos) return;
    size_t last = text.find_last_not_of(kTrimmed);
    // An empty item gets no leading separator: the appended line is its first.
    if (!_text.empty() && _text.back() != '\n' && _text.back() != '\r') _text += "\r\n";
    _text.append(text, first, last - first + 1);
}

void SubtitleBufferItem::convertBitmap(ColorFormatConverter& converter, const turbo::Size& size) {
    // The size is only recorded, even for items without a picture; the conversion below keeps the
    // picture's own width and height.
    _targetSize = size;
    if (_frame == nullptr) return;
    // Working on a second reference leaves `_frame` as it was when a later step returns early.
    AVFrame* source = av_frame_clone(_frame);
    if (source == nullptr) return;
    turbo::refcount_ptr<MediaBuffer> wrapper(new FFmpegVideoBuffer(source, 0, 0));
    // Borrowed from `wrapper`, which has to stay in scope until the last use of `picture`.
    auto* picture = static_cast<FFmpegVideoBuffer*>(wrapper.get());
    turbo::refcount_ptr<MediaBuffer> out =
        converter.convert(wrapper, picture->getWidth(), picture->getHeight(), 0, 0, 0);
    if (!out || !out->isDataBuffer() || out->getData() == nullptr) return;

    AVFrame* rgba = av_frame_alloc();
    if (rgba == nullptr) return;
    // Labelled by name: the converter produces R, G, B, A bytes in that order.
    rgba->format = AV_PIX_FMT_RGBA;
    rgba->width = static_cast<int>(picture->getWidth());
    rgba->height = static_cast<int>(picture->getHeight());
    if (av_frame_get_buffer(rgba, 1) < 0) {
        av_frame_free(&rgba);
        return;
    }
    // The converter's output is a plane-pointer array followed by its line sizes.
    const auto* outPlanes = reinterpret_cast<uint8_t* const*>(out->getData());
    // The line sizes start after eight pointers, which is 64 bytes in where pointers take 8 bytes.
    const auto* outLines = reinterpret_cast<const int32_t*>(outPlanes + 8);
    const uint8_t* srcData[4] = {outPlanes[0], outPlanes[1], outPlanes[2], outPlanes[3]};
    const int srcLines[4] = {outLines[0], outLines[1], outLines[2], outLines[3]};
    av_image_copy(rgba->data, rgba->linesize, srcData, srcLines, AV_PIX_FMT_RGBA, rgba->width, rgba->height);
    // Must come before the old frame is freed, as the time is read from it.
    rgba->pts = _frame->pts;
    av_frame_free(&_frame);
    _frame = av_frame_clone(rgba);
    av_frame_free(&rgba);
}

// `subtitle` must not be null. Rectangles that are null, of another type or without data are
// skipped, so the list can end up shorter than `num_rects`, or empty.
SubtitleBuffer::SubtitleBuffer(const AVSubtitle* subtitle, int64_t timeUs) {
    uint64_t total = 0;
    for (unsigned i = 0; i < subtitle->num_rects; ++i) {
        const AVSubtitleRect* rect = subtitle->rects[i];
        if (rect == nullptr) continue;
        turbo::Rect place{rect->x, rect->y, rect->w, rect->h};
        std::shared_ptr<SubtitleBufferItem> item;
        if (rect->type == SUBTITLE_BITMAP && rect->linesize[0] >= 1) {
            AVFrame* frame = subtitleBitmapFrame(*rect, timeUs);
            // A rectangle whose picture cannot be allocated is left out.
            if (frame == nullptr) continue;
            item = std::make_shared<SubtitleBufferItem>(SubtitleBufferItem::TYPE_BITMAP, place, std::string(), frame);
        } else if (rect->type == SUBTITLE_TEXT && rect->text != nullptr) {
            item = std::make_shared<SubtitleBufferItem>(SubtitleBufferItem::TYPE_TEXT, place, rect->text, nullptr);
        } else if (rect->type == SUBTITLE_ASS && rect->ass != nullptr) {
            item = std::make_shared<SubtitleBufferItem>(SubtitleBufferItem::TYPE_TEXT, place,
                                                        subtitleAssRectText(rect->ass), nullptr);
        } else {
            continue;
        }
        total += item->byteSize();
        _items.push_back(std::move(item));
    }
    _isGraphic = subtitle->format == 0;
    _size = total;
    _timeUs = timeUs;
    // Display times are milliseconds relative to `timeUs`. Widening before the multiplication
    // matters, as 32 bits would overflow from 4294968 ms, a little over 71 minutes.
    _startTimeUs = timeUs + static_cast<int64_t>(subtitle->start_display_time) * 1000;
    // UINT32_MAX stands for an unknown end and is stored as 0. Otherwise 2500 ms on a `timeUs` of
    // 5000000 gives 7500000.
    _endTimeUs =
        subtitle->end_display_time == UINT32_MAX ? 0 : timeUs + static_cast<int64_t>(subtitle->end_display_time) * 1000;
}

SubtitleBuffer::~SubtitleBuffer() { _items.clear(); }

// Everything is joined into the first item, whose position then applies to the added lines too.
// With no item of its own the buffer ignores the call.
void SubtitleBuffer::appendSubItems(const std::vector<std::shared_ptr<SubtitleBufferItem>>& items) {
    if (_items.empty()) return;
    for (const auto& item : items) {
        if (item) _items.front()->appendText(item->_text);
    }
}

void SubtitleBuffer::convertBitmap(ColorFormatConverter& converter, const turbo::Size& size) {
    for (auto& item : _items) {
        // Taken before the conversion, since the frame may be replaced: a 100x20 picture goes from
        // 3024 bytes (2000 indices and a 1024-byte palette) to 8000 as RGBA.
        uint64_t before = item->byteSize();
        item->convertBitmap(converter, size);
        _size = _size - before + item->byteSize();
    }
}

}  // namespace velora
