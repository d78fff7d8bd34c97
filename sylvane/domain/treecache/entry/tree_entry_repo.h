#pragma once

// What a backing store of the tree cache implements. The snapshot
// repository is that store, so the contract is the repository's own
// interface rather than a copy of it.

#include "sylvane/domain/repo/snapshot_repo.h"

namespace sylvane::treecache::entry {

template <class E>
using TreeEntryRepo = ::sylvane::repo::SnapshotRepo<E>;

using ::sylvane::repo::TransactionFunc;

}  // namespace sylvane::treecache::entry
