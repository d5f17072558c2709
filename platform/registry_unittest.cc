/*
 * Runs the store against real files in a temporary folder that belongs to one test. Some tests
 * write through one store and read through another over the same folder, others plant hive files
 * by hand, so the file format is checked along with the interface. The machine identifier comes
 * from a file the test writes, never from the host.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

class FileRegistryTest : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart. The folder is also cleared beforehand, in
    // case an earlier run with the same id ended without TearDown.
    root_ = fs::temp_directory_path() /
            ("kelvaron_registry_" + std::to_string(getpid()) + "_" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The empty default path turns the machine identifier off, so hives hold just what the test puts
  // there.
  std::unique_ptr<Registry> Open(const std::string& machine_id_path = "") {
    return CreateFileRegistry(root_.string(), machine_id_path);
  }

  fs::path root_;
};

RegistryValue Text(const std::string& text, uint32_t type = kRegSz) {
  RegistryValue value;
  value.type = type;
  value.text = text;
  return value;
}

TEST_F(FileRegistryTest, ValuesSurviveInTheHiveFiles) {
  {
    std::unique_ptr<Registry> registry = Open();
    ASSERT_EQ(registry->CreateKey(RegistryHive::kLocalMachine, "SOFTWARE\\Kelvaron\\Sub"),
              kErrorSuccess);
    RegistryKeyHandle key;
    ASSERT_EQ(registry->OpenKey(RegistryHive::kLocalMachine, "SOFTWARE\\Kelvaron", kKeyAllAccess,
                                &key),
              kErrorSuccess);
    RegistryValue dword;
    dword.type = kRegDword;
    // Does not fit a signed 32-bit integer, so it shows that the number is stored and read as
    // unsigned.
    dword.dword = 0xFFFFFFFF;
    EXPECT_EQ(registry->SetValue(key, "Policy", dword), kErrorSuccess);
    EXPECT_EQ(registry->SetValue(key, "InstallPath", Text("%ProgramFiles%\\K", kRegExpandSz)),
              kErrorSuccess);
    // The empty name is an ordinary member to the store. In the registry's model it is the key's
    // default value.
    EXPECT_EQ(registry->SetValue(key, "", Text("default")), kErrorSuccess);
    ASSERT_EQ(registry->CreateKey(RegistryHive::kCurrentUser, "Software\\Kelvaron"),
              kErrorSuccess);
  }
  // Atomic replacement leaves no temporary behind; the machine's hive is
  // readable by everyone, the user's only by its owner.
  EXPECT_FALSE(fs::exists(root_ / "HKEY_LOCAL_MACHINE.json.tmp"));
  struct stat st;
  ASSERT_EQ(stat((root_ / "HKEY_LOCAL_MACHINE.json").c_str(), &st), 0);
  // open() takes the umask off the requested mode, so this counts on one such as 022 that leaves
  // 0644 whole.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat((root_ / "HKEY_CURRENT_USER.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A new store over the same folder reads everything back, names matched
  // without regard to case.
  std::unique_ptr<Registry> registry = Open();
  RegistryKeyHandle key;
  ASSERT_EQ(registry->OpenKey(RegistryHive::kLocalMachine, "software\\KELVARON", kKeyRead, &key),
            kErrorSuccess);
  RegistryValue value;
  ASSERT_EQ(registry->QueryValue(key, "policy", &value), kErrorSuccess);
  EXPECT_EQ(value.type, kRegDword);
  EXPECT_EQ(value.dword, 0xFFFFFFFFu);
  ASSERT_EQ(registry->QueryValue(key, "INSTALLPATH", &value), kErrorSuccess);
  EXPECT_EQ(value.type, kRegExpandSz);
  EXPECT_EQ(value.text, "%ProgramFiles%\\K");
  ASSERT_EQ(registry->QueryValue(key, "", &value), kErrorSuccess);
  EXPECT_EQ(value.text, "default");
  EXPECT_EQ(registry->QueryValue(key, "Missing", &value), kErrorFileNotFound);
  uint32_t count = 0;
  ASSERT_EQ(registry->CountSubkeys(key, &count), kErrorSuccess);
  // Only Sub counts; the three values of the key do not.
  EXPECT_EQ(count, 1u);
  // Sub was made in the other hive, so finding it here would mean that the hives are mixed up.
  EXPECT_EQ(registry->OpenKey(RegistryHive::kCurrentUser, "Software\\Kelvaron\\Sub", kKeyRead,
                              &key),
            kErrorFileNotFound);
}

TEST_F(FileRegistryTest, AccessMaskIsEnforced) {
  std::unique_ptr<Registry> registry = Open();
  ASSERT_EQ(registry->CreateKey(RegistryHive::kLocalMachine, "A"), kErrorSuccess);
  RegistryKeyHandle read_only;
  ASSERT_EQ(registry->OpenKey(RegistryHive::kLocalMachine, "A", kKeyRead, &read_only),
            kErrorSuccess);
  EXPECT_EQ(registry->SetValue(read_only, "x", Text("1")), kErrorAccessDenied);
  // No value x exists yet, so this also shows that access is tested before the lookup, which would
  // give kErrorFileNotFound.
  EXPECT_EQ(registry->DeleteValue(read_only, "x"), kErrorAccessDenied);
  RegistryKeyHandle write_only;
  ASSERT_EQ(registry->OpenKey(RegistryHive::kLocalMachine, "A", kKeyWrite, &write_only),
            kErrorSuccess);
  EXPECT_EQ(registry->SetValue(write_only, "x", Text("1")), kErrorSuccess);
  RegistryValue value;
  // kKeyWrite (0x20006) contains the set bit 0x2 but not the query bit 0x1.
  EXPECT_EQ(registry->QueryValue(write_only, "x", &value), kErrorAccessDenied);
  // Deletes by the other case; the next call then shows that the value stored as "x" is really
  // gone.
  EXPECT_EQ(registry->DeleteValue(write_only, "X"), kErrorSuccess);
  EXPECT_EQ(registry->DeleteValue(write_only, "x"), kErrorFileNotFound);
}

TEST_F(FileRegistryTest, ValuesOfUnknownShapeReadAsNoType) {
  fs::create_directories(root_);
  // "n" is a bare number and "t" names a type the store does not know. Both pass the check on
  // load, which asks only that "values" is an object.
  std::ofstream(root_ / "HKEY_LOCAL_MACHINE.json")
      << R"({"subkeys": {"A": {"values": {"n": 5, "t": {"type": "REG_BINARY", "data": "00"}}}}})";
  std::unique_ptr<Registry> registry = Open();
  RegistryKeyHandle key;
  ASSERT_EQ(registry->OpenKey(RegistryHive::kLocalMachine, "A", kKeyRead, &key), kErrorSuccess);
  for (const char* name : {"n", "t"}) {
    RegistryValue value;
    EXPECT_EQ(registry->QueryValue(key, name, &value), kErrorSuccess);
    // A fresh RegistryValue starts as kRegSz, so the 0 must come from the query. Success with type
    // 0 sets such a value apart from a missing one.
    EXPECT_EQ(value.type, 0u);
  }
}

TEST_F(FileRegistryTest, CorruptHiveIsReportedAndNotOverwritten) {
  fs::create_directories(root_);
  // Each text breaks a different rule: no JSON at all, a root that is no object, "subkeys" as an
  // array, "values" as a number, and a nested key that is a string. The last fails even when only
  // A is opened, as the whole hive is checked.
  for (const std::string garbage :
       {"{ not json", "[]", R"({"subkeys": []})", R"({"subkeys": {"A": {"values": 5}}})",
        R"({"subkeys": {"A": {"subkeys": {"B": "x"}}}})"}) {
    SCOPED_TRACE(garbage);
    std::ofstream(root_ / "HKEY_LOCAL_MACHINE.json") << garbage;
    std::unique_ptr<Registry> registry = Open();
    RegistryKeyHandle key;
    EXPECT_EQ(registry->OpenKey(RegistryHive::kLocalMachine, "A", kKeyRead, &key), kErrorBadDb);
    // Creating a key loads the hive before storing it, so it has to fail here for the comparison
    // below to hold.
    EXPECT_EQ(registry->CreateKey(RegistryHive::kLocalMachine, "A\\B"), kErrorBadDb);
    std::ifstream in(root_ / "HKEY_LOCAL_MACHINE.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
  }
}

TEST_F(FileRegistryTest, SystemMachineIdAppearsAsTheTelemetryValue) {
  fs::create_directories(root_);
  const fs::path machine_id = root_ / "machine-id";
  std::ofstream(machine_id) << "6f9619ff8b86d011b42d00c04fc964ff\n";
  std::unique_ptr<Registry> registry = Open(machine_id.string());
  RegistryKeyHandle key;
  // Nothing has created this key. It opens because reads of the local machine's hive add it along
  // with the identifier.
  ASSERT_EQ(registry->OpenKey(RegistryHive::kLocalMachine, "SOFTWARE\\Microsoft\\SQMClient",
                              kKeyRead, &key),
            kErrorSuccess);
  RegistryValue value;
  ASSERT_EQ(registry->QueryValue(key, "MachineID", &value), kErrorSuccess);
  EXPECT_EQ(value.text, "{6F9619FF-8B86-D011-B42D-00C04FC964FF}");

  // A value of the hive's own wins over the system's.
  ASSERT_EQ(registry->CreateKey(RegistryHive::kLocalMachine, "SOFTWARE\\Microsoft\\SQMClient"),
            kErrorSuccess);
  ASSERT_EQ(registry->OpenKey(RegistryHive::kLocalMachine, "SOFTWARE\\Microsoft\\SQMClient",
                              kKeyAllAccess, &key),
            kErrorSuccess);
  ASSERT_EQ(registry->SetValue(key, "MachineID", Text("{00000000-0000-0000-0000-000000000001}")),
            kErrorSuccess);
  ASSERT_EQ(registry->QueryValue(key, "MachineID", &value), kErrorSuccess);
  EXPECT_EQ(value.text, "{00000000-0000-0000-0000-000000000001}");

  // A machine-id file that is not 32 hexadecimal digits gives nothing.
  std::ofstream(machine_id) << "not-an-id\n";
  // A fresh root, because the first one now stores a MachineID of its own. Without a valid
  // identifier no part of the path is added either, so the key itself is missing.
  std::unique_ptr<Registry> other = CreateFileRegistry((root_ / "other").string(),
                                                       machine_id.string());
  EXPECT_EQ(other->OpenKey(RegistryHive::kLocalMachine, "SOFTWARE\\Microsoft\\SQMClient",
                           kKeyRead, &key),
            kErrorFileNotFound);
}

TEST_F(FileRegistryTest, ConcurrentWritersLoseNothing) {
  // Separate stores over one folder stand for separate processes.
  Open()->CreateKey(RegistryHive::kLocalMachine, "Shared");
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([this, w] {
      // Each thread has its own store and so its own mutex, which leaves the lock file as the only
      // thing that keeps the writers apart.
      std::unique_ptr<Registry> registry = Open();
      RegistryKeyHandle key;
      registry->OpenKey(RegistryHive::kLocalMachine, "Shared", kKeyAllAccess, &key);
      for (int i = 0; i < 10; ++i) {
        // All 40 names differ, so a missing one means that a writer stored a hive it had loaded
        // before another's change.
        registry->SetValue(key, "w" + std::to_string(w) + "_" + std::to_string(i), Text("v"));
      }
    });
  }
  for (std::thread& t : writers) t.join();
  std::unique_ptr<Registry> registry = Open();
  RegistryKeyHandle key;
  registry->OpenKey(RegistryHive::kLocalMachine, "Shared", kKeyRead, &key);
  for (int w = 0; w < 4; ++w) {
    for (int i = 0; i < 10; ++i) {
      RegistryValue value;
      EXPECT_EQ(registry->QueryValue(key, "w" + std::to_string(w) + "_" + std::to_string(i),
                                     &value),
                kErrorSuccess);
    }
  }
}

}  // namespace
}  // namespace platform
