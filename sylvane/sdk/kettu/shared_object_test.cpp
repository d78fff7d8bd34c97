#include "sylvane/sdk/kettu/shared_object.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace sylvane::sdk::kettu {
namespace {

struct Counted {
  static inline int alive = 0;
  static inline int made = 0;
  Counted() {
    ++alive;
    ++made;
  }
  ~Counted() { --alive; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

  std::string text = "fresh";
};

struct alignas(64) Wide {
  std::int64_t value;
};

TEST(SharedObjectTest, ObjectIsBuiltOnceAndDroppedWithItsLastOwner) {
  Counted::alive = 0;
  Counted::made = 0;
  std::shared_ptr<Counted> a = MakeObject<Counted>();
  EXPECT_EQ(Counted::made, 1);
  EXPECT_EQ(Counted::alive, 1);
  EXPECT_EQ(a->text, "fresh");
  std::shared_ptr<Counted> b = a;
  a.reset();
  EXPECT_EQ(Counted::alive, 1);
  EXPECT_EQ(b.use_count(), 1);
  b.reset();
  EXPECT_EQ(Counted::alive, 0);
  EXPECT_EQ(Counted::made, 1);
}

struct Large {
  std::int64_t values[2000];
};

// Over-aligned and large objects do not fit a shared block and take the
// separate allocation.
TEST(SharedObjectTest, ObjectIsValueInitialisedAndAligned) {
  for (int i = 0; i < 8; ++i) {
    std::shared_ptr<Wide> w = MakeObject<Wide>();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(w.get()) % 64, 0u);
    EXPECT_EQ(w->value, 0);
  }
  std::shared_ptr<Large> l = MakeObject<Large>();
  EXPECT_EQ(l->values[0], 0);
  EXPECT_EQ(l->values[1999], 0);
}

// A kind's functions rebuild an object in place: what a retried operation
// does to its response between attempts.
TEST(SharedObjectTest, KindRebuildsTheObjectInPlace) {
  Counted::alive = 0;
  Counted::made = 0;
  std::shared_ptr<Counted> c = MakeObject<Counted>();
  c->text = "filled";
  const ObjectKind& kind = ObjectKindOf<Counted>::kKind;
  kind.destroy(c.get());
  kind.construct(c.get());
  EXPECT_EQ(c->text, "fresh");
  EXPECT_EQ(Counted::made, 2);
  EXPECT_EQ(Counted::alive, 1);
  c.reset();
  EXPECT_EQ(Counted::alive, 0);
}

}  // namespace
}  // namespace sylvane::sdk::kettu
