/*
 * Serves registered in-memory content to libavformat through an AVIOContext. Content is registered
 * under a URI; opening that URI looks the handler up once and stores a reference to it in an
 * opaque slot, and later reads, seeks and the close go through that slot without touching the
 * registry. Calls pass from the AVIO callbacks to the hook table, then to the bridge functions and
 * the handler. The table must be filled before it is used, so the provider's entry points run
 * initFFmpegBridgeFunctions first. An input that is already open therefore survives removal of its
 * URI.
 */
#include "ostreo/r2/src/protocols/content_provider.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include "ostreo/turbo/log.h"

namespace r2 {
namespace {

// The demuxer side's content-protocol slots, filled once by
// initFFmpegBridgeFunctions.
struct ContentHookTable {
    // Each hook takes the address of the caller's slot, so open can fill it and close can reset it
    // to null.
    int (*open)(void**, const char*, int, const AVIOInterruptCB*) = nullptr;
    int (*read)(void**, uint8_t*, int) = nullptr;
    int64_t (*seek)(void**, int64_t, int) = nullptr;
    int (*close)(void**) = nullptr;
    int (*isStreamed)(void**) = nullptr;
};

ContentHookTable& contentHooks() {
    static ContentHookTable& table = *new ContentHookTable();  // never destroyed: threads may use it during exit
    return table;
}

// Heap box that lets a void* slot carry a shared_ptr. Its reference keeps the handler alive while
// the input is open, even after the registry has dropped it.
struct ContentHolder {
    std::shared_ptr<IContentHandler> handler;
};

// Returns a copy of the reference, so the handler outlives the holder for the length of a call;
// bridge_content_close relies on this. A null or unopened slot gives an empty pointer.
std::shared_ptr<IContentHandler> contentHandlerOf(void** slot) {
    if (slot == nullptr || *slot == nullptr) return nullptr;
    return static_cast<ContentHolder*>(*slot)->handler;
}

constexpr int kContentIOBufferSize = 32768;

// The I/O context's opaque: the slot the hooks work on.
struct ContentIOState {
    void* slot = nullptr;
};

// Maps the hook's results to what libavformat expects: 0 bytes becomes AVERROR_EOF, because an
// AVIO read callback must not return 0 at the end; AVERROR_EOF passes through, and other negative
// values, such as the bridge's -1, become EIO.
int contentIORead(void* opaque, uint8_t* buffer, int size) {
    auto* state = static_cast<ContentIOState*>(opaque);
    const int n = contentHooks().read(&state->slot, buffer, size);
    if (n == 0) return AVERROR_EOF;
    return n < 0 && n != AVERROR_EOF ? AVERROR(EIO) : n;
}

int64_t contentIOSeek(void* opaque, int64_t offset, int whence) {
    auto* state = static_cast<ContentIOState*>(opaque);
    // AVSEEK_FORCE is only a hint bit and is removed because handlers compare whence with exact
    // values. AVSEEK_SIZE stays in place, so size queries still reach the handler.
    const int64_t result = contentHooks().seek(&state->slot, offset, whence & ~AVSEEK_FORCE);
    return result < 0 ? AVERROR(EIO) : result;
}

}  // namespace

ContentHandlerManager& ContentHandlerManager::getInstance() {
    static ContentHandlerManager& instance =
        *new ContentHandlerManager();  // never destroyed: threads may use it during exit
    return instance;
}

std::string ContentHandlerManager::keyOf(const std::string& uri) {
    uint8_t digest[16];
    av_md5_sum(digest, reinterpret_cast<const uint8_t*>(uri.data()), uri.size());
    char hex[33];
    // Each call writes two digits and a terminator that the next call overwrites; the last
    // terminator lands in hex[32], which is why the array has 33 bytes.
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return std::string(hex, 32);
}

int ContentHandlerManager::addContentHandler(const std::string& uri, const std::shared_ptr<IContentHandler>& handler) {
    if (!ContentProvider::isContentUri(uri)) return -1;
    const std::string key = keyOf(uri);
    // The duplicate test and the insertion share one lock, so of two threads adding the same URI
    // one gets 0 and the other -2. The first handler stays registered.
    std::lock_guard guard(_mutex);
    if (_handlers.count(key) != 0) return -2;
    _handlers.emplace(key, handler);
    return 0;
}

bool ContentHandlerManager::removeContentHandler(const std::string& uri) {
    const std::string key = keyOf(uri);
    std::lock_guard guard(_mutex);
    // Drops only the registry's reference; slots that are already open hold their own.
    return _handlers.erase(key) != 0;
}

std::shared_ptr<IContentHandler> ContentHandlerManager::getContentHandler(const std::string& uri) {
    const std::string key = keyOf(uri);
    std::lock_guard guard(_mutex);
    auto it = _handlers.find(key);
    return it == _handlers.end() ? nullptr : it->second;
}

void ContentProvider::initFFmpegBridgeFunctions() {
    static std::once_flag once;
    // A thread that arrives while another is filling the table waits here, so no caller goes on
    // with null hooks.
    std::call_once(once, [] {
        VLOGD("%s", "");
        ContentHookTable& table = contentHooks();
        table.open = &ContentProvider::bridge_content_open;
        table.read = &ContentProvider::bridge_content_read;
        table.seek = &ContentProvider::bridge_content_seek;
        table.close = &ContentProvider::bridge_content_close;
        table.isStreamed = &ContentProvider::bridge_content_isstreamed;
    });
}

// rfind with position 0 can match only at the start, so this is a prefix test that does not scan
// the rest of the URL.
bool ContentProvider::isContentUri(const std::string& url) { return url.rfind(kProtocol, 0) == 0; }

// The clock is read once and used twice. With an empty media id, type 2 and a reading of 5000000
// ns, the URI ends in "type=2&mediaID=5000&unique=5000000".
std::string ContentProvider::createContentUri(const std::string& mediaId, ContentType type,
                                              const std::string& extInfo) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    // Nothing parses the media id; the unique part keeps URIs apart.
    const std::string id = mediaId.empty() ? std::to_string(nanos / 1000) : mediaId;
    std::string uri = std::string(kProtocol) + "velora.content.qo/content?type=" + std::to_string(type) +
                      "&mediaID=" + id + "&unique=" + std::to_string(nanos);
    if (!extInfo.empty()) uri += "&extInfo=" + extInfo;
    return uri;
}

int ContentProvider::cacheContentHandler(const std::string& uri, const std::shared_ptr<IContentHandler>& handler) {
    initFFmpegBridgeFunctions();
    return ContentHandlerManager::getInstance().addContentHandler(uri, handler);
}

bool ContentProvider::removeContentHandler(const std::string& uri) {
    initFFmpegBridgeFunctions();
    return ContentHandlerManager::getInstance().removeContentHandler(uri);
}

int ContentProvider::bridge_content_open(void** slot, const char* uri, int flags,
                                         const AVIOInterruptCB* /*interruptCallback*/) {
    initFFmpegBridgeFunctions();
    if (slot == nullptr || uri == nullptr) return -1;
    // The registry is consulted only for an empty slot. Opening a filled slot again reuses its
    // handler, which for a buffer handler rewinds it.
    if (*slot == nullptr) {
        if (auto handler = ContentHandlerManager::getInstance().getContentHandler(uri)) {
            *slot = new ContentHolder{std::move(handler)};
        }
    }
    const auto handler = contentHandlerOf(slot);
    VLOGD("open ptr:%p *ptr:%p", *slot, static_cast<void*>(handler.get()));
    if (!handler) return -1;
    // If the handler itself refuses to open, the slot stays filled, and the caller still has to
    // close it to free the holder.
    return handler->open(uri, flags);
}

int ContentProvider::bridge_content_read(void** slot, uint8_t* buffer, int size) {
    const auto handler = contentHandlerOf(slot);
    if (!handler) {
        VLOGW("ptr not valid");
        return -1;
    }
    return handler->read(buffer, size);
}

int64_t ContentProvider::bridge_content_seek(void** slot, int64_t position, int whence) {
    VLOGD("seek pos:%lld, whence:%d", static_cast<long long>(position), whence);
    const auto handler = contentHandlerOf(slot);
    return handler ? handler->seek(position, whence) : int64_t{-1};
}

int ContentProvider::bridge_content_close(void** slot) {
    const auto handler = contentHandlerOf(slot);
    if (!handler) return -1;
    const int result = handler->close();
    // The holder is freed whatever the handler's close returned, and the slot is cleared so that a
    // second close answers -1 instead of freeing twice.
    delete static_cast<ContentHolder*>(*slot);
    *slot = nullptr;
    return result;
}

int ContentProvider::bridge_content_isstreamed(void** slot) {
    const auto handler = contentHandlerOf(slot);
    return handler ? handler->isStreamed() : -1;
}

AVIOContext* ContentProvider::openContentIO(const std::string& uri, const AVIOInterruptCB* interruptCallback) {
    initFFmpegBridgeFunctions();
    auto state = std::make_unique<ContentIOState>();
    if (contentHooks().open(&state->slot, uri.c_str(), AVIO_FLAG_READ, interruptCallback) < 0) {
        // The slot is filled when the URI was found but its handler failed to open; closing it
        // here frees the holder.
        if (state->slot != nullptr) contentHooks().close(&state->slot);
        return nullptr;
    }
    // An error answer of -1 also counts as streamed, so the context is then made without a seek
    // callback.
    const bool streamed = contentHooks().isStreamed(&state->slot) != 0;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kContentIOBufferSize));
    AVIOContext* io = buffer == nullptr
                          ? nullptr
                          : avio_alloc_context(buffer, kContentIOBufferSize, 0, state.get(), &contentIORead, nullptr,
                                               streamed ? nullptr : &contentIOSeek);
    // av_free accepts null, so this one branch covers a failed buffer and a failed context. The
    // state is still owned by the unique_ptr and goes with the return.
    if (io == nullptr) {
        av_free(buffer);
        contentHooks().close(&state->slot);
        return nullptr;
    }
    io->seekable = streamed ? 0 : AVIO_SEEKABLE_NORMAL;
    // From here the context's opaque pointer owns the state, and closeContentIO deletes it.
    state.release();
    return io;
}

void ContentProvider::closeContentIO(AVIOContext** io) {
    if (io == nullptr || *io == nullptr) return;
    auto* state = static_cast<ContentIOState*>((*io)->opaque);
    if (state != nullptr && state->slot != nullptr) contentHooks().close(&state->slot);
    delete state;
    // The buffer is taken from the context, not remembered from allocation, because libavformat
    // may have replaced it. avio_context_free does not free it, so it has to go first; that call
    // then sets the caller's pointer to null.
    av_freep(&(*io)->buffer);
    avio_context_free(io);
}

// A null string gets size 0 and behaves like an empty one: open, read, seek and close all answer
// EIO.
BufferContentHandler::BufferContentHandler(std::shared_ptr<const std::string> content)
    : _content(std::move(content)), _size(_content ? static_cast<int64_t>(_content->size()) : 0) {}

int BufferContentHandler::open(const std::string& /*uri*/, int /*flags*/) {
    if (_size < 1) return AVERROR(EIO);
    _position = 0;
    return 0;
}

int BufferContentHandler::read(uint8_t* buffer, int size) {
    if (_size < 1) return AVERROR(EIO);
    // The end is tested before the arguments, so at the end even a zero-size read answers
    // AVERROR_EOF.
    if (_position >= _size) return AVERROR_EOF;
    if (buffer == nullptr || size <= 0) return AVERROR(EINVAL);
    // The minimum is taken in 64 bits and is at most size, so the int result cannot overflow.
    const int64_t n = std::min<int64_t>(_size - _position, size);
    std::memcpy(buffer, _content->data() + _position, static_cast<size_t>(n));
    _position += n;
    return static_cast<int>(n);
}

int64_t BufferContentHandler::seek(int64_t offset, int whence) {
    if (_size < 1) return AVERROR(EIO);
    if (whence == AVSEEK_SIZE) return _size;
    if (offset == 0 && whence == SEEK_CUR) return _position;
    int64_t target = 0;
    switch (whence) {
        case SEEK_SET:
            target = offset;
            break;
        case SEEK_CUR:
            target = _position + offset;
            break;
        case SEEK_END:
            target = _size + offset;
            break;
        default:
            return AVERROR(EINVAL);
    }
    if (target < 0) return AVERROR(EINVAL);
    // A target past the end is clamped, not refused: seeking to 100 in 25 bytes gives 25, and the
    // next read reports the end. A negative target fails above and leaves the position unchanged.
    _position = std::min(target, _size);
    return _position;
}

int BufferContentHandler::close() { return _size < 1 ? AVERROR(EIO) : 0; }

int BufferContentHandler::isStreamed() { return 0; }

// The handler shares the caller's string. The registry keeps it alive until removeContentHandler
// is called with the returned URI, so the caller has to keep that URI.
std::string BufferContent::cacheBufferContent(const std::shared_ptr<const std::string>& content) {
    if (!content || content->empty()) return {};
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    const std::string uri =
        ContentProvider::createContentUri(std::to_string(micros), ContentProvider::kContentTypeBuffer, "");
    (void)ContentProvider::cacheContentHandler(uri, std::make_shared<BufferContentHandler>(content));
    return uri;
}

}  // namespace r2
