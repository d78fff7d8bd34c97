#include "ostreo/r2/src/download/demux/read_through_input.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <map>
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

#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/demux/aes_item_reader.h"
#include "ostreo/r2/src/download/demux/dl_data_source_bridge.h"
#include "ostreo/r2/src/download/demux/ffmpeg_downloader.h"
#include "ostreo/r2/src/download/dl_media_type.h"
#include "ostreo/r2/src/download/dl_read_codes.h"
#include "ostreo/r2/src/download/manager/dl_manager_wrapper.h"
#include "ostreo/turbo/log.h"

namespace velora {
namespace {

constexpr int kReadThroughBufferSize = 32768;

}  // namespace

struct ReadThroughInput::Impl {
    // What an I/O context reads from: a slot, as a main input (DLRead and
    // DLSeek) or as the item last opened on it (DLHlsRead).
    struct Source {
        Impl* impl;
        void** slot;
    };
    // A rendition of a master playlist, opened on a slot of its own.
    struct Rendition {
        std::string url;
        void* slot = nullptr;
        uint64_t loadedAt = 0;  // the input's playlist load count at its last load
    };

    void* slot = nullptr;
    AVIOInterruptCB interrupt{};
    std::atomic<bool> aborted{false};
    int readTimeoutRetries = kDefaultReadTimeoutRetries;
    // Set by the open's "timeout" option: one time-out is the read's error,
    // and every later open or read of the input fails at once, so that a
    // stalled server ends the input within the time-out instead of once
    // for each segment the demuxer goes on to try.
    bool timeoutEndsInput = false;
    // The input's error for good, 0 while it reads: the time-out above, or
    // a segment the server replaced under its read.
    std::atomic<int> failure{0};
    uint64_t playlistLoads = 0;
    // The slot of the item, or of the reloaded playlist, the demuxer closed
    // last: it closes a variant's segment and opens that variant's next
    // items (reload, key, init section, segment) in one go, so the next open
    // is the same variant's. Null until the first such close.
    void** lastClosed = nullptr;
    Options openOptions;
    std::list<Rendition> renditions;  // stable addresses: contexts point at the slots
    // Item contexts open on each slot: a slot reads one item at a time.
    std::map<void**, int> openItems;
    AVIOContext* pb = nullptr;
    AVFormatContext* context = nullptr;

    // An input failed for good reads as interrupted: the HLS demuxer, which
    // skips a segment that fails, ends its read with an error then, not as
    // if the playlist had ended (nor goes on with the next segment after
    // half of another version's).
    static int isAborted(void* opaque) {
        auto* impl = static_cast<Impl*>(opaque);
        return impl->aborted.load() || impl->failure.load() != 0 ? 1 : 0;
    }

    int fail(int error) {
        int none = 0;
        failure.compare_exchange_strong(none, error);
        return failure.load();
    }

    // A time-out means "nothing yet": asked again a few times, then the
    // time-out is the read's error, so a server that stalls for good ends.
    template <typename Read>
    int readThrough(Read&& read) {
        for (int timeouts = 0;;) {
            if (aborted) return AVERROR_EXIT;
            if (const int error = failure.load(); error != 0) return error;
            const int n = read();
            if (n > 0) return n;
            if (n == 0) return AVERROR_EOF;
            if (n == kDLReadItemReplaced) return fail(n);
            if (n != kDLReadTimeout) return n;
            if (aborted) return AVERROR_EXIT;
            if (timeoutEndsInput) return fail(AVERROR(ETIMEDOUT));
            if (++timeouts > readTimeoutRetries) return n;
        }
    }

    static int readMain(void* opaque, uint8_t* buffer, int size) {
        auto* source = static_cast<Source*>(opaque);
        return source->impl->readThrough([&] { return DLDataSourceBridge::DLRead(source->slot, buffer, size); });
    }

    static int64_t seekMain(void* opaque, int64_t offset, int whence) {
        auto* source = static_cast<Source*>(opaque);
        return DLDataSourceBridge::DLSeek(source->slot, offset, whence & ~AVSEEK_FORCE);
    }

    static int readItem(void* opaque, uint8_t* buffer, int size) {
        auto* source = static_cast<Source*>(opaque);
        return source->impl->readThrough([&] { return DLDataSourceBridge::DLHlsRead(*source->slot, buffer, size); });
    }

    // An encrypted segment: its cached (encrypted) bytes decrypted on the way.
    struct CryptoItem {
        Source source;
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

    // A context over `source`, which it owns from then on.
    static AVIOContext* newSourceContext(std::unique_ptr<Source> source, int (*read)(void*, uint8_t*, int),
                                         int64_t (*seek)(void*, int64_t, int)) {
        AVIOContext* pb = newContext(source.get(), read, seek);
        if (pb != nullptr) source.release();
        return pb;
    }

    static void freeContext(AVIOContext*& pb) {
        if (pb == nullptr) return;
        if (pb->read_packet == &Impl::readCryptoItem) {
            auto* item = static_cast<CryptoItem*>(pb->opaque);
            item->source.impl->closeItemOn(item->source.slot);
            delete item;
        } else {
            if (pb->read_packet == &Impl::readItem) {
                auto* source = static_cast<Source*>(pb->opaque);
                source->impl->closeItemOn(source->slot);
            }
            delete static_cast<Source*>(pb->opaque);
        }
        av_freep(&pb->buffer);
        avio_context_free(&pb);
    }

    static std::string optionOf(AVDictionary** options, const char* key) {
        if (options == nullptr) return {};
        const AVDictionaryEntry* entry = av_dict_get(*options, key, nullptr, 0);
        return entry != nullptr && entry->value != nullptr ? entry->value : std::string();
    }

    bool mainIsMaster() {
        const auto user = DLDataSourceBridge::userOf(slot);
        return user && user->wrapper() && user->wrapper()->getMediaType() == kDLMediaTypeM3u8Other;
    }

    // A master playlist naming itself as a variant, or a playlist naming
    // itself as a segment.
    bool namesItself(const std::string& url, int type) {
        const bool isMain = url == DLDataSourceBridge::userOf(slot)->url();
        if (type == kDLHlsItemPlaylist) return isMain && mainIsMaster();
        return type == kDLHlsItemSegment && (isMain || renditionOf(url) != nullptr);
    }

    static bool isOnDemand(const Rendition& rendition) {
        const auto user = DLDataSourceBridge::userOf(rendition.slot);
        return user && user->wrapper() && user->wrapper()->getMediaType() == kDLMediaTypeM3u8Vod;
    }

    Rendition* renditionOf(const std::string& url) {
        for (auto& r : renditions) {
            if (r.url == url) return &r;
        }
        return nullptr;
    }

    Rendition* renditionAt(void** itemSlot) {
        for (auto& r : renditions) {
            if (&r.slot == itemSlot) return &r;
        }
        return nullptr;
    }

    // The rendition the variant that closed the last item reads on, while
    // it reads nothing else: each variant keeps to its own download, whose
    // segment table is the one its playlist came from. Another variant's
    // download may name the same segments yet lag or lead it, or serve no
    // reader at all once that variant is dropped.
    Rendition* ownRendition() {
        Rendition* own = renditionAt(lastClosed);
        return own != nullptr && !openItems.contains(&own->slot) ? own : nullptr;
    }

    // The rendition of `url` a reload goes to: the reloading variant's own;
    // else the one loaded longest ago among those reading no item, the
    // reloads taking the slots in turn. A reload restarts its slot's read,
    // so it never takes a slot inside another variant's segment (the
    // variant reloading has closed its own segment: one slot is free).
    Rendition* renditionToReload(const std::string& url) {
        if (Rendition* own = ownRendition(); own != nullptr && own->url == url) return own;
        Rendition* oldest = nullptr;
        Rendition* oldestFree = nullptr;
        for (auto& r : renditions) {
            if (r.url != url) continue;
            if (oldest == nullptr || r.loadedAt < oldest->loadedAt) oldest = &r;
            const bool free = !openItems.contains(&r.slot);
            if (free && (oldestFree == nullptr || r.loadedAt < oldestFree->loadedAt)) oldestFree = &r;
        }
        return oldestFree != nullptr ? oldestFree : oldest;
    }

    // Opens a rendition playlist as a download of its own, under a cache
    // key of its own when the input was given one; a playlist listed again
    // is numbered apart. One download serves one reader: its scheduler
    // follows that reader, and a live one drops the segment opened before
    // at each open, which another variant may not have read yet.
    int openRendition(Rendition& rendition, AVIOContext** out) {
        rendition.loadedAt = ++playlistLoads;
        size_t listedBefore = 0;
        for (const auto& r : renditions) {
            if (&r == &rendition) break;
            if (r.url == rendition.url) ++listedBefore;
        }
        std::string keySuffix = "_" + CacheUtils::hashUrl(rendition.url);
        if (listedBefore > 0) keySuffix += "_" + std::to_string(listedBefore);
        AVDictionary* options = nullptr;
        for (const auto& [key, value] : openOptions) {
            const std::string v = key == "cache_key" ? value + keySuffix : value;
            av_dict_set(&options, key.c_str(), v.c_str(), 0);
        }
        const int result =
            DLDataSourceBridge::DLOpen(&rendition.slot, rendition.url.c_str(), AVIO_FLAG_READ, &options, &interrupt);
        av_dict_free(&options);
        if (result < 0) return result == -1 ? AVERROR(EIO) : result;
        *out =
            newSourceContext(std::make_unique<Source>(Source{this, &rendition.slot}), &Impl::readMain, &Impl::seekMain);
        return *out != nullptr ? 0 : AVERROR(ENOMEM);
    }

    void closeItemOn(void** itemSlot) {
        auto it = openItems.find(itemSlot);
        if (it != openItems.end() && --it->second <= 0) openItems.erase(it);
    }

    // The slot whose resource names `url` as one of its items, and the kind
    // of item; the main slot unless a rendition's playlist names it. Variants
    // may name the same segments, and each reads its own segment at a time:
    // an item goes to the asking variant's own rendition when that names
    // it, else to a rendition naming it that reads no other item, so that
    // two variants' reads never share one slot's read position.
    void** slotOfItem(const std::string& url, int64_t offset, int& type, int32_t& number) {
        const auto namesSegment = [&](FFmpegDownloader& user) {
            int32_t n = -1;
            return user.classifyHlsItem(url, offset, n) == kDLHlsItemSegment;
        };
        const auto namesKey = [&](FFmpegDownloader& user) {
            return user.wrapper() && user.wrapper()->getM3u8KeySegmentNo(url, 0) >= 0;
        };
        const auto namesInitSection = [&](FFmpegDownloader& user) {
            return user.wrapper() && user.wrapper()->getM3u8InitSectionSegmentNo(url) >= 0;
        };
        Rendition* r = ownRendition();
        if (r != nullptr) {
            const auto user = DLDataSourceBridge::userOf(r->slot);
            if (!user || !(namesSegment(*user) || namesKey(*user) || namesInitSection(*user))) r = nullptr;
        }
        if (r == nullptr) r = renditionNaming(namesSegment);
        if (r == nullptr) r = renditionNaming(namesKey);
        if (r == nullptr) r = renditionNaming(namesInitSection);
        void** itemSlot = r != nullptr ? &r->slot : &slot;
        const auto user = DLDataSourceBridge::userOf(*itemSlot);
        type = user ? user->classifyHlsItem(url, offset, number) : -1;
        return itemSlot;
    }

    // The first rendition `names` holds for, one that reads no other item
    // first.
    template <typename Names>
    Rendition* renditionNaming(Names&& names) {
        Rendition* busy = nullptr;
        for (auto& r : renditions) {
            const auto user = DLDataSourceBridge::userOf(r.slot);
            if (!user || !names(*user)) continue;
            if (!openItems.contains(&r.slot)) return &r;
            if (busy == nullptr) busy = &r;
        }
        return busy;
    }

    // The HLS demuxer's item opens: the URL is looked up in the segment
    // tables to tell a segment from a playlist, key or init section. An
    // encrypted segment comes as "crypto+<url>" with its key and IV: the
    // inner URL is opened like any segment, so the encrypted bytes are
    // fetched and cached by the stack, and decrypted as they are read.
    static int ioOpen(AVFormatContext* s, AVIOContext** pb, const char* url, int flags, AVDictionary** options) {
        auto* impl = static_cast<Impl*>(s->opaque);
        if (!DLDataSourceBridge::userOf(impl->slot) || url == nullptr) return AVERROR(EIO);
        if (impl->aborted) return AVERROR_EXIT;
        if (const int error = impl->failure.load(); error != 0) return error;
        std::string itemUrl = url;
        auto crypto = std::make_unique<CryptoItem>();
        bool encrypted = false;
        if (auto inner = AesItemReader::innerUrl(itemUrl)) {
            itemUrl = std::move(*inner);
            encrypted = true;
        }
        const std::string offsetText = optionOf(options, "offset");
        const int64_t offset = offsetText.empty() ? 0 : std::strtoll(offsetText.c_str(), nullptr, 10);
        int32_t number = -1;
        int type = -1;
        void** itemSlot = impl->slotOfItem(itemUrl, offset, type, number);
        if (type < 0) return AVERROR(EIO);
        if (impl->namesItself(itemUrl, type)) {
            // Read as its own item it would end at once, and the demuxer
            // would ask again without end.
            VLOGW("a playlist names itself as its %s", type == kDLHlsItemSegment ? "segment" : "variant");
            return AVERROR_INVALIDDATA;
        }
        if (type == kDLHlsItemPlaylist && !encrypted && itemUrl != DLDataSourceBridge::userOf(impl->slot)->url() &&
            impl->mainIsMaster()) {
            // The demuxer loads each variant's playlist once, then makes a
            // program per variant: a playlist opened again before that is
            // another variant listing it, read on its own; after it, a
            // reload (also one the demuxer makes while the input still
            // opens, when reading the first segments took long). A
            // playlist on demand is never reloaded: opened again, it is
            // read on its own too.
            const bool listing = s->nb_programs == 0;
            Rendition* rendition = listing ? nullptr : impl->renditionToReload(itemUrl);
            if (rendition == nullptr || impl->isOnDemand(*rendition)) {
                rendition = &impl->renditions.emplace_back(Rendition{itemUrl});
                return impl->openRendition(*rendition, pb);
            }
            rendition->loadedAt = ++impl->playlistLoads;
            itemSlot = &rendition->slot;  // a live rendition reloads
        }
        AVDictionary* itemOptions = nullptr;
        if (type == kDLHlsItemSegment) av_dict_set_int(&itemOptions, "offset", offset, 0);
        if (type == kDLHlsItemKey || type == kDLHlsItemInitSection) av_dict_set_int(&itemOptions, "seq_no", number, 0);
        const int result =
            DLDataSourceBridge::DLHlsOpen(type, *itemSlot, itemUrl.c_str(), flags, &impl->interrupt, &itemOptions);
        av_dict_free(&itemOptions);
        // A live reload that waited out the time-out ends the input as a
        // read that did: the demuxer would otherwise wait on the old text.
        if (result == AVERROR(ETIMEDOUT) && impl->timeoutEndsInput) return impl->fail(result);
        if (result < 0) return result == -1 ? AVERROR(EIO) : result;
        if (encrypted) {
            crypto->source = Source{impl, itemSlot};
            Source* source = &crypto->source;
            crypto->reader =
                AesItemReader::create(optionOf(options, "key"), optionOf(options, "iv"),
                                      [source](uint8_t* buffer, int size) { return readItem(source, buffer, size); });
            if (!crypto->reader) return AVERROR(EINVAL);
            *pb = newContext(crypto.get(), &Impl::readCryptoItem, nullptr);
            if (*pb != nullptr) crypto.release();
        } else {
            *pb = newSourceContext(std::make_unique<Source>(Source{impl, itemSlot}), &Impl::readItem, nullptr);
        }
        if (*pb == nullptr) return AVERROR(ENOMEM);
        ++impl->openItems[itemSlot];
        return 0;
    }

    // Notes the slot a closed context read (see lastClosed): an item's, or
    // a rendition playlist's once the variants are listed; the playlists
    // loaded while listing them come before no open of their variant.
    static int ioClose(AVFormatContext* s, AVIOContext* pb) {
        if (pb != nullptr && s != nullptr) {
            auto* impl = static_cast<Impl*>(s->opaque);
            if (pb->read_packet == &Impl::readCryptoItem) {
                impl->lastClosed = static_cast<CryptoItem*>(pb->opaque)->source.slot;
            } else if (pb->read_packet == &Impl::readItem ||
                       (pb->read_packet == &Impl::readMain && s->nb_programs > 0)) {
                impl->lastClosed = static_cast<Source*>(pb->opaque)->slot;
            }
        }
        freeContext(pb);
        return 0;
    }
};

ReadThroughInput::ReadThroughInput(int readTimeoutRetries) : mImpl(std::make_unique<Impl>()) {
    mImpl->interrupt.callback = &Impl::isAborted;
    mImpl->interrupt.opaque = mImpl.get();
    mImpl->readTimeoutRetries = readTimeoutRetries;
}

ReadThroughInput::~ReadThroughInput() {
    if (mImpl->context != nullptr) avformat_close_input(&mImpl->context);
    Impl::freeContext(mImpl->pb);
    for (auto& rendition : mImpl->renditions) {
        if (rendition.slot != nullptr) DLDataSourceBridge::DLClose(&rendition.slot);
    }
    if (mImpl->slot != nullptr) DLDataSourceBridge::DLClose(&mImpl->slot);
}

int ReadThroughInput::open(const std::string& url, const Options& openOptions) {
    if (mImpl->slot != nullptr || mImpl->context != nullptr) return AVERROR(EINVAL);
    mImpl->openOptions = openOptions;
    if (auto it = openOptions.find("timeout"); it != openOptions.end()) {
        mImpl->timeoutEndsInput = std::strtoll(it->second.c_str(), nullptr, 10) >= 1000000;
    }
    AVDictionary* options = nullptr;
    for (const auto& [key, value] : openOptions) av_dict_set(&options, key.c_str(), value.c_str(), 0);
    int result = DLDataSourceBridge::DLOpen(&mImpl->slot, url.c_str(), AVIO_FLAG_READ, &options, &mImpl->interrupt);
    av_dict_free(&options);
    if (result < 0) return result == -1 ? AVERROR(EIO) : result;

    mImpl->pb = Impl::newSourceContext(std::make_unique<Impl::Source>(Impl::Source{mImpl.get(), &mImpl->slot}),
                                       &Impl::readMain, &Impl::seekMain);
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

bool ReadThroughInput::timedOut() const { return mImpl->failure.load() == AVERROR(ETIMEDOUT); }

int ReadThroughInput::failure() const { return mImpl->failure.load(); }

}  // namespace velora
