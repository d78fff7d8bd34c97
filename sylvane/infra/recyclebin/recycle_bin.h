#pragma once

// The user's Trash on Linux, after the freedesktop layout: an item on the
// home file system goes to "$XDG_DATA_HOME/Trash" (default
// "~/.local/share/Trash"), one elsewhere to ".Trash-<uid>" at the top of its
// own file system. Its "<name>.trashinfo" (percent-encoded original path and
// deletion time) is created exclusively before the item is renamed into
// "files"; a taken name gets a number. Folders move whole. A move never
// copies: where a rename cannot do it the item stays and the call fails.
// Stateless; any thread may call at once.

#include <cstdint>
#include <memory>
#include <string>

#include "sylvane/domain/repo/recycle_bin.h"

namespace sylvane::recyclebin {

// Result codes of MoveToTrash.
inline constexpr std::int32_t kTrashOK = 0;
inline constexpr std::int32_t kTrashNoSuchFile = 4;
inline constexpr std::int32_t kTrashInvalidFileName = 258;
inline constexpr std::int32_t kTrashNoPermission = 513;
// Any other failure is the negated errno of the step that failed.

// Moves the item at the absolute `path` (a link itself, not its target) to
// the Trash; 0 on success. A failure writes one line to the system log.
std::int32_t MoveToTrash(const std::string& path);

// Where the Trash of the home file system lives: "$XDG_DATA_HOME/Trash",
// else "$HOME/.local/share/Trash".
std::string HomeTrashDir();

// Percent-encodes every byte but the unreserved ones and "/".
std::string EncodeTrashPath(const std::string& path);

class LinuxRecycleBin final : public repo::RecycleBin {
 public:
  clienterror::Error Empty() override;
  clienterror::Error Recycle(const std::string& path) override;
  clienterror::Error Remove(const std::string& path) override;
  clienterror::Error Restore(const std::string& path) override;
};

std::shared_ptr<repo::RecycleBin> NewRecycleBin();

}  // namespace sylvane::recyclebin
