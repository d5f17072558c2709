/*
 * Wraps a store made by CreateFileRegistry and forwards each Registry call to it unchanged. The
 * setters write to that same store, so a test can prepare values in one call and the code under
 * test then finds them through the usual open and query steps. A scope class installs such a
 * registry as the process default and clears it again at the end.
 */
#ifndef PLATFORM_FAKE_REGISTRY_H_
#define PLATFORM_FAKE_REGISTRY_H_

#include <memory>
#include <string>

#include "platform/registry.h"

namespace platform {

// An in-memory registry for tests, with setters that create the keys they
// need. Behaves as the file-backed store does, without the system's machine
// identifier.
class FakeRegistry : public Registry {
 public:
  FakeRegistry() : store_(CreateFileRegistry("", "")) {}

  // The type is stored as given, next to the text, so a test can pass another string type than
  // kRegSz.
  void SetString(RegistryHive hive, const std::string& path, const std::string& name,
                 const std::string& text, uint32_t type = kRegSz) {
    RegistryValue value;
    value.type = type;
    value.text = text;
    Set(hive, path, name, value);
  }

  void SetDword(RegistryHive hive, const std::string& path, const std::string& name,
                uint32_t dword) {
    RegistryValue value;
    value.type = kRegDword;
    value.dword = dword;
    Set(hive, path, name, value);
  }

  uint32_t OpenKey(RegistryHive hive, const std::string& path, uint32_t access,
                   RegistryKeyHandle* key) override {
    return store_->OpenKey(hive, path, access, key);
  }
  uint32_t CreateKey(RegistryHive hive, const std::string& path) override {
    return store_->CreateKey(hive, path);
  }
  uint32_t QueryValue(const RegistryKeyHandle& key, const std::string& name,
                      RegistryValue* value) override {
    return store_->QueryValue(key, name, value);
  }
  uint32_t SetValue(const RegistryKeyHandle& key, const std::string& name,
                    const RegistryValue& value) override {
    return store_->SetValue(key, name, value);
  }
  uint32_t DeleteValue(const RegistryKeyHandle& key, const std::string& name) override {
    return store_->DeleteValue(key, name);
  }
  uint32_t CountSubkeys(const RegistryKeyHandle& key, uint32_t* count) override {
    return store_->CountSubkeys(key, count);
  }
  uint32_t SubkeyName(const RegistryKeyHandle& key, uint32_t index, std::string* name) override {
    return store_->SubkeyName(key, index, name);
  }

 private:
  // The key is created first because the open that follows needs it to exist, and the value is
  // then written through the opened handle. Full access is requested so that the handle permits
  // the write.
  void Set(RegistryHive hive, const std::string& path, const std::string& name,
           const RegistryValue& value) {
    RegistryKeyHandle key;
    store_->CreateKey(hive, path);
    store_->OpenKey(hive, path, kKeyAllAccess, &key);
    store_->SetValue(key, name, value);
  }

  std::unique_ptr<Registry> store_;
};

// Makes Registry::Default() answer with a registry for the life of the scope.
class ScopedDefaultRegistry {
 public:
  // The scope keeps no pointer and takes no ownership, so the registry must outlive it.
  explicit ScopedDefaultRegistry(Registry* registry) { Registry::SetDefaultForTesting(registry); }
  // Passes null instead of the registry that was set before, so scopes must not be nested: the end
  // of an inner one also ends the effect of the outer.
  ~ScopedDefaultRegistry() { Registry::SetDefaultForTesting(nullptr); }
};

}  // namespace platform

#endif  // PLATFORM_FAKE_REGISTRY_H_
