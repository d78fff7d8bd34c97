#pragma once

// Result codes of cache reads that the demux bridge understands, beside the
// byte count, 0 at the end and FFmpeg's AVERROR_EXIT / AVERROR_EOF. The
// time-out is a fixed value agreed with the bridge, not a platform errno.

#include <cstdint>

#include "ostreo/r2/src/common/velora_status.h"

using velora::status::kDLReadCacheFileDeleted;
using velora::status::kDLReadItemReplaced;
using velora::status::kDLReadTimeout;
