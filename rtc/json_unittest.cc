/*
 * Runs the member readers over one table that lists what the typed readers should make of each
 * JSON value, then covers non-object payloads, values built without a parser, and ParseJson
 * itself. The table's payloads are parsed with a plain jsoncpp reader, so a change in ParseJson
 * cannot disturb them. Number and string targets are preset to values that no row expects, which
 * is how an untouched target is told from a written one.
 */
#include "rtc/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace rtc {
namespace {

Json::Value Parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text << ": " << errors;
  return value;
}

// What each reader makes of the member "k"; nullopt: not read, the target
// keeps its default.
struct ReaderCase {
  const char* member;  // JSON text of the member's value; nullptr: no member
  std::optional<std::string> str;
  std::optional<int32_t> i32;
  std::optional<uint32_t> u32;
  std::optional<bool> flag;
  std::optional<double> real;
};

constexpr auto kNo = std::nullopt;
constexpr int32_t kIntMin = std::numeric_limits<int32_t>::min();

// The columns differ most for text: "0x10" stops the integer readers at the x, giving 0, but is 16
// as a double, and "2.5e1x" is 2 or 25. Near the limits, 2147483647.5 fails as int32 yet truncates
// to 2147483647 as uint32.
const ReaderCase kReaderCases[] = {
    {nullptr, kNo, kNo, kNo, kNo, kNo},
    // Strings.
    {R"("abc")", "abc", 0, 0u, kNo, 0.0},
    {R"("")", "", 0, 0u, kNo, 0.0},
    {R"("42abc")", "42abc", 42, 42u, kNo, 42.0},
    {R"(" \t-17 ")", " \t-17 ", -17, 4294967279u, kNo, -17.0},
    {R"("-1")", "-1", -1, 4294967295u, kNo, -1.0},
    {R"("+8")", "+8", 8, 8u, kNo, 8.0},
    {R"("- 8")", "- 8", 0, 0u, kNo, 0.0},
    {R"("2.5e1x")", "2.5e1x", 2, 2u, kNo, 25.0},
    {R"("0x10")", "0x10", 0, 0u, kNo, 16.0},
    {R"("99999999999")", "99999999999", 2147483647, 4294967295u, kNo, 99999999999.0},
    {R"("-99999999999")", "-99999999999", kIntMin, 4294967295u, kNo, -99999999999.0},
    {R"("4294967296")", "4294967296", 2147483647, 4294967295u, kNo, 4294967296.0},
    {R"("true")", "true", 0, 0u, true, 0.0},
    {R"("false")", "false", 0, 0u, false, 0.0},
    {R"("True")", "True", 0, 0u, kNo, 0.0},
    {R"("1")", "1", 1, 1u, kNo, 1.0},
    // Literals.
    {"true", "true", 1, 1u, true, 1.0},
    {"false", "false", 0, 0u, false, 0.0},
    {"null", kNo, 0, 0u, false, 0.0},
    // Integers.
    {"0", "0", 0, 0u, false, 0.0},
    {"5", "5", 5, 5u, true, 5.0},
    {"-1", "-1", -1, kNo, true, -1.0},
    {"2147483647", "2147483647", 2147483647, 2147483647u, true, 2147483647.0},
    {"2147483648", "2147483648", kNo, 2147483648u, true, 2147483648.0},
    {"-2147483648", "-2147483648", kIntMin, kNo, true, -2147483648.0},
    {"-2147483649", "-2.14748e+09", kNo, kNo, true, -2147483649.0},
    {"4294967295", "4294967295", kNo, 4294967295u, true, 4294967295.0},
    {"4294967296", "4.29497e+09", kNo, kNo, true, 4294967296.0},
    {"10000000000", "1e+10", kNo, kNo, true, 1e10},
    {"18446744073709551615", "1.84467e+19", kNo, kNo, true, 18446744073709551615.0},
    {"-9223372036854775808", "-9.22337e+18", kNo, kNo, true, -9223372036854775808.0},
    // Reals.
    {"5.0", "5", 5, 5u, true, 5.0},
    {"-0.0", "0", 0, 0u, false, 0.0},
    {"2.5", "2.5", 2, 2u, true, 2.5},
    {"-2.5", "-2.5", -2, kNo, true, -2.5},
    {"0.25", "0.25", 0, 0u, true, 0.25},
    {"3e9", "3000000000", kNo, 3000000000u, true, 3e9},
    {"2147483647.5", "2.14748e+09", kNo, 2147483647u, true, 2147483647.5},
    {"-2147483648.5", "-2.14748e+09", kNo, kNo, true, -2147483648.5},
    {"4294967295.5", "4.29497e+09", kNo, kNo, true, 4294967295.5},
    {"1e300", "1e+300", kNo, kNo, true, 1e300},
    // Containers convert to nothing.
    {"[]", kNo, kNo, kNo, kNo, kNo},
    {"[1]", kNo, kNo, kNo, kNo, kNo},
    {"{}", kNo, kNo, kNo, kNo, kNo},
    {R"({"k":1})", kNo, kNo, kNo, kNo, kNo},
};

// |value| has to be a reference: callers pass the read call and its target in one argument list,
// whose evaluation order is unspecified, and a copy could be taken before the read. T is deduced
// from three arguments, so the preset needs the exact type, such as 77u for uint32_t.
template <typename T>
void ExpectRead(bool read, const T& value, const T& preset, const std::optional<T>& expected) {
  if (expected) {
    EXPECT_TRUE(read);
    EXPECT_EQ(value, *expected);
  } else {
    EXPECT_FALSE(read);
    EXPECT_EQ(value, preset);
  }
}

TEST(JsonTest, MemberReadersFollowTheConversionRules) {
  for (const ReaderCase& c : kReaderCases) {
    // The extra member x keeps the payload a non-empty object even when |member| is null, so the
    // lookup has to go by name.
    const std::string text = c.member ? std::string(R"({"x":7,"k":)") + c.member + "}" : R"({"x":7})";
    SCOPED_TRACE(text);
    const Json::Value payload = Parse(text);

    std::string str = "preset";
    ExpectRead(GetStringFromJsonObject(payload, "k", &str), str, std::string("preset"), c.str);
    int32_t i32 = 77;
    ExpectRead(GetIntFromJsonObject(payload, "k", &i32), i32, 77, c.i32);
    uint32_t u32 = 77;
    ExpectRead(GetUIntFromJsonObject(payload, "k", &u32), u32, 77u, c.u32);
    double real = 77.5;
    ExpectRead(GetDoubleFromJsonObject(payload, "k", &real), real, 77.5, c.real);
    // Both presets, so that an unread flag cannot pass for a written one.
    for (bool preset : {false, true}) {
      bool flag = preset;
      ExpectRead(GetBoolFromJsonObject(payload, "k", &flag), flag, preset, c.flag);
    }

    Json::Value value = "preset";
    // The value reader succeeds for whatever member exists, null and containers included, where
    // the typed readers may refuse.
    EXPECT_EQ(GetValueFromJsonObject(payload, "k", &value), c.member != nullptr);
    EXPECT_EQ(value, c.member ? payload["k"] : Json::Value("preset"));
  }
}

TEST(JsonTest, NonObjectPayloadsReadNothing) {
  // jsoncpp's find() throws on arrays, strings, numbers and booleans, so these payloads show that
  // the type is tested first. The array holds an object with "k", which must not be searched.
  const Json::Value payloads[] = {Json::Value(), Parse(R"([{"k":1}])"), Parse(R"("k")"), Parse("1"), Parse("true")};
  for (const Json::Value& payload : payloads) {
    SCOPED_TRACE(payload.toStyledString());
    std::string str = "preset";
    int32_t i32 = 77;
    uint32_t u32 = 77;
    bool flag = true;
    double real = 77.5;
    Json::Value value = "preset";
    EXPECT_FALSE(GetStringFromJsonObject(payload, "k", &str));
    EXPECT_FALSE(GetIntFromJsonObject(payload, "k", &i32));
    EXPECT_FALSE(GetUIntFromJsonObject(payload, "k", &u32));
    EXPECT_FALSE(GetBoolFromJsonObject(payload, "k", &flag));
    EXPECT_FALSE(GetDoubleFromJsonObject(payload, "k", &real));
    EXPECT_FALSE(GetValueFromJsonObject(payload, "k", &value));
    EXPECT_EQ(str, "preset");
    EXPECT_EQ(i32, 77);
    EXPECT_EQ(u32, 77u);
    EXPECT_TRUE(flag);
    EXPECT_EQ(real, 77.5);
    EXPECT_EQ(value, Json::Value("preset"));
  }
}

TEST(JsonTest, ValuesBuiltInCodeConvertAlike) {
  // Values that never went through the parser, including reals no JSON text
  // can hold.
  int32_t i32 = 77;
  // NaN fails every ordered comparison, so a range check written as "too low or too high" would
  // let it through.
  EXPECT_FALSE(GetIntFromJson(Json::Value(std::nan("")), &i32));
  EXPECT_FALSE(GetIntFromJson(Json::Value(std::numeric_limits<double>::infinity()), &i32));
  EXPECT_EQ(i32, 77);
  uint32_t u32 = 77;
  EXPECT_FALSE(GetUIntFromJson(Json::Value(std::nan("")), &u32));
  // Json::UInt64 and, below, Json::Int64 select the unsigned and signed branches directly, without
  // relying on the type a parser picks.
  EXPECT_TRUE(GetUIntFromJson(Json::Value(Json::UInt64{4294967295u}), &u32));
  EXPECT_EQ(u32, 4294967295u);
  std::string str;
  EXPECT_TRUE(GetStringFromJson(Json::Value(Json::Int64{-5}), &str));
  EXPECT_EQ(str, "-5");
  // The length argument keeps the NUL inside the string; without it the text would end after the
  // a.
  EXPECT_TRUE(GetStringFromJson(Json::Value(std::string("a\0b", 3)), &str));
  EXPECT_EQ(str, std::string("a\0b", 3));
  // Member names may hold any bytes.
  Json::Value object(Json::objectValue);
  object[std::string("a\0b", 3)] = 9;
  i32 = 0;
  EXPECT_TRUE(GetIntFromJsonObject(object, std::string_view("a\0b", 3), &i32));
  EXPECT_EQ(i32, 9);
  // Names are matched over their full length: "a" must not find the three-byte name that starts
  // with it.
  EXPECT_FALSE(GetIntFromJsonObject(object, "a", &i32));
}

}  // namespace
}  // namespace rtc

TEST(JsonTest, ParseJsonNeverThrowsAndRefusesDeepNesting) {
  Json::Value out("untouched");
  std::string error;
  // The rows at 64 and 65 levels are both well formed, so only the depth limit separates them. The
  // row of 100000 opening square brackets must be refused before recursion uses up the stack.
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"a":[1,2,{"b":null}]})", true},
      {std::string(rtc::kMaxJsonDepth, '[') + std::string(rtc::kMaxJsonDepth, ']'), true},
      {std::string(rtc::kMaxJsonDepth + 1, '[') + std::string(rtc::kMaxJsonDepth + 1, ']'), false},
      {std::string(100000, '['), false},
      {std::string(100000, '{'), false},
      {"", false},
      {"{\"a\":", false},
      {std::string("\"a\0b\""), false},
  };
  for (const auto& c : cases) {
    // Cuts the trace to 40 characters, since some rows are 100000 long.
    SCOPED_TRACE(c.text.substr(0, 40));
    Json::Value value("untouched");
    // Clearing keeps an earlier row's message from satisfying the non-empty check.
    error.clear();
    EXPECT_EQ(rtc::ParseJson(c.text, &value, &error), c.ok);
    if (!c.ok) {
      EXPECT_EQ(value, Json::Value("untouched"));
      EXPECT_FALSE(error.empty());
    }
  }
  // ASSERT ends the test on failure, because the next line indexes into the parsed array. There
  // isMember finds b although its value is null.
  ASSERT_TRUE(rtc::ParseJson(R"({"a":[1,2,{"b":null}]})", &out));
  EXPECT_TRUE(out["a"][2].isMember("b"));
}
