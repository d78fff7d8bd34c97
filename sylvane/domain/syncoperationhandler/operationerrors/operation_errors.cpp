/*
 * Maps a failed operation's error onto the shared values its handlers act on, and finds the retry
 * policy such a value carries. ParseError asks the facade, local and network mappers in that order
 * and takes the first non-empty answer, so an empty Error means "not mine" and never "no failure".
 * AsRetryable works from the result: it looks for the policy by node type along the chain, not by
 * comparing values.
 */
#include "sylvane/domain/syncoperationhandler/operationerrors/operation_errors.h"

#include <cerrno>
#include <initializer_list>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/vesk/errors.h"

namespace sylvane::syncoperationhandler::operationerrors {

namespace {

// The text becomes a Code inside the node, and RetryableError hands its text through, so the
// finished value reads exactly as the name passed in here.
clienterror::Error MakeRetryable(std::string_view text, int total, int factor, std::chrono::seconds base) {
  return clienterror::Error(
      std::make_shared<RetryableError>(clienterror::Code(text), RetryPolicy{total, factor, base}));
}

bool AnyInChain(const clienterror::Error& err, std::initializer_list<const clienterror::Error*> values) {
  for (const auto* v : values)
    if (err.Is(*v)) return true;
  return false;
}

// The errno of a bare OS failure: the error itself, not one a client error
// carries as its cause or code.
int BareErrno(const clienterror::Error& err) {
  // Returning 0 for a client error keeps wrapped failures out of the errno tests: EACCES wrapped
  // under ErrStatLocalFileFailed gives 0, which equals none of the codes ParseLocalError looks
  // for.
  if (!err || clienterror::TryAsError(err) != nullptr) return 0;
  return fs::ErrnoOf(err);
}

}  // namespace

const clienterror::Error ErrVESKAuthFailed = MakeRetryable("ErrVESKAuthFailed", 3, 2, std::chrono::seconds(60));
const clienterror::Error ErrVESKForbidden = MakeRetryable("ErrVESKForbidden", 3, 1, std::chrono::seconds(60));
const clienterror::Error ErrVESKFlowControl = MakeRetryable("ErrVESKFlowControl", 5, 2, std::chrono::seconds(5));
const clienterror::Error ErrVESKServerError = MakeRetryable("ErrVESKServerError", 3, 2, std::chrono::seconds(3));
const clienterror::Error ErrLocalFileNoPermission =
    MakeRetryable("ErrLocalFileNoPermission", 3, 2, std::chrono::seconds(60));
const clienterror::Error ErrLocalFileUsedByOtherProcess =
    MakeRetryable("ErrLocalFileUsedByOtherProcess", 3, 2, std::chrono::seconds(60));
const clienterror::Error ErrNetworkFailed = MakeRetryable("ErrNetworkFailed", 3, 2, std::chrono::seconds(60));
const clienterror::Error ErrOtherSideChangePending =
    MakeRetryable("ErrOtherSideChangePending", 3, 2, std::chrono::seconds(2));
const clienterror::Error ErrLocalItemMovedMeanwhile =
    MakeRetryable("ErrLocalItemMovedMeanwhile", 3, 2, std::chrono::seconds(1));

// The result points into a node that the chain owns, so keep `err` alive while using it.
const RetryableError* AsRetryable(const clienterror::Error& err) {
  for (clienterror::Error e = err; e; e = e.Unwrap()) {
    if (const auto* r = dynamic_cast<const RetryableError*>(e.Node())) return r;
    // A client error can hold the retryable value as its code rather than as its cause, so the
    // code is looked at on every level before moving on to the next cause.
    if (const auto* c = e.Client())
      if (const auto* r = dynamic_cast<const RetryableError*>(c->Code().Node())) return r;
  }
  return nullptr;
}

clienterror::Error ParseVeskError(const clienterror::Error& err) {
  namespace ve = vesk::veskerror;
  if (AnyInChain(err, {&ve::ErrAccessTokenInvalid, &ve::ErrAuthKeyInvalid, &ve::ErrAuthUncompleted}))
    return ErrVESKAuthFailed;
  // The order of these tests decides chains that match twice: ErrForbidden wrapping
  // ErrTooManyRequests gets past the auth test, matches here and never reaches the forbidden test
  // below.
  if (AnyInChain(err, {&ve::ErrCloudFlowControl, &ve::ErrTooManyRequests})) return ErrVESKFlowControl;
  if (AnyInChain(err, {&ve::ErrCloudBusy, &ve::ErrServiceUnavailable, &ve::ErrServerSideTimeOut}))
    return ErrVESKServerError;
  if (AnyInChain(err, {&ve::ErrForbidden, &ve::ErrForbiddenNoPermission, &ve::ErrForbiddenNoPermissionEditFile,
                       &ve::ErrForbiddenNoPermissionCreateFile}))
    return ErrVESKForbidden;
  return {};
}

clienterror::Error ParseLocalError(const clienterror::Error& err) {
  const int e = BareErrno(err);
  // ENOTDIR means a parent in the path is not a folder, so the item cannot exist either. The value
  // returned is a plain code without a policy, so this outcome is not retried.
  if (e == ENOENT || e == ENOTDIR) return ErrLocalFileNotExist;
  if (e == EACCES || e == EPERM) return ErrLocalFileNoPermission;
  // Unlike the errno tests above, this one searches the whole chain, so a file in use is still
  // recognised under ErrRenameLocalFileFailed.
  if (err.Is(fs::ErrFileUsedByOtherProcess)) return ErrLocalFileUsedByOtherProcess;
  return {};
}

clienterror::Error ParseNetworkError(const clienterror::Error& err) {
  if (AnyInChain(err, {&vesk::veskerror::ErrNetworkFailed, &vesk::veskerror::ErrVPCNetworkFailed}))
    return ErrNetworkFailed;
  return {};
}

clienterror::Error ParseError(const clienterror::Error& err) {
  if (auto e = ParseVeskError(err)) return e;
  if (auto e = ParseLocalError(err)) return e;
  if (auto e = ParseNetworkError(err)) return e;
  return err;
}

}  // namespace sylvane::syncoperationhandler::operationerrors
