#ifndef BASE_SYSTEMDATA_H_
#define BASE_SYSTEMDATA_H_

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/systeminfo.h"

// Answers about the computer and this installation for the service's reports
// and requests: device role, operating system, architecture, machine
// identifier, virtual machine, host name, signer fingerprint and load flags.
// Most answers are computed once and kept for the life of the process; every
// cache has its own lock, so any thread may ask.
namespace kelvaron {

enum DeviceRole : int {
  kDeviceRoleClient = 0,
  kDeviceRoleRouter = 1,
  kDeviceRoleTallwick = 2,
};

struct DeviceRoleInfo {
  std::string vendor;
  std::string model;
  int role = kDeviceRoleClient;
};

// What the device role needs of the settings document: its two members read
// and written under the document's lock, and a (not immediate) save. The
// settings store provides it; without one the role is computed from nothing
// and nothing is kept.
class DeviceRoleSettings {
 public:
  virtual ~DeviceRoleSettings() = default;
  // Runs `fn` on the settings document under the store's lock.
  virtual void WithDocument(const std::function<void(Json::Value& document)>& fn) = 0;
  virtual void Save() = 0;
};
void SetDeviceRoleSettings(DeviceRoleSettings* settings);

// "client", "router" or "tallwick"; any value but 1 and 2 is "client".
std::string DeviceRoleToString(int role);
// "router" 1, "tallwick" 2, anything else 0.
int ParseDeviceRole(const std::string& text);
// Recomputed on first use and when `refresh` is set.
DeviceRoleInfo GetDeviceRoleInfo(bool refresh = false);
std::string GetDeviceVendor();
std::string GetDeviceModel();
bool IsRouterRole();
std::string GetDeviceRole(bool refresh = false);

// "win11", "win10" or "win" on Windows; the platform's name in lower case
// elsewhere ("linux").
std::string GetOsPlatform();
// The platform's name: "Linux" here.
std::string GetPlatformName();
// Major "." minor " (" build ")", for example "6.1 (0)".
std::string GetOsVersion();
std::string GetDefaultArchitecture();
std::string GetArchitecture();
// Windows version checks; false on any other system.
bool IsWindowsVersionOrGreater(uint32_t major, uint32_t minor, uint32_t build);
bool IsWindows11OrGreater();
// The rules behind the three above, for a given version.
std::string OsPlatformFor(const platform::OsVersion& version, const std::string& platform_name);
bool VersionAtLeast(const platform::OsVersion& running, uint32_t major, uint32_t minor,
                    uint32_t build);

// The system's telemetry machine identifier (braces removed), or the
// per-process identifier when there is no valid one.
std::string GetMachineUuid();
// 36 characters 8-4-4-4-12 of hexadecimal digits, not all zero.
bool IsValidUuid(const std::string& text);
// A random (version 4) identifier in lower case, or empty when the random
// generator fails.
std::string GenerateUuid();
// One generated identifier per process.
std::string GetProcessUuid();

bool IsVirtualMachine();

// {"environment": {"osVersion", "architecture", "uuid", "isVM", "osPlatform",
// "platform", "role", "vendor"}}.
Json::Value BuildEnvironmentJson();
// Appends the SHA-256 fingerprint of the executable's signer to `value`
// (which becomes an array); leaves it unchanged when the executable does not
// verify, and tries again next time.
void BuildSigningInfoJson(Json::Value* value);

// The host name up to its first "."; "unknown" when it cannot be read.
std::string GetHostname();

// Sets "badMemory" (more than 90% of memory in use) and "badCpu" (the
// processor more than 90% busy over this and the previous interval) in
// `object`; each is left out when its facts cannot be read.
void AddSystemLoadFlags(Json::Value* object);

// Forgets every cached answer (tests only).
void ResetSystemDataForTesting();

}  // namespace kelvaron

#endif  // BASE_SYSTEMDATA_H_
