#pragma once

// In-memory content served to the demuxer under generated "content://" URIs.
// A handler is registered per URI (keyed by the URI's MD5) and opened, read
// and sought through five hook functions, one opaque slot per open input; an
// input opens such a URI through openContentIO, an I/O context over the same
// hooks. The registry is thread-safe; one handler is read by one input at a
// time (handlers have no lock of their own).
//
//   auto text = std::make_shared<std::string>("1\n00:00:01,000 --> ...");
//   std::string uri = BufferContent::cacheBufferContent(text);
//   AVIOContext* io = ContentProvider::openContentIO(uri);  // then avformat_open_input
//   ...
//   ContentProvider::closeContentIO(&io);
//   ContentProvider::removeContentHandler(uri);

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

struct AVIOContext;
struct AVIOInterruptCB;

namespace r2 {

class IContentHandler {
public:
    virtual int open(const std::string& uri, int flags) = 0;
    // Bytes read, AVERROR_EOF at the end, or a negative error.
    virtual int read(uint8_t* buffer, int size) = 0;
    // The new position, the size for AVSEEK_SIZE, or a negative error.
    virtual int64_t seek(int64_t offset, int whence) = 0;
    virtual int close() = 0;
    // Non-zero when the content cannot seek.
    virtual int isStreamed() = 0;

protected:
    ~IContentHandler() = default;
};

class ContentHandlerManager {
public:
    static ContentHandlerManager& getInstance();

    // -1 without the "content://" prefix, -2 when the URI already has one.
    int addContentHandler(const std::string& uri, const std::shared_ptr<IContentHandler>& handler);
    bool removeContentHandler(const std::string& uri);
    std::shared_ptr<IContentHandler> getContentHandler(const std::string& uri);

    // 32 lowercase hex digits of the URI's MD5.
    static std::string keyOf(const std::string& uri);

private:
    std::mutex _mutex;
    std::map<std::string, std::shared_ptr<IContentHandler>> _handlers;
};

class ContentProvider {
public:
    enum ContentType : int {
        kContentTypeBuffer = 2,
    };
    static constexpr const char* kProtocol = "content://";

    // Once per process; later calls do nothing.
    static void initFFmpegBridgeFunctions();
    static std::string createContentUri(const std::string& mediaId, ContentType type, const std::string& extInfo);
    static int cacheContentHandler(const std::string& uri, const std::shared_ptr<IContentHandler>& handler);
    static bool removeContentHandler(const std::string& uri);
    static bool isContentUri(const std::string& url);

    // An I/O context reading the URI's handler through the hooks; null when
    // no handler is registered. Freed with closeContentIO.
    static AVIOContext* openContentIO(const std::string& uri, const AVIOInterruptCB* interruptCallback);
    static void closeContentIO(AVIOContext** io);

    // The hooks, in the demuxer's content-protocol signatures.
    static int bridge_content_open(void** slot, const char* uri, int flags, const AVIOInterruptCB* interruptCallback);
    static int bridge_content_read(void** slot, uint8_t* buffer, int size);
    static int64_t bridge_content_seek(void** slot, int64_t position, int whence);
    static int bridge_content_close(void** slot);
    static int bridge_content_isstreamed(void** slot);
};

// Serves one shared string; the string is not copied.
class BufferContentHandler final : public IContentHandler {
public:
    explicit BufferContentHandler(std::shared_ptr<const std::string> content);
    int open(const std::string& uri, int flags) override;
    int read(uint8_t* buffer, int size) override;
    int64_t seek(int64_t offset, int whence) override;
    int close() override;
    int isStreamed() override;

private:
    std::shared_ptr<const std::string> _content;
    int64_t _size;
    int64_t _position = 0;
};

class BufferContent {
public:
    // Empty content: an empty URI and nothing registered.
    static std::string cacheBufferContent(const std::shared_ptr<const std::string>& content);
};

}  // namespace r2
