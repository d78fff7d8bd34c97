#include "ostreo/turbo/refcount_ptr.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "ostreo/turbo/holders.h"
#include "ostreo/turbo/test_support.h"

namespace turbo {
namespace {

std::atomic<int> gDeleted{0};

struct Base {
    virtual ~Base() { ++gDeleted; }
};
struct Derived : Base {
    explicit Derived(std::atomic<int>* flag) : flag(flag) {}
    ~Derived() override { ++*flag; }
    std::atomic<int>* flag;
};
struct Plain {
    ~Plain() { ++gDeleted; }
    int value = 5;
};

TEST(RefcountPtrTest, NullHasNoBlock) {
    refcount_ptr<Plain> empty(static_cast<Plain*>(nullptr));
    refcount_ptr<Plain> copy = empty;
    EXPECT_FALSE(copy);
    EXPECT_EQ(copy.useCount(), 0);
}

TEST(RefcountPtrTest, CopiesShareAndTheLastDeletes) {
    gDeleted = 0;
    {
        refcount_ptr<Plain> a(new Plain);
        {
            refcount_ptr<Plain> b = a;
            refcount_ptr<Plain> c;
            c = b;
            EXPECT_EQ(a.useCount(), 3);
            EXPECT_EQ(c->value, 5);
        }
        EXPECT_EQ(gDeleted.load(), 0);
    }
    EXPECT_EQ(gDeleted.load(), 1);
}

TEST(RefcountPtrTest, ReleasedOnThreeThreadsAtOnceIsDeletedOnce) {
    for (int round = 0; round < 200; ++round) {
        gDeleted = 0;
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        {
            refcount_ptr<Plain> original(new Plain);
            for (int i = 0; i < 3; ++i) {
                threads.emplace_back([copy = original, &ready]() mutable {
                    ++ready;
                    while (ready.load() < 4) {
                    }
                    copy = nullptr;
                });
            }
            ++ready;
            while (ready.load() < 4) {
            }
        }
        for (auto& t : threads) t.join();
        ASSERT_EQ(gDeleted.load(), 1) << "round " << round;
    }
}

TEST(RefcountPtrTest, AssigningAPlainPointerDeletesTheOldObjectFirst) {
    std::atomic<int> oldGone{0}, newGone{0};
    int oldGoneWhenNewMade = -1;
    struct Probe : Base {
        Probe(std::atomic<int>* mine, std::atomic<int>* other, int* seen) : mine(mine) {
            if (seen != nullptr) *seen = other->load();
        }
        ~Probe() override { ++*mine; }
        std::atomic<int>* mine;
    };
    refcount_ptr<Base> p(new Probe(&oldGone, &newGone, nullptr));
    p = new Probe(&newGone, &oldGone, &oldGoneWhenNewMade);
    // The new object is built before the assignment, so it sees the old alive;
    // the old one is gone once the assignment returns.
    EXPECT_EQ(oldGoneWhenNewMade, 0);
    EXPECT_EQ(oldGone.load(), 1);
    EXPECT_EQ(newGone.load(), 0);
    p = nullptr;
    EXPECT_EQ(newGone.load(), 1);
}

TEST(RefcountPtrTest, BasePointerDeletesThroughVirtualDestructor) {
    std::atomic<int> derivedGone{0};
    gDeleted = 0;
    {
        refcount_ptr<Derived> derived(new Derived(&derivedGone));
        refcount_ptr<Base> base = derived;
        EXPECT_EQ(base.useCount(), 2);
    }
    EXPECT_EQ(derivedGone.load(), 1);
    EXPECT_EQ(gDeleted.load(), 1);
}

TEST(NormalPtrTest, DoesNotOwn) {
    Plain object;
    normal_ptr<Plain> p(&object);
    normal_ptr<Plain> q = p;
    EXPECT_EQ(q->value, 5);
    EXPECT_TRUE(p == q);
    EXPECT_FALSE(normal_ptr<Plain>());
}

TEST(DeferredFunctionTest, RunsOnceOnEveryWayOut) {
    int calls = 0;
    {
        util::DeferredFunction guard([&] { ++calls; });
    }
    EXPECT_EQ(calls, 1);
    EXPECT_THROW(
        {
            util::DeferredFunction guard([&] { ++calls; });
            throw std::runtime_error("leave");
        },
        std::runtime_error);
    EXPECT_EQ(calls, 2);
}

TEST(ObjectHolderTest, LateWriterKeepsTheCellAlive) {
    struct Value {
        explicit Value(std::atomic<int>* g) : gone(g) {}
        std::atomic<int>* gone;
        ~Value() { ++*gone; }
    };
    std::atomic<int> gone{0};
    testkit::Gate write, written;
    std::thread late;
    {
        util::ObjectHolder<std::unique_ptr<Value>> holder;
        late = std::thread([copy = holder, &write, &written, &gone]() mutable {
            write.wait();
            copy.get() = std::make_unique<Value>(&gone);
            written.open();
        });
    }  // the poster gave up
    write.open();
    written.wait();
    late.join();
    EXPECT_EQ(gone.load(), 1) << "value destroyed with the task's copy";
}

}  // namespace
}  // namespace turbo
