#ifndef PLATFORM_FAKE_DATAPROTECTION_H_
#define PLATFORM_FAKE_DATAPROTECTION_H_

#include <atomic>
#include <string>

#include "platform/dataprotection.h"

namespace platform {

// Data protection for tests: a blob is "sealed:" followed by the plain bytes,
// so tests can read what was protected; either direction can be made to fail.
class FakeDataProtection : public DataProtection {
 public:
  static constexpr char kPrefix[] = "sealed:";

  void set_fail(bool fail) { fail_ = fail; }
  int protect_calls() const { return protect_calls_; }
  int unprotect_calls() const { return unprotect_calls_; }

  bool Protect(std::string_view plain, std::string* blob) override {
    ++protect_calls_;
    if (fail_) return false;
    *blob = std::string(kPrefix) + std::string(plain);
    return true;
  }

  bool Unprotect(std::string_view blob, std::string* plain) override {
    ++unprotect_calls_;
    if (fail_ || blob.substr(0, sizeof(kPrefix) - 1) != kPrefix) return false;
    *plain = std::string(blob.substr(sizeof(kPrefix) - 1));
    return true;
  }

 private:
  std::atomic<bool> fail_{false};
  std::atomic<int> protect_calls_{0};
  std::atomic<int> unprotect_calls_{0};
};

// Makes DataProtection::Default() answer with `protection` for the scope.
class ScopedDefaultDataProtection {
 public:
  explicit ScopedDefaultDataProtection(DataProtection* protection) {
    DataProtection::SetDefaultForTesting(protection);
  }
  ~ScopedDefaultDataProtection() { DataProtection::SetDefaultForTesting(nullptr); }
};

}  // namespace platform

#endif  // PLATFORM_FAKE_DATAPROTECTION_H_
