#pragma once

// A reader of Windows shell-link (.lnk) files, enough for the upload scan to
// resolve a link: the header, the target id list (skipped), the link-info
// block's local base path and common path suffix, and the string data
// (name, relative path, working folder, arguments, icon). Texts come back
// as UTF-8: UTF-16 fields converted (unpaired surrogates as U+FFFD),
// single-byte fields read as Latin-1. Every length and offset is checked
// against the bytes at hand: damaged or cut input is an error, never a read
// past the end. Pure functions; any thread.
//
//   SYLVANE_TRY(auto link, ReadShellLinkFile(path));
//   std::string target = link.LocalBasePath;   // empty: no local target

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::datatransfer::scanutil {

SYLVANE_ERROR_CODE(ErrShellLinkInvalid);

// Flags of the header that decide what follows it.
enum ShellLinkFlag : std::uint32_t {
  kHasLinkTargetIDList = 1u << 0,
  kHasLinkInfo = 1u << 1,
  kHasName = 1u << 2,
  kHasRelativePath = 1u << 3,
  kHasWorkingDir = 1u << 4,
  kHasArguments = 1u << 5,
  kHasIconLocation = 1u << 6,
  kIsUnicode = 1u << 7,
  kForceNoLinkInfo = 1u << 8,
};

struct ShellLink {
  std::uint32_t Flags = 0;
  std::uint32_t FileAttributes = 0;
  std::uint32_t FileSize = 0;
  // From the link-info block; empty when there is none (or it is to be
  // ignored), or when the target is on a network share only.
  std::string LocalBasePath;
  std::string CommonPathSuffix;
  std::optional<std::string> Name, RelativePath, WorkingDir, Arguments, IconLocation;
};

// Files larger than this are not links.
inline constexpr std::size_t kMaxShellLinkFileSize = 1 << 20;

clienterror::Result<ShellLink> ParseShellLink(std::string_view bytes);
// Reads at most kMaxShellLinkFileSize bytes of the file and parses them.
clienterror::Result<ShellLink> ReadShellLinkFile(const std::string& path);

}  // namespace sylvane::datatransfer::scanutil
