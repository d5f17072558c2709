#ifndef BASE_REGISTRYKEY_H_
#define BASE_REGISTRYKEY_H_

#include <cstdint>
#include <optional>
#include <string>

#include "platform/registry.h"

namespace kelvaron {

// An open registry key. Every operation returns the registry's Windows error
// code (0 for success) unless noted; nothing is logged here, callers log.
//
// Not shared between threads: each user makes its own.
class RegistryKey {
 public:
  // Longest value text ReadString takes, in UTF-16 units with the final NUL.
  static constexpr size_t kMaxReadChars = 1024;

  explicit RegistryKey(platform::Registry& registry = platform::Registry::Default());
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // On failure the key held before stays open and usable.
  uint32_t Open(platform::RegistryHive root, const std::string& subkey, uint32_t access);
  void Close();
  bool IsOpen() const { return key_.has_value(); }
  // The WOW64 view bits of the access mask the key was opened with.
  uint32_t wow64_view() const { return wow64_view_; }

  // REG_SZ, or REG_EXPAND_SZ with %VARIABLES% expanded, up to its first NUL.
  // kErrorMoreData for text of 1024 characters or more, kErrorCantRead for a
  // value of another type; `text` changes only on success.
  uint32_t ReadString(const std::string& name, std::string* text);
  bool HasValue(const std::string& name);
  uint32_t DeleteValue(const std::string& name);
  uint32_t WriteDword(const std::string& name, uint32_t value);
  void WriteString(const std::string& name, const std::string& text);

 private:
  platform::Registry& registry_;
  std::optional<platform::RegistryKeyHandle> key_;
  uint32_t wow64_view_ = 0;
};

// ExpandEnvironmentStrings' rules: %NAME% of a set variable becomes its
// value; anything else, unknown names included, stays as written.
std::string ExpandEnvironmentVariables(const std::string& text);

}  // namespace kelvaron

#endif  // BASE_REGISTRYKEY_H_
