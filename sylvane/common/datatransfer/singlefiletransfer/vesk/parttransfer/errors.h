#pragma once

// Failures of moving one part to or from object storage: fixed values
// compared by identity, the storage's own XML error answer, and the table
// from the storage's error codes to the values. All read-only after start.

#include <optional>
#include <string>
#include <string_view>

#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::datatransfer::parttransfer {

using clienterror::Code;

inline const Code ErrNetworkFailed{"ErrNetworkFailed"};
inline const Code ErrVPCNetworkFailed{"ErrVPCNetworkFailed"};
inline const Code ErrTransferStopped{"ErrTransferStopped"};
// The storage answered a CRC-64 of the stored part other than that of the
// bytes sent: the part was damaged on the way.
inline const Code ErrPartCrc64NotMatch{"ErrPartCrc64NotMatch"};
inline const Code ErrAccessDenied{"ErrAccessDenied"};
inline const Code ErrFilePartNotExist{"FilePartNotExist"};
inline const Code ErrFilePartState{"FilePartState"};
inline const Code ErrObjectKeyNotExist{"ErrObjectKeyNotExist"};
inline const Code ErrInvalidArgument{"InvalidArgument"};
inline const Code ErrInvalidBucketName{"InvalidBucketName"};
inline const Code ErrInvalidDigest{"InvalidDigest"};
inline const Code ErrInvalidObjectName{"InvalidObjectName"};
inline const Code ErrInvalidPartOrder{"InvalidPartOrder"};
inline const Code ErrMissingArgument{"MissingArgument"};
inline const Code ErrNoSuchBucket{"NoSuchBucket"};
inline const Code ErrNoSuchKey{"NoSuchKey"};
inline const Code ErrNoSuchUpload{"NoSuchUpload"};
inline const Code ErrRequestTimeTooSkewed{"RequestTimeTooSkewed"};
inline const Code ErrRequestTimeOut{"RequestTimeout"};
inline const Code ErrDownloadTrafficRateLimitExceeded{"DownloadTrafficRateLimitExceeded"};
inline const Code ErrUploadTrafficRateLimitExceeded{"UploadTrafficRateLimitExceeded"};
inline const Code ErrMalformedXML{"MalformedXML"};
inline const Code ErrFileAlreadyExists{"The file you specified already exists and can not be overwritten."};
inline const Code ErrImageTooLarge{"ImageTooLarge"};
inline const Code ErrImageDamage{"ImageDamage"};
inline const Code ErrEntityTooSmall{"ErrEntityTooSmall"};
inline const Code ErrBadRequest{"ErrBadRequest"};
inline const Code ErrContextCompareFailed{"ErrContextCompareFailed"};
inline const Code ErrPartNotSequential{"ErrPartNotSequential"};
// An answer that is not a success and not a storage error (3xx, 1xx).
SYLVANE_ERROR_CODE(ErrUnexpectedStatus);
// An error answer whose body is not the storage's XML error document.
SYLVANE_ERROR_CODE(ErrInvalidErrorBody);

// The storage's error answer.
struct PelkServiceError {
  std::string XMLName;
  std::string Code;
  std::string Message;
  std::string RequestID;
  std::string HostID;
  std::string Endpoint;
  std::string RawMessage;
  int StatusCode = 0;

  std::string Error() const;
  // Worth another try: 408 whatever the code, or 400 with RequestTimeout or
  // RequestTimeTooSkewed.
  bool NeedRetry() const;
};

// An error value carrying the storage answer.
clienterror::Error MakePelkServiceError(PelkServiceError e);
// The storage answer in err's chain, or null.
const PelkServiceError* AsPelkServiceError(const clienterror::Error& err);

// The value for a storage error code (exact match), if the table has one.
std::optional<clienterror::Error> LookupPelkCode(std::string_view code);

// Reads the XML error document; nullopt when it is not one (root other
// than Error, or no XML at all).
std::optional<PelkServiceError> ServiceErrFromXML(std::string_view body, int status, std::string request_id);

}  // namespace sylvane::datatransfer::parttransfer
