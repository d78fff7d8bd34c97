#pragma once

// The fixed error values with which an upload or a download of one file
// ends, compared by identity. The task manager's failure tables key on them,
// so every transfer must return these very values (not copies of the text).

#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::datatransfer::model {

// Upload.
inline const clienterror::Code ErrUploadStop{"ErrUploadStop"};
inline const clienterror::Code ErrLocalFileNotExist{"LocalFileNotExist"};
inline const clienterror::Code ErrLocalFileModified{"LocalFileModified"};
// The storage holds other bytes than the file: the file changed while its
// parts went up (a resumed upload over a source changed meanwhile).
inline const clienterror::Code ErrSha1NotMatch{"ShaNotMatch"};
// Download.
inline const clienterror::Code ErrDownloadStop{"ErrDownloadStop"};
inline const clienterror::Code ErrCRCNotMatch{"ErrCRCNotMatch"};
inline const clienterror::Code ErrCloudFileSizeChanged{"ErrCloudFileSizeChanged"};
inline const clienterror::Code ErrCloudFileSHA1Changed{"ErrCloudFileSHA1Changed"};
inline const clienterror::Code ErrCloudFileCrc64Changed{"ErrCloudFileCrc64Changed"};
inline const clienterror::Code ErrCloudFileNameChanged{"ErrCloudFileNameChanged"};
// The cloud trashed or replaced the revision a download was for while it
// came down: no later attempt can fetch it.
inline const clienterror::Code ErrCloudRevisionGone{"ErrCloudRevisionGone"};
inline const clienterror::Code ErrTempFileNotExist{"ErrTempFileNotExist"};
// The owner would not have the missing folder of a download's target made
// (one its user renamed or deleted meanwhile): this task's path is stale.
inline const clienterror::Code ErrLocalFolderRefused{"ErrLocalFolderRefused"};
// The owner would not have a finished download take its target (the file
// it edits moved on from there meanwhile): this task's path is stale, and
// the owner files the change again on its own.
inline const clienterror::Code ErrLocalTargetRefused{"ErrLocalTargetRefused"};

}  // namespace sylvane::datatransfer::model
