#pragma once

// Error values of the tree cache. Each is compared by identity through the
// cause chain; the texts are fixed.

#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::treecache::treecacheerr {

// The one value whose text is not its own name.
inline const ::sylvane::clienterror::Code ErrNodeNotExists{"ErrNodeNotExisted"};
SYLVANE_ERROR_CODE(ErrNodeAlreadyExists);
SYLVANE_ERROR_CODE(ErrPathInvalid);
SYLVANE_ERROR_CODE(ErrIDInvalid);
SYLVANE_ERROR_CODE(ErrMoveRootNode);
SYLVANE_ERROR_CODE(ErrSrcNodeNotExist);
SYLVANE_ERROR_CODE(ErrTgtParentNodeNotExist);
SYLVANE_ERROR_CODE(ErrUpdateConflict);
SYLVANE_ERROR_CODE(ErrParentIDNotMatch);
SYLVANE_ERROR_CODE(ErrDeleteRootNode);
SYLVANE_ERROR_CODE(ErrRenameRootNode);
SYLVANE_ERROR_CODE(ErrTraversalByPath);
SYLVANE_ERROR_CODE(ErrAddVirtualChildEntryFailed);
SYLVANE_ERROR_CODE(ErrStoreTransactionFailed);
SYLVANE_ERROR_CODE(ErrDeleteEntryByPath);
SYLVANE_ERROR_CODE(ErrTraversalNodeWithoutRepoFailed);
SYLVANE_ERROR_CODE(ErrStoreClearFailed);
// A move whose new parent is the node itself or lies below it; it would
// cut the subtree off the root and make a cycle.
SYLVANE_ERROR_CODE(ErrMoveIntoOwnSubtree);

}  // namespace sylvane::treecache::treecacheerr
