/*
 * Pins adapter type names to literal numbers, so renumbering an enumerator fails here as surely as
 * renaming it.
 */
#include "rtc/network_constants.h"

#include <gtest/gtest.h>

namespace rtc {
namespace {

TEST(AdapterTypeToStringTest, NamesEachTypeAndNothingElse) {
  const struct {
    // An int, so that rows can hold values that are no enumerator. AdapterType has int as its
    // fixed underlying type, which keeps the later cast defined even for -1.
    int type;
    const char* name;
  } cases[] = {
      {0, "Unknown"},         {1, "Ethernet"},          {2, "Wifi"},
      {4, "Cellular"},        {8, "VPN"},               {16, "Loopback"},
      {32, "Wildcard"},       {64, "Cellular2G"},       {128, "Cellular3G"},
      {256, "Cellular4G"},    {512, "Cellular5G"},      {1024, "Bluetooth"},
      {2048, "NetworkShare Client"}, {4096, "NetworkShare Host"},
      // Combinations and values outside the table have no name.
      {3, ""}, {1024 | 2048, ""}, {8192, ""}, {-1, ""}, {5000, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AdapterTypeToString(static_cast<AdapterType>(c.type)), c.name) << c.type;
  }
}

}  // namespace
}  // namespace rtc
