#include "sylvane/sdk/kettu/shared_object.h"

namespace sylvane::sdk::kettu {

namespace {

struct StorageFree {
  std::size_t align;
  void operator()(void* at) const { ::operator delete (at, std::align_val_t{align}); }
};

struct ObjectDelete {
  const ObjectKind* kind;
  void operator()(void* at) const {
    kind->destroy(at);
    ::operator delete (at, std::align_val_t{kind->align});
  }
};

}  // namespace

std::shared_ptr<void> NewObject(const ObjectKind& kind) {
  std::unique_ptr<void, StorageFree> storage(::operator new (kind.size, std::align_val_t{kind.align}),
                                             StorageFree{kind.align});
  kind.construct(storage.get());
  // From here the owner's deleter drops the object, also if making the owner fails.
  return std::shared_ptr<void>(storage.release(), ObjectDelete{&kind});
}

}  // namespace sylvane::sdk::kettu
