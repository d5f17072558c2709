#ifndef PLATFORM_FAKE_SYSTEMINFO_H_
#define PLATFORM_FAKE_SYSTEMINFO_H_

#include <mutex>
#include <string>

#include "platform/systeminfo.h"

namespace platform {

// System facts for tests: each answer is a public field, read under a lock so
// tests may change them while other threads ask.
class FakeSystemInfo : public SystemInfo {
 public:
  std::string platform_name = "Linux";
  OsVersion os_version;
  bool model_ok = true;
  std::string model = "Standard PC";
  int model_error = 0;
  ProbeAnswer hypervisor = ProbeAnswer::kNo;
  bool memory_ok = true;
  uint64_t memory_total = 16ull << 30;
  uint64_t memory_available = 8ull << 30;
  bool cpu_ok = true;
  CpuTimes cpu;
  // Added to `cpu` after every read, as time passing between two samples.
  CpuTimes cpu_step;
  std::string executable_path = "/usr/sbin/kelvaron";
  SignerInfo signer;
  int host_name_error = 0;
  std::string host_name = "pc-1";

  int model_calls = 0;
  int signer_calls = 0;
  int host_name_calls = 0;

  std::string PlatformName() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return platform_name;
  }
  OsVersion GetOsVersion() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return os_version;
  }
  bool GetMachineModel(std::string* out, int* error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++model_calls;
    if (!model_ok) {
      *error = model_error;
      return false;
    }
    *out = model;
    return true;
  }
  ProbeAnswer HypervisorPresent() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return hypervisor;
  }
  bool GetMemoryStatus(uint64_t* total, uint64_t* available) override {
    std::lock_guard<std::mutex> lock(mutex_);
    *total = memory_total;
    *available = memory_available;
    return memory_ok;
  }
  bool GetCpuTimes(CpuTimes* times) override {
    std::lock_guard<std::mutex> lock(mutex_);
    *times = cpu;
    cpu.busy += cpu_step.busy;
    cpu.total += cpu_step.total;
    return cpu_ok;
  }
  bool GetExecutablePath(std::string* path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    *path = executable_path;
    return !path->empty();
  }
  SignerInfo VerifyExecutableSigner(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++signer_calls;
    return signer;
  }
  int GetHostName(std::string* name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++host_name_calls;
    if (host_name_error) return host_name_error;
    *name = host_name;
    return 0;
  }

  // Adds `busy` and `idle` ticks to the processor times.
  void AdvanceCpu(uint64_t busy, uint64_t idle) {
    std::lock_guard<std::mutex> lock(mutex_);
    cpu.busy += busy;
    cpu.total += busy + idle;
  }

 private:
  std::mutex mutex_;
};

// Makes SystemInfo::Default() answer with `info` for the scope.
class ScopedDefaultSystemInfo {
 public:
  explicit ScopedDefaultSystemInfo(SystemInfo* info) { SystemInfo::SetDefaultForTesting(info); }
  ~ScopedDefaultSystemInfo() { SystemInfo::SetDefaultForTesting(nullptr); }
};

}  // namespace platform

#endif  // PLATFORM_FAKE_SYSTEMINFO_H_
