#pragma once

// Draws the subtitle of a frame's time span over the picture in the bound
// frame buffer: bitmap items placed and scaled from the size of the video
// they were authored for (that video fitted into the view, centred
// horizontally, aligned to the top), or a band of rasterised text lines just
// above the picture's bottom when a text renderer exists. The platform makes
// no text renderer, so text subtitles are left to the host's own subtitle
// renderer. Render thread only, with the GL context current.
//
//   GLSubtitleRenderer overlay;
//   if (overlay.init(source, 1920, 1080, false)) {
//       backFrameBuffer.bind(GL_FRAMEBUFFER);
//       overlay.renderSubtitleForTimeSpan(frameTimeUs, frameDurationUs);
//   }

#include <cstdint>
#include <functional>
#include <memory>

#include "ostreo/d2/gl/gl_shader.h"
#include "ostreo/d2/gl/text_renderer.h"
#include "ostreo/r2/src/buffer/media_buffer.h"
#include "ostreo/turbo/refcount_ptr.h"

namespace velora {
class SubtitleBufferSource;
}

namespace d2 {

class GLSubtitleRenderer {
public:
    // Where text renderers come from; the platform's answers none.
    using TextRendererFactory = std::function<std::unique_ptr<TextRenderer>()>;
    // Clip-space gap between the text band and the picture's bottom edge.
    static constexpr float kTextBottomMargin = 0.06f;

    explicit GLSubtitleRenderer(TextRendererFactory textRendererFactory = nullptr);
    ~GLSubtitleRenderer();
    GLSubtitleRenderer(const GLSubtitleRenderer&) = delete;
    GLSubtitleRenderer& operator=(const GLSubtitleRenderer&) = delete;

    // flipY: the output is shown with GL's bottom-left origin, so the
    // picture's top is at clip y +1 (else at -1). False for an empty source.
    bool init(std::shared_ptr<velora::SubtitleBufferSource> source, int32_t width, int32_t height, bool flipY);
    void renderSubtitleForTimeSpan(int64_t timeUs, int64_t durationUs);
    int32_t getWidth() const { return _width; }
    int32_t getHeight() const { return _height; }

    // How often a text subtitle was split and rasterised.
    int32_t textRasterCount() const { return _textRasterCount; }

    // The item's transform in a view of viewWidth × viewHeight, before the
    // vertical flip; fails for an item without size or reference size.
    static bool bitmapItemTransform(int64_t x, int64_t y, int64_t width, int64_t height, int64_t referenceWidth,
                                    int64_t referenceHeight, int32_t viewWidth, int32_t viewHeight, bool flipY,
                                    GLMat4* out);
    static GLMat4 textBandTransform(int32_t bitmapHeight, int32_t viewHeight, bool flipY);

private:
    bool renderTextSubtitle(velora::MediaBuffer& buffer);
    void setTransform(const GLMat4& matrix);
    void drawData(int32_t width, int32_t height, const void* pixels);

    TextRendererFactory _textRendererFactory;
    std::shared_ptr<velora::SubtitleBufferSource> _source;
    turbo::refcount_ptr<velora::MediaBuffer> _currentTextSubtitle;
    std::unique_ptr<GLQuadShader> _quadShader;
    std::unique_ptr<TextRenderer> _textRenderer;
    int32_t _width = 0;
    int32_t _height = 0;
    int32_t _lastTextBitmapHeight = 0;
    bool _flipY = false;
    int32_t _textRasterCount = 0;
};

}  // namespace d2
