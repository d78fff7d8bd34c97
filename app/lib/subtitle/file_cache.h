#pragma once

// Downloaded files kept in a cache folder: a file per URL and request
// headers, named by the SHA-256 of both (never by a name from the URL or
// the host), written to a temporary file and renamed, reused when present.
// Downloads go through the app's HTTP client factory. UI thread only.
//
//   FileCache::instance().getFile(url, headers, [](std::expected<std::string, std::string> path) { ... });

#include <expected>
#include <functional>
#include <map>
#include <string>

namespace app {

class FileCache {
public:
    using Done = std::function<void(std::expected<std::string, std::string> path)>;
    static FileCache& instance();
    void setDirectory(std::string directory) { _directory = std::move(directory); }
    const std::string& directory() const { return _directory; }
    // The cache file's path for a URL and its headers.
    std::string pathFor(const std::string& url, const std::map<std::string, std::string>& headers) const;
    void getFile(const std::string& url, const std::map<std::string, std::string>& headers, Done done);

private:
    std::string _directory;
};

}  // namespace app
