#ifndef SDK_RECORDS_RECORDSTEST_H_
#define SDK_RECORDS_RECORDSTEST_H_

#include <gtest/gtest.h>
#include <json/value.h>

#include <string>

#include "sdk/kelvaron_sdk.h"
#include "sdk/records/jsonconvert.h"

// What the records' tests share: report text parsed as the connection
// parses it, and a writer's text released as callers release it.
namespace kelvaronsdk {
namespace testing {

inline Json::Value Parse(const std::string& text) {
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(ParseJson(text, &value, &errors)) << text << ": " << errors;
  return value;
}

inline std::string Text(char* json) {
  std::string out = json ? json : "(null)";
  KelvaronSDK_freeString(json);
  return out;
}

}  // namespace testing
}  // namespace kelvaronsdk

#endif  // SDK_RECORDS_RECORDSTEST_H_
