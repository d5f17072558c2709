#ifndef RTC_WEAK_PTR_H_
#define RTC_WEAK_PTR_H_

#include <cstddef>
#include <memory>
#include <type_traits>

namespace rtc {

namespace weak_ptr_internal {
// Shared between a factory and the pointers it handed out; cleared when the
// object goes. Not atomic: pointers and factory live on one thread.
struct Flag {
  bool valid = true;
};
}  // namespace weak_ptr_internal

// A pointer to an object owned elsewhere that reads as null once the object
// is gone. Ports hand these to their connections and to the transport, which
// must not keep a port alive and must not touch a freed one.
//
// Thread: a weak pointer may be copied anywhere, but dereferenced only on the
// thread that owns the object (the factory's thread).
template <typename T>
class WeakPtr {
 public:
  WeakPtr() = default;
  WeakPtr(std::nullptr_t) {}  // NOLINT: reads like a raw pointer

  // Converts a pointer to a derived class into one to its base.
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  WeakPtr(const WeakPtr<U>& other)  // NOLINT: implicit like a raw pointer
      : flag_(other.flag_), ptr_(other.ptr_) {}

  T* get() const { return flag_ && flag_->valid ? ptr_ : nullptr; }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  explicit operator bool() const { return get() != nullptr; }

  void reset() {
    flag_.reset();
    ptr_ = nullptr;
  }

 private:
  template <typename U>
  friend class WeakPtr;
  template <typename U>
  friend class WeakPtrFactory;

  WeakPtr(std::shared_ptr<weak_ptr_internal::Flag> flag, T* ptr) : flag_(std::move(flag)), ptr_(ptr) {}

  std::shared_ptr<weak_ptr_internal::Flag> flag_;
  T* ptr_ = nullptr;
};

template <typename T>
bool operator==(const WeakPtr<T>& p, std::nullptr_t) {
  return p.get() == nullptr;
}

// Hands out weak pointers to |ptr|. Make it the last member of the owner so
// that the pointers turn null before any other member is torn down.
template <typename T>
class WeakPtrFactory {
 public:
  explicit WeakPtrFactory(T* ptr) : ptr_(ptr) {}
  ~WeakPtrFactory() { InvalidateWeakPtrs(); }
  WeakPtrFactory(const WeakPtrFactory&) = delete;
  WeakPtrFactory& operator=(const WeakPtrFactory&) = delete;

  WeakPtr<T> GetWeakPtr() {
    if (!flag_) flag_ = std::make_shared<weak_ptr_internal::Flag>();
    return WeakPtr<T>(flag_, ptr_);
  }

  // Every pointer handed out so far reads as null from now on; later calls
  // of GetWeakPtr hand out valid ones again.
  void InvalidateWeakPtrs() {
    if (flag_) flag_->valid = false;
    flag_.reset();
  }

  bool HasWeakPtrs() const { return flag_ && flag_.use_count() > 1; }

 private:
  T* const ptr_;
  std::shared_ptr<weak_ptr_internal::Flag> flag_;
};

}  // namespace rtc

#endif  // RTC_WEAK_PTR_H_
