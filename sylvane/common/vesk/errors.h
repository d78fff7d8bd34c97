#pragma once

// The drive service's failures as fixed error values, compared by identity
// (also when wrapped): one row per service code, one per whole-text message,
// and the values the facade gives for transport failures, empty answers and
// unsupported calls. ParseError classifies a failed request; NeedRetry says
// whether to send it again. Tables are built once; every function here is
// stateless and callable from any thread.
//
//   auto err = veskerror::ParseError(ctx, logger, raw);
//   if (err.Is(veskerror::ErrFileNotFound)) ...;
//   if (veskerror::NeedRetry(err)) ...;

#include <optional>
#include <string_view>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/context.h"

namespace sylvane::vesk::veskerror {

// The code table, in the service's order. V(code, value, text) declares a
// value; A(code, value) maps another code onto a value declared before.
// clang-format off
#define SYLVANE_VESK_CODE_TABLE(V, A) \
  V("InvalidParameter", ErrInvalidParameter, "InvalidParameter") \
  V("InvalidParameter.PartInfoList", ErrInvalidParameterPartInfoList, "InvalidParameter.PartInfoList") \
  V("InvalidParameterEmpty", ErrInvalidParameterEmpty, "InvalidParameterEmpty") \
  V("InvalidParameterWrongFormat", ErrInvalidParameterWrongFormat, "InvalidParameterWrongFormat") \
  V("InvalidRequestJSONFormat", ErrInvalidRequestJSONFormat, "InvalidRequestJSONFormat") \
  V("InvalidParameterNotSupported", ErrInvalidParameterNotSupported, "InvalidParameterNotSupported") \
  V("InvalidParameterNotSupported.ParallelUpload", ErrParallelUploadNotSupported, "InvalidParameterNotSupported.ParallelUpload") \
  V("InvalidParameterMissing", ErrInvalidParameterMissing, "InvalidParameterMissing") \
  V("InvalidParameterNotMatch", ErrInvalidParameterNotMatch, "InvalidParameterNotMatch") \
  V("InvalidParameterOutOfRange", ErrInvalidParameterOutOfRange, "InvalidParameterOutOfRange") \
  V("InvalidParameterExpired", ErrInvalidParameterExpired, "InvalidParameterExpired") \
  V("InvalidParameter.Name", ErrInvalidParameterName, "InvalidParameter.Name") \
  V("QuotaExhausted", ErrQuotaExhausted, "QuotaExhausted") \
  A("QuotaExhausted.Drive", ErrQuotaExhausted) \
  V("InvalidResource", ErrInvalidResource, "InvalidResource") \
  V("InvalidResource.FileId", ErrInvalidResourceFileID, "InvalidResource.FileId") \
  V("InvalidResource.File", ErrInvalidResourceFile, "InvalidResource.File") \
  V("InvalidResourceIsEmpty", ErrInvalidResourceIsEmpty, "InvalidResourceIsEmpty") \
  V("InvalidResourceUnsupported", ErrInvalidResourceUnsupported, "InvalidResourceUnsupported") \
  V("Forbidden.ResourceExpired", ErrResourceExpired, "Forbidden.ResourceExpired") \
  V("NotEmpty", ErrNotEmpty, "NotEmpty") \
  V("InvalidResourceStatus", ErrInvalidResourceStatus, "InvalidResourceStatus") \
  V("NotFound", ErrNotFound, "NotFound") \
  V("NotFound.UploadId", ErrNotfoundUploadId, "NotFoundUploadID") \
  V("NotFound.File", ErrFileNotFound, "ErrFileNotFound") \
  V("NotFound.Drive", ErrDriveNotFound, "ErrDriveNotFound") \
  A("NotFound.FileId", ErrFileNotFound) \
  V("NotFound.ParentFileId", ErrParentFileNotFound, "ErrParentFileNotFound") \
  V("AlreadyExist", ErrAlreadyExists, "AlreadyExist") \
  V("Forbidden", ErrForbidden, "Forbidden") \
  V("ForbiddenNoPermission", ErrForbiddenNoPermission, "ForbiddenNoPermission") \
  V("ForbiddenNoPermission.File", ErrForbiddenNoPermissionFile, "ForbiddenNoPermission.File") \
  V("ForbiddenNoPermission.Syncmapping", ErrForbiddenNoPermissionSyncMapping, "ForbiddenNoPermission.Syncmapping") \
  V("ForbiddenAccountNotFound", ErrForbiddenAccountNotFound, "ForbiddenAccountNotFound") \
  V("ForbiddenAccountInDebt", ErrForbiddenAccountInDebt, "ForbiddenAccountInDebt") \
  V("ForbiddenServiceRole", ErrForbiddenServiceRole, "ForbiddenServiceRole") \
  V("ForbiddenRiskControl", ErrForbiddenRiskControl, "ForbiddenRiskControl") \
  V("ForbiddenFileLocked", ErrForbiddenFileLocked, "ForbiddenFileLocked") \
  V("ForbiddenDriveLocked", ErrForbiddenDriveLocked, "ForbiddenDriveLocked") \
  V("ForbiddenUpload", ErrForbiddenUpload, "ForbiddenUpload") \
  V("UserDisabled", ErrUserDisabled, "UserDisabled") \
  V("ForbiddenFileInTheRecycleBin", ErrForbiddenFileInTheRecycleBin, "ForbiddenFileInTheRecycleBin") \
  V("ForbiddenFileInTrashedFolder", ErrForbiddenFileInTrashedFolder, "ForbiddenFileInTrashedFolder") \
  V("IPForbidden", ErrIPForbidden, "IPForbidden") \
  V("GlobalPermissionForbidden", ErrGlobalPermissionForbidden, "GlobalPermissionForbidden") \
  V("StateConflict", ErrStateConflict, "StateConflict") \
  V("InternalError", ErrInternalError, "InternalError") \
  V("HTTPMethodNotAllowed", ErrHTTPMethodNotAllowed, "HTTPMethodNotAllowed") \
  V("ServiceUnavailable", ErrServiceUnavailable, "ServiceUnavailable") \
  V("Throttling", ErrThrottling, "Throttling") \
  V("IncorrectStatus", ErrIncorrectStatus, "IncorrectStatus") \
  V("InvalidHeader", ErrInvalidHeader, "InvalidHeader") \
  V("SignatureDoesNotMatch", ErrSignatureDoesNotMatch, "SignatureDoesNotMatch") \
  V("DriveRelativePathNested", ErrDriveRelativePathNested, "DriveRelativePathNested") \
  V("SpecificAPINotFound", ErrAPINotFound, "SpecificAPINotFound") \
  V("Sha1Conflict", ErrSha1Conflict, "Sha1Conflict") \
  V("LastUpdatedAtConflict", ErrLastUpdatedAtConflict, "LastUpdatedAtConflict") \
  V("ReadBodyError", ErrReadBodyError, "ReadBodyError") \
  V("InvalidPassword", ErrInvalidPassword, "InvalidPassword") \
  V("UserAtLeastOneNormalAccountExist", ErrUserAtLeastOneNormalAccountExist, "UserAtLeastOneNormalAccountExist") \
  V("IncorrectUserStatus", ErrIncorrectUserStatus, "IncorrectUserStatus") \
  V("PasswordTooSimple", ErrPasswordTooSimple, "PasswordTooSimple") \
  V("OperationDenied", ErrOperationDenied, "OperationDenied") \
  V("OperationNotSupport", ErrOperationNotSupport, "OperationNotSupport") \
  V("AccessTokenInvalid", ErrAccessTokenInvalid, "AccessTokenInvalid") \
  V("AuthUncompleted", ErrAuthUncompleted, "AuthUncompleted") \
  V("UserNotVerified", ErrUserNotVerified, "UserNotVerified") \
  V("UserForbidShare", ErrUserForbidShare, "UserForbidShare") \
  V("AuthKeyInvalid", ErrAuthKeyInvalid, "AuthKeyInvalid") \
  V("ShareLinkTokenInvalid", ErrShareLinkTokenInvalid, "ShareLinkTokenInvalid") \
  V("UserLocked", ErrUserLocked, "UserLocked") \
  V("AuthorizationPending", ErrAuthorizationPending, "AuthorizationPending") \
  V("UnauthorizedDevice", ErrUnauthorizedDevice, "UnauthorizedDevice") \
  V("AKPolicyDenied", ErrAKPolicyDenied, "AKPolicyDenied") \
  V("TaskIsExist", ErrTaskIsExist, "TaskIsExist") \
  V("TaskIsRunning", ErrTaskIsRunning, "TaskIsRunning") \
  V("TaskNotExist", ErrTaskNotExist, "TaskNotExist") \
  V("TaskFailed", ErrTaskFailed, "TaskFailed") \
  V("UnSupportVideoFormat", ErrUnSupportVideoFormat, "UnSupportVideoFormat") \
  V("VideoQualityNotFound", ErrVideoQualityNotFound, "VideoQualityNotFound") \
  V("TooManyRequests", ErrTooManyRequests, "TooManyRequests") \
  V("NoSuchTemplateID", ErrNoSuchTemplateID, "NoSuchTemplateID") \
  V("CantInviteSelf", ErrCantInviteSelf, "CantInviteSelf") \
  V("UserPhoneNotExist", ErrUserPhoneNotExist, "UserPhoneNotExist") \
  V("UserAlreadyUseCode", ErrUserAlreadyUseCode, "UserAlreadyUseCode") \
  V("PhoneAlreadyRegistered", ErrPhoneAlreadyRegistered, "PhoneAlreadyRegistered") \
  V("PhoneAlreadyUsed", ErrPhoneAlreadyUsed, "PhoneAlreadyUsed") \
  V("UserTypeForbidden", ErrUserTypeForbidden, "UserTypeForbidden") \
  V("CodeTypeForbidden", ErrCodeTypeForbidden, "CodeTypeForbidden") \
  V("PhoneNotInWhiteList", ErrPhoneNotInWhiteList, "PhoneNotInWhiteList") \
  V("ExceedDownloadCount", ErrExceedDownloadCount, "ExceedDownloadCount") \
  V("ServerIsProcessing", ErrServerIsProcessing, "ServerIsProcessing") \
  V("UserIsNotInvited", ErrUserIsNotInvited, "UserIsNotInvited") \
  V("NotSupportedFileType", ErrNotSupportedFileType, "NotSupportedFileType") \
  V("OfficePreviewNotEnabled", ErrOfficePreviewNotEnabled, "OfficePreviewNotEnabled") \
  V("UserNickNameLastUpdateTimeTooClose", ErrUserNickNameLastUpdateTimeTooClose, "UserNickNameLastUpdateTimeTooClose") \
  V("UserDescriptionLastUpdateTimeTooClose", ErrUserDescriptionLastUpdateTimeTooClose, "UserDescriptionLastUpdateTimeTooClose") \
  V("SafeBoxShareForbidden", ErrSafeBoxShareForbidden, "SafeBoxShareForbidden") \
  V("CreateShareForbidden", ErrCreateShareForbidden, "CreateShareForbidden") \
  V("RobotTesting", ErrRobotTesting, "RobotTesting") \
  V("OfficeEditNotEnabled", ErrOfficeEditNotEnabled, "OfficeEditNotEnabled") \
  V("SboxInsuranceNotEnabled", ErrSboxInsuranceNotEnabled, "SboxInsuranceNotEnabled") \
  V("ShareLink.Cancelled", ErrShareLinkCancelled, "ShareLink.Cancelled") \
  V("ShareLink.Expired", ErrShareLinkExpired, "ShareLink.Expired") \
  V("ShareLink.ContentInvalid", ErrShareLinkContentInvalid, "ShareLink.ContentInvalid") \
  V("ShareLink.Forbidden", ErrShareLinkForbidden, "ShareLink.Forbidden") \
  V("ShareLink.GlobalDisabled", ErrShareLinkGlobalDisabled, "ShareLink.GlobalDisabled") \
  V("ShareLink.PreviewLimitExceeded", ErrShareLinkPreviewLimitExceeded, "ShareLink.PreviewLimitExceeded") \
  V("ShareLink.SaveLimitExceeded", ErrShareLinkSaveLimitExceeded, "ShareLink.SaveLimitExceeded") \
  V("ShareLink.DownloadLimitExceeded", ErrShareLinkDownloadLimitExceeded, "ShareLink.DownloadLimitExceeded") \
  V("ShareLink.SaveDownloadLimitExceeded", ErrShareLinkSaveDownloadLimitExceeded, "ShareLink.SaveDownloadLimitExceeded") \
  V("ShareLink.RequireLogin", ErrShareLinkRequireLogin, "ShareLink.RequireLogin") \
  V("LoginDenied", ErrLoginDenied, "LoginDenied") \
  V("SubdomainNameExists", ErrSubdomainNameExists, "SubdomainNameExists") \
  V("SubdomainNotEnabled", ErrSubdomainNotEnabled, "SubdomainNotEnabled") \
  V("AuditLogNotEnabled", ErrAuditLogNotEnabled, "AuditLogNotEnabled") \
  V("UserAlreadyAddedToSubdomain", ErrUserAlreadyAddedToSubdomain, "UserAlreadyAddedToSubdomain") \
  V("NoSuchUpload", ErrNoSuchUpload, "NoSuchUpload") \
  V("TooManyWalkFolders", ErrTooManyWalkFolders, "TooManyWalkFolders") \
  V("RapidProofNeed", ErrRapidProofNeed, "RapidProofNeed") \
  V("InvalidRapidProof", ErrInvalidRapidProof, "InvalidRapidProof") \
  V("VideoPreviewWaitAndRetry", ErrVideoPreviewWaitAndRetry, "VideoPreviewWaitAndRetry") \
  V("VideoPreviewDisabled", ErrVideoPreviewDisabled, "VideoPreviewDisabled") \
  V("DriveTotalSizeQuotaNeed", ErrDriveTotalSizeQuotaNeed, "DriveTotalSizeQuotaNeed") \
  V("DriveTotalSizeLessThanUsedSize", ErrDriveTotalSizeLessThanUsedSize, "DriveTotalSizeLessThanUsedSize") \
  V("ConcurrencyUpdateConflict", ErrConcurrencyUpdateConflict, "ConcurrencyUpdateConflict") \
  V("Timeout", ErrTimeout, "Timeout") \
  V("NeedChangePassword", ErrNeedChangePassword, "NeedChangePassword") \
  V("BadArchive", ErrBadArchive, "BadArchive") \
  V("InsufficientStorage", ErrInsufficientStorage, "InsufficientStorage") \
  V("LimitArchive", ErrLimitArchive, "LimitArchive") \
  V("SolidArchive", ErrSolidArchive, "SolidArchive") \
  V("ClearRecyclebinPartialSuccess", ErrClearRecycleBinPartialSuccess, "ClearRecyclebinPartialSuccess") \
  V("FileNotInRecycleBinCannotBeDelete", ErrFileNotInRecycleBinCannotDelete, "FileNotInRecycleBinCannotBeDelete") \
  V("CrossAccountAccessForbidden", ErrCrossAccountAccessForbidden, "CrossAccountAccessForbidden") \
  V("CrossSubdomainAccessForbidden", ErrCrossSubdomainAccessForbidden, "CrossSubdomainAccessForbidden") \
  V("FilePunished", ErrFilePunished, "FilePunished") \
  V("ShareLinkPunished", ErrShareLinkPunished, "ShareLinkPunished") \
  V("UserPunished", ErrUserPunished, "UserPunished") \
  V("UserRightsForbidden", ErrUserRightsForbidden, "UserRightsForbidden") \
  V("DownloadRightDisabled", ErrDownloadRightDisabled, "DownloadRightDisabled") \
  V("ForbiddenFileUnderSyncControl", ErrForbiddenFileUnderSyncControl, "ForbiddenFileUnderSyncControl") \
  V("ForbiddenSrcFileUnderSyncControl", ErrForbiddenSrcFileUnderSyncControl, "ForbiddenSrcFileUnderSyncControl") \
  V("ForbiddenTgtFileUnderSyncControl", ErrForbiddenTgtFileUnderSyncControl, "ForbiddenTgtFileUnderSyncControl") \
  V("SubPathMappingExist", ErrSubPathMappingExist, "SubPathMappingExist") \
  V("ParentPathMappingExist", ErrParentPathMappingExist, "ParentPathMappingExist") \
  V("FileSizeExceedUploadLimit", ErrFileSizeExceedUploadLimit, "FileSizeExceedUploadLimit") \
  V("FileCategoryIsInvalid", ErrFileCategoryIsInvalid, "FileCategoryIsInvalid") \
  V("FileLatestRevisionCannotBeDelete", ErrFileLatestRevisionCannotBeDelete, "FileLatestRevisionCannotBeDelete") \
  V("FileLatestRevisionCannotBeRestore", ErrFileLatestRevisionCannotBeRestore, "FileLatestRevisionCannotBeRestore") \
  V("KeepForeverRevisionExceedMaxCount", ErrKeepForeverRevisionExceedMaxCount, "KeepForeverRevisionExceedMaxCount") \
  V("PartitionNotFound", ErrPartitionNotFound, "PartitionNotFound") \
  V("PreconditionFailed", ErrPreconditionFailed, "PreconditionFailed") \
  V("WebOfficeFileSizeExceedLimit", ErrWebOfficeFileSizeExceedLimit, "WebOfficeFileSizeExceedLimit") \
  V("ExceedMaxFilePathDepth", ErrExceedMaxFilePathDepth, "ExceedMaxFilePathDepth") \
  V("ForbiddenRootFileWithSboxCredential", ErrForbiddenRootFileWithSboxCredential, "ForbiddenRootFileWithSboxCredential") \
  V("VerifySamlResponseFailed", ErrVerifySamlResponseFailed, "VerifySamlResponseFailed") \
  V("AnalyzeQuorvFailed", ErrAnalyzeQuorvFailed, "AnalyzeQuorvFailed") \
  V("InvalidParameter.ContentHash", ErrInvalidParameterContentHash, "InvalidParameter.ContentHash") \
  V("InvalidResourceStatus.File", ErrInvalidFileStatus, "InvalidResourceStatus.File") \
  V("InvalidResourceStatus.Drive", ErrInvalidDriveStatus, "InvalidResourceStatus.Drive") \
  V("InvalidResourceStatus.Share", ErrInvalidShareStatus, "InvalidResourceStatus.Share") \
  V("NotFound.Cursor", ErrNotFoundDeltaCursor, "ErrNotFoundDeltaCursor") \
  V("InvalidResource.SharePwd", ErrInvalidResourceSharePwd, "InvalidResource.SharePwd") \
  V("Forbidden.ShareLinkFileType", ErrForbiddenShareLinkFileType, "Forbidden.ShareLinkFileType") \
  V("NotFound.ShareLink", ErrNotFoundShareLink, "NotFound.ShareLink") \
  V("InvalidParameter.QuorvParam", ErrInvalidQuorvParam, "InvalidParameter.QuorvParam")
// clang-format on

// Whole-text service messages, consulted before the codes.
#define SYLVANE_VESK_MESSAGE_TABLE(M)                                                                      \
  M("No Permission to access resource File. no permission EditFile", ErrForbiddenNoPermissionEditFile,     \
    "ForbiddenNoPermission.EditFile")                                                                      \
  M("No Permission to access resource File. no permission CreateFile", ErrForbiddenNoPermissionCreateFile, \
    "ForbiddenNoPermission.CreateFile")                                                                    \
  M("User not authorized to operate on the specified APIs UserRoleChanged", ErrForbiddenUserRoleChanged,   \
    "ForbiddenUserRoleChanged")

// Values outside the tables: (value, text, worth another attempt).
#define SYLVANE_VESK_OTHER_VALUES(O)                             \
  O(ErrUnkonwn, "UnknownError", false) /* keep this spelling */  \
  O(ErrCloudBusy, "ErrCloudBusy", true)                          \
  O(ErrCloudFlowControl, "ErrCloudFlowControl", true)            \
  O(ErrVESKTokenExpire, "ErrVESKTokenExpired", false)            \
  O(ErrStatusConflict, "ErrStatusConflict", false)               \
  O(ErrInternalServerError, "ErrInternalServerError", false)     \
  O(ErrNetworkFailed, "ErrNetworkFailed", true)                  \
  O(ErrVPCNetworkFailed, "ErrVPCNetworkFailed", true)            \
  O(ErrClientTimeout, "ErrClientTimeout", true)                  \
  O(ErrServerSideTimeOut, "ErrServerSideTimeOut", true)          \
  O(ErrServerServiceUnavailable, "ErrServiceUnavailable", true)  \
  O(ErrorEmptyResponse, "ERROR_EMPTY_RESPONSE", false)           \
  O(ErrNotSupported, "ErrNotSupported", false)                   \
  O(ErrNilShareTokenProvider, "ErrNilShareTokenProvider", false) \
  O(ErrTokenExpired, "ErrTokenExpired", false)                   \
  O(ErrEmptyDomainID, "ErrEmptyDomainID", false)                 \
  O(ErrNilClient, "ErrNilClient", false)

#define SYLVANE_VESK_DECLARE_VALUE(code, name, text) inline const ::sylvane::clienterror::Code name{text};
#define SYLVANE_VESK_DECLARE_NONE(code, name)
#define SYLVANE_VESK_DECLARE_OTHER(name, text, retry) inline const ::sylvane::clienterror::Code name{text};
SYLVANE_VESK_CODE_TABLE(SYLVANE_VESK_DECLARE_VALUE, SYLVANE_VESK_DECLARE_NONE)
SYLVANE_VESK_MESSAGE_TABLE(SYLVANE_VESK_DECLARE_VALUE)
SYLVANE_VESK_OTHER_VALUES(SYLVANE_VESK_DECLARE_OTHER)
#undef SYLVANE_VESK_DECLARE_VALUE
#undef SYLVANE_VESK_DECLARE_NONE
#undef SYLVANE_VESK_DECLARE_OTHER

// Codes outside the other-values table that are always worth another attempt.
#define SYLVANE_VESK_RETRIED_CODES(R) R(ErrServiceUnavailable) R(ErrTooManyRequests) R(ErrConcurrencyUpdateConflict)

// The value of a service code and message: the message table first, then the
// code, then the code's prefix before its first "."; a dotted code whose
// prefix is unknown gives a new error named by the prefix. Empty: none.
clienterror::Error ParseErrorCode(std::string_view code, std::string_view message);

// Classifies a failed request: a service error by code, message and status;
// a transport failure (time-outs included) as ErrNetworkFailed; anything else
// as ErrUnkonwn. Logs one warning ("VESKError", "NetWorkFailed" or
// "UnknownError"). No error gives none. A refusal that names the answer's
// Retry-After carries it (RetryAfterOf); one classified so already (a call
// refused unsent while that wait runs) comes back as it is.
clienterror::Error ParseError(const runtime::Context& ctx, const log::Logger& logger, const clienterror::Error& err);

// Whether a request that failed with `err` is worth sending again.
bool NeedRetry(const clienterror::Error& err);

// The cloud refusing calls for now, by kind: too many requests (the 429
// class) or a service busy or unavailable (the 503 class).
enum class Refusal { kNone, kFlowControl, kBusy };
Refusal RefusalOf(const clienterror::Error& err);

// The cloud refused the access token the request carried (401): a
// refreshed one may be taken.
bool IsTokenRefused(const clienterror::Error& err);

// How long the answer that refused `err` asked the client to wait before
// calling again, when it said (found anywhere in the chain).
std::optional<runtime::Duration> RetryAfterOf(const clienterror::Error& err);
// `err` carrying that wait; its text and the values it is stay its own.
clienterror::Error WithRetryAfter(const clienterror::Error& err, runtime::Duration wait);
// A Retry-After header: delta-seconds, or an HTTP date (IMF-fixdate)
// measured from `now` (a past date gives zero). None for anything else.
// Waits beyond a day are taken as a day.
std::optional<runtime::Duration> ParseRetryAfter(std::string_view text, runtime::SysTime now);

// Number of declared values (the code table's, the messages' and the others).
std::size_t ValueCount();

}  // namespace sylvane::vesk::veskerror
