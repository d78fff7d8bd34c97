#pragma once

// Shared objects whose type only two functions know. std::make_shared<T>
// makes a control block class for every T, and a generated source that
// creates a hundred record types compiles a hundred of them; these share one
// control block type instead: the object is built and dropped through its
// kind's functions, and the typed pointer aliases the untyped owner. The
// functions keep no state and may run on any thread.

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace sylvane::sdk::kettu {

struct ObjectKind {
  std::size_t size;
  std::size_t align;
  void (*construct)(void* at);  // a value-initialised object at `at`; does not throw
  void (*destroy)(void* at);
};

template <class T>
struct ObjectKindOf {
  static void Construct(void* at) { ::new (at) T(); }
  static void Destroy(void* at) { static_cast<T*>(at)->~T(); }
  static constexpr ObjectKind kKind{sizeof(T), alignof(T), &Construct, &Destroy};
};

// A new value-initialised object of `kind` (which outlives it: a static),
// owned by the result.
std::shared_ptr<void> NewObject(const ObjectKind& kind);

template <class T>
std::shared_ptr<T> MakeObject() {
  std::shared_ptr<void> owner = NewObject(ObjectKindOf<T>::kKind);
  T* object = static_cast<T*>(owner.get());
  return std::shared_ptr<T>(std::move(owner), object);
}

}  // namespace sylvane::sdk::kettu
