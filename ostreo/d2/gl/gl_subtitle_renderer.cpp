/*
 * Draws the subtitle that belongs to a time span over the current picture. The buffer comes from
 * the source given to init(); a text subtitle is rasterised once, when it first appears, and its
 * bitmap is drawn again on later calls, while a graphic subtitle is placed and drawn item by item.
 * Both kinds share one quad shader and its transform, and _lastTextBitmapHeight records whether
 * that transform still fits the text band. init() has to come before the first render call.
 */
#include "ostreo/d2/gl/gl_subtitle_renderer.h"

#include <GLES2/gl2.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "ostreo/r2/src/trackplayer/default_subtitle_player.h"
#include "ostreo/turbo/log.h"

namespace d2 {

namespace {

// With flipY the value stays as it is and without it the sign changes; setTransform() flips the
// quad's coordinates in the flipY case to match.
float subtitleFlip(float v, bool flipY) { return flipY ? v : -v; }

}  // namespace

GLSubtitleRenderer::GLSubtitleRenderer(TextRendererFactory textRendererFactory)
    : _textRendererFactory(std::move(textRendererFactory)) {}

GLSubtitleRenderer::~GLSubtitleRenderer() = default;

// Only stores its arguments. The shader and the text renderer are created on first need, so no GL
// call happens here.
bool GLSubtitleRenderer::init(std::shared_ptr<velora::SubtitleBufferSource> source, int32_t width, int32_t height,
                              bool flipY) {
    if (!source) return false;
    _source = std::move(source);
    _width = width;
    _height = height;
    _flipY = flipY;
    return true;
}

bool GLSubtitleRenderer::bitmapItemTransform(int64_t x, int64_t y, int64_t width, int64_t height,
                                             int64_t referenceWidth, int64_t referenceHeight, int32_t viewWidth,
                                             int32_t viewHeight, bool flipY, GLMat4* out) {
    // These values are divisors or sizes; on failure *out is not written.
    if (width <= 0 || height <= 0 || referenceWidth <= 0 || referenceHeight <= 0 || viewWidth <= 0 || viewHeight <= 0) {
        return false;
    }
    const auto W = static_cast<float>(viewWidth);
    const auto H = static_cast<float>(viewHeight);
    // The reference video scaled to fit the view.
    const float s = std::min(W / static_cast<float>(referenceWidth), H / static_cast<float>(referenceHeight));
    const float hf = s * static_cast<float>(height) / H;
    const float top = 1.0f - static_cast<float>(y) * s / H;
    const float yb = 2.0f * top - 2.0f * hf - 1.0f;
    const float wf = s * static_cast<float>(width) / W;
    // The subtracted term centres the fitted picture: if it fills half the view's width, x = 0
    // lands at -0.5.
    const float xl = 2.0f * static_cast<float>(x) * s / W - static_cast<float>(referenceWidth) * s / W;
    GLMat4 m = translationMat4(xl, subtitleFlip(yb, flipY), 0.0f);
    m = multiplyMat4(m, scaleMat4(wf, hf, 1.0f));
    *out = multiplyMat4(m, translationMat4(1.0f, subtitleFlip(1.0f, flipY), 0.0f));
    return true;
}

// A band across the full width. Scaling gives it the height -hf..hf, and the shift by hf - 1 puts
// its lower edge at -1 plus the margin: a 108 pixel bitmap in a 1080 pixel view has hf = 0.1. A
// view height of 0 collapses the band and avoids the division.
GLMat4 GLSubtitleRenderer::textBandTransform(int32_t bitmapHeight, int32_t viewHeight, bool flipY) {
    const float hf = viewHeight > 0 ? static_cast<float>(bitmapHeight) / static_cast<float>(viewHeight) : 0.0f;
    return multiplyMat4(translationMat4(0.0f, subtitleFlip(hf - 1.0f + kTextBottomMargin, flipY), 0.0f),
                        scaleMat4(1.0f, hf, 1.0f));
}

void GLSubtitleRenderer::setTransform(const GLMat4& matrix) {
    // Reset first, so that nothing of the previous item's placement carries over.
    _quadShader->resetVertexTransformMatrix();
    if (_flipY) _quadShader->flipCoordinates(false, true);
    _quadShader->updateVertexTransformMatrix(matrix);
}

void GLSubtitleRenderer::drawData(int32_t width, int32_t height, const void* pixels) {
    _quadShader->bindTexture("inTexture", 1, width, height, 4, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    // Blending is on for this one draw only, so later drawing does not inherit it.
    GLShader::enableAlphaBlending();
    _quadShader->drawQuad();
    GLShader::disableAlphaBlending();
}

void GLSubtitleRenderer::renderSubtitleForTimeSpan(int64_t timeUs, int64_t durationUs) {
    if (!_source) return;
    turbo::refcount_ptr<velora::MediaBuffer> found = _source->getSubtitleBufferForTimeSpan(timeUs, timeUs + durationUs);
    // Gives null both for no buffer and for one of another type, so a single check covers the two.
    auto* subtitle = dynamic_cast<velora::SubtitleBuffer*>(found.get());
    if (subtitle == nullptr) return;
    const bool graphic = subtitle->isGraphicSubtitle();
    if (graphic && subtitle->_items.empty()) return;
    // Comparing addresses is enough: _currentTextSubtitle holds a reference, so a new buffer
    // cannot reuse the old one's address.
    if (!graphic && _currentTextSubtitle.get() != found.get()) {
        // Kept even when rasterising fails: it is not tried again until
        // another text subtitle comes.
        _currentTextSubtitle = found;
        if (!renderTextSubtitle(*subtitle)) return;
    }
    if (!_quadShader) {
        auto shader = std::make_unique<GLQuadShader>();
        if (!shader->init("", "")) {
            VLOGE("initializing shader for rendering subtitle failed");
            return;
        }
        _quadShader = std::move(shader);
    }
    _quadShader->use();
    if (!graphic) {
        // Stays null after a failed set-up; the subtitle is then already marked as current and the
        // call gets this far again.
        if (!_textRenderer) return;
        void* pixels = nullptr;
        int32_t width = 0;
        int32_t height = 0;
        if (!_textRenderer->lockPixels(&pixels, &width, &height)) {
            VLOGE("failed to lock pixels on Bitmap");
            return;
        }
        // The band depends on the bitmap's height alone while view size and flipY stay the same,
        // so the matrix is rebuilt only when that changes or a graphic item has reset the value to
        // 0.
        if (height != _lastTextBitmapHeight) {
            setTransform(textBandTransform(height, _height, _flipY));
            _lastTextBitmapHeight = height;
        }
        drawData(width, height, pixels);
        _textRenderer->unlockPixels();
        return;
    }
    for (const auto& item : subtitle->_items) {
        if (!item || item->_frame == nullptr || item->_frame->data[0] == nullptr) continue;
        GLMat4 transform;
        if (!bitmapItemTransform(item->_rect.x, item->_rect.y, item->_rect.width, item->_rect.height,
                                 item->_targetSize.width, item->_targetSize.height, _width, _height, _flipY,
                                 &transform)) {
            continue;
        }
        // The text band's transform is gone once an item was placed.
        _lastTextBitmapHeight = 0;
        setTransform(transform);
        const AVFrame* frame = item->_frame;
        if (frame->linesize[0] == frame->width * 4) {
            drawData(frame->width, frame->height, frame->data[0]);
        } else {
            // Rows with padding: packed first, since the upload takes width × 4 per row.
            std::vector<uint8_t> packed(static_cast<size_t>(frame->width) * 4 * static_cast<size_t>(frame->height));
            for (int row = 0; row < frame->height; ++row) {
                // With 100 pixels per row and a linesize of 448, 400 bytes are copied and 48
                // skipped. The offset is signed because FFmpeg allows a negative linesize.
                std::copy_n(frame->data[0] + static_cast<ptrdiff_t>(row) * frame->linesize[0], frame->width * 4,
                            packed.data() + static_cast<size_t>(row) * static_cast<size_t>(frame->width) * 4);
            }
            drawData(frame->width, frame->height, packed.data());
        }
    }
}

bool GLSubtitleRenderer::renderTextSubtitle(velora::MediaBuffer& buffer) {
    // The caller has already checked the type with dynamic_cast.
    auto& subtitle = static_cast<velora::SubtitleBuffer&>(buffer);
    if (!_textRenderer && _textRendererFactory) {
        std::unique_ptr<TextRenderer> made = _textRendererFactory();
        // A renderer whose init() fails is dropped, and the factory is asked again at the next new
        // text subtitle.
        if (made && made->init(_width, _height)) _textRenderer = std::move(made);
    }
    if (!_textRenderer) {
        VLOGW("no text renderer");
        return false;
    }
    if (subtitle._items.empty() || !subtitle._items.front()) {
        VLOGW("no items in subtitle buffer");
        return false;
    }
    // Only the first item's text is drawn.
    const std::string& text = subtitle._items.front()->_text;
    if (text.empty()) {
        VLOGW("empty subtitle text");
        return false;
    }
    const std::vector<std::string> lines = splitSubtitleLines(text);
    if (lines.empty()) {
        VLOGW("no lines in subtitle buffer");
        return false;
    }
    // Counts attempts, so a drawText() that fails is included.
    ++_textRasterCount;
    return _textRenderer->drawText(lines);
}

}  // namespace d2
