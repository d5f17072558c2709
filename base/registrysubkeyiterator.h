#ifndef BASE_REGISTRYSUBKEYITERATOR_H_
#define BASE_REGISTRYSUBKEYITERATOR_H_

#include <cstdint>
#include <optional>
#include <string>

#include "platform/registry.h"

namespace kelvaron {

// Walks the subkeys of a key from the last to the first, so that the walk
// may delete the key it stands on. Not valid when the key cannot be opened.
//
// Not shared between threads.
class RegistrySubkeyIterator {
 public:
  RegistrySubkeyIterator(platform::RegistryHive root, const std::string& subkey,
                         platform::Registry& registry = platform::Registry::Default());
  RegistrySubkeyIterator(const RegistrySubkeyIterator&) = delete;
  RegistrySubkeyIterator& operator=(const RegistrySubkeyIterator&) = delete;

  bool Valid() const { return key_.has_value() && index_ >= 0; }
  // Steps to the previous subkey; false when no name was read.
  bool Next();
  const std::string& Name() const { return name_; }

 private:
  bool ReadName();

  platform::Registry& registry_;
  std::optional<platform::RegistryKeyHandle> key_;
  int64_t index_ = -1;
  std::string name_;
};

}  // namespace kelvaron

#endif  // BASE_REGISTRYSUBKEYITERATOR_H_
