#pragma once

// Watch-later marks of cached resources: the process-wide registry behind the
// options "rw.global.add_watch_later" / "rw.global.remove_watch_later" and the
// query "rw.global.get_watch_later". Calls run on the caller's thread; the
// registry is thread-safe and handlers must be too.

#include <memory>
#include <mutex>
#include <string>

// What the registry asks of the download side for one resource (its download
// manager picks the writer path or the direct path). Implementations must be
// thread-safe.
class WatchLaterResourceHandler {
public:
    virtual ~WatchLaterResourceHandler() = default;
    // The marking path's result (0 done).
    virtual int markWatchLater(const std::string& url, bool mark) = 0;
    // The watch-later JSON of the resource.
    virtual std::string getWatchLaterInfo(const std::string& url) = 0;
};

// The registry. Without a handler it works as a resource without a running
// writer does: directly on the index under the entry lock.
//
//   MediaWatchLater::getInstance()->add(" ", url);
class MediaWatchLater {
public:
    // Made at the first call, never destroyed.
    static MediaWatchLater* getInstance();

    // `text` is not used (the settings pass a blank).
    int add(const std::string& text, const std::string& url);
    int remove(const std::string& text, const std::string& url);
    std::string getOption(const std::string& url);

    // Installed by the download side; null goes back to the direct path.
    void setResourceHandler(std::shared_ptr<WatchLaterResourceHandler> handler);

private:
    MediaWatchLater() = default;
    int mark(const std::string& url, bool mark);
    std::shared_ptr<WatchLaterResourceHandler> handler();

    std::mutex mLock;
    std::shared_ptr<WatchLaterResourceHandler> mHandler;  // guarded by mLock
};
