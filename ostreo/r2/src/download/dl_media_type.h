#pragma once

// Kind of media a download serves: a single file or a playlist (on demand,
// live or other). Shared by the cache writer and the schedulers; plain
// numbers, usable from any thread.

#include <cstdint>

namespace velora {

enum DLMediaType : int32_t {
    kDLMediaTypeUnknown = 0,
    kDLMediaTypeFile = 1,
    kDLMediaTypeM3u8Vod = 2,
    kDLMediaTypeM3u8Live = 3,
    kDLMediaTypeM3u8Other = 4,
};

namespace DLUtils {
inline bool isM3U8MediaType(int32_t type) {
    return type == kDLMediaTypeM3u8Vod || type == kDLMediaTypeM3u8Live || type == kDLMediaTypeM3u8Other;
}
}  // namespace DLUtils

}  // namespace velora
