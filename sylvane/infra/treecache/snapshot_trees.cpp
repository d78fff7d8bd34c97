// The trees of the two snapshot entry kinds.
#include "sylvane/domain/entity/snapshot_entry.h"
#include "sylvane/infra/treecache/base_tree.h"

SYLVANE_TREECACHE_INSTANTIATE(sylvane::entity::LocalSnapshotEntry)
SYLVANE_TREECACHE_INSTANTIATE(sylvane::entity::RemoteSnapshotEntry)
