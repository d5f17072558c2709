#ifndef PLATFORM_REGISTRY_H_
#define PLATFORM_REGISTRY_H_

#include <cstdint>
#include <memory>
#include <string>

// A small hierarchical key/value store in the registry's model: hives of keys
// (paths of names joined by "\", compared without regard to ASCII case) that
// hold typed values. Results are the registry's Windows error codes, which
// callers log and compare.
namespace platform {

constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorMoreData = 234;
constexpr uint32_t kErrorNoMoreItems = 259;
constexpr uint32_t kErrorBadDb = 1009;
constexpr uint32_t kErrorCantRead = 1012;
constexpr uint32_t kErrorCantWrite = 1013;
constexpr uint32_t kErrorKeyDeleted = 1018;

// Value types, with the registry's numbers.
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegExpandSz = 2;
constexpr uint32_t kRegDword = 4;

// Access mask bits.
constexpr uint32_t kKeyQueryValue = 0x0001;
constexpr uint32_t kKeySetValue = 0x0002;
constexpr uint32_t kKeyEnumerateSubKeys = 0x0008;
constexpr uint32_t kKeyWow64_64Key = 0x0100;
constexpr uint32_t kKeyWow64_32Key = 0x0200;
constexpr uint32_t kKeyRead = 0x20019;
constexpr uint32_t kKeyWrite = 0x20006;
constexpr uint32_t kKeyAllAccess = 0xF003F;

// The hives the service uses.
enum class RegistryHive { kLocalMachine, kCurrentUser };

struct RegistryValue {
  uint32_t type = kRegSz;
  std::string text;  // REG_SZ, REG_EXPAND_SZ (UTF-8)
  uint32_t dword = 0;  // REG_DWORD
};

// An opened key. It names its path and is resolved on every use, so a key
// deleted after opening simply stops answering.
struct RegistryKeyHandle {
  RegistryHive hive = RegistryHive::kLocalMachine;
  std::string path;
  uint32_t access = 0;
};

// Thread-safe: every operation runs under the store's own lock.
class Registry {
 public:
  virtual ~Registry() = default;

  // kErrorFileNotFound when the key does not exist.
  virtual uint32_t OpenKey(RegistryHive hive, const std::string& path, uint32_t access,
                           RegistryKeyHandle* key) = 0;
  // Creates the key and its missing parents; success when it exists.
  virtual uint32_t CreateKey(RegistryHive hive, const std::string& path) = 0;
  virtual uint32_t QueryValue(const RegistryKeyHandle& key, const std::string& name,
                              RegistryValue* value) = 0;
  // kErrorAccessDenied unless the key was opened with kKeySetValue.
  virtual uint32_t SetValue(const RegistryKeyHandle& key, const std::string& name,
                            const RegistryValue& value) = 0;
  virtual uint32_t DeleteValue(const RegistryKeyHandle& key, const std::string& name) = 0;
  virtual uint32_t CountSubkeys(const RegistryKeyHandle& key, uint32_t* count) = 0;
  // Subkeys in ascending order of their lower-case names; kErrorNoMoreItems
  // past the last.
  virtual uint32_t SubkeyName(const RegistryKeyHandle& key, uint32_t index, std::string* name) = 0;

  // The process-wide store: the file-backed one under the root folder given
  // to SetDefaultRoot before first use (kDefaultRoot otherwise).
  static Registry& Default();
  static void SetDefaultRoot(const std::string& root);
  // Makes Default() answer with `registry` until called with null.
  static void SetDefaultForTesting(Registry* registry);
};

constexpr char kDefaultRegistryRoot[] = "/var/lib/kelvaron/registry";
constexpr char kDefaultMachineIdPath[] = "/etc/machine-id";

// The Linux store: one JSON file per hive under `root` ("HKEY_LOCAL_MACHINE.json",
// "HKEY_CURRENT_USER.json"), each change written to a temporary file, synced
// and renamed over the old one, so a crash leaves either the old or the new
// hive whole. An empty root keeps everything in memory.
//
// The system's machine identifier (`machine_id_path`, 32 hexadecimal digits)
// appears read-only where the service looks for it: the local machine's
// "SOFTWARE\Microsoft\SQMClient" value "MachineID", as a braced upper-case
// GUID, unless the hive file holds that value itself.
std::unique_ptr<Registry> CreateFileRegistry(const std::string& root,
                                             const std::string& machine_id_path);

}  // namespace platform

#endif  // PLATFORM_REGISTRY_H_
