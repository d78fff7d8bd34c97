#pragma once

// The drive API client: the OpenAPI client with the drive gateway installed
// and the drive operations of the tables beside it (models.records: the
// operations the engine uses; file_ops.records and drive_ops.records: the
// rest of the file, drive, share and task operations; admin.records and
// identity.records: domain administration and identity). Each operation has a full form
// (<Name>WithOptions: request record, headers, runtime options) and a short
// form (<Name>: request record alone, default options). An operation
// validates its request, sends exactly the set fields as a JSON body, runs
// one call through Execute and decodes the answer leniently into its
// response record. Operations keep no state: any number may run at once on
// one client. The caller keeps the request and the headers map unchanged
// until the call returns.
//
// This header only names the records (the *_operations.h headers): a caller
// includes the records header of the family whose records it fills or reads
// ("sylvane/sdk/vesk-sdk/models.h" for the engine's operations), so no
// includer compiles every family's records.
//
//   #include "sylvane/sdk/vesk-sdk/models.h"
//   vesk::Client client;
//   if (auto err = client.Init(&config)) ...;
//   SYLVANE_TRY(auto resp, client.ListFileWithOptions(req, headers, runtime));
//   for (auto& f : *resp->Body->Items) ...

#include <memory>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/sdk/morvellan-openapi/client.h"
#include "sylvane/sdk/vesk-sdk/admin_operations.h"
#include "sylvane/sdk/vesk-sdk/drive_ops_operations.h"
#include "sylvane/sdk/vesk-sdk/file_ops_operations.h"
#include "sylvane/sdk/vesk-sdk/identity_operations.h"
#include "sylvane/sdk/vesk-sdk/media_operations.h"
#include "sylvane/sdk/vesk-sdk/models_operations.h"
#include "sylvane/sdk/vesk-sdk/operation.h"

namespace sylvane::sdk::vesk {

using kettu::StringMap;
using kettu_utils::RuntimeOptions;

class Client : public openapi::Client {
 public:
  // Runs the OpenAPI client's Init, installs the drive gateway, and sets the
  // signature algorithm "v2" and an empty endpoint rule.
  clienterror::Error Init(openapi::Config* config);

  // The operations of every table (*.records in this directory), each a
  // pair: <Name>WithOptions(request, headers, runtime) and <Name>(request).
  // Failures: the validation error or a request that cannot be written
  // (ErrBadRequest; nothing is sent), an SDKError for a service failure,
  // the transport's error, or a decode error when the answer is not the
  // expected JSON (the partly filled record is dropped).
  SYLVANE_CLIENT_OPERATIONS_models SYLVANE_CLIENT_OPERATIONS_file_ops SYLVANE_CLIENT_OPERATIONS_drive_ops
      SYLVANE_CLIENT_OPERATIONS_admin SYLVANE_CLIENT_OPERATIONS_identity SYLVANE_CLIENT_OPERATIONS_media
};

}  // namespace sylvane::sdk::vesk
