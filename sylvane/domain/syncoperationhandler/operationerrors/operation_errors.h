#pragma once

// Error values of the sync operation handlers and the classification of a
// failed operation: ParseError sorts facade, file-system and file-in-use
// failures into the few classes the handlers retry later, each carrying its
// retry policy. Everything else comes back unchanged and is not retried.
// The values are built once at start-up and only read: any thread.
//
//   auto classified = operationerrors::ParseError(err);
//   if (auto* r = operationerrors::AsRetryable(classified)) use(r->Policy());

#include <chrono>
#include <memory>
#include <string>

#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::syncoperationhandler::operationerrors {

struct RetryPolicy {
  int TotalRetryCnt = 0;
  int BackoffFactor = 0;  // carried into retry events, not applied to the delay
  std::chrono::nanoseconds BaseDuration{0};
};

// An error value with the retry policy of its class. Its text is the
// underlying value's; it is found anywhere in a chain of causes.
class RetryableError final : public clienterror::ErrorNode {
 public:
  RetryableError(clienterror::Error err, RetryPolicy policy) : err_(std::move(err)), policy_(policy) {}
  std::string Text() const override { return err_.Text(); }
  const RetryPolicy& Policy() const { return policy_; }

 private:
  clienterror::Error err_;
  RetryPolicy policy_;
};

// The retryable classes (one shared instance each).
extern const clienterror::Error ErrVESKAuthFailed;
extern const clienterror::Error ErrVESKForbidden;
extern const clienterror::Error ErrVESKFlowControl;
extern const clienterror::Error ErrVESKServerError;
extern const clienterror::Error ErrLocalFileNoPermission;
extern const clienterror::Error ErrLocalFileUsedByOtherProcess;
// Not the facade's value of the same text.
extern const clienterror::Error ErrNetworkFailed;
// The other side changed the item in a way this side has not handled yet
// (a move the change feed has still to bring, a local folder rename still
// to go up): the operation runs again once that change is in.
extern const clienterror::Error ErrOtherSideChangePending;
// The local item moved after its operation was planned, by this engine's
// own hand: the operation runs again at its new place.
extern const clienterror::Error ErrLocalItemMovedMeanwhile;

// Plain values, used as codes of client errors.
SYLVANE_ERROR_CODE(ErrOperationConflict);
SYLVANE_ERROR_CODE(ErrOperationHandlerCrashed);
SYLVANE_ERROR_CODE(ErrLocalDirExisted);
SYLVANE_ERROR_CODE(ErrSkipOperation);
SYLVANE_ERROR_CODE(ErrStatLocalFileFailed);
SYLVANE_ERROR_CODE(ErrRenameLocalFileFailed);
SYLVANE_ERROR_CODE(ErrCreateLocalDirFailed);
SYLVANE_ERROR_CODE(ErrLocalFileSizeNotEqual);
SYLVANE_ERROR_CODE(ErrFileTypeNotEqual);
SYLVANE_ERROR_CODE(ErrRootNotExist);
SYLVANE_ERROR_CODE(ErrRenameRemoteFileFailed);
SYLVANE_ERROR_CODE(ErrTrashRemoteFileFailed);
SYLVANE_ERROR_CODE(ErrGetRemoteFileFailed);
SYLVANE_ERROR_CODE(ErrCreateRemoteDirFailed);
SYLVANE_ERROR_CODE(ErrCancelTransTaskFailed);
// keep this spelling: the history shows the text of the task manager's value
inline const clienterror::Code ErrCreateTransTaskFailed{"ErrCreateTaskFailed"};
SYLVANE_ERROR_CODE(ErrLocalFileNotExist);

// The first RetryableError in the chain, or null.
const RetryableError* AsRetryable(const clienterror::Error& err);

// The classified error: the facade mapping, then the local one, then the
// network one; `err` itself when none applies.
clienterror::Error ParseError(const clienterror::Error& err);
clienterror::Error ParseVeskError(const clienterror::Error& err);
clienterror::Error ParseLocalError(const clienterror::Error& err);
clienterror::Error ParseNetworkError(const clienterror::Error& err);

}  // namespace sylvane::syncoperationhandler::operationerrors
