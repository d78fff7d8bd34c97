#include "ostreo/r2/src/download/demux/read_through_input.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "ostreo/r2/src/download/demux/aes_item_reader.h"
#include "ostreo/r2/src/download/demux/dl_data_source_bridge.h"
#include "ostreo/r2/src/download/demux/ffmpeg_downloader.h"
#include "ostreo/r2/src/download/dl_read_codes.h"
#include "ostreo/turbo/log.h"

namespace velora {
namespace {

constexpr int kReadThroughBufferSize = 32768;

}  // namespace

struct ReadThroughInput::Impl {
    void* slot = nullptr;
    AVIOInterruptCB interrupt{};
    std::atomic<bool> aborted{false};
    AVIOContext* pb = nullptr;
    AVFormatContext* context = nullptr;

    static int isAborted(void* opaque) { return static_cast<Impl*>(opaque)->aborted.load() ? 1 : 0; }

    // A read time-out means "nothing yet": ask again unless interrupted.
    template <typename Read>
    int readThrough(Read&& read) {
        for (;;) {
            const int n = read();
            if (n > 0) return n;
            if (n == 0) return AVERROR_EOF;
            if (n != kDLReadTimeout) return n;
            if (aborted) return AVERROR_EXIT;
        }
    }

    static int readMain(void* opaque, uint8_t* buffer, int size) {
        auto* impl = static_cast<Impl*>(opaque);
        return impl->readThrough([&] { return DLDataSourceBridge::DLRead(&impl->slot, buffer, size); });
    }

    static int64_t seekMain(void* opaque, int64_t offset, int whence) {
        auto* impl = static_cast<Impl*>(opaque);
        return DLDataSourceBridge::DLSeek(&impl->slot, offset, whence & ~AVSEEK_FORCE);
    }

    static int readItem(void* opaque, uint8_t* buffer, int size) {
        auto* impl = static_cast<Impl*>(opaque);
        return impl->readThrough([&] { return DLDataSourceBridge::DLHlsRead(impl->slot, buffer, size); });
    }

    // An encrypted segment: its cached (encrypted) bytes decrypted on the way.
    struct CryptoItem {
        std::unique_ptr<AesItemReader> reader;
    };

    static int readCryptoItem(void* opaque, uint8_t* buffer, int size) {
        return static_cast<CryptoItem*>(opaque)->reader->read(buffer, size);
    }

    static AVIOContext* newContext(void* opaque, int (*read)(void*, uint8_t*, int),
                                   int64_t (*seek)(void*, int64_t, int)) {
        auto* buffer = static_cast<unsigned char*>(av_malloc(kReadThroughBufferSize));
        if (buffer == nullptr) return nullptr;
        AVIOContext* pb = avio_alloc_context(buffer, kReadThroughBufferSize, 0, opaque, read, nullptr, seek);
        if (pb == nullptr) av_free(buffer);
        return pb;
    }

    static void freeContext(AVIOContext*& pb) {
        if (pb == nullptr) return;
        if (pb->read_packet == &Impl::readCryptoItem) delete static_cast<CryptoItem*>(pb->opaque);
        av_freep(&pb->buffer);
        avio_context_free(&pb);
    }

    static std::string optionOf(AVDictionary** options, const char* key) {
        if (options == nullptr) return {};
        const AVDictionaryEntry* entry = av_dict_get(*options, key, nullptr, 0);
        return entry != nullptr && entry->value != nullptr ? entry->value : std::string();
    }

    // The HLS demuxer's item opens: the URL is looked up in the resource's
    // segment table to tell a segment from a playlist, key or init section.
    // An encrypted segment comes as "crypto+<url>" with its key and IV: the
    // inner URL is opened like any segment, so the encrypted bytes are
    // fetched and cached by the stack, and decrypted as they are read.
    static int ioOpen(AVFormatContext* s, AVIOContext** pb, const char* url, int flags, AVDictionary** options) {
        auto* impl = static_cast<Impl*>(s->opaque);
        const auto user = DLDataSourceBridge::userOf(impl->slot);
        if (!user || url == nullptr) return AVERROR(EIO);
        std::string itemUrl = url;
        std::unique_ptr<CryptoItem> crypto;
        if (auto inner = AesItemReader::innerUrl(itemUrl)) {
            itemUrl = std::move(*inner);
            crypto = std::make_unique<CryptoItem>();
            crypto->reader =
                AesItemReader::create(optionOf(options, "key"), optionOf(options, "iv"),
                                      [impl](uint8_t* buffer, int size) { return readItem(impl, buffer, size); });
            if (!crypto->reader) return AVERROR(EINVAL);
        }
        const std::string offsetText = optionOf(options, "offset");
        const int64_t offset = offsetText.empty() ? 0 : std::strtoll(offsetText.c_str(), nullptr, 10);
        int32_t number = -1;
        const int type = user->classifyHlsItem(itemUrl, offset, number);
        if (type < 0) return AVERROR(EIO);
        AVDictionary* itemOptions = nullptr;
        if (type == kDLHlsItemSegment) av_dict_set_int(&itemOptions, "offset", offset, 0);
        if (type == kDLHlsItemKey || type == kDLHlsItemInitSection) av_dict_set_int(&itemOptions, "seq_no", number, 0);
        const int result =
            DLDataSourceBridge::DLHlsOpen(type, impl->slot, itemUrl.c_str(), flags, &impl->interrupt, &itemOptions);
        av_dict_free(&itemOptions);
        if (result < 0) return result == -1 ? AVERROR(EIO) : result;
        if (crypto) {
            *pb = newContext(crypto.get(), &Impl::readCryptoItem, nullptr);
            if (*pb != nullptr) crypto.release();
        } else {
            *pb = newContext(impl, &Impl::readItem, nullptr);
        }
        return *pb != nullptr ? 0 : AVERROR(ENOMEM);
    }

    static int ioClose(AVFormatContext* /*s*/, AVIOContext* pb) {
        freeContext(pb);
        return 0;
    }
};

ReadThroughInput::ReadThroughInput() : mImpl(std::make_unique<Impl>()) {
    mImpl->interrupt.callback = &Impl::isAborted;
    mImpl->interrupt.opaque = mImpl.get();
}

ReadThroughInput::~ReadThroughInput() {
    if (mImpl->context != nullptr) avformat_close_input(&mImpl->context);
    Impl::freeContext(mImpl->pb);
    if (mImpl->slot != nullptr) DLDataSourceBridge::DLClose(&mImpl->slot);
}

int ReadThroughInput::open(const std::string& url, const Options& openOptions) {
    if (mImpl->slot != nullptr || mImpl->context != nullptr) return AVERROR(EINVAL);
    AVDictionary* options = nullptr;
    for (const auto& [key, value] : openOptions) av_dict_set(&options, key.c_str(), value.c_str(), 0);
    int result = DLDataSourceBridge::DLOpen(&mImpl->slot, url.c_str(), AVIO_FLAG_READ, &options, &mImpl->interrupt);
    av_dict_free(&options);
    if (result < 0) return result == -1 ? AVERROR(EIO) : result;

    mImpl->pb = Impl::newContext(mImpl.get(), &Impl::readMain, &Impl::seekMain);
    AVFormatContext* context = avformat_alloc_context();
    if (mImpl->pb == nullptr || context == nullptr) {
        avformat_free_context(context);
        return AVERROR(ENOMEM);
    }
    context->pb = mImpl->pb;
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    context->interrupt_callback = mImpl->interrupt;
    context->opaque = mImpl.get();
    context->io_open = &Impl::ioOpen;
    context->io_close2 = &Impl::ioClose;
    // Kept-alive item contexts would need the http protocol's own context.
    AVDictionary* formatOptions = nullptr;
    av_dict_set(&formatOptions, "http_persistent", "0", 0);
    av_dict_set(&formatOptions, "http_multiple", "0", 0);
    result = avformat_open_input(&context, url.c_str(), nullptr, &formatOptions);
    av_dict_free(&formatOptions);
    if (result < 0) return result;  // the context is freed on failure
    mImpl->context = context;
    return 0;
}

AVFormatContext* ReadThroughInput::formatContext() { return mImpl->context; }

const AVIOInterruptCB* ReadThroughInput::interruptCallback() const { return &mImpl->interrupt; }

void ReadThroughInput::abort() { mImpl->aborted = true; }

}  // namespace velora
