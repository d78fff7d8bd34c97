#pragma once

// Result codes of cache reads that the demux bridge understands, beside the
// byte count, 0 at the end and FFmpeg's AVERROR_EXIT / AVERROR_EOF. The
// time-out is a fixed value agreed with the bridge, not a platform errno.

#include <cstdint>

inline constexpr int32_t kDLReadTimeout = -60;
inline constexpr int32_t kDLReadCacheFileDeleted = -938;
