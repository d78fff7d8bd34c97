/*
 * Forwards to the infrastructure's constructor and keeps no instance of its own.
 */
#include "sylvane/composition/recycle_bin_factory.h"

#include "sylvane/infra/recyclebin/recycle_bin.h"

namespace sylvane::composition {

std::shared_ptr<repo::RecycleBin> NewRecycleBin() { return recyclebin::NewRecycleBin(); }

}  // namespace sylvane::composition
