/*
 * Holds one table of actions and expands it twice, once into the enumerators and once into the
 * switch that gives their names. A new action is therefore one new row, and number and name cannot
 * drift apart. The numbers have gaps, so they must not be used as indexes into an array sized by
 * the count of rows.
 */
#pragma once

// The drive API actions of the facade: they key the rate limits, the
// per-action request options and the metrics' "api" attribute. Constants;
// any thread.

#include <string_view>

namespace sylvane::vesk {

// (enumerator, value, name)
#define SYLVANE_VESK_ACTIONS(X)                               \
  X(kListFile, 0, "ListFile")                                 \
  X(kCreateFile, 1, "CreateFile")                             \
  X(kCompleteFile, 2, "CompleteFile")                         \
  X(kGetFile, 3, "GetFile")                                   \
  X(kMoveFile, 4, "MoveFile")                                 \
  X(kUpdateFile, 5, "UpdateFile")                             \
  X(kBatch, 6, "Batch")                                       \
  X(kGetDownloadUrl, 7, "GetDownloadUrl")                     \
  X(kGetLastCursor, 8, "GetLastCursor")                       \
  X(kGetUploadUrl, 9, "GetUploadUrl")                         \
  X(kListDelta, 10, "ListDelta")                              \
  X(kTrashFile, 11, "TrashFile")                              \
  X(kDeleteFile, 12, "DeleteFile")                            \
  X(kCopyFile, 13, "CopyFile")                                \
  X(kScanFile, 14, "ScanFile")                                \
  X(kSearchFile, 15, "SearchFile")                            \
  X(kListUploadPart, 16, "ListUploadPart")                    \
  X(kGetFolderInfo, 17, "GetFolderInfo")                      \
  X(kListReceivedFile, 18, "ListReceivedFile")                \
  X(kGetAsyncTask, 19, "GetAsyncTask")                        \
  X(kGetDirSizeInfo, 20, "GetDirSizeInfo")                    \
  X(kListRevision, 21, "ListRevision")                        \
  X(kGetDrive, 201, "GetDrive")                               \
  X(kListDrive, 202, "ListDrive")                             \
  X(kListMyDrive, 203, "ListMyDrive")                         \
  X(kListMyGroupDrive, 204, "ListMyGroupDrive")               \
  X(kListBindDevice, 301, "ListBindDevice")                   \
  X(kBindDevice, 302, "BindDevice")                           \
  X(kCreateSyncMapping, 303, "CreateSyncMapping")             \
  X(kListSyncMapping, 304, "ListSyncMapping")                 \
  X(kDeleteSyncMapping, 305, "DeleteSyncMapping")             \
  X(kGetShareLinkByAnonymous, 401, "GetShareLinkByAnonymous") \
  X(kGetShareLinkToken, 402, "GetShareLinkToken")             \
  X(kGetAppLogInfo, 901, "GetAppLogInfo")

// The fixed underlying type lets any int be cast to this enum, including numbers that have no row.
enum class VESKAction : int {
// The row X(kGetDrive, 201, "GetDrive") becomes `kGetDrive = 201,` here and `case 201: return
// "GetDrive";` in ActionName.
#define SYLVANE_VESK_ACTION_ENUM(e, v, n) e = v,
  SYLVANE_VESK_ACTIONS(SYLVANE_VESK_ACTION_ENUM)
#undef SYLVANE_VESK_ACTION_ENUM
};

// The action's name; empty for a value outside the table.
constexpr std::string_view ActionName(VESKAction a) {
  // The labels are the table's plain numbers, hence the cast to int. Two rows with the same number
  // would pass in the enum but fail to compile here as a duplicate case.
  switch (static_cast<int>(a)) {
// The name is a string literal, so the returned view stays valid for the whole run.
#define SYLVANE_VESK_ACTION_NAME(e, v, n) \
  case v:                                 \
    return n;
    SYLVANE_VESK_ACTIONS(SYLVANE_VESK_ACTION_NAME)
#undef SYLVANE_VESK_ACTION_NAME
    default:
      // Reached by numbers in the gaps, such as 22 or 200.
      return {};
  }
}

}  // namespace sylvane::vesk
