// Trimming a cache entry to its reserve regions and restoring the kept
// stretches when the entry is loaded again (part of DLDiskCacheCleaner).

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "cache/dl_index_storage.pb.h"
#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/cache/dl_disk_cache_cleaner.h"
#include "ostreo/r2/src/utils/file_utils.h"
#include "ostreo/turbo/log.h"

namespace {

constexpr int64_t kReserveDigestBytes = 1024;

std::string reserveWithSlash(std::string path) {
    if (!path.empty() && path.back() != '/') path.push_back('/');
    return path;
}

// Names of the files (regular or links) of `folder`, which ends with '/'.
bool reserveListFiles(const std::string& folder, std::vector<std::string>& names) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return false;
    while (const dirent* entry = ::readdir(dir)) {
        const unsigned char type = CacheUtils::direntType(folder, entry->d_name, entry->d_type);
        if (type == DT_REG || type == DT_LNK) names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return true;
}

// MD5 hex of the first min(length, 1024) bytes at offset of path; the bytes
// actually read are hashed.
std::string reserveDigest(const std::string& path, int64_t offset, int64_t length) {
    char buffer[kReserveDigestBytes];
    const int want = static_cast<int>(std::clamp<int64_t>(length, 0, kReserveDigestBytes));
    const int got = want > 0 ? r2::FileUtils::readBytes(path, offset, buffer, want) : 0;
    return CacheUtils::md5_hash(std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0));
}

std::string reserveTrimBlanks(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t\r\n\v\f");
    if (begin == std::string::npos) return {};
    const size_t end = text.find_last_not_of(" \t\r\n\v\f");
    return text.substr(begin, end - begin + 1);
}

// Pieces between separators; empty ones kept, none after a trailing one.
std::vector<std::string> reserveSplit(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t from = 0;
    while (from < text.size()) {
        const size_t at = text.find(separator, from);
        if (at == std::string::npos) {
            parts.push_back(text.substr(from));
            break;
        }
        parts.push_back(text.substr(from, at - from));
        from = at + 1;
    }
    return parts;
}

// "a_b|c_d" into pairs; a part with an empty half is left out and a half
// that is no number reads as 0.
std::vector<std::pair<int64_t, int64_t>> reserveParseRegions(const std::string& text) {
    std::vector<std::pair<int64_t, int64_t>> pairs;
    for (const std::string& part : reserveSplit(text, '|')) {
        const size_t underscore = part.find('_');
        if (underscore == std::string::npos) continue;
        const std::string first = reserveTrimBlanks(part.substr(0, underscore));
        const std::string second = reserveTrimBlanks(part.substr(underscore + 1));
        if (first.empty() || second.empty()) continue;
        pairs.emplace_back(std::atoll(first.c_str()), std::atoll(second.c_str()));
    }
    return pairs;
}

// Cuts the data file itself: the type is checked on what was opened, so a
// link or FIFO that took its place since an earlier check is not followed.
bool reserveCutDataFile(const std::string& path, int64_t length) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const bool cut = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, length) == 0;
    ::close(fd);
    return cut;
}

bool reserveIsDecimalName(const std::string& name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Trims a playlist entry: deletes every numbered segment file outside the
// regions (tested by range, so a wide region costs nothing).
bool reserveTrimPlaylist(const std::string& key, const std::vector<std::pair<int64_t, int64_t>>& pairs,
                         DLIndexStorage& index) {
    const std::string folder =
        reserveWithSlash(CacheUtils::getCacheDir()) + key + std::string(CacheUtils::ContentsSuffix) + "/";
    std::vector<std::string> names;
    if (!reserveListFiles(folder, names)) {
        VLOGD("failed to tsContentDir %s", folder.c_str());
        return false;
    }
    const std::string idxDir = CacheUtils::getDefaultPlayCacheIdxDir();
    for (const std::string& name : names) {
        if (!reserveIsDecimalName(name)) continue;
        int64_t number = -1;
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
        // Only the plain decimal spelling of a kept number is kept.
        const bool canonical =
            error == std::errc() && end == name.data() + name.size() && std::to_string(number) == name;
        const bool keep = canonical && std::any_of(pairs.begin(), pairs.end(), [number](const auto& p) {
                              return p.first <= number && number <= p.second;
                          });
        if (keep) continue;
        ::unlink((folder + name).c_str());
        if (canonical && number <= INT_MAX) {
            CacheUtils::deleteIdxFileByPath(idxDir + CacheUtils::getTsUrlHash(key, "", static_cast<int>(number)) +
                                            std::string(CacheUtils::LinkSuffix));
        }
        index.set_download_mark(0);
    }
    return true;
}

}  // namespace

bool DLDiskCacheCleaner::cleanCacheFileToReserve(CacheFile& file) {
    DLIndexStorage& index = *file.index;
    const std::string& key = file.indexHash;
    if (index.has_clean_status() && index.clean_status() == 1) return false;
    const std::string& region = index.clean_reserve_region();
    if (region.empty()) {
        VLOGW("region empty indexHash:%s", key.c_str());
        return false;
    }
    if (!CacheUtils::isValidKey(key) || key.find('/') != std::string::npos) return false;
    VLOGI("indexHash:%s, reserveRegion:%s", key.c_str(), region.c_str());
    if (reserveSplit(region, '|').empty()) return false;
    const std::vector<std::pair<int64_t, int64_t>> pairs = reserveParseRegions(region);
    const DLIndexStorage original = index;
    const std::string indexPath = CacheUtils::getDefaultPlayCacheIdxFullPath(key);

    if (index.format() == DLIndexStorage::CONTAINER_HLS) {
        if (!reserveTrimPlaylist(key, pairs, index)) return false;
        index.set_clean_status(1);
        VLOGI("clean to reserve success");
        CacheUtils::saveDLIndexStorageByIndexPath(indexPath, index);
        return true;
    }

    const std::string base = reserveWithSlash(CacheUtils::getCacheDir()) + key;
    // The stretches are copied out of and the head cut in the data file
    // itself: a link in its place would lead both out of the cache.
    if (struct stat st{}; ::lstat(base.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        VLOGW("data file is no regular file, not trimmed: %s", key.c_str());
        return false;
    }
    const std::string partialDir = base + std::string(CacheUtils::PartialFileDirSuffix) + "/";
    int64_t headEnd = -1;
    for (const auto& [rs, re] : pairs) {
        for (const DLIndexStorage::Segment& segment : original.segment()) {
            const int64_t s = segment.start();
            const int64_t last = s + segment.length() - 1;
            if (re < s || rs > last) continue;
            const int64_t os = std::max(s, rs);
            const int64_t oe = std::min(re, last);
            if (os < 1) {
                headEnd = oe;
                continue;
            }
            const std::string name =
                partialDir + std::to_string(os) + "_" + std::to_string(oe) + "_" + reserveDigest(base, os, oe - os + 1);
            if (r2::FileUtils::is_file_exists(name.c_str())) continue;
            if (r2::FileUtils::copyFile(base, name, os, 0, oe - os + 1) != 0) {
                VLOGW("copy to partial file failed: %s", name.c_str());
                ::unlink(name.c_str());
            }
        }
    }
    const bool truncate = headEnd >= 1;
    if (truncate) {
        index.clear_segment();
        DLIndexStorage::Segment* head = index.add_segment();
        head->set_start(0);
        head->set_length(headEnd + 1);
        index.set_download_mark(0);
    } else {
        VLOGW("first end not exist");
    }
    index.set_clean_status(1);
    // The index that no longer claims the cut bytes is saved before they go:
    // a failed save leaves the data file whole and the entry as it was.
    if (CacheUtils::saveDLIndexStorageByIndexPath(indexPath, index) != CacheUtils::kSaveOk) {
        VLOGE("save trimmed index failed indexHash:%s", key.c_str());
        index = original;
        return false;
    }
    if (truncate && !reserveCutDataFile(base, headEnd + 1)) VLOGW("data file not cut: %s", key.c_str());
    VLOGI("clean to reserve success");
    return true;
}

bool DLDiskCacheCleaner::restorePartialFileIfNeeded(const std::string& key, const std::string& dataFilePath,
                                                    DLIndexStorage& index) {
    // No data file path: there is nothing to restore into (and a relative
    // "_partial" must never be taken from the working directory).
    if (dataFilePath.empty()) return false;
    const std::string partialDir = dataFilePath + std::string(CacheUtils::PartialFileDirSuffix);
    if (!r2::FileUtils::isDirectory(partialDir.c_str())) return false;
    VLOGD("indexHash:%s", key.c_str());
    std::vector<std::string> names;
    if (!reserveListFiles(partialDir + "/", names)) {
        VLOGW("failed to partialFileDir %s", partialDir.c_str());
        return false;
    }
    for (const std::string& name : names) {
        const std::vector<std::string> parts = reserveSplit(name, '_');
        if (parts.size() != 3) continue;
        const int64_t start = std::atoll(parts[0].c_str());
        const int64_t end = std::atoll(parts[1].c_str());
        if (start < 0 || end < 0 || end < start) continue;
        const bool intersects = std::any_of(index.segment().begin(), index.segment().end(), [&](const auto& segment) {
            return end >= segment.start() && start < segment.start() + segment.length();
        });
        if (intersects) {
            VLOGW("hasInterSection");
            continue;
        }
        const std::string path = partialDir + "/" + name;
        const int64_t length = end - start + 1;
        if (reserveDigest(path, 0, length) != parts[2]) {
            VLOGE("hash error indexHash:%s", key.c_str());
            continue;
        }
        // Only bytes that really reached the data file become a segment.
        if (r2::FileUtils::copyFile(path, dataFilePath, 0, start, length) != 0) {
            VLOGW("restore copy failed indexHash:%s start:%lld", key.c_str(), static_cast<long long>(start));
            continue;
        }
        DLIndexStorage::Segment* segment = index.add_segment();
        segment->set_start(start);
        segment->set_length(length);
        VLOGI("restore success indexHash:%s start:%lld, end:%lld", key.c_str(), static_cast<long long>(start),
              static_cast<long long>(end));
    }
    r2::FileUtils::removeDirectory(partialDir.c_str());
    return true;
}

void DLDiskCacheCleaner::convertCleanReserveRegionVectorToStr(const std::vector<std::pair<int64_t, int64_t>>& regions,
                                                              std::ostringstream& out) {
    if (regions.empty()) return;
    std::pair<int64_t, int64_t> current{-1, -1};
    for (const auto& [s, e] : regions) {
        if (s <= current.second) {
            current.second = std::max(current.second, e);
        } else {
            appendCleanReserveRegionVectorStr(out, current.first, current.second);
            current = {s, e};
        }
    }
    appendCleanReserveRegionVectorStr(out, current.first, current.second);
}

void DLDiskCacheCleaner::appendCleanReserveRegionVectorStr(std::ostringstream& out, int64_t start, int64_t end) {
    if (start < 0 || end < 0) return;
    if (out.tellp() > 0) out << "|";
    out << start << "_" << end;
}
