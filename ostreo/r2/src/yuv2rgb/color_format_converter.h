#pragma once

// Picture conversion between colour formats: table-driven fast paths for YUV
// 4:2:0 (planar, NV12, NV21) to RGB565/RGBA/BGRA, and the FFmpeg scaler for
// every other pair or a size change. Works on borrowed planes (ColorPicture) or
// on media buffers, making the output picture itself. One converter is used by
// one thread at a time; subclasses choose the target format.

#include <cstdint>

#include "ostreo/r2/src/buffer/media_buffer.h"
#include "ostreo/turbo/refcount_ptr.h"

struct SwsContext;

namespace velora {

// Flag of an output picture whose allocation failed (the media buffers' error bit).
inline constexpr uint32_t kColorPictureErrorFlag = 2;

// A borrowed picture: plane pointers followed by bytes per row of each plane,
// as the first members of an AVFrame; width and height in pixels.
struct ColorPicture {
    uint8_t* planes[4] = {};
    int32_t lineSizes[4] = {};
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t flags = 0;
    // The YUV matrix and range (FFmpeg's AVColorSpace and AVColorRange
    // values); unspecified (2, 0) reads as BT.601 limited range.
    int32_t colorSpace = 2;
    int32_t colorRange = 0;
};

// The fast paths: convert the source at its own size into `output` (same
// size) and return `output`. An output with the error flag, without a picture,
// or a source missing a plane is returned unconverted.
ColorPicture& convert_YUV420P_to_RGB565(const ColorPicture& source, ColorPicture& output);
ColorPicture& convert_YUV420P_to_RGBA8888(const ColorPicture& source, ColorPicture& output);
ColorPicture& convert_YUV420P_to_BGRA8888(const ColorPicture& source, ColorPicture& output);
ColorPicture& convert_semiPlanarYUV420_to_RGB565(const ColorPicture& source, ColorPicture& output);
ColorPicture& convert_semiPlanarYUV420_to_RGBA8888(const ColorPicture& source, ColorPicture& output);
ColorPicture& convert_semiPlanarYUV420_to_BGRA8888(const ColorPicture& source, ColorPicture& output);
ColorPicture& convert_semiPlanarYVU420_to_RGB565(const ColorPicture& source, ColorPicture& output);
ColorPicture& convert_semiPlanarYVU420_to_RGBA8888(const ColorPicture& source, ColorPicture& output);
ColorPicture& convert_semiPlanarYVU420_to_BGRA8888(const ColorPicture& source, ColorPicture& output);

// Planar paths; `target` is colour format 20, 10 or 11.
ColorPicture& yuv420_rgb_fastConversion(const ColorPicture& source, ColorPicture& output, uint32_t target);

class ColorFormatConverter {
public:
    using FastConvert = ColorPicture& (*)(const ColorPicture& source, ColorPicture& output);

    enum class ConvertResult {
        kNoTarget,    // no colour format to produce for this input
        kSameFormat,  // the input already has the target format: use it as is
        kConverted,   // `output` holds the picture
    };

    ColorFormatConverter() = default;
    ColorFormatConverter(const ColorFormatConverter&) = delete;
    ColorFormatConverter& operator=(const ColorFormatConverter&) = delete;
    virtual ~ColorFormatConverter();

    // Chooses the target and the fast path; always 0.
    virtual int32_t init();
    // The colour format to produce for input colour format `src`; 0 for none.
    virtual uint32_t getMatchedSystemColorFormat(uint32_t src) = 0;

    // Chooses the target if not yet done; the colour format and FFmpeg pixel
    // format (-1 none) the output picture must have.
    uint32_t targetColorFormat();
    int32_t targetPixelFormat();

    // Converts `source` (FFmpeg pixel format `sourcePixelFormat`, -1 unknown)
    // into `output`: the fast path when one exists, the sizes match and the
    // source is BT.601 limited range (the fast paths' one matrix), else the
    // scaler with the source's matrix and range. The scaler writes past the
    // end of rows: `output` needs kScalerTailBytes of room after its last row.
    ConvertResult convert(const ColorPicture& source, int32_t sourcePixelFormat, ColorPicture& output);

    // Converts a picture buffer of `width` x `height` into a new (or the kept)
    // buffer of the output size (0: the input's). Answers the source itself
    // when it already has the target pixel format, an empty handle when there
    // is no target; an output whose allocation failed carries the error flag.
    virtual turbo::refcount_ptr<MediaBuffer> convert(turbo::refcount_ptr<MediaBuffer> source, uint32_t width,
                                                     uint32_t height, int32_t unused, uint32_t outputWidth,
                                                     uint32_t outputHeight);

    // Scales `source` (pixel format `_srcPixelFormat`) into `output` in the
    // target format, with the same room after its last row. The context is
    // kept and rebuilt only on a change.
    ColorPicture& convertThroughSws(const ColorPicture& source, ColorPicture& output);

    uint32_t srcColorFormat() const { return _srcColorFormat; }
    void setSrcColorFormat(uint32_t format) { _srcColorFormat = format; }
    int32_t srcPixelFormat() const { return _srcPixelFormat; }
    void setSrcPixelFormat(int32_t format) { _srcPixelFormat = format; }
    bool reuseOutput() const { return _reuseOutput; }
    void setReuseOutput(bool reuse) { _reuseOutput = reuse; }
    FastConvert fastConvert() const { return _fastConvert; }

protected:
    void chooseTarget();

    SwsContext* _swsContext = nullptr;
    uint32_t _srcColorFormat = 0;
    uint32_t _dstColorFormat = 0;
    int32_t _srcPixelFormat = -1;
    FastConvert _fastConvert = nullptr;
    // Whether one output buffer is kept and reused while its size fits.
    bool _reuseOutput = false;
    turbo::refcount_ptr<FFmpegVideoBuffer> _outputBuffer;
};

// The subtitle decoder's converter: palette pictures to one fixed colour format.
class PAL8ToRGBFormatConverter : public ColorFormatConverter {
public:
    PAL8ToRGBFormatConverter(uint32_t srcColorFormat, int32_t srcPixelFormat, uint32_t targetColorFormat,
                             bool reuseOutput);
    uint32_t getMatchedSystemColorFormat(uint32_t src) override;

private:
    uint32_t _targetColorFormat;
};

// A source picture seen at a given size: its first four planes and line sizes
// (none for a buffer that is not an FFmpeg picture). Keeps the source alive.
class ColorFormatConversionSourceBuffer : public VideoBuffer {
public:
    ColorFormatConversionSourceBuffer(turbo::refcount_ptr<MediaBuffer> source, uint32_t width, uint32_t height);

    const uint8_t* getData() const override { return _source ? _source->getData() : nullptr; }
    uint64_t getDataSize() const override { return _source ? _source->getDataSize() : 0; }
    uint32_t getWidth() const override { return _width; }
    uint32_t getHeight() const override { return _height; }
    int32_t getPixFmt() const override { return -1; }

    ColorPicture picture() const;

    uint8_t* _planes[4] = {};
    int32_t _lineSizes[4] = {};
    uint32_t _width = 0;
    uint32_t _height = 0;
    int32_t _colorSpace = 2;
    int32_t _colorRange = 0;
    turbo::refcount_ptr<MediaBuffer> _source;
};

// A fixed scaler between two pixel formats at one size; a new size or format
// needs a new object. One thread at a time.
class FFmpegVideoFormatConverter {
public:
    FFmpegVideoFormatConverter(int32_t srcFormat, int32_t dstFormat, int32_t width, int32_t height);
    FFmpegVideoFormatConverter(const FFmpegVideoFormatConverter&) = delete;
    FFmpegVideoFormatConverter& operator=(const FFmpegVideoFormatConverter&) = delete;
    ~FFmpegVideoFormatConverter();

    // The number of output rows the scaler reports; negative when no scaler
    // could be made for the formats and size.
    int32_t convert(const ColorPicture& source, ColorPicture& target);
    int32_t convert(const FFmpegVideoBuffer& source, FFmpegVideoBuffer& target);

private:
    SwsContext* _swsContext = nullptr;
    int32_t _srcFormat;
    int32_t _dstFormat;
    int32_t _width;
    int32_t _height;
};

}  // namespace velora
