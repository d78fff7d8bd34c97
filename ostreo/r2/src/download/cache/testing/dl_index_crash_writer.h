#pragma once

// What the index crash test and its writer process (dl_index_crash_writer)
// agree on: the entries the writer saves and the bytes it writes.

#include <cstdint>
#include <string>

#include "ostreo/r2/src/download/cache/cache_utils.h"

namespace dl_index_crash {

// The executable, built beside the test binary.
inline constexpr char kWriterName[] = "dl_index_crash_writer";

inline constexpr int kEntries = 3;
inline constexpr int64_t kBlock = 64;

inline char patternAt(int64_t offset) { return static_cast<char>(offset % 251 + 1); }
inline std::string keyOf(int e) { return CacheUtils::md5_hash("entry" + std::to_string(e)); }

// The folders of a cache tree under root, the way the media cache tests lay
// them out.
inline std::string storageOf(const std::string& root) { return root + "/storage"; }
inline std::string cacheDirOf(const std::string& root) { return root + "/veloraCache/media/"; }
inline std::string downloadDirOf(const std::string& root) { return root + "/downloads/"; }

}  // namespace dl_index_crash
