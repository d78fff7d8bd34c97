#pragma once

// The content type an upload carries: the file name's extension as written
// (without its dot, trimmed), or, for a name without one, the MIME type
// that libmagic reads from the content (as `file --mime-type -b` gives it).
// Thread-safe: libmagic handles are pooled, each used by one thread at a
// time.
//
//   auto type = DetectContentType("/data/photo.JPG");   // "JPG"
//   auto mime = DetectMimeType("/data/README");         // "text/plain"

#include <string>
#include <string_view>

#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::datatransfer::scanutil {

SYLVANE_ERROR_CODE(ErrDetectMimeFailed);

// The text from the last "." of the last path element to its end, the dot
// included; empty when that element has no dot.
std::string_view FileExtension(std::string_view path);

// The extension without its leading dot, white space trimmed.
std::string ContentTypeFromExtension(std::string_view path);

// The MIME type of the file's content. Does not follow a symbolic link (a
// link is "inode/symlink") and never opens a device or a pipe.
clienterror::Result<std::string> DetectMimeType(const std::string& path);

// ContentTypeFromExtension, or DetectMimeType when that is empty.
clienterror::Result<std::string> DetectContentType(const std::string& path);

}  // namespace sylvane::datatransfer::scanutil
