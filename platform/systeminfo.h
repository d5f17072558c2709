#ifndef PLATFORM_SYSTEMINFO_H_
#define PLATFORM_SYSTEMINFO_H_

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

struct OsVersion {
  bool is_windows = false;
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
};

enum class ProbeAnswer { kNo, kYes, kFailed };

// Processor time since boot, in the system's ticks.
struct CpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};

struct SignerInfo {
  // Whether the executable carries a signature that verifies.
  bool verified = false;
  // DER bytes of the signer's certificate, when verified.
  std::string certificate;
  // SHA-256 of the executable file as 64 lower-case hexadecimal digits, or
  // empty when it could not be read.
  std::string executable_sha256;
};

// Facts about the computer and the running program that the service reports.
// Calls that fail return false (or kFailed) and an errno-style code where
// one is asked for.
//
// Thread-safe: every call reads the system afresh and keeps no state.
class SystemInfo {
 public:
  virtual ~SystemInfo() = default;

  // "Linux" on this system.
  virtual std::string PlatformName() = 0;
  virtual OsVersion GetOsVersion() = 0;
  // The machine model (the firmware's product name); false and `*error` on
  // failure.
  virtual bool GetMachineModel(std::string* model, int* error) = 0;
  // Whether the processor reports running under a hypervisor.
  virtual ProbeAnswer HypervisorPresent() = 0;
  virtual bool GetMemoryStatus(uint64_t* total_bytes, uint64_t* available_bytes) = 0;
  virtual bool GetCpuTimes(CpuTimes* times) = 0;
  virtual bool GetExecutablePath(std::string* path) = 0;
  // Executables carry no signature on Linux: never verified, with the file's
  // SHA-256 so reports can still tell builds apart.
  virtual SignerInfo VerifyExecutableSigner(const std::string& path) = 0;
  // 0 and the host name, or an errno value.
  virtual int GetHostName(std::string* name) = 0;

  static SystemInfo& Default();
  // Makes Default() answer with `info` until called with null.
  static void SetDefaultForTesting(SystemInfo* info);
};

// The Linux implementation: uname(2), /sys/class/dmi/id/product_name, the
// "hypervisor" flag of /proc/cpuinfo, /proc/meminfo, /proc/stat,
// /proc/self/exe and gethostname(2). `root` is put in front of every /proc
// and /sys path (tests point it at a folder of their own).
std::unique_ptr<SystemInfo> CreateLinuxSystemInfo(const std::string& root = "");

}  // namespace platform

#endif  // PLATFORM_SYSTEMINFO_H_
