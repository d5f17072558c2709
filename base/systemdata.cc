#include "base/systemdata.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/registrykey.h"
#include "base/stringhelpers.h"
#include "rtc/logging.h"

namespace kelvaron {

namespace {

constexpr char kDeviceRoleNatural[] = "device_role_natural";
constexpr char kDeviceRoleOverride[] = "device_role_override";
constexpr char kClient[] = "client";
constexpr char kRouter[] = "router";
constexpr char kTallwick[] = "tallwick";

constexpr char kMachineIdKey[] = "SOFTWARE\\Microsoft\\SQMClient";
constexpr char kMachineIdValue[] = "MachineID";

// Machine models of the common hypervisors' firmware.
constexpr const char* kVirtualMachineModels[] = {"Virtual Machine", "VMware Virtual Platform",
                                                 "VirtualBox"};

// Windows 11 is Windows 10.0 from build 22000 on.
constexpr uint32_t kWindows11Build = 22000;
constexpr double kBadLoadFraction = 0.9;

std::string StringMember(const Json::Value& document, const char* name) {
  const Json::Value& value = document[name];
  return value.isString() ? value.asString() : std::string();
}

// The device role and what it was derived from. The role the installation
// has of its own (from "device_role_natural") is kept apart from the one the
// override gives, so that the override never becomes the natural role.
struct RoleState {
  std::mutex mutex;
  DeviceRoleSettings* settings = nullptr;
  bool loaded = false;
  int natural_role = kDeviceRoleClient;
  DeviceRoleInfo info;
};

RoleState& Roles() {
  static RoleState* const state = new RoleState();
  return *state;
}

struct MachineState {
  std::mutex mutex;
  std::string process_uuid;
  std::optional<bool> virtual_machine;
  Json::Value signing = Json::Value(Json::arrayValue);
  bool unsigned_reported = false;
  std::optional<std::string> host_name;
  bool cpu_query_open = false;
  platform::CpuTimes cpu_previous;
  bool cpu_was_high = false;
};

MachineState& Machine() {
  static MachineState* const state = new MachineState();
  return *state;
}

platform::ProbeAnswer CheckMachineModel() {
  std::string model;
  int error = 0;
  if (!platform::SystemInfo::Default().GetMachineModel(&model, &error)) {
    RTC_LOG(LS_ERROR) << "vm failed query (" << error << ")";
    return platform::ProbeAnswer::kFailed;
  }
  for (const char* virtual_model : kVirtualMachineModels) {
    if (model == virtual_model) return platform::ProbeAnswer::kYes;
  }
  return platform::ProbeAnswer::kNo;
}

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr)) {
    return std::string();
  }
  return ToHexDump(digest, size);
}

}  // namespace

void SetDeviceRoleSettings(DeviceRoleSettings* settings) {
  RoleState& roles = Roles();
  std::lock_guard<std::mutex> lock(roles.mutex);
  roles.settings = settings;
}

std::string DeviceRoleToString(int role) {
  switch (role) {
    case kDeviceRoleRouter:
      return kRouter;
    case kDeviceRoleTallwick:
      return kTallwick;
    default:
      return kClient;
  }
}

int ParseDeviceRole(const std::string& text) {
  if (text == kRouter) return kDeviceRoleRouter;
  if (text == kTallwick) return kDeviceRoleTallwick;
  return kDeviceRoleClient;
}

DeviceRoleInfo GetDeviceRoleInfo(bool refresh) {
  RoleState& roles = Roles();
  DeviceRoleSettings* settings;
  {
    std::lock_guard<std::mutex> lock(roles.mutex);
    if (roles.loaded && !refresh) return roles.info;
    settings = roles.settings;
  }

  // Runs under the settings document's lock; the cache's own lock is only
  // ever taken inside it, never around it.
  bool save = false;
  DeviceRoleInfo result;
  auto compute = [&](Json::Value& document) {
    std::lock_guard<std::mutex> lock(roles.mutex);
    int role = roles.natural_role;
    const std::string natural = StringMember(document, kDeviceRoleNatural);
    if (natural.empty() || natural == kClient || role != kDeviceRoleClient) {
      if (natural.empty() || ParseDeviceRole(natural) != role) {
        document[kDeviceRoleNatural] = DeviceRoleToString(role);
        save = true;
      }
    } else {
      role = ParseDeviceRole(natural);
    }
    roles.natural_role = role;
    const std::string override_role = StringMember(document, kDeviceRoleOverride);
    if (role == kDeviceRoleClient && !override_role.empty()) role = ParseDeviceRole(override_role);
    roles.info.role = role;
    roles.loaded = true;
    result = roles.info;
  };
  if (settings) {
    settings->WithDocument(compute);
    if (save) settings->Save();
  } else {
    Json::Value nothing(Json::objectValue);
    compute(nothing);
  }
  return result;
}

std::string GetDeviceVendor() {
  return GetDeviceRoleInfo().vendor;
}

std::string GetDeviceModel() {
  return GetDeviceRoleInfo().model;
}

bool IsRouterRole() {
  return GetDeviceRoleInfo().role == kDeviceRoleRouter;
}

std::string GetDeviceRole(bool refresh) {
  return DeviceRoleToString(GetDeviceRoleInfo(refresh).role);
}

bool VersionAtLeast(const platform::OsVersion& running, uint32_t major, uint32_t minor,
                    uint32_t build) {
  if (running.major != major) return running.major > major;
  if (running.minor != minor) return running.minor > minor;
  return running.build >= build;
}

std::string OsPlatformFor(const platform::OsVersion& version, const std::string& platform_name) {
  if (!version.is_windows) return ToLowerAscii(platform_name);
  if (!VersionAtLeast(version, 10, 0, 0)) return "win";
  return VersionAtLeast(version, 10, 0, kWindows11Build) ? "win11" : "win10";
}

bool IsWindowsVersionOrGreater(uint32_t major, uint32_t minor, uint32_t build) {
  const platform::OsVersion version = platform::SystemInfo::Default().GetOsVersion();
  return version.is_windows && VersionAtLeast(version, major, minor, build);
}

bool IsWindows11OrGreater() {
  return IsWindowsVersionOrGreater(10, 0, kWindows11Build);
}

std::string GetOsPlatform() {
  platform::SystemInfo& system = platform::SystemInfo::Default();
  return OsPlatformFor(system.GetOsVersion(), system.PlatformName());
}

std::string GetPlatformName() {
  return platform::SystemInfo::Default().PlatformName();
}

std::string GetOsVersion() {
  const platform::OsVersion version = platform::SystemInfo::Default().GetOsVersion();
  return std::to_string(version.major) + "." + std::to_string(version.minor) + " (" +
         std::to_string(version.build) + ")";
}

std::string GetDefaultArchitecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "x86";
#else
  return "unknown";
#endif
}

std::string GetArchitecture() {
  return GetDefaultArchitecture();
}

std::string GetMachineUuid() {
  RegistryKey key;
  std::string id;
  uint32_t error = key.Open(platform::RegistryHive::kLocalMachine, kMachineIdKey,
                            platform::kKeyRead);
  if (error != platform::kErrorSuccess) {
    RTC_LOG(LS_ERROR) << "opening SQMClient failed, error code " << error;
  } else if ((error = key.ReadString(kMachineIdValue, &id)) != platform::kErrorSuccess) {
    RTC_LOG(LS_ERROR) << "reading MachineID failed, error code " << error;
  } else if (id.size() > 2 && id.front() == '{' && id.back() == '}') {
    id = id.substr(1, id.size() - 2);
  }
  return IsValidUuid(id) ? id : GetProcessUuid();
}

bool IsValidUuid(const std::string& text) {
  if (text.size() != 36) return false;
  bool nonzero = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    } else if (c != '0') {
      nonzero = true;
    }
  }
  return nonzero;
}

std::string GenerateUuid() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof(b)) != 1) {
    RTC_LOG(LS_ERROR) << "failed go generate uuid : " << ERR_get_error();
    return std::string();
  }
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10
  b[7] = static_cast<uint8_t>((b[7] & 0x0F) | 0x40);  // version 4 in the top of bytes 6-7
  const uint32_t first = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
  char text[37];
  std::snprintf(text, sizeof(text), "%08" PRIx32 "-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                first, b[4] | b[5] << 8, b[6] | b[7] << 8, b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
  return text;
}

std::string GetProcessUuid() {
  MachineState& machine = Machine();
  std::lock_guard<std::mutex> lock(machine.mutex);
  if (machine.process_uuid.empty()) machine.process_uuid = GenerateUuid();
  return machine.process_uuid;
}

bool IsVirtualMachine() {
  MachineState& machine = Machine();
  std::lock_guard<std::mutex> lock(machine.mutex);
  if (machine.virtual_machine) return *machine.virtual_machine;
  const platform::ProbeAnswer model = CheckMachineModel();
  const platform::ProbeAnswer hypervisor = platform::SystemInfo::Default().HypervisorPresent();
  const bool yes =
      model == platform::ProbeAnswer::kYes || hypervisor == platform::ProbeAnswer::kYes;
  // An answer resting on a failed check is asked again next time.
  if (yes || (model != platform::ProbeAnswer::kFailed &&
              hypervisor != platform::ProbeAnswer::kFailed)) {
    machine.virtual_machine = yes;
  }
  return yes;
}

Json::Value BuildEnvironmentJson() {
  Json::Value environment(Json::objectValue);
  environment["osVersion"] = GetOsVersion();
  environment["architecture"] = GetArchitecture();
  environment["uuid"] = GetMachineUuid();
  environment["isVM"] = IsVirtualMachine();
  environment["osPlatform"] = GetOsPlatform();
  environment["platform"] = GetPlatformName();
  environment["role"] = GetDeviceRole(false);
  environment["vendor"] = GetDeviceVendor();
  Json::Value root(Json::objectValue);
  root["environment"] = std::move(environment);
  return root;
}

void BuildSigningInfoJson(Json::Value* value) {
  MachineState& machine = Machine();
  std::lock_guard<std::mutex> lock(machine.mutex);
  if (!machine.signing.empty()) {
    *value = machine.signing;
    return;
  }
  platform::SystemInfo& system = platform::SystemInfo::Default();
  std::string path;
  if (!system.GetExecutablePath(&path)) return;
  const platform::SignerInfo signer = system.VerifyExecutableSigner(path);
  if (!signer.verified) {
    if (!machine.unsigned_reported) {
      RTC_LOG(LS_INFO) << "Executable " << path << " is not signed, sha256 "
                       << signer.executable_sha256;
      machine.unsigned_reported = true;
    }
    return;
  }
  const std::string fingerprint = Sha256Hex(signer.certificate);
  if (fingerprint.empty()) return;
  machine.signing.append(fingerprint);
  // Only an array (or nothing yet) can take the fingerprint.
  if (!value->isArray()) *value = Json::Value(Json::arrayValue);
  value->append(fingerprint);
}

std::string GetHostname() {
  MachineState& machine = Machine();
  std::lock_guard<std::mutex> lock(machine.mutex);
  if (!machine.host_name) {
    std::string name;
    const int error = platform::SystemInfo::Default().GetHostName(&name);
    if (error != 0 || name.empty()) {
      RTC_LOG(LS_ERROR) << "failed to get hostname: " << std::strerror(error);
      machine.host_name = "unknown";
    } else {
      machine.host_name = name.substr(0, name.find('.'));
    }
  }
  return *machine.host_name;
}

void AddSystemLoadFlags(Json::Value* object) {
  platform::SystemInfo& system = platform::SystemInfo::Default();
  uint64_t total = 0;
  uint64_t available = 0;
  if (system.GetMemoryStatus(&total, &available) && total > 0) {
    const uint64_t used = total > available ? total - available : 0;
    (*object)["badMemory"] = static_cast<double>(used) / static_cast<double>(total) >
                             kBadLoadFraction;
  }

  MachineState& machine = Machine();
  std::lock_guard<std::mutex> lock(machine.mutex);
  if (!machine.cpu_query_open) {
    if (!system.GetCpuTimes(&machine.cpu_previous)) return;
    machine.cpu_query_open = true;
  }
  platform::CpuTimes now;
  if (!system.GetCpuTimes(&now)) return;
  const platform::CpuTimes previous = machine.cpu_previous;
  machine.cpu_previous = now;
  // Nothing measurable between the two samples (or a counter that went back):
  // no value, as a counter that cannot be formatted.
  if (now.total <= previous.total || now.busy < previous.busy) return;
  const double busy = static_cast<double>(now.busy - previous.busy) /
                      static_cast<double>(now.total - previous.total);
  const bool high = busy > kBadLoadFraction;
  (*object)["badCpu"] = high && machine.cpu_was_high;
  machine.cpu_was_high = high;
}

void ResetSystemDataForTesting() {
  {
    RoleState& roles = Roles();
    std::lock_guard<std::mutex> lock(roles.mutex);
    roles.loaded = false;
    roles.natural_role = kDeviceRoleClient;
    roles.info = DeviceRoleInfo();
  }
  MachineState& machine = Machine();
  std::lock_guard<std::mutex> lock(machine.mutex);
  machine.process_uuid.clear();
  machine.virtual_machine.reset();
  machine.signing = Json::Value(Json::arrayValue);
  machine.unsigned_reported = false;
  machine.host_name.reset();
  machine.cpu_query_open = false;
  machine.cpu_previous = platform::CpuTimes();
  machine.cpu_was_high = false;
}

}  // namespace kelvaron
