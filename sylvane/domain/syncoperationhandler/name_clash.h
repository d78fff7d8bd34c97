#pragma once

// A local file that is to go up meets a cloud file at its name that it was
// never synced with: another device's new file, or one renamed onto the
// name. Sending the bytes as a new revision of that file would take the
// other file's content out of both trees, so both are kept: the local file
// steps aside under its conflict name and goes up from there as a new file,
// and the cloud's file comes down to the freed name. Equal bytes are one
// file and need nothing. Called on the upload handler's thread and on the
// task manager's threads (the upload callback); keeps no state. Both
// directions' handlers bring down from here what the cloud keeps where
// nothing holds it here: one item at its name, or what a folder holds.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/idgenerator/sequence_id.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/domain/entity/snapshot_entry.h"
#include "sylvane/domain/syncoperationhandler/base_operation_handler.h"

namespace sylvane::syncoperationhandler {

// The cloud file standing at the name.
struct CloudFileAtName {
  std::string DriveID;
  std::string FileID;
  std::string RevisionID;
  std::string Hash;  // upper-case SHA-1; empty when unknown (never equal)
  std::int64_t Size = 0;
  std::string Crc64;
  // Whether the remote snapshot records the file at the name: then nothing
  // else will bring it down, and the step aside starts its download (with
  // the record's sequence id, which its completion checks).
  bool Recorded = false;
  idgenerator::SequenceID SeqID;
  // The item at the name is a folder: what steps aside makes room for the
  // folder, made here (with its record) so that what it holds comes down
  // into it, never a file download of the folder.
  bool Folder = false;
};

enum class NameClash {
  SameBytes,     // the local file holds the cloud file's bytes: link them
  SteppedAside,  // the local file took its conflict name
  Gone,          // the local file is no longer the one meant (moved, replaced)
};

// The conflict name for the item at `path`, numbered when an earlier copy
// holds it already: the path it steps aside to.
std::string FreeAsideName(const std::string& path);
// Whether `name` is one of the conflict names FreeAsideName gives an item
// named `of`.
bool IsAsideNameOf(const std::string& name, const std::string& of);

// What becomes of the record at a file's name when the file is set aside.
enum class AsideRecord {
  // Left at the name: another file's, the one the name held before.
  Stays,
  // Dropped first (and put back when the rename fails): the watcher's
  // report of the rename then finds no record at the old name, and the
  // file goes up from the new one as a file of its own.
  Drops,
  // Renamed with the file, its cloud link kept: a rename here still to go
  // up goes up under the new name.
  Follows,
};

// Renames the file at `path` to `aside`, its record as `record` says. The
// error is the rename's.
clienterror::Error SetFileAside(const runtime::Context& ctx, BaseOperationHandler& handler, const std::string& path,
                                const std::string& aside, AsideRecord record);

// `ino` is the local file's inode when known (0: not checked).
clienterror::Result<NameClash> SettleNameClash(const runtime::Context& ctx, BaseOperationHandler& handler,
                                               const std::string& path, std::uint64_t ino,
                                               const CloudFileAtName& cloud);

// Starts the download of the cloud file recorded at `path` into that path,
// which nothing holds locally any more; for a folder, makes it there with
// its local record instead.
clienterror::Error DownloadToTheName(const runtime::Context& ctx, BaseOperationHandler& handler,
                                     const std::string& path, const CloudFileAtName& cloud);

// Makes or fetches one item of a folder brought down: `item` is a create
// of it copied from the folder's operation, `rec` its cloud record.
using CloudItemCreate = std::function<clienterror::Result<SyncOperationPtr>(
    const runtime::Context&, const SyncOperationPtr& item, const entity::RemoteSnapshotEntry& rec)>;
using CloudItemFailed = std::function<void(const SyncOperationPtr& item, const clienterror::Error& e)>;

// Hands every item the cloud records hold below the folder at
// `folder->LocalPath` to `create`, parents before what they hold, so that
// each item's folder is made first; one that fails goes to `failed` and
// the rest still go. A folder that stands here already is no failure.
// Returns how many items there were.
clienterror::Result<std::size_t> CreateCloudItemsBelow(const runtime::Context& ctx, RemoteSnapshot& remote,
                                                       const SyncOperationPtr& folder, const CloudItemCreate& create,
                                                       const CloudItemFailed& failed);

}  // namespace sylvane::syncoperationhandler
