#ifndef PLATFORM_DATAPROTECTION_H_
#define PLATFORM_DATAPROTECTION_H_

#include <memory>
#include <string>
#include <string_view>

namespace platform {

// Seals byte strings so that only this machine can open them again, and
// detects any change made to a sealed blob.
//
// Thread-safe.
class DataProtection {
 public:
  virtual ~DataProtection() = default;

  virtual bool Protect(std::string_view plain, std::string* blob) = 0;
  // False for a blob sealed under another key or changed in any way.
  virtual bool Unprotect(std::string_view blob, std::string* plain) = 0;

  // The process-wide instance: the machine key at the path given to
  // SetDefaultKeyPath before first use (kDefaultMachineKeyPath otherwise).
  static DataProtection& Default();
  static void SetDefaultKeyPath(const std::string& path);
  // Makes Default() answer with `protection` until called with null.
  static void SetDefaultForTesting(DataProtection* protection);
};

constexpr char kDefaultMachineKeyPath[] = "/var/lib/kelvaron/machine.key";
constexpr char kMachineKeyFileName[] = "machine.key";

// Where a run as user `euid` keeps the machine key: the system's folder for
// root; the data folder for anyone else, who cannot write the system's.
std::string MachineKeyPathFor(const std::string& data_folder, unsigned euid);

// AES-256-GCM under a 32-byte machine key kept in `key_path`. Protect creates
// the key on first use: a file of mode 0600 owned by this user, made whole
// under a temporary name and linked into place, so that concurrent first
// uses agree on one key and nobody ever reads a partial one. A key file that
// others could read or replace (wrong owner, group or world bits, a link, a
// wrong size) is refused, and both operations fail.
//
// A blob is: version byte 1, 12-byte random nonce, cipher text, 16-byte tag;
// the version byte is authenticated too.
std::unique_ptr<DataProtection> CreateMachineKeyDataProtection(const std::string& key_path);

}  // namespace platform

#endif  // PLATFORM_DATAPROTECTION_H_
