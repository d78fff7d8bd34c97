/*
 * Converts pictures between colour formats, either with table-driven YUV 4:2:0 routines or with
 * FFmpeg's scaler. ColorFormatConverter settles its target once, then for each picture takes the
 * same-format shortcut, the table routine or the scaler. Its buffer overload wraps the source,
 * obtains an output buffer and passes views of both to the picture overload. The source pixel
 * format and the scaler context are members that each conversion rewrites, and no lock guards them
 * here. FFmpegVideoFormatConverter stands apart: one context for a fixed size and format pair,
 * built in its constructor.
 */
#include "ostreo/r2/src/yuv2rgb/color_format_converter.h"

#include <utility>

#include "ostreo/r2/src/yuv2rgb/ffmpeg_color_format.h"
#include "ostreo/r2/src/yuv2rgb/yuv2rgb.h"
#include "ostreo/turbo/log.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace velora {

namespace {

// Checks plane 0 alone, since the packed RGB outputs of the fast routines have no other.
bool colorOutputUsable(const ColorPicture& output) {
    if ((output.flags & kColorPictureErrorFlag) != 0) return false;
    if (output.planes[0] == nullptr) {
        VLOGW("pPicture is null");
        return false;
    }
    return true;
}

// vFirst gives the byte order of the interleaved chroma plane: 0 for the NV12 routines, 1 for the
// NV21 ones. The result is the caller's own output, also when the call refused and wrote nothing.
ColorPicture& colorSemiPlanarConversion(const ColorPicture& source, ColorPicture& output, uint32_t target,
                                        int32_t vFirst) {
    // Tested ahead of the source planes, so that an output already in error does not log a missing
    // source as well.
    if ((output.flags & kColorPictureErrorFlag) != 0) return output;
    if (source.planes[0] == nullptr || source.planes[1] == nullptr) {
        VLOGW("render no data buffer with flag %u", output.flags);
        return output;
    }
    if (!colorOutputUsable(output)) return output;
    const auto w = static_cast<int32_t>(source.width);
    const auto h = static_cast<int32_t>(source.height);
    if (target == kColorFormatRGB565) {
        yuv420semi_2_rgb565(output.planes[0], source.planes[0], source.planes[1], vFirst, w, h, source.lineSizes[0],
                            source.lineSizes[1], output.lineSizes[0], yuv2rgb565_table, 0);
    } else {
        // RGBA and BGRA share this routine; the last argument is 1 to put blue first.
        yuv420semi_2_rgb8888(output.planes[0], source.planes[0], source.planes[1], vFirst, w, h, source.lineSizes[0],
                             source.lineSizes[1], output.lineSizes[0], yuv2rgb565_table, 0,
                             target == kColorFormatBGRA ? 1 : 0);
    }
    return output;
}

// The planes of an FFmpeg picture buffer (decoded frame or own allocation).
// The fast paths' table is BT.601 at limited range; other matrices and full
// range go to the scaler, which takes them all.
// An untagged picture follows the convention by its height: BT.601 below
// 720 lines, BT.709 from there on.
bool untaggedIsHd(const ColorPicture& source) { return source.height >= 720; }

// Tells whether the fixed table gives the right colours. An untagged 480-line picture passes, an
// untagged 720-line one does not, and one tagged SMPTE170M passes at any height.
bool fastPathMatrixFits(const ColorPicture& source, int32_t pixelFormat) {
    // YUVJ420P means full range by the format itself, even when the range tag is unspecified.
    if (pixelFormat == AV_PIX_FMT_YUVJ420P || source.colorRange == AVCOL_RANGE_JPEG) return false;
    switch (source.colorSpace) {
        case AVCOL_SPC_UNSPECIFIED:
            return !untaggedIsHd(source);
        // These two tags name the same BT.601 matrix coefficients.
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
            return true;
        default:
            return false;
    }
}

// The result borrows the buffer's planes, so it must not outlive the buffer. The colour matrix and
// range are not filled in here.
ColorPicture colorPictureOfVideoBuffer(const FFmpegVideoBuffer& buffer) {
    ColorPicture picture;
    // getData() is read as an array of four plane pointers, not as pixel bytes, so it must not be
    // null.
    const auto* planes = reinterpret_cast<uint8_t* const*>(buffer.getData());
    const int32_t* lines = buffer.lineSizes();
    for (int i = 0; i < 4; ++i) {
        picture.planes[i] = planes[i];
        picture.lineSizes[i] = lines[i];
    }
    picture.width = buffer.getWidth();
    picture.height = buffer.getHeight();
    // Of the flags only the error bit is carried over; it makes the conversion routines leave such
    // an output alone.
    picture.flags = buffer.getFlags() & kColorPictureErrorFlag;
    return picture;
}

}  // namespace

// Keeps a reference to the source, so the plane pointers copied below stay usable as long as this
// wrapper lives. Width and height are the caller's, not read from the buffer.
ColorFormatConversionSourceBuffer::ColorFormatConversionSourceBuffer(turbo::refcount_ptr<MediaBuffer> source,
                                                                     uint32_t width, uint32_t height)
    : _width(width), _height(height), _source(std::move(source)) {
    // The parameter has been moved from, so the member is used from here on.
    if (!_source) return;
    _timeUs = _source->getTimeUs();
    if (const auto* picture = dynamic_cast<const FFmpegVideoBuffer*>(_source.get());
        picture != nullptr && picture->getData() != nullptr) {
        const ColorPicture planes = colorPictureOfVideoBuffer(*picture);
        for (int i = 0; i < 4; ++i) {
            _planes[i] = planes.planes[i];
            _lineSizes[i] = planes.lineSizes[i];
        }
        // A buffer without a frame has no tags to copy, and both members keep their initial
        // values.
        if (picture->_frame != nullptr) {
            _colorSpace = picture->_frame->colorspace;
            _colorRange = picture->_frame->color_range;
        }
    }
}

// Unlike colorPictureOfVideoBuffer(), this view carries the matrix and range, which the choice
// between table and scaler depends on.
ColorPicture ColorFormatConversionSourceBuffer::picture() const {
    ColorPicture picture;
    for (int i = 0; i < 4; ++i) {
        picture.planes[i] = _planes[i];
        picture.lineSizes[i] = _lineSizes[i];
    }
    picture.width = _width;
    picture.height = _height;
    picture.colorSpace = _colorSpace;
    picture.colorRange = _colorRange;
    return picture;
}

PAL8ToRGBFormatConverter::PAL8ToRGBFormatConverter(uint32_t srcColorFormat, int32_t srcPixelFormat,
                                                   uint32_t targetColorFormat, bool reuseOutput)
    : _targetColorFormat(targetColorFormat) {
    _srcColorFormat = srcColorFormat;
    _srcPixelFormat = srcPixelFormat;
    _reuseOutput = reuseOutput;
}

// The source format does not matter: the answer is the target given at construction.
// chooseTarget() takes 0 as having no target.
uint32_t PAL8ToRGBFormatConverter::getMatchedSystemColorFormat(uint32_t /*src*/) { return _targetColorFormat; }

// The planar counterpart of colorSemiPlanarConversion(). One chroma stride, lineSizes[1], is
// passed for both chroma planes, so they must share it.
ColorPicture& yuv420_rgb_fastConversion(const ColorPicture& source, ColorPicture& output, uint32_t target) {
    if ((output.flags & kColorPictureErrorFlag) != 0) return output;
    if (source.planes[0] == nullptr || source.planes[1] == nullptr || source.planes[2] == nullptr) {
        VLOGW("render no data buffer with flag %u", output.flags);
        return output;
    }
    if (!colorOutputUsable(output)) return output;
    const auto w = static_cast<int32_t>(source.width);
    const auto h = static_cast<int32_t>(source.height);
    if (target == kColorFormatRGB565) {
        yuv420_2_rgb565(output.planes[0], source.planes[0], source.planes[1], source.planes[2], w, h,
                        source.lineSizes[0], source.lineSizes[1], output.lineSizes[0], yuv2rgb565_table, 0);
    } else {
        yuv420_2_rgb8888(output.planes[0], source.planes[0], source.planes[1], source.planes[2], w, h,
                         source.lineSizes[0], source.lineSizes[1], output.lineSizes[0], yuv2rgb565_table, 0,
                         target == kColorFormatBGRA ? 1 : 0);
    }
    return output;
}

// This and the wrappers below bind target and chroma order, so that chooseTarget() can keep any of
// them in one plain function pointer.
ColorPicture& convert_YUV420P_to_RGB565(const ColorPicture& source, ColorPicture& output) {
    return yuv420_rgb_fastConversion(source, output, kColorFormatRGB565);
}
ColorPicture& convert_YUV420P_to_RGBA8888(const ColorPicture& source, ColorPicture& output) {
    return yuv420_rgb_fastConversion(source, output, kColorFormatRGBA);
}
ColorPicture& convert_YUV420P_to_BGRA8888(const ColorPicture& source, ColorPicture& output) {
    return yuv420_rgb_fastConversion(source, output, kColorFormatBGRA);
}
ColorPicture& convert_semiPlanarYUV420_to_RGB565(const ColorPicture& source, ColorPicture& output) {
    return colorSemiPlanarConversion(source, output, kColorFormatRGB565, 0);
}
ColorPicture& convert_semiPlanarYUV420_to_RGBA8888(const ColorPicture& source, ColorPicture& output) {
    return colorSemiPlanarConversion(source, output, kColorFormatRGBA, 0);
}
ColorPicture& convert_semiPlanarYUV420_to_BGRA8888(const ColorPicture& source, ColorPicture& output) {
    return colorSemiPlanarConversion(source, output, kColorFormatBGRA, 0);
}
ColorPicture& convert_semiPlanarYVU420_to_RGB565(const ColorPicture& source, ColorPicture& output) {
    return colorSemiPlanarConversion(source, output, kColorFormatRGB565, 1);
}
ColorPicture& convert_semiPlanarYVU420_to_RGBA8888(const ColorPicture& source, ColorPicture& output) {
    return colorSemiPlanarConversion(source, output, kColorFormatRGBA, 1);
}
ColorPicture& convert_semiPlanarYVU420_to_BGRA8888(const ColorPicture& source, ColorPicture& output) {
    return colorSemiPlanarConversion(source, output, kColorFormatBGRA, 1);
}

ColorFormatConverter::~ColorFormatConverter() {
    if (_swsContext != nullptr) sws_freeContext(_swsContext);
}

int32_t ColorFormatConverter::init() {
    // -1 is AV_PIX_FMT_NONE and 0 is AV_PIX_FMT_YUV420P: an unset input is taken as planar 4:2:0
    // until a convert() call overwrites it.
    if (_srcPixelFormat == -1) _srcPixelFormat = 0;
    chooseTarget();
    return 0;
}

void ColorFormatConverter::chooseTarget() {
    // A target once found stays for the converter's life, which lets every entry point call this
    // first, with or without init(). While the answer is 0, each call asks again.
    if (_dstColorFormat != 0) return;
    _dstColorFormat = getMatchedSystemColorFormat(_srcColorFormat);
    _fastConvert = nullptr;
    if (_dstColorFormat == 0) return;
    const int column = _dstColorFormat == kColorFormatRGB565 ? 0
                       : _dstColorFormat == kColorFormatRGBA ? 1
                       : _dstColorFormat == kColorFormatBGRA ? 2
                                                             : -1;
    // Any other target has no table routine; the null pointer sends its pictures to the scaler.
    if (column < 0) return;
    // The three tables must keep the column order above: RGB565, RGBA, BGRA. An NV21 source with
    // an RGB565 target gives column 0 and so convert_semiPlanarYVU420_to_RGB565.
    static constexpr FastConvert kPlanar[] = {convert_YUV420P_to_RGB565, convert_YUV420P_to_RGBA8888,
                                              convert_YUV420P_to_BGRA8888};
    static constexpr FastConvert kNV12[] = {convert_semiPlanarYUV420_to_RGB565, convert_semiPlanarYUV420_to_RGBA8888,
                                            convert_semiPlanarYUV420_to_BGRA8888};
    static constexpr FastConvert kNV21[] = {convert_semiPlanarYVU420_to_RGB565, convert_semiPlanarYVU420_to_RGBA8888,
                                            convert_semiPlanarYVU420_to_BGRA8888};
    switch (_srcColorFormat) {
        case kColorFormatYUV420P:
            _fastConvert = kPlanar[column];
            break;
        case kColorFormatNV12:
            _fastConvert = kNV12[column];
            break;
        case kColorFormatNV21:
            _fastConvert = kNV21[column];
            break;
        default:
            break;
    }
}

uint32_t ColorFormatConverter::targetColorFormat() {
    chooseTarget();
    return _dstColorFormat;
}

int32_t ColorFormatConverter::targetPixelFormat() {
    return FFmpegColorFormat::pixelFormatFromColorFormat(targetColorFormat());
}

ColorFormatConverter::ConvertResult ColorFormatConverter::convert(const ColorPicture& source, int32_t sourcePixelFormat,
                                                                  ColorPicture& output) {
    chooseTarget();
    if (_dstColorFormat == 0) return ConvertResult::kNoTarget;
    // Stored before either path runs, because convertThroughSws() reads the member and not the
    // argument.
    _srcPixelFormat = sourcePixelFormat;
    if (_srcPixelFormat != AV_PIX_FMT_NONE && _srcPixelFormat == targetPixelFormat()) {
        // Nothing is written to the output in this case; the pixels are in the source.
        return ConvertResult::kSameFormat;
    }
    // The table of the fast paths rounds the chroma factors to fit its packed
    // sums (blue is up to 5 levels off): good enough for RGB565, whose steps
    // are coarser, while 8-bit channels go to the scaler.
    const bool coarseTarget = _dstColorFormat == kColorFormatRGB565;
    // The table routines cannot resize, hence the size test. An untagged 640x360 NV12 picture
    // going to RGB565 at 640x360 takes the table; going to 320x180, or tagged BT.709, it takes the
    // scaler.
    if (_fastConvert != nullptr && coarseTarget && output.width == source.width && output.height == source.height &&
        fastPathMatrixFits(source, _srcPixelFormat)) {
        _fastConvert(source, output);
    } else {
        convertThroughSws(source, output);
    }
    // Neither path reports back, so this says that one of them was run, not that pixels were
    // written.
    return ConvertResult::kConverted;
}

// Returns null without a target or source, the source itself when its format already matches, and
// otherwise a buffer in the target format.
turbo::refcount_ptr<MediaBuffer> ColorFormatConverter::convert(turbo::refcount_ptr<MediaBuffer> source, uint32_t width,
                                                               uint32_t height, int32_t /*unused*/,
                                                               uint32_t outputWidth, uint32_t outputHeight) {
    chooseTarget();
    if (_dstColorFormat == 0 || !source) return turbo::refcount_ptr<MediaBuffer>();
    // Each side defaults by itself: a 1280x720 source with output 0x360 gives 1280x360.
    if (outputWidth == 0) outputWidth = width;
    if (outputHeight == 0) outputHeight = height;

    const auto* video = dynamic_cast<const VideoBuffer*>(source.get());
    // A buffer that is no VideoBuffer gets AV_PIX_FMT_NONE, which rules out the shortcut below and
    // makes the scaler go by the declared colour format.
    _srcPixelFormat = video != nullptr ? video->getPixFmt() : AV_PIX_FMT_NONE;
    const int32_t dstPixelFormat = targetPixelFormat();
    if (_srcPixelFormat != AV_PIX_FMT_NONE && _srcPixelFormat == dstPixelFormat) return source;

    // The source is copied in, not moved, because its time is still read below.
    const ColorFormatConversionSourceBuffer wrapper(source, width, height);
    turbo::refcount_ptr<FFmpegVideoBuffer> output;
    // With reuse on, calls of the same size return the same object, so a result must be used up
    // before the next call overwrites it. The format needs no comparison, since the target does
    // not change once chosen.
    if (_reuseOutput && _outputBuffer && _outputBuffer->getWidth() == outputWidth &&
        _outputBuffer->getHeight() == outputHeight) {
        output = _outputBuffer;
    } else {
        output = turbo::refcount_ptr<FFmpegVideoBuffer>(
            new FFmpegVideoBuffer(dstPixelFormat, outputWidth, outputHeight, source->getTimeUs(), 0));
        if (_reuseOutput) _outputBuffer = output;
    }
    ColorPicture out = colorPictureOfVideoBuffer(*output);
    // The result can be ignored: the cases without a target or with equal formats have returned
    // above. Writing through out fills the planes of output.
    convert(wrapper.picture(), _srcPixelFormat, out);
    return output;
}

ColorPicture& ColorFormatConverter::convertThroughSws(const ColorPicture& source, ColorPicture& output) {
    if ((output.flags & kColorPictureErrorFlag) != 0 || output.planes[0] == nullptr) return output;
    // An input of unknown pixel format is read as its declared colour format.
    int32_t srcFormat = _srcPixelFormat;
    if (srcFormat == AV_PIX_FMT_NONE) srcFormat = FFmpegColorFormat::pixelFormatFromColorFormat(_srcColorFormat);
    const int32_t dstFormat = targetPixelFormat();
    // Asked before the cached context is touched, so a refused picture leaves it ready for the
    // next one.
    if (sws_isSupportedInput(static_cast<AVPixelFormat>(srcFormat)) == 0 ||
        sws_isSupportedOutput(static_cast<AVPixelFormat>(dstFormat)) == 0) {
        VLOGW("this:%p no pixel format to scale %d -> %d", static_cast<void*>(this), srcFormat, dstFormat);
        return output;
    }
    // Returns the old context if all parameters match, and otherwise frees it and builds another.
    // The result must therefore replace the member, even when null, or the destructor would free a
    // dead pointer.
    _swsContext = sws_getCachedContext(_swsContext, static_cast<int>(source.width), static_cast<int>(source.height),
                                       static_cast<AVPixelFormat>(srcFormat), static_cast<int>(output.width),
                                       static_cast<int>(output.height), static_cast<AVPixelFormat>(dstFormat),
                                       SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (_swsContext == nullptr) {
        // The scaler refuses these sizes or formats; leave the output as it is.
        VLOGW("this:%p no scaler for %ux%u -> %ux%u", static_cast<void*>(this), source.width, source.height,
              output.width, output.height);
        return output;
    }
    // The source's own matrix and range; the scaler otherwise reads every
    // picture as BT.601 limited range.
    int* inverse = nullptr;
    int* table = nullptr;
    int srcFull = 0;
    int dstFull = 0;
    int brightness = 0;
    int contrast = 0;
    int saturation = 0;
    const AVPixFmtDescriptor* described = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(srcFormat));
    // The matrix matters for YUV input only. GRAY8 fails the component count, RGB24 and PAL8 fail
    // on their flags.
    const bool yuv = described != nullptr && described->nb_components >= 3 &&
                     (described->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) == 0;
    // The setter takes all details at once, so the current ones are read first and handed back,
    // apart from the source matrix and range.
    if (yuv && sws_getColorspaceDetails(_swsContext, &inverse, &srcFull, &table, &dstFull, &brightness, &contrast,
                                        &saturation) >= 0) {
        int space = source.colorSpace;
        // The SWS_CS_ numbers follow the AVCOL_SPC_ ones (1 is BT.709 in both), so a tag can be
        // passed on as it is. Untagged, 1080 lines give BT.709 and 576 lines BT.601.
        if (space == AVCOL_SPC_UNSPECIFIED) space = untaggedIsHd(source) ? SWS_CS_ITU709 : SWS_CS_ITU601;
        // A range tag decides; without one the context's current setting is kept.
        const int full =
            source.colorRange == AVCOL_RANGE_JPEG || (source.colorRange == AVCOL_RANGE_UNSPECIFIED && srcFull != 0);
        sws_setColorspaceDetails(_swsContext, sws_getCoefficients(space), full, table, dstFull, brightness, contrast,
                                 saturation);
    }
    sws_scale(_swsContext, source.planes, source.lineSizes, 0, static_cast<int>(source.height), output.planes,
              output.lineSizes);
    return output;
}

// Input and output share one size, so this converter changes the format and does not scale.
FFmpegVideoFormatConverter::FFmpegVideoFormatConverter(int32_t srcFormat, int32_t dstFormat, int32_t width,
                                                       int32_t height)
    : _srcFormat(srcFormat), _dstFormat(dstFormat), _width(width), _height(height) {
    VLOGD("this:%p", static_cast<void*>(this));
    // The scaler asserts on formats it does not know; such a converter stays empty.
    if (sws_isSupportedInput(static_cast<AVPixelFormat>(srcFormat)) == 0 ||
        sws_isSupportedOutput(static_cast<AVPixelFormat>(dstFormat)) == 0) {
        VLOGW("this:%p no scaler for format %d -> %d", static_cast<void*>(this), srcFormat, dstFormat);
        return;
    }
    _swsContext =
        sws_getCachedContext(nullptr, width, height, static_cast<AVPixelFormat>(srcFormat), width, height,
                             static_cast<AVPixelFormat>(dstFormat), SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
}

int32_t FFmpegVideoFormatConverter::convert(const FFmpegVideoBuffer& source, FFmpegVideoBuffer& target) {
    // Must come before the views are built, which read through these pointers.
    if (source.getData() == nullptr || target.getData() == nullptr) return AVERROR(EINVAL);
    ColorPicture out = colorPictureOfVideoBuffer(target);
    if ((out.flags & kColorPictureErrorFlag) != 0) return AVERROR(EINVAL);
    return convert(colorPictureOfVideoBuffer(source), out);
}

FFmpegVideoFormatConverter::~FFmpegVideoFormatConverter() {
    if (_swsContext != nullptr) sws_freeContext(_swsContext);
    VLOGD("this:%p", static_cast<void*>(this));
}

int32_t FFmpegVideoFormatConverter::convert(const ColorPicture& source, ColorPicture& target) {
    if (_swsContext == nullptr) return AVERROR(EINVAL);
    // The height comes from the constructor, not from the picture, so both pictures must have that
    // size. The result is sws_scale's: the number of output rows, 720 for a 720-line picture, or a
    // negative error.
    return sws_scale(_swsContext, source.planes, source.lineSizes, 0, _height, target.planes, target.lineSizes);
}

}  // namespace velora
