/*
 * Checks the lifetime rules of the weak pointers: they read as null once the object dies or its
 * factory is invalidated, and copies converted to the base class follow the same shared flag. The
 * test type embeds its own factory, so destroying the object is what ends its pointers.
 */
#include "rtc/weak_ptr.h"

#include <gtest/gtest.h>

#include <memory>

namespace rtc {
namespace {

struct Base {
  virtual ~Base() = default;
};
struct Derived : Base {
  WeakPtrFactory<Derived> factory{this};
};

TEST(WeakPtrTest, TurnsNullWhenTheObjectGoesAndConvertsToBase) {
  auto object = std::make_unique<Derived>();
  WeakPtr<Derived> weak = object->factory.GetWeakPtr();
  WeakPtr<Base> base = weak;
  WeakPtr<Base> copy = base;
  EXPECT_EQ(object.get(), weak.get());
  EXPECT_EQ(object.get(), base.get());
  EXPECT_TRUE(object->factory.HasWeakPtrs());
  object.reset();
  EXPECT_EQ(nullptr, weak.get());
  EXPECT_FALSE(base);
  EXPECT_TRUE(copy == nullptr);
}

TEST(WeakPtrTest, InvalidateKeepsLaterPointersValid) {
  Derived object;
  WeakPtr<Derived> before = object.factory.GetWeakPtr();
  object.factory.InvalidateWeakPtrs();
  EXPECT_EQ(nullptr, before.get());
  WeakPtr<Derived> after = object.factory.GetWeakPtr();
  EXPECT_EQ(&object, after.get());
  EXPECT_EQ(nullptr, WeakPtr<Derived>().get());
}

}  // namespace
}  // namespace rtc
