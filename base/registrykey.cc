#include "base/registrykey.h"

#include <cstdlib>

namespace kelvaron {

namespace {

// Length of UTF-8 text in UTF-16 units, the registry's measure.
size_t Utf16Length(const std::string& text) {
  size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

}  // namespace

std::string ExpandEnvironmentVariables(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find('%', i);
    if (open == std::string::npos) break;
    const size_t close = text.find('%', open + 1);
    if (close == std::string::npos) break;
    out.append(text, i, open - i);
    const std::string name = text.substr(open + 1, close - open - 1);
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value) {
      out += value;
      i = close + 1;
    } else {
      // Unknown: keep "%NAME" and let the closing '%' open the next name.
      out.append(text, open, close - open);
      i = close;
    }
  }
  out.append(text, i, std::string::npos);
  return out;
}

RegistryKey::RegistryKey(platform::Registry& registry) : registry_(registry) {}

uint32_t RegistryKey::Open(platform::RegistryHive root, const std::string& subkey,
                           uint32_t access) {
  platform::RegistryKeyHandle key;
  const uint32_t error = registry_.OpenKey(root, subkey, access, &key);
  if (error != platform::kErrorSuccess) return error;
  key_ = std::move(key);
  wow64_view_ = access & (platform::kKeyWow64_32Key | platform::kKeyWow64_64Key);
  return platform::kErrorSuccess;
}

void RegistryKey::Close() {
  key_.reset();
}

uint32_t RegistryKey::ReadString(const std::string& name, std::string* text) {
  if (!key_) return platform::kErrorInvalidHandle;
  platform::RegistryValue value;
  const uint32_t error = registry_.QueryValue(*key_, name, &value);
  if (error != platform::kErrorSuccess) return error;
  if (value.type != platform::kRegSz && value.type != platform::kRegExpandSz) {
    return platform::kErrorCantRead;
  }
  // The value is read into a buffer of 1024 characters, its final NUL included.
  if (Utf16Length(value.text) + 1 > kMaxReadChars) return platform::kErrorMoreData;
  std::string result = value.text;
  if (value.type == platform::kRegExpandSz) {
    result = ExpandEnvironmentVariables(result);
    if (Utf16Length(result) + 1 > kMaxReadChars) return platform::kErrorMoreData;
  }
  *text = result.substr(0, result.find('\0'));
  return platform::kErrorSuccess;
}

bool RegistryKey::HasValue(const std::string& name) {
  if (!key_) return false;
  platform::RegistryValue value;
  return registry_.QueryValue(*key_, name, &value) == platform::kErrorSuccess;
}

uint32_t RegistryKey::DeleteValue(const std::string& name) {
  if (!key_) return platform::kErrorInvalidHandle;
  return registry_.DeleteValue(*key_, name);
}

uint32_t RegistryKey::WriteDword(const std::string& name, uint32_t dword) {
  if (!key_) return platform::kErrorInvalidHandle;
  platform::RegistryValue value;
  value.type = platform::kRegDword;
  value.dword = dword;
  return registry_.SetValue(*key_, name, value);
}

void RegistryKey::WriteString(const std::string& name, const std::string& text) {
  if (!key_) return;
  platform::RegistryValue value;
  value.type = platform::kRegSz;
  value.text = text;
  registry_.SetValue(*key_, name, value);
}

}  // namespace kelvaron
