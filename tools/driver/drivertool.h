#ifndef TOOLS_DRIVER_DRIVERTOOL_H_
#define TOOLS_DRIVER_DRIVERTOOL_H_

#include <cstdio>
#include <string>
#include <vector>

namespace kelvaron {

// What the driver tool knows of the adapter driver, and what it can do to
// it. Threads: the tool's main thread.
class DriverBackend {
 public:
  // The driver's states, printed as named in driverStateName.
  static constexpr int kNotInstalled = 0;
  static constexpr int kInstalled = 1;
  static constexpr int kOldVersion = 2;
  static constexpr int kMultipleInstalled = 3;

  virtual ~DriverBackend() = default;
  // |newDriver|: the driver the folder holds.
  virtual int getDriverState(const std::string& newDriver) = 0;
  // Each prints what it ran and how it ended.
  virtual void install(const std::string& folder) = 0;
  virtual void remove(const std::string& folder, const std::string& name) = 0;
};

const char* driverStateName(int state);

// The TUN/TAP module as the adapter's driver: present (the module is in the
// kernel and its device node exists) reads as installed; loadable or absent
// as not installed. Installing loads the module; the module is shared with
// every other program that makes a virtual adapter, so it is never removed.
class TunModuleBackend : public DriverBackend {
 public:
  explicit TunModuleBackend(std::string devicePath = "/dev/net/tun", std::string moduleDir = "/sys/module/tun")
      : device_path_(std::move(devicePath)), module_dir_(std::move(moduleDir)) {}

  int getDriverState(const std::string& newDriver) override;
  void install(const std::string& folder) override;
  void remove(const std::string& folder, const std::string& name) override;

 private:
  const std::string device_path_;
  const std::string module_dir_;
};

// One run of `ostrevan` (args[0] is the program); answers its exit code.
int runDriverTool(const std::vector<std::string>& args, DriverBackend& backend, FILE* out = stdout,
                  FILE* err = stderr);

}  // namespace kelvaron

#endif  // TOOLS_DRIVER_DRIVERTOOL_H_
