// The trees of the two snapshot entry kinds.
#include "sylvane/domain/entity/snapshot_entry.h"
#include "sylvane/domain/treecache/base_tree.h"

SYLVANE_TREECACHE_INSTANTIATE(sylvane::entity::LocalSnapshotEntry)
SYLVANE_TREECACHE_INSTANTIATE(sylvane::entity::RemoteSnapshotEntry)

// A node is allocated once per file: keep it from growing unnoticed.
static_assert(sizeof(sylvane::treecache::idbased::BaseTreeNode<sylvane::entity::LocalSnapshotEntry>) <= 104);
static_assert(sizeof(sylvane::treecache::idbased::BaseTreeNode<sylvane::entity::RemoteSnapshotEntry>) <= 104);
