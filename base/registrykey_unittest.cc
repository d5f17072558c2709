#include "base/registrykey.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/registrysubkeyiterator.h"
#include "platform/fake_registry.h"

namespace kelvaron {
namespace {

using platform::RegistryHive;

constexpr char kKey[] = "SOFTWARE\\Kelvaron";

class RegistryKeyTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("KELVARON_TEST_ROOT", "C:\\Windows", 1);
    registry_.SetString(RegistryHive::kLocalMachine, kKey, "Plain", "text");
    registry_.SetString(RegistryHive::kLocalMachine, kKey, "Expand", "%KELVARON_TEST_ROOT%\\x",
                        platform::kRegExpandSz);
    registry_.SetString(RegistryHive::kLocalMachine, kKey, "WithNul", std::string("ab\0cd", 5));
    registry_.SetString(RegistryHive::kLocalMachine, kKey, "Longest", std::string(1023, 'a'));
    registry_.SetString(RegistryHive::kLocalMachine, kKey, "TooLong", std::string(1024, 'a'));
    // 1021 euro signs are 3063 bytes of UTF-8 but 1021 characters.
    std::string euros;
    for (int i = 0; i < 1021; ++i) euros += "\xE2\x82\xAC";
    registry_.SetString(RegistryHive::kLocalMachine, kKey, "Euros", euros);
    registry_.SetString(RegistryHive::kLocalMachine, kKey, "ExpandsTooLong",
                        std::string(1000, 'a') + "%KELVARON_TEST_ROOT%%KELVARON_TEST_ROOT%"
                                                 "%KELVARON_TEST_ROOT%",
                        platform::kRegExpandSz);
    registry_.SetDword(RegistryHive::kLocalMachine, kKey, "Number", 7);
  }
  void TearDown() override { unsetenv("KELVARON_TEST_ROOT"); }

  platform::FakeRegistry registry_;
};

TEST_F(RegistryKeyTest, ReadString) {
  RegistryKey key(registry_);
  ASSERT_EQ(key.Open(RegistryHive::kLocalMachine, kKey, platform::kKeyRead), 0u);
  const struct {
    const char* name;
    uint32_t error;
    std::string text;
  } cases[] = {
      {"Plain", 0, "text"},
      {"Expand", 0, "C:\\Windows\\x"},
      {"WithNul", 0, "ab"},
      {"Longest", 0, std::string(1023, 'a')},
      {"TooLong", 234, "unchanged"},
      {"ExpandsTooLong", 234, "unchanged"},
      {"Number", 1012, "unchanged"},
      {"Missing", 2, "unchanged"},
  };
  for (const auto& c : cases) {
    std::string text = "unchanged";
    EXPECT_EQ(key.ReadString(c.name, &text), c.error) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
  }
  std::string euros;
  EXPECT_EQ(key.ReadString("Euros", &euros), 0u);
  EXPECT_EQ(euros.size(), 3063u);
}

TEST_F(RegistryKeyTest, FailedOpenKeepsTheKeyHeld) {
  RegistryKey key(registry_);
  EXPECT_EQ(key.ReadString("Plain", nullptr), platform::kErrorInvalidHandle);
  ASSERT_EQ(key.Open(RegistryHive::kLocalMachine, kKey,
                     platform::kKeyRead | platform::kKeyWow64_64Key),
            0u);
  EXPECT_EQ(key.wow64_view(), platform::kKeyWow64_64Key);
  EXPECT_EQ(key.Open(RegistryHive::kLocalMachine, "SOFTWARE\\Missing", platform::kKeyRead), 2u);
  std::string text;
  EXPECT_EQ(key.ReadString("Plain", &text), 0u);
  EXPECT_EQ(text, "text");
  EXPECT_EQ(key.wow64_view(), platform::kKeyWow64_64Key);
  key.Close();
  EXPECT_FALSE(key.IsOpen());
  EXPECT_FALSE(key.HasValue("Plain"));
}

TEST_F(RegistryKeyTest, WriteAndDelete) {
  RegistryKey key(registry_);
  ASSERT_EQ(key.Open(RegistryHive::kLocalMachine, kKey, platform::kKeyAllAccess), 0u);
  EXPECT_EQ(key.WriteDword("Once", 1), 0u);
  EXPECT_TRUE(key.HasValue("Once"));
  key.WriteString("Name", "K\xC3\xA4lvaron");
  std::string text;
  EXPECT_EQ(key.ReadString("Name", &text), 0u);
  EXPECT_EQ(text, "K\xC3\xA4lvaron");
  EXPECT_EQ(key.DeleteValue("Once"), 0u);
  EXPECT_FALSE(key.HasValue("Once"));
  EXPECT_EQ(key.DeleteValue("Once"), 2u);

  RegistryKey read_only(registry_);
  ASSERT_EQ(read_only.Open(RegistryHive::kLocalMachine, kKey, platform::kKeyRead), 0u);
  EXPECT_EQ(read_only.WriteDword("Once", 1), platform::kErrorAccessDenied);
}

TEST(ExpandEnvironmentVariablesTest, Table) {
  setenv("KELVARON_A", "alpha", 1);
  unsetenv("KELVARON_UNSET");
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"%KELVARON_A%", "alpha"},
      {"x%KELVARON_A%y%KELVARON_A%z", "xalphayalphaz"},
      {"%KELVARON_UNSET%", "%KELVARON_UNSET%"},
      {"%KELVARON_UNSET%KELVARON_A%", "%KELVARON_UNSETalpha"},
      {"100%", "100%"},
      {"%%", "%%"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandEnvironmentVariables(c.in), c.out) << c.in;
  unsetenv("KELVARON_A");
}

TEST(RegistrySubkeyIteratorTest, WalksFromTheLastToTheFirst) {
  platform::FakeRegistry registry;
  for (const char* name : {"0000", "0001", "0002"}) {
    registry.SetDword(RegistryHive::kLocalMachine, std::string("Class\\") + name, "x", 1);
  }
  registry.CreateKey(RegistryHive::kLocalMachine, "Empty");

  RegistrySubkeyIterator it(RegistryHive::kLocalMachine, "Class", registry);
  std::vector<std::string> names;
  for (; it.Valid(); it.Next()) names.push_back(it.Name());
  EXPECT_EQ(names, (std::vector<std::string>{"0002", "0001", "0000"}));
  EXPECT_FALSE(it.Next());
  EXPECT_EQ(it.Name(), "");

  EXPECT_FALSE(RegistrySubkeyIterator(RegistryHive::kLocalMachine, "Empty", registry).Valid());
  EXPECT_FALSE(RegistrySubkeyIterator(RegistryHive::kLocalMachine, "Missing", registry).Valid());
}

}  // namespace
}  // namespace kelvaron
