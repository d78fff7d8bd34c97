#pragma once

// The drive API client: the OpenAPI client with the drive gateway installed
// and the 35 drive operations. Each operation has a full form
// (<Name>WithOptions: request record, headers, runtime options) and a short
// form (<Name>: request record alone, default options). An operation
// validates its request, sends exactly the set fields as a JSON body, runs
// one call through Execute and decodes the answer leniently into its
// response record. Operations keep no state: any number may run at once on
// one client. The caller keeps the request and the headers map unchanged
// until the call returns.
//
//   vesk::Client client;
//   if (auto err = client.Init(&config)) ...;
//   SYLVANE_TRY(auto resp, client.ListFileWithOptions(req, headers, runtime));
//   for (auto& f : *resp->Body->Items) ...

#include <memory>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/sdk/morvellan-openapi/client.h"
#include "sylvane/sdk/vesk-sdk/models.h"

namespace sylvane::sdk::vesk {

using kettu::StringMap;
using kettu_utils::RuntimeOptions;

// The operations that take a request record: name, path, authorisation.
// Every one is POST, version "2022-03-01", style "ROA", JSON both ways.
#define SYLVANE_VESK_OPERATIONS(X)                                           \
  X(Batch, "/v2/batch", "AK")                                                \
  X(BindDevice, "/v2/device/bind", "AK")                                     \
  X(CompleteFile, "/v2/file/complete", "AK")                                 \
  X(CopyFile, "/v2/file/copy", "AK")                                         \
  X(CreateFile, "/v2/file/create", "AK")                                     \
  X(CreateFileWithProof, "/v2/file/create_with_proof", "AK")                 \
  X(CreateSyncMapping, "/v2/sync_mapping/create", "AK")                      \
  X(DeleteFile, "/v2/file/delete", "AK")                                     \
  X(DeleteSyncMapping, "/v2/sync_mapping/delete", "AK")                      \
  X(DeltaGetLastCursor, "/v2/file/get_last_cursor", "AK")                    \
  X(GetAsyncTask, "/v2/async_task/get", "AK")                                \
  X(GetDirSizeInfo, "/v2/file/get_dir_size_info", "AK")                      \
  X(GetDownloadUrl, "/v2/file/get_download_url", "AK")                       \
  X(GetDrive, "/v2/drive/get", "AK")                                         \
  X(GetFile, "/v2/file/get", "AK")                                           \
  X(GetFolderInfo, "/v2/file/get_folder_info", "AK")                         \
  X(GetShareLinkByAnonymous, "/v2/share_link/get_by_anonymous", "Anonymous") \
  X(GetShareLinkToken, "/v2/share_link/get_share_token", "Anonymous")        \
  X(GetUploadUrl, "/v2/file/get_upload_url", "AK")                           \
  X(ListDelta, "/v2/file/list_delta", "AK")                                  \
  X(ListDevice, "/v2/device/list", "AK")                                     \
  X(ListDrive, "/v2/drive/list", "AK")                                       \
  X(ListFile, "/v2/file/list", "AK")                                         \
  X(ListMyDrives, "/v2/drive/list_my_drives", "AK")                          \
  X(ListMyGroupDrive, "/v2/drive/list_my_group_drive", "AK")                 \
  X(ListReceivedFile, "/v2/file/list_received_file", "AK")                   \
  X(ListRevision, "/v2/file/revision/list", "AK")                            \
  X(ListSyncMapping, "/v2/sync_mapping/list", "AK")                          \
  X(ListUploadedParts, "/v2/file/list_uploaded_parts", "AK")                 \
  X(MoveFile, "/v2/file/move", "AK")                                         \
  X(ScanFile, "/v2/file/scan", "AK")                                         \
  X(SearchFile, "/v2/file/search", "AK")                                     \
  X(TrashFile, "/v2/recyclebin/trash", "AK")                                 \
  X(UpdateFile, "/v2/file/update", "AK")

inline constexpr const char* kApiVersion = "2022-03-01";

class Client : public openapi::Client {
 public:
  // Runs the OpenAPI client's Init, installs the drive gateway, and sets the
  // signature algorithm "v2" and an empty endpoint rule.
  clienterror::Error Init(openapi::Config* config);

  // Failures: the validation error (before anything is sent), an SDKError
  // for a service failure, the transport's error, or a decode error when the
  // answer is not the expected JSON (the partly filled record is dropped).
#define SYLVANE_VESK_DECLARE(Name, Path, Auth)                                                                 \
  clienterror::Result<std::shared_ptr<Name##Response>> Name##WithOptions(                                      \
      const Name##Request& request, const std::shared_ptr<StringMap>& headers, const RuntimeOptions& runtime); \
  clienterror::Result<std::shared_ptr<Name##Response>> Name(const Name##Request& request);
  SYLVANE_VESK_OPERATIONS(SYLVANE_VESK_DECLARE)
#undef SYLVANE_VESK_DECLARE

  // The one operation without a request record: no body at all.
  clienterror::Result<std::shared_ptr<GetAppLoggingInfoResponse>> GetAppLoggingInfoWithOptions(
      const std::shared_ptr<StringMap>& headers, const RuntimeOptions& runtime);
  clienterror::Result<std::shared_ptr<GetAppLoggingInfoResponse>> GetAppLoggingInfo();
};

}  // namespace sylvane::sdk::vesk
