#include "sylvane/sdk/kettu/shared_object.h"

#include <array>
#include <cstddef>
#include <utility>

namespace sylvane::sdk::kettu {

namespace {

// Storage of one size class: the object lives in the control block's own
// allocation, as with std::make_shared, and the kind's functions build and
// drop it through the allocator.
template <std::size_t N>
struct alignas(alignof(std::max_align_t)) Block {
  unsigned char bytes[N];
};

template <class B>
struct KindAllocator {
  using value_type = B;
  const ObjectKind* kind;

  explicit KindAllocator(const ObjectKind* k) : kind(k) {}
  template <class U>
  KindAllocator(const KindAllocator<U>& other) : kind(other.kind) {}  // implicit: the control block rebinds

  B* allocate(std::size_t n) { return std::allocator<B>().allocate(n); }
  void deallocate(B* p, std::size_t n) { std::allocator<B>().deallocate(p, n); }
  template <class U>
  void construct(U* at) {
    kind->construct(at);
  }
  template <class U>
  void destroy(U* at) {
    kind->destroy(at);
  }
  template <class U>
  bool operator==(const KindAllocator<U>& other) const {
    return kind == other.kind;
  }
};

// Classes about a third apart, so an object wastes at most a third of its block.
constexpr std::array<std::size_t, 17> kClasses{32,  48,   64,   96,   128,  192,  256,  384, 512,
                                               768, 1024, 1536, 2048, 3072, 4096, 6144, 8192};

template <std::size_t I>
std::shared_ptr<void> NewInClass(const ObjectKind& kind) {
  using B = Block<kClasses[I]>;
  return std::allocate_shared<B>(KindAllocator<B>(&kind));
}

template <std::size_t... I>
constexpr auto MakeClassTable(std::index_sequence<I...>) {
  return std::array<std::shared_ptr<void> (*)(const ObjectKind&), sizeof...(I)>{&NewInClass<I>...};
}
constexpr auto kNewInClass = MakeClassTable(std::make_index_sequence<kClasses.size()>{});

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
  if (kind.align <= alignof(std::max_align_t)) {
    for (std::size_t i = 0; i < kClasses.size(); ++i) {
      if (kind.size <= kClasses[i]) return kNewInClass[i](kind);
    }
  }
  // Large or over-aligned: the object and the control block apart.
  std::unique_ptr<void, StorageFree> storage(::operator new (kind.size, std::align_val_t{kind.align}),
                                             StorageFree{kind.align});
  kind.construct(storage.get());
  // From here the owner's deleter drops the object, also if making the owner fails.
  return std::shared_ptr<void>(storage.release(), ObjectDelete{&kind});
}

}  // namespace sylvane::sdk::kettu
