// The writer process of the index crash test: locks and loads the indexes of
// a few entries in a cache tree, then appends blocks to their data files and
// saves their indexes in a loop until it is killed. It writes one byte to its
// pipe once the entries are loaded and then one per save.
//
//   dl_index_crash_writer <cache root> <pipe fd>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cache/dl_index_storage.pb.h"
#include "ostreo/r2/src/config/player_config.h"
#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/cache/dl_index.h"
#include "ostreo/r2/src/download/cache/testing/dl_index_crash_writer.h"

using namespace dl_index_crash;

namespace {

void addWrittenRange(DLIndex& index, int64_t start, int64_t length) {
    int64_t pruned = 0;
    index.insertDataBlock(start, length, nullptr, pruned);
}

[[noreturn]] void writerLoop(const std::string& cacheDir, int ready) {
    CacheUtils mine;
    DLIndex indexes[kEntries];
    int64_t next[kEntries] = {};
    int fds[kEntries];
    for (int e = 0; e < kEntries; ++e) {
        int lockFd = -1;
        if (mine.lockCacheWithIdx(keyOf(e), &lockFd) != CacheUtils::kLockOk) ::_exit(3);
        DLIndexStorage m;
        if (mine.loadDLIndex(keyOf(e), m) == 0) {
            indexes[e].syncFromStorage(m);
            for (const auto& s : m.segment()) {
                addWrittenRange(indexes[e], s.start(), s.length());
                next[e] = std::max(next[e], s.start() + s.length() + kBlock / 2);
            }
        }
        fds[e] = ::open((cacheDir + keyOf(e)).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fds[e] < 0) ::_exit(4);
    }
    if (::write(ready, "r", 1) != 1) ::_exit(7);
    // Then one byte per save, so the test can count saves: the pipe holds
    // far more than a trial lets through.
    for (int i = 0;; ++i) {
        const int e = i % kEntries;
        // Gaps keep the ranges apart; past 400 ranges start over at 0.
        if (indexes[e].dataRecords().size() >= 400) {
            indexes[e].clean();
            next[e] = 0;
        }
        char block[kBlock];
        for (int64_t b = 0; b < kBlock; ++b) block[b] = patternAt(next[e] + b);
        if (::pwrite(fds[e], block, kBlock, next[e]) != kBlock) ::_exit(5);
        addWrittenRange(indexes[e], next[e], kBlock);
        indexes[e].setDownloadFileSize(indexes[e].getDownloadFileSize() + kBlock);
        next[e] += kBlock + kBlock / 2;
        if (mine.saveDLIndex(keyOf(e), indexes[e]) != 0) ::_exit(6);
        if (::write(ready, "s", 1) != 1) ::_exit(8);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string root = argv[1];
    const int ready = std::atoi(argv[2]);
    PlayerConfig::initStoragePath(storageOf(root));
    PlayerConfig::setConfigCacheDir(cacheDirOf(root));
    PlayerConfig::setConfigDownloadDir(downloadDirOf(root));
    CacheUtils::setAllowingPlayingDownload(true);
    CacheUtils utils;
    if (utils.initCacheDirs() != 0) return 9;
    writerLoop(cacheDirOf(root), ready);
}
