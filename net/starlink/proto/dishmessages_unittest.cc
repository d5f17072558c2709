// The dish API messages against bytes written out by hand from the wire
// rules: what the poller sends must be exactly these bytes, and what a dish
// may send (older or newer fields, unpacked arrays, long varints) must parse.

#include <gtest/gtest.h>

#include <string>

#include "net/starlink/proto/device.pb.h"
#include "tests/fakedish/fakedish.h"

namespace kelvaron {
namespace {

namespace device = SpaceX::API::Device;
using fakedish::FakeDish;

TEST(DishMessagesTest, RequestsSerialiseToTheirBytes) {
  const struct {
    const char* name;
    void (*select)(device::Request*);
    const char* bytes;
  } rows[] = {
      {"status", [](device::Request* r) { r->mutable_get_status(); }, "08 01 E2 3E 00"},
      {"config", [](device::Request* r) { r->mutable_dish_get_config(); }, "08 01 DA 7D 00"},
      {"map", [](device::Request* r) { r->mutable_dish_get_obstruction_map(); }, "08 01 C2 7D 00"},
      {"reboot", [](device::Request* r) { r->mutable_reboot(); }, "08 01 CA 3E 00"},
      {"stow", [](device::Request* r) { r->mutable_dish_stow()->set_unstow(false); }, "08 01 92 7D 00"},
      {"unstow", [](device::Request* r) { r->mutable_dish_stow()->set_unstow(true); }, "08 01 92 7D 02 08 01"},
      {"sleep 1320+60",
       [](device::Request* r) {
         r->mutable_dish_power_save()->set_start_minutes(1320);
         r->mutable_dish_power_save()->set_duration_minutes(60);
         r->mutable_dish_power_save()->set_enabled(true);
       },
       "08 01 EA 7D 07 08 A8 0A 10 3C 18 01"},
      {"sleep off",
       [](device::Request* r) {
         r->mutable_dish_power_save()->set_start_minutes(0);
         r->mutable_dish_power_save()->set_duration_minutes(1);
         r->mutable_dish_power_save()->set_enabled(false);
       },
       "08 01 EA 7D 02 10 01"},
  };
  for (const auto& row : rows) {
    device::Request request;
    request.set_id(1);
    row.select(&request);
    EXPECT_EQ(FakeDish::ToHex(request.SerializeAsString()), row.bytes) << row.name;
  }
}

// What a dish may send: each parses (or fails as a whole) and, written again,
// gives |rewritten| (the same bytes unless given).
TEST(DishMessagesTest, AnswersAsADishMaySendThem) {
  const struct {
    const char* name;
    const char* bytes;
    bool parses;
    const char* rewritten;  // nullptr: the input
    void (*check)(const device::Response&);
  } rows[] = {
      {"empty", "", true, nullptr,
       [](const device::Response& r) {
         EXPECT_EQ(r.api_version(), 0u);
         EXPECT_EQ(r.response_case(), device::Response::RESPONSE_NOT_SET);
       }},
      {"old dish with a status", "18 22 A2 7D 00", true, nullptr,
       [](const device::Response& r) {
         EXPECT_EQ(r.api_version(), 34u);
         EXPECT_TRUE(r.has_dish_get_status());
       }},
      {"unknown member 2005 kept", "18 23 AA 7D 00", true, nullptr,
       [](const device::Response& r) { EXPECT_EQ(r.response_case(), device::Response::RESPONSE_NOT_SET); }},
      {"alerts field 13 kept", "A2 7D 05 EA 3E 02 68 01", true, nullptr,
       [](const device::Response& r) { EXPECT_TRUE(r.dish_get_status().has_alerts()); }},
      {"config fields 1 to 3 kept", "DA 7D 0A 0A 08 08 01 10 02 18 03 30 01", true,
       "DA 7D 0A 0A 08 30 01 08 01 10 02 18 03",  // unknown fields go last
       [](const device::Response& r) {
         const device::DishConfig& c = r.dish_get_config().dish_config();
         EXPECT_TRUE(c.sleep_schedule_enabled());
         EXPECT_EQ(c.sleep_schedule_start_minutes(), 0u);
       }},
      {"snr one value per record", "C2 7D 0E 08 01 10 02 1D 00 00 00 3F 1D 00 00 80 3F", true,
       "C2 7D 0E 08 01 10 02 1A 08 00 00 00 3F 00 00 80 3F",
       [](const device::Response& r) {
         const device::DishGetObstructionMapResponse& m = r.dish_get_obstruction_map();
         ASSERT_EQ(m.snr_size(), 2);
         EXPECT_EQ(m.snr(0), 0.5f);
         EXPECT_EQ(m.snr(1), 1.0f);
       }},
      {"history one value per record", "B2 7D 06 CD 3E 00 00 80 3F", true, "B2 7D 07 CA 3E 04 00 00 80 3F",
       [](const device::Response& r) { EXPECT_EQ(r.dish_get_history().field_1001_size(), 1); }},
      {"outage cause -1 in ten bytes", "A2 7D 0E B2 3F 0B 08 FF FF FF FF FF FF FF FF FF 01", true, nullptr,
       [](const device::Response& r) {
         EXPECT_EQ(static_cast<int>(r.dish_get_status().outage().cause()), -1);
         EXPECT_EQ(device::OutageCause_Name(-1), "");
       }},
      {"config then status: the status wins", "DA 7D 00 A2 7D 00", true, "A2 7D 00",
       [](const device::Response& r) { EXPECT_EQ(r.response_case(), device::Response::kDishGetStatus); }},
      {"invalid UTF-8 in the status text", "12 03 12 01 FF", false, nullptr, nullptr},
      {"invalid UTF-8 in a router name", "A2 7D 04 82 41 01 FF", false, nullptr, nullptr},
      {"truncated", "A2 7D 05 00", false, nullptr, nullptr},
      {"length past the end", "0A", false, nullptr, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    device::Response response;
    const std::string bytes = FakeDish::FromHex(row.bytes);
    ASSERT_EQ(response.ParseFromString(bytes), row.parses);
    if (!row.parses) continue;
    row.check(response);
    EXPECT_EQ(FakeDish::ToHex(response.SerializeAsString()), row.rewritten ? row.rewritten : row.bytes);
  }
}

TEST(DishMessagesTest, OutageCauseNames) {
  EXPECT_EQ(device::OutageCause_Name(0), "UNKNOWN");
  EXPECT_EQ(device::OutageCause_Name(11), "SLEEPING");
  EXPECT_EQ(device::OutageCause_Name(12), "MOVING_WHILE_NOT_ALLOWED");
  EXPECT_EQ(device::OutageCause_Name(13), "");
  // Only the all-zero pattern counts as zero: -0.0 is written.
  device::DishGetStatusResponse status;
  status.set_latency_ms(-0.0f);
  EXPECT_FALSE(status.SerializeAsString().empty());
  status.set_latency_ms(0.0f);
  EXPECT_TRUE(status.SerializeAsString().empty());
}

}  // namespace
}  // namespace kelvaron
