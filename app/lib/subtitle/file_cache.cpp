#include "app/lib/subtitle/file_cache.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <utility>

#include "app/lib/network/http_client.h"

namespace app {

FileCache& FileCache::instance() {
    static FileCache cache;
    return cache;
}

std::string FileCache::pathFor(const std::string& url, const std::map<std::string, std::string>& headers) const {
    // Length-prefixed parts: no two URL and header sets share a key.
    std::string key = std::to_string(url.size()) + ":" + url;
    for (const auto& [name, value] : headers) {
        key += "|" + std::to_string(name.size()) + ":" + name + std::to_string(value.size()) + ":" + value;
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string name;
    for (unsigned char byte : digest) {
        name += hex[byte >> 4];
        name += hex[byte & 15];
    }
    return (std::filesystem::path(_directory) / name).string();
}

void FileCache::getFile(const std::string& url, const std::map<std::string, std::string>& headers, Done done) {
    if (_directory.empty()) {
        done(std::unexpected(std::string("the file cache has no folder")));
        return;
    }
    const std::string path = pathFor(url, headers);
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) {
        done(path);
        return;
    }
    HttpRequest request;
    request.method = "GET";
    request.path = url;
    for (const auto& [name, value] : headers) {
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        request.headers[lower] = value;
    }
    auto client = HttpClientFactory::instance().make({}, {});
    client->send(std::move(request), [path, done = std::move(done)](HttpResult result) {
        if (!result) {
            done(std::unexpected(result.error().toString()));
            return;
        }
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
        const std::string temporary = path + ".part" + std::to_string(::getpid());
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out.write(result->rawBody.data(), static_cast<std::streamsize>(result->rawBody.size()));
            out.flush();
            if (!out) {
                std::filesystem::remove(temporary, ec);
                done(std::unexpected(std::string("cannot write the cache file")));
                return;
            }
        }
        std::filesystem::rename(temporary, path, ec);
        if (ec) {
            std::filesystem::remove(temporary, ec);
            done(std::unexpected(std::string("cannot store the cache file")));
            return;
        }
        done(path);
    });
}

}  // namespace app
