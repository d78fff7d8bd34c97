#pragma once

// Helpers of both transfer directions: the expiry of a signed object-storage
// URL, the file name the service writes into a download URL, and the SHA-1
// of a local file. All are thread-safe.

#include <string>
#include <string_view>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/clock.h"

namespace sylvane::datatransfer::vesk::utils {

// A download URL that names no file.
SYLVANE_ERROR_CODE(ErrNoFileName);
SYLVANE_ERROR_CODE(ErrInvalidUrl);

// The time the "x-pelk-expires" query value names (Unix seconds, the last
// such parameter); ten minutes after `now` when there is none or it does not
// fit 64 bits. Times past the clock's range are held at its end.
runtime::SysTime GetDownloadUrlExpireTime(std::string_view url, runtime::SysTime now);

// The name in the URL's "response-content-disposition" value, past its
// 29-byte "attachment; filename*=UTF-8''" lead, percent-decoded.
clienterror::Result<std::string> GetDownloadUrlFileName(std::string_view url);

// SHA-1 of a local file as 40 upper-case hexadecimal digits.
clienterror::Result<std::string> GetSha1(const std::string& path);

}  // namespace sylvane::datatransfer::vesk::utils
