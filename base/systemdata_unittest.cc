#include "base/systemdata.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "platform/fake_registry.h"
#include "platform/fake_systeminfo.h"

namespace kelvaron {
namespace {

// A settings document with the store's habits: a lock callers take, and a
// count of the saves asked for.
class FakeRoleSettings : public DeviceRoleSettings {
 public:
  void WithDocument(const std::function<void(Json::Value&)>& fn) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    fn(document);
  }
  void Save() override { ++saves; }

  Json::Value document = Json::Value(Json::objectValue);
  int saves = 0;

 private:
  std::recursive_mutex mutex_;
};

class SystemDataTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetSystemDataForTesting();
    SetDeviceRoleSettings(&settings_);
  }
  void TearDown() override {
    SetDeviceRoleSettings(nullptr);
    ResetSystemDataForTesting();
  }

  FakeRoleSettings settings_;
  platform::FakeSystemInfo system_;
  platform::ScopedDefaultSystemInfo scoped_system_{&system_};
  platform::FakeRegistry registry_;
  platform::ScopedDefaultRegistry scoped_registry_{&registry_};
};

TEST_F(SystemDataTest, RoleNames) {
  const struct {
    int role;
    const char* text;
  } cases[] = {{0, "client"}, {1, "router"}, {2, "tallwick"}, {3, "client"}, {-1, "client"}};
  for (const auto& c : cases) EXPECT_EQ(DeviceRoleToString(c.role), c.text) << c.role;
  EXPECT_EQ(ParseDeviceRole("router"), 1);
  EXPECT_EQ(ParseDeviceRole("tallwick"), 2);
  EXPECT_EQ(ParseDeviceRole("Router"), 0);
  EXPECT_EQ(ParseDeviceRole(""), 0);
}

TEST_F(SystemDataTest, FirstStartWritesTheNaturalRole) {
  settings_.document["device_role_override"] = "router";
  EXPECT_EQ(GetDeviceRole(), "router");
  EXPECT_TRUE(IsRouterRole());
  EXPECT_EQ(settings_.document["device_role_natural"], "client");
  EXPECT_EQ(settings_.saves, 1);
  // Cached until refreshed.
  settings_.document["device_role_override"] = "tallwick";
  EXPECT_EQ(GetDeviceRole(), "router");
}

TEST_F(SystemDataTest, NaturalRoleWinsOverTheOverride) {
  settings_.document["device_role_natural"] = "router";
  settings_.document["device_role_override"] = "tallwick";
  EXPECT_EQ(GetDeviceRoleInfo().role, kDeviceRoleRouter);
  EXPECT_EQ(settings_.saves, 0);
  EXPECT_EQ(GetDeviceVendor(), "");
  EXPECT_EQ(GetDeviceModel(), "");
}

TEST_F(SystemDataTest, OverrideNeverBecomesTheNaturalRole) {
  settings_.document["device_role_natural"] = "client";
  settings_.document["device_role_override"] = "router";
  EXPECT_EQ(GetDeviceRole(), "router");
  EXPECT_EQ(GetDeviceRole(true), "router");
  EXPECT_EQ(settings_.document["device_role_natural"], "client");
  EXPECT_EQ(settings_.saves, 0);
  // Taking the override away returns the device to its own role.
  settings_.document.removeMember("device_role_override");
  EXPECT_EQ(GetDeviceRole(true), "client");
}

TEST_F(SystemDataTest, LearnedRoleIsKeptAndWrittenBack) {
  settings_.document["device_role_natural"] = "tallwick";
  EXPECT_EQ(GetDeviceRole(), "tallwick");
  // Changed behind the service's back: the role it has is written again.
  settings_.document["device_role_natural"] = "client";
  EXPECT_EQ(GetDeviceRole(true), "tallwick");
  EXPECT_EQ(settings_.document["device_role_natural"], "tallwick");
  EXPECT_EQ(settings_.saves, 1);

  // An unknown word is role 0 and is left as it is.
  ResetSystemDataForTesting();
  settings_.saves = 0;
  settings_.document["device_role_natural"] = "toaster";
  EXPECT_EQ(GetDeviceRole(true), "client");
  EXPECT_EQ(settings_.document["device_role_natural"], "toaster");
  EXPECT_EQ(settings_.saves, 0);
}

TEST_F(SystemDataTest, NoSettingsStoreMeansClient) {
  SetDeviceRoleSettings(nullptr);
  EXPECT_EQ(GetDeviceRole(true), "client");
}

TEST_F(SystemDataTest, OperatingSystem) {
  const struct {
    bool windows;
    uint32_t major, minor, build;
    const char* platform;
  } cases[] = {
      {true, 10, 0, 19045, "win10"}, {true, 10, 0, 22000, "win11"}, {true, 10, 0, 22631, "win11"},
      {true, 6, 3, 9600, "win"},     {true, 11, 0, 0, "win11"},     {false, 6, 1, 0, "linux"},
  };
  for (const auto& c : cases) {
    const platform::OsVersion version{c.windows, c.major, c.minor, c.build};
    EXPECT_EQ(OsPlatformFor(version, "Linux"), c.platform) << c.major << "." << c.build;
  }
  EXPECT_TRUE(VersionAtLeast({true, 10, 0, 15063}, 10, 0, 15063));
  EXPECT_FALSE(VersionAtLeast({true, 10, 0, 15062}, 10, 0, 15063));
  EXPECT_TRUE(VersionAtLeast({true, 10, 1, 0}, 10, 0, 15063));

  system_.os_version = {false, 6, 1, 0};
  EXPECT_EQ(GetOsVersion(), "6.1 (0)");
  EXPECT_EQ(GetOsPlatform(), "linux");
  EXPECT_EQ(GetPlatformName(), "Linux");
  EXPECT_FALSE(IsWindowsVersionOrGreater(5, 0, 0));
  system_.os_version = {true, 10, 0, 22631};
  EXPECT_EQ(GetOsVersion(), "10.0 (22631)");
  EXPECT_TRUE(IsWindows11OrGreater());
  EXPECT_EQ(GetArchitecture(), "x86_64");
}

TEST_F(SystemDataTest, MachineUuid) {
  constexpr char kKey[] = "SOFTWARE\\Microsoft\\SQMClient";
  // No key at all: the per-process identifier, the same on every call.
  const std::string process = GetMachineUuid();
  EXPECT_TRUE(IsValidUuid(process));
  EXPECT_EQ(GetMachineUuid(), process);
  EXPECT_EQ(GetProcessUuid(), process);

  const struct {
    std::string stored;
    std::string expected;
  } cases[] = {
      {"{6F9619FF-8B86-D011-B42D-00C04FC964FF}", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
      {"6f9619ff-8b86-d011-b42d-00c04fc964ff", "6f9619ff-8b86-d011-b42d-00c04fc964ff"},
      {"{00000000-0000-0000-0000-000000000000}", process},
      {"{}", process},
      {"{6F9619FF-8B86-D011-B42D-00C04FC964FF", process},
      {"{" + std::string(1100, 'A') + "}", process},
  };
  for (const auto& c : cases) {
    registry_.SetString(platform::RegistryHive::kLocalMachine, kKey, "MachineID", c.stored);
    EXPECT_EQ(GetMachineUuid(), c.expected) << c.stored.substr(0, 40);
  }
  registry_.SetDword(platform::RegistryHive::kLocalMachine, kKey, "MachineID", 5);
  EXPECT_EQ(GetMachineUuid(), process);
}

TEST_F(SystemDataTest, UuidChecks) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"6F9619FF-8B86-D011-B42D-00C04FC964FF", true},
      {"6f9619ff-8b86-d011-b42d-00c04fc964ff", true},
      {"00000000-0000-0000-0000-000000000001", true},
      {"00000000-0000-0000-0000-000000000000", false},
      {"6F9619FF-8B86-D011-B42D-00C04FC964F", false},
      {"6F9619FF-8B86-D011-B42D-00C04FC964FFF", false},
      {"6F9619FF8B86-D011-B42D-00C04FC964FF-", false},
      {"6F9619FF-8B86-D011-B42D-00C04FC964FG", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUuid(c.text), c.valid) << c.text;

  // Lower-case 8-4-4-4-12, version 4, variant 10.
  auto well_formed = [](const std::string& uuid) {
    if (uuid.size() != 36 || uuid[14] != '4' || std::string("89ab").find(uuid[19]) == std::string::npos) {
      return false;
    }
    for (size_t i = 0; i < uuid.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (uuid[i] == '-')) return false;
      if (!dash && std::string("0123456789abcdef").find(uuid[i]) == std::string::npos) return false;
    }
    return true;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string uuid = GenerateUuid();
    EXPECT_TRUE(well_formed(uuid)) << uuid;
    EXPECT_TRUE(IsValidUuid(uuid));
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST_F(SystemDataTest, VirtualMachine) {
  using platform::ProbeAnswer;
  const struct {
    bool model_ok;
    const char* model;
    ProbeAnswer hypervisor;
    bool answer;
    bool cached;
  } cases[] = {
      {true, "VirtualBox", ProbeAnswer::kNo, true, true},
      {true, "Virtual Machine", ProbeAnswer::kFailed, true, true},
      {true, "VMware Virtual Platform", ProbeAnswer::kNo, true, true},
      {true, "VMware Virtual Platform ", ProbeAnswer::kNo, false, true},
      {true, "Standard PC", ProbeAnswer::kYes, true, true},
      {true, "Standard PC", ProbeAnswer::kNo, false, true},
      {false, "", ProbeAnswer::kNo, false, false},
      {true, "Standard PC", ProbeAnswer::kFailed, false, false},
      {false, "", ProbeAnswer::kYes, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    ResetSystemDataForTesting();
    system_.model_ok = c.model_ok;
    system_.model = c.model;
    system_.hypervisor = c.hypervisor;
    system_.model_calls = 0;
    EXPECT_EQ(IsVirtualMachine(), c.answer);
    EXPECT_EQ(IsVirtualMachine(), c.answer);
    EXPECT_EQ(system_.model_calls, c.cached ? 1 : 2);
  }
}

TEST_F(SystemDataTest, EnvironmentDocument) {
  system_.os_version = {false, 6, 1, 0};
  system_.model = "VirtualBox";
  registry_.SetString(platform::RegistryHive::kLocalMachine, "SOFTWARE\\Microsoft\\SQMClient",
                      "MachineID", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
  settings_.document["device_role_natural"] = "router";
  const Json::Value document = BuildEnvironmentJson();
  ASSERT_EQ(document.size(), 1u);
  const Json::Value& environment = document["environment"];
  EXPECT_EQ(environment.size(), 8u);
  EXPECT_EQ(environment["osVersion"], "6.1 (0)");
  EXPECT_EQ(environment["architecture"], "x86_64");
  EXPECT_EQ(environment["uuid"], "6F9619FF-8B86-D011-B42D-00C04FC964FF");
  EXPECT_EQ(environment["isVM"], true);
  EXPECT_EQ(environment["osPlatform"], "linux");
  EXPECT_EQ(environment["platform"], "Linux");
  EXPECT_EQ(environment["role"], "router");
  EXPECT_EQ(environment["vendor"], "");
}

TEST_F(SystemDataTest, SigningInfo) {
  // An executable that does not verify leaves the value as it was, and the
  // next call asks again.
  Json::Value signature = "previous";
  BuildSigningInfoJson(&signature);
  BuildSigningInfoJson(&signature);
  EXPECT_EQ(signature, "previous");
  EXPECT_EQ(system_.signer_calls, 2);

  system_.signer.verified = true;
  system_.signer.certificate = "abc";  // stands for the DER bytes
  BuildSigningInfoJson(&signature);
  ASSERT_TRUE(signature.isArray());
  ASSERT_EQ(signature.size(), 1u);
  EXPECT_EQ(signature[0], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Json::Value other;
  BuildSigningInfoJson(&other);
  EXPECT_EQ(other, signature);
  EXPECT_EQ(system_.signer_calls, 3);
}

TEST_F(SystemDataTest, Hostname) {
  system_.host_name = "pc-1.corp.example.com";
  EXPECT_EQ(GetHostname(), "pc-1");
  system_.host_name = "other";
  EXPECT_EQ(GetHostname(), "pc-1");  // kept for the process
  EXPECT_EQ(system_.host_name_calls, 1);

  ResetSystemDataForTesting();
  EXPECT_EQ(GetHostname(), "other");
  ResetSystemDataForTesting();
  system_.host_name_error = EPERM;
  EXPECT_EQ(GetHostname(), "unknown");
  ResetSystemDataForTesting();
  system_.host_name_error = 0;
  system_.host_name = "";
  EXPECT_EQ(GetHostname(), "unknown");
}

TEST_F(SystemDataTest, LoadFlags) {
  system_.memory_total = 1000;
  system_.memory_available = 50;
  // 95% busy between any two samples.
  system_.cpu_step = {95, 100};
  Json::Value flags(Json::objectValue);
  AddSystemLoadFlags(&flags);
  EXPECT_EQ(flags["badMemory"], true);
  EXPECT_EQ(flags["badCpu"], false);  // one busy interval is not enough
  AddSystemLoadFlags(&flags);
  EXPECT_EQ(flags["badCpu"], true);

  system_.cpu_step = {50, 100};
  system_.AdvanceCpu(50, 50);  // the interval up to the next sample: 50% busy
  system_.memory_available = 100;  // exactly 90%: not more
  flags = Json::Value(Json::objectValue);
  AddSystemLoadFlags(&flags);
  EXPECT_EQ(flags["badMemory"], false);
  EXPECT_EQ(flags["badCpu"], false);

  // Facts that cannot be read leave their flag out.
  system_.memory_ok = false;
  system_.cpu_ok = false;
  flags = Json::Value(Json::objectValue);
  AddSystemLoadFlags(&flags);
  EXPECT_FALSE(flags.isMember("badMemory"));
  EXPECT_FALSE(flags.isMember("badCpu"));

  // No time between two samples gives no value either.
  system_.cpu_ok = true;
  system_.cpu_step = {0, 0};
  AddSystemLoadFlags(&flags);  // takes up what passed while reads failed
  flags = Json::Value(Json::objectValue);
  AddSystemLoadFlags(&flags);
  EXPECT_FALSE(flags.isMember("badCpu"));
}

}  // namespace
}  // namespace kelvaron
