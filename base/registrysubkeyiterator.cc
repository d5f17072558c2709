#include "base/registrysubkeyiterator.h"

namespace kelvaron {

RegistrySubkeyIterator::RegistrySubkeyIterator(platform::RegistryHive root,
                                               const std::string& subkey,
                                               platform::Registry& registry)
    : registry_(registry) {
  platform::RegistryKeyHandle key;
  if (registry_.OpenKey(root, subkey, platform::kKeyRead, &key) != platform::kErrorSuccess) {
    return;
  }
  uint32_t count = 0;
  if (registry_.CountSubkeys(key, &count) != platform::kErrorSuccess) return;
  key_ = std::move(key);
  index_ = static_cast<int64_t>(count) - 1;
  ReadName();
}

bool RegistrySubkeyIterator::Next() {
  --index_;
  return ReadName();
}

bool RegistrySubkeyIterator::ReadName() {
  if (Valid() && registry_.SubkeyName(*key_, static_cast<uint32_t>(index_), &name_) ==
                     platform::kErrorSuccess) {
    return true;
  }
  name_.clear();
  return false;
}

}  // namespace kelvaron
