#pragma once

// Default directories of the player on Linux (XDG locations). Pure functions,
// callable from any thread.

#include <string>

// Default directories of the player on this platform. The cache cleaner only
// sweeps directories whose path holds "veloraCache", so the defaults keep it.
namespace ostreo::config {

// $XDG_CACHE_HOME (else $HOME/.cache) + "/veloraCache/".
std::string defaultStoragePath();
// The media cache below the storage path, on the same file system, so moves
// into the download directory stay renames.
std::string defaultCachePath();
// Downloads go to the storage path.
std::string defaultDownloadPath();
// $XDG_DATA_HOME (else $HOME/.local/share) + "/veloraDump/".
std::string defaultDumpPath();

}  // namespace ostreo::config
