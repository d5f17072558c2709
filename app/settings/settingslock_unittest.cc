/*
 * Checks which settings requests SettingsLock refuses and which controller messages it posts, with
 * a recording handler standing in for the controller and a map-backed delegate for the network
 * monitor. Documents are written straight into the store or passed to an Apply method; the main
 * thread is then run and the received messages are compared as text, in order of arrival. Lock
 * checks take another path: a hand-built message goes to CheckSettingLock and its returned code is
 * compared. The store is a singleton with a static save handler, so the fixture installs and
 * removes both around each test.
 */
#include "app/settings/settingslock.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/apptestutil.h"
#include "app/controller/controllermessages.h"
#include "app/controller/messagedata.h"
#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "platform/fake_dataprotection.h"
#include "rtc/fake_clock.h"
#include "rtc/thread.h"
#include "webrtc/netmon/networktypes.h"

namespace kelvaron {
namespace {

using testing_util::ParseJsonText;
using testing_util::RecordingMessageHandler;

namespace keys = settings_keys;

// Answers network queries from a map the test fills and records the reports. Because std::map
// iterates in key order, ids come back sorted, which lets tests expect cell-1 before cell-2.
class FakeDelegate : public SettingsLockDelegate {
 public:
  std::vector<std::string> GetNetworkGuidsOfType(int type_bits) override {
    std::vector<std::string> ids;
    for (const auto& [id, type] : networks) {
      // Equality, not a bit mask: the interface asks for networks whose type is exactly the given
      // bits.
      if (type == type_bits) ids.push_back(id);
    }
    return ids;
  }
  int GetNetworkType(const std::string& network_id) override {
    auto it = networks.find(network_id);
    // 0 is the interface's value for an unknown network; the "nowhere" id of the last test takes
    // this path.
    return it == networks.end() ? 0 : it->second;
  }
  void ReportSettingsError(const std::string& setting, int type, const std::string& msg) override {
    errors.push_back(setting + " " + std::to_string(type) + " " + msg);
  }
  void ReportDefaultKelvaronSettings() override { ++default_reports; }

  std::map<std::string, int> networks;
  std::vector<std::string> errors;
  int default_reports = 0;
};

// One received message as text: id, then its data.
std::string Describe(const RecordingMessageHandler::Received& r) {
  // A message whose data is null or of a type not listed below is described by its id alone, as in
  // "446". dynamic_cast on a null pointer yields null, so messages without data need no separate
  // check.
  std::ostringstream out;
  out << r.id;
  rtc::MessageData* data = r.data.get();
  Json::StreamWriterBuilder compact;
  // An empty indentation makes the writer put the JSON on one line without spaces, so expectations
  // can be written as {"a":1}.
  compact["indentation"] = "";
  if (auto* d = dynamic_cast<ValueMessageData*>(data)) {
    // The type prefix is part of the comparison: "399 double:30" and "399 uint:30" would be
    // different results, so a test also pins the type a value is posted with.
    if (d->is_bool()) out << " bool:" << (d->bool_value() ? "true" : "false");
    if (d->is_uint()) out << " uint:" << d->uint_value();
    // Default stream formatting drops a zero fraction, so 30.0 reads "30" while 70.5 reads "70.5".
    if (d->is_double()) out << " double:" << d->double_value();
  } else if (auto* d = dynamic_cast<StringMessageData*>(data)) {
    out << " text:" << d->data();
  } else if (auto* d = dynamic_cast<StringBoolMessageData*>(data)) {
    out << " " << d->text << "," << (d->value ? "true" : "false");
  } else if (auto* d = dynamic_cast<StringPairMessageData*>(data)) {
    // The comma is written even when the second text is empty, hence expectations such as "330
    // user,".
    out << " " << d->first << "," << d->second;
  } else if (auto* d = dynamic_cast<JsonMessageData*>(data)) {
    out << " json:" << Json::writeString(compact, d->json);
  } else if (auto* d = dynamic_cast<JsonMergeMessageData*>(data)) {
    out << " merge:" << (d->merge ? "true" : "false") << ":" << Json::writeString(compact, d->settings);
  } else if (auto* d = dynamic_cast<StringIntPairMessageData*>(data)) {
    out << " " << d->text << "," << d->first << "," << d->second;
  } else if (auto* d = dynamic_cast<NetworkIntMessageData*>(data)) {
    out << " " << d->network_id << "," << d->value;
  } else if (auto* d = dynamic_cast<NetworkLimitMessageData*>(data)) {
    out << " " << d->network_id << "," << d->limit << "," << d->value;
  }
  return out.str();
}

// Owns what SettingsLock only points to: the store's lifetime, the main thread, the controller and
// the delegate. Members are destroyed in reverse order of declaration, so the main thread goes
// before the fake clock it runs on.
class SettingsLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    // Installed before the store is obtained, so a save is counted from the start. Returning true
    // reports the save as successful.
    SettingsStore::SetSaveHandler([this](bool) {
      ++saves_;
      return true;
    });
    store_ = SettingsStore::GetInstance(folder_.File("settings.txt"), "");
    SetMember(keys::kSettingsVersion, 5);
    // Two cellular networks show that one per-adapter entry yields a message for each matching
    // network. The share host and VPN networks cover adapter types beyond the common three.
    delegate_.networks = {{"eth-1", kAdapterTypeEthernet},   {"wifi-1", kAdapterTypeWifi},
                          {"cell-1", kAdapterTypeCellular},  {"cell-2", kAdapterTypeCellular},
                          {"host-1", kAdapterTypeNetworkShareHost}, {"vpn-1", kAdapterTypeVpn}};
    lock_ = std::make_unique<SettingsLock>(store_, main_.thread(), &controller_, &delegate_);
  }
  // The lock holds a raw store pointer, so it goes first. The save handler captures this fixture
  // but is registered statically, so it must be removed before the fixture dies.
  void TearDown() override {
    lock_.reset();
    SettingsStore::SetSaveHandler(nullptr);
    SettingsStore::DestroyInstance();
  }

  // Writes the store directly under its lock and posts nothing, so a test can prepare state
  // without adding to what Posted() returns.
  void SetMember(const char* key, const Json::Value& value) {
    rtc::CritScope cs(store_->lock());
    (*store_)[key] = value;
  }
  Json::Value GetMember(const char* key) {
    rtc::CritScope cs(store_->lock());
    // The return value is copied while the lock is still held; the caller then works on its own
    // copy.
    return (*store_)[key];
  }

  // What the controller received since the last call.
  std::vector<std::string> Posted() {
    // Changes are posted rather than made during the call, so the main thread has to run before
    // the controller has anything. Advancing by 0 delivers the pending messages without moving the
    // time.
    clock_.AdvanceTime(0);
    std::vector<std::string> posted;
    for (const auto& r : controller_.received()) posted.push_back(Describe(r));
    // Cleared so that the next call reports only later messages; tests rely on this to compare one
    // step at a time.
    controller_.clear();
    return posted;
  }
  std::vector<std::string> ApplyAlways(const std::string& document) {
    // APPLY_ALWAYS with no previous document and no restoring leaves just the conversion of an
    // entry into its message, independent of earlier documents.
    lock_->ApplyDefaultKelvaronSettings(ParseJsonText(document), APPLY_ALWAYS, false, Json::Value());
    return Posted();
  }

  // A settings request as the local API (or another source file) posts it.
  static rtc::Message Request(uint32_t id, rtc::MessageData* data, const char* file = "app/kelvaron_api.cc") {
    rtc::Message msg;
    // The file name alone marks a message as a user request: it counts as one when the name
    // contains "kelvaron_api", with or without a directory before it.
    msg.posted_from = rtc::Location("handler", file, 10);
    msg.message_id = id;
    msg.pdata = data;
    return msg;
  }
  int Check(uint32_t id, rtc::MessageData* data, int type_bits = 0, const char* file = "app/kelvaron_api.cc") {
    rtc::Message msg = Request(id, data, file);
    const int code = lock_->CheckSettingLock(msg, type_bits);
    // The check does not take over the data, so it is freed here; callers can pass a new object
    // inline. Deleting null is harmless for the requests that carry none.
    delete msg.pdata;
    return code;
  }

  // The store writes both copies when it goes: never with the machine's key.
  platform::FakeDataProtection protection_;
  // Declared after protection_, which it points to, so the default is restored before that object
  // is destroyed. It stays in force through TearDown, where the store is destroyed.
  platform::ScopedDefaultDataProtection scoped_protection_{&protection_};
  rtc::ScopedFakeClock clock_;
  rtc::AutoThread main_;
  RecordingMessageHandler controller_;
  testing_util::ScopedTempFolder folder_;
  SettingsStore* store_ = nullptr;
  FakeDelegate delegate_;
  std::unique_ptr<SettingsLock> lock_;
  int saves_ = 0;
};

TEST_F(SettingsLockTest, LockTable) {
  SetMember(keys::kDefaultKelvaronSettings, ParseJsonText(R"({
    "killswitch": {"locked": true, "value": true},
    "dnsleak": {"locked": false, "value": true},
    "crashReports": {"value": false},
    "priorities": {"Cellular": {"locked": true, "value": "backup"}, "Unknown": {"locked": false, "value": "never"}}
  })"));
  // An account lock counts only for a setting the team document names as well: dnsleak is in both
  // and gives 12, ipleak is only here and gives 0. killswitch is locked in both and gives 11, so
  // the team lock takes precedence.
  SetMember(keys::kAccounting, ParseJsonText(R"({"premiumFeatures": {
    "killswitch": {"locked": true}, "dnsleak": {"locked": true}, "ipleak": {"locked": true},
    "crashReports": {"locked": false}
  }})"));
  struct Case {
    const char* name;
    uint32_t id;
    int type_bits;
    const char* file;
    int expected;
  };
  // For the per-adapter rows the type bits select the entry inside "priorities": cellular finds a
  // locked one and gives 11, Wi-Fi has none and gives 0, and VPN falls to "Unknown", which is not
  // locked. An entry without a "locked" flag, like the team's crashReports, does not lock.
  const Case cases[] = {
      {"team lock", MSG_SET_PRIVACY_KILLSWITCH, 0, "app/kelvaron_api.cc", 11},
      {"the service's own change", MSG_SET_PRIVACY_KILLSWITCH, 0, "app/settings/settingslock.cc", 0},
      {"account lock on a setting the team names", MSG_SET_PRIVACY_DNSLEAK, 0, "kelvaron_api.cc", 12},
      {"account lock alone", MSG_SET_PRIVACY_IPLEAK, 0, "kelvaron_api.cc", 0},
      {"lock flag missing", MSG_SET_PRIVACY_CRASH, 0, "kelvaron_api.cc", 0},
      {"per adapter, cellular", MSG_SET_NETWORK_PRIORITY, kAdapterTypeCellular, "kelvaron_api.cc", 11},
      {"per adapter, Wi-Fi", MSG_SET_NETWORK_PRIORITY, kAdapterTypeWifi, "kelvaron_api.cc", 0},
      {"per adapter, VPN counts as unknown", MSG_SET_NETWORK_PRIORITY, kAdapterTypeVpn, "kelvaron_api.cc", 0},
      {"unlisted request", 999, 0, "kelvaron_api.cc", 0},
  };
  for (const Case& c : cases) {
    // No data is passed: for these requests the answer comes from the id, the type bits and the
    // source file.
    EXPECT_EQ(Check(c.id, nullptr, c.type_bits, c.file), c.expected) << c.name;
  }

  // A message the service posted itself carries its own source file and
  // passes the same lock.
  lock_->ApplyDefaultKelvaronSettings(ParseJsonText(R"({"killswitch": {"locked": true, "value": true}})"),
                                      APPLY_ALWAYS, false, Json::Value());
  clock_.AdvanceTime(0);
  // Read directly instead of through Posted(), whose text form drops the source location that this
  // part needs.
  const auto received = controller_.received();
  ASSERT_EQ(received.size(), 1u);
  rtc::Message own;
  own.posted_from = received[0].posted_from;
  own.message_id = received[0].id;
  EXPECT_FALSE(SettingsLock::IsPostedFromApi(own));
  // killswitch is still locked in the store, so 0 here comes from the location alone. Without that
  // exemption the service could not apply its own locked values.
  EXPECT_EQ(lock_->CheckSettingLock(own, 0), 0);
}

TEST_F(SettingsLockTest, ConnectRequests) {
  auto connect_best = [&](const char* mode) {
    return Check(MSG_SET_SERVER_CONNECTBEST, new StringPairMessageData(mode, "us|nyc"));
  };
  auto auto_connect = [&](const char* server) {
    return Check(MSG_SERVER_AUTO_CONNECT, new StringMessageData(server));
  };

  // With "connectMethod" locked, the answer for mode "user" also depends on the stored
  // "connect_to_best_method": it passes while that is "country" and is refused once it is "proxy".
  // Mode "country" is refused in the first state.
  SetMember(keys::kDefaultKelvaronSettings, ParseJsonText(R"({"connectMethod": {"locked": true, "value": "closest"}})"));
  SetMember(keys::kServerSettings, ParseJsonText(R"({"connect_to_best_method": "country"})"));
  EXPECT_EQ(connect_best("user"), 0);
  EXPECT_EQ(connect_best("p2p"), 0);
  EXPECT_EQ(connect_best("country"), 11);
  SetMember(keys::kServerSettings, ParseJsonText(R"({"connect_to_best_method": "proxy"})"));
  EXPECT_EQ(connect_best("user"), 11);

  SetMember(keys::kDefaultKelvaronSettings, ParseJsonText(R"({"connect": {"locked": true, "value": "us-nyc"}})"));
  EXPECT_EQ(connect_best("user"), 11);  // passes "connectMethod", not "connect"
  // A lock on "connect" still lets "auto" through and refuses a named server such as "de".
  EXPECT_EQ(auto_connect("auto"), 0);
  EXPECT_EQ(auto_connect("de"), 11);

  // The team entry must be present, though unlocked, for the account's lock to count; the result
  // is therefore 12, not 11.
  SetMember(keys::kDefaultKelvaronSettings, ParseJsonText(R"({"connectMethod": {"locked": false, "value": "x"}})"));
  SetMember(keys::kAccounting, ParseJsonText(R"({"premiumFeatures": {"connectMethod": {"locked": true}}})"));
  EXPECT_EQ(connect_best("country"), 12);
}

// A team document sent through the local API may not lift the current
// team's locks: that would undo every lock with one request.
TEST_F(SettingsLockTest, TeamDocumentFromTheApiKeepsTheLocks) {
  // Two locked entries, one at the top level and one nested under an adapter name, plus the
  // unlocked dnsleak that a new document is free to drop.
  const Json::Value team = ParseJsonText(R"({
    "killswitch": {"locked": true, "value": true},
    "dnsleak": {"locked": false, "value": true},
    "priorities": {"Cellular": {"locked": true, "value": "backup"}}
  })");
  SetMember(keys::kDefaultKelvaronSettings, team);
  auto check = [&](const Json::Value& doc, const char* file = "kelvaron_api.cc") {
    return Check(MSG_SET_DEFAULT_KELVARON_SETTINGS, new JsonMessageData(doc), 0, file);
  };
  // An empty document and a null one both drop the locked entries, so both are refused.
  EXPECT_EQ(check(ParseJsonText("{}")), 11);
  EXPECT_EQ(check(Json::Value()), 11);
  Json::Value changed = team;
  // The lock flag stays true here; changing only the value of a locked entry is enough for a
  // refusal.
  changed["killswitch"]["value"] = false;
  EXPECT_EQ(check(changed), 11);
  changed = team;
  // The comparison reaches into per-adapter entries: unlocking just the Cellular one is refused
  // too.
  changed["priorities"]["Cellular"]["locked"] = false;
  EXPECT_EQ(check(changed), 11);
  // Unlocked entries may change or go; locked ones must stay as they are.
  Json::Value kept = team;
  kept.removeMember("dnsleak");
  // Adding a new locked entry is allowed, because the rule protects only what the current document
  // locks.
  kept["appLookup"] = ParseJsonText(R"({"locked": true, "value": false})");
  EXPECT_EQ(check(kept), 0);
  // The directory's team document is the service's own.
  EXPECT_EQ(check(ParseJsonText("{}"), "app/serviceapi/serverrequest.cc"), 0);
  EXPECT_STREQ(SettingsLock::LockedRequestName(MSG_SET_DEFAULT_KELVARON_SETTINGS), "set_default_kelvaron_settings");
}

TEST_F(SettingsLockTest, RefusalsAreReported) {
  lock_->ReportSettingLocked("set_privacy_killswitch", 11);
  lock_->ReportSettingLocked("set_privacy_dnsleak", 12);
  // Codes other than 11 and 12 fall back to the general message; 3 stands for such a code.
  lock_->ReportSettingLocked("set_tcp_cca", 3);
  EXPECT_EQ(delegate_.errors, (std::vector<std::string>{
                                  "set_privacy_killswitch 11 {{SETTINGERROR.LOCK_TEAM}}",
                                  "set_privacy_dnsleak 12 {{SETTINGERROR.LOCK_ACCOUNT}}",
                                  "set_tcp_cca 3 {{SETTINGERROR.LOCK_GENERAL}}",
                              }));
  // The reported name need not mirror the message constant: the network encryption request is
  // reported without the word "network".
  EXPECT_STREQ(SettingsLock::LockedRequestName(MSG_SET_NETWORK_ENCRYPTION_ENABLED), "set_encryption_enabled");
  EXPECT_EQ(SettingsLock::LockedRequestName(999), nullptr);
}

TEST_F(SettingsLockTest, TeamDocumentAppliedAndLifted) {
  const char* locked_killswitch = R"({"killswitch": {"locked": true, "value": true}})";
  lock_->ApplyTeamSettings(ParseJsonText(locked_killswitch));
  // With nothing stored before, the entry counts as new and takes effect. The 446 message comes
  // last, so whoever handles it knows the changes posted before it were already handled.
  EXPECT_EQ(Posted(), (std::vector<std::string>{"407 bool:true", "446"}));
  EXPECT_EQ(GetMember(keys::kDefaultKelvaronSettings), ParseJsonText(locked_killswitch));
  EXPECT_EQ(lock_->GetDefaultSettingValue("killswitch"), true);
  EXPECT_TRUE(lock_->GetDefaultSettingValue("dnsleak").isNull());
  EXPECT_EQ(delegate_.default_reports, 1);
  // Only the fact of saving is checked, not how often it happens.
  EXPECT_GT(saves_, 0);

  // The same document again changes nothing but still says it is done.
  lock_->ApplyTeamSettings(ParseJsonText(locked_killswitch));
  EXPECT_EQ(Posted(), (std::vector<std::string>{"446"}));
  EXPECT_EQ(delegate_.default_reports, 2);

  // Lifted: the setting goes back to the built-in default, nothing else.
  lock_->ApplyTeamSettings(ParseJsonText("{}"));
  // The empty document no longer names killswitch, so its built-in value, false, is posted.
  EXPECT_EQ(Posted(), (std::vector<std::string>{"407 bool:false", "446"}));

  // Per adapter: lifting restores the built-in value for that type.
  lock_->ApplyTeamSettings(ParseJsonText(R"({"priorities": {"Cellular": {"locked": true, "value": "backup"}}})"));
  // "backup" becomes priority 2, posted once for each of the two cellular networks.
  EXPECT_EQ(Posted(), (std::vector<std::string>{"314 cell-1,2", "314 cell-2,2", "446"}));
  lock_->ApplyTeamSettings(Json::Value());
  // A null document acts as an empty one: both networks return to the built-in cellular priority
  // of 1, and the store then holds an empty object, not null.
  EXPECT_EQ(Posted(), (std::vector<std::string>{"314 cell-1,1", "314 cell-2,1", "446"}));
  EXPECT_EQ(GetMember(keys::kDefaultKelvaronSettings), Json::Value(Json::objectValue));
}

TEST_F(SettingsLockTest, TakesEffectTable) {
  struct Case {
    const char* entry;
    const char* previous;  // "" for none
    DefaultSettingsApplicationMethod method;
    bool expected;
  };
  // APPLY_IF_CHANGED compares type and content in depth: 1 differs from "1", [1, 2] from [2, 1].
  // Gaining a lock counts as a change, losing one does not, and an entry without a value has no
  // effect. APPLY_IF_LOCKED looks only at the new entry's lock. The method value 7 behaves the
  // same way; the cast is well defined because the enum has int as its fixed underlying type.
  const Case cases[] = {
      {R"({"locked": false, "value": 1})", R"({"locked": false, "value": 1})", APPLY_ALWAYS, true},
      {R"({"locked": false, "value": 1})", R"({"locked": false, "value": 1})", APPLY_IF_CHANGED, false},
      {R"({"locked": false, "value": 1})", R"({"locked": false, "value": 2})", APPLY_IF_CHANGED, true},
      {R"({"locked": false, "value": 1})", R"({"locked": false, "value": "1"})", APPLY_IF_CHANGED, true},
      {R"({"locked": true, "value": 1})", R"({"locked": false, "value": 1})", APPLY_IF_CHANGED, true},
      {R"({"locked": false, "value": 1})", R"({"locked": true, "value": 1})", APPLY_IF_CHANGED, false},
      {R"({"locked": false, "value": 1})", "", APPLY_IF_CHANGED, true},
      {R"({"locked": false, "value": 1})", R"({"locked": false})", APPLY_IF_CHANGED, true},
      {R"({"locked": false})", "", APPLY_IF_CHANGED, false},
      {R"({"locked": false, "value": []})", R"({"locked": false, "value": []})", APPLY_IF_CHANGED, false},
      {R"({"locked": false, "value": [1, 2]})", R"({"locked": false, "value": [1, 2]})", APPLY_IF_CHANGED, false},
      {R"({"locked": false, "value": [1, 2]})", R"({"locked": false, "value": [2, 1]})", APPLY_IF_CHANGED, true},
      {R"({"locked": false, "value": [1]})", R"({"locked": false, "value": [1, 1]})", APPLY_IF_CHANGED, true},
      {R"({"locked": false, "value": [1]})", R"({"locked": false, "value": {"0": 1}})", APPLY_IF_CHANGED, true},
      {R"({"locked": false, "value": {"a": 1}})", R"({"locked": false, "value": {"a": 1}})", APPLY_IF_CHANGED,
       false},
      {R"({"locked": false, "value": {"a": 1}})", R"({"locked": false, "value": {"a": 2}})", APPLY_IF_CHANGED, true},
      {R"({"locked": false, "value": {"a": 1}})", R"({"locked": false, "value": [1]})", APPLY_IF_CHANGED, true},
      {R"({"locked": true, "value": 1})", "", APPLY_IF_LOCKED, true},
      {R"({"locked": false, "value": 1})", "", APPLY_IF_LOCKED, false},
      {R"({"locked": true, "value": 1})", R"({"locked": true, "value": 2})", APPLY_IF_LOCKED, true},
      {R"({"locked": true, "value": 1})", "", static_cast<DefaultSettingsApplicationMethod>(7), true},
      {R"({"locked": false, "value": 1})", "", static_cast<DefaultSettingsApplicationMethod>(7), false},
  };
  for (const Case& c : cases) {
    // A null value means there was no previous entry, which is different from an entry that lacks
    // a value.
    const Json::Value previous = *c.previous ? ParseJsonText(c.previous) : Json::Value();
    EXPECT_EQ(SettingsLock::TakesEffect(ParseJsonText(c.entry), previous, c.method), c.expected)
        << c.entry << " against " << c.previous << " by " << c.method;
  }
}

TEST_F(SettingsLockTest, PerSettingAppliersTable) {
  struct Case {
    const char* setting;
    // JSON text pasted into the document, so string values carry their own quotes.
    const char* value;
    const char* expected;  // "" for nothing posted
  };
  // Values of the wrong type or outside a fixed word list post nothing. A plain rateLimit fills
  // both directions, so 1000000 gives "316 ,1000000,1000000", while -5 and 5000000000 both become
  // 0. Server names change dashes to bars, "us-nyc" to "us|nyc"; a leading "#" asks for an exact
  // server and needs the number as well, so "#us-nyc" posts nothing but "#us-nyc-3" gives
  // "us|nyc|3".
  const Case cases[] = {
      {"jumboPackets", "true", "401 bool:true"},
      {"jumboPackets", "\"yes\"", ""},
      {"killswitch", "false", "407 bool:false"},
      {"pellmoreAllowed", "false", "555 bool:false"},
      {"forwardedPorts", "[8080]", "413 json:[8080]"},
      {"dnsAddresses", "\"1.1.1.1\"", ""},
      {"maxRedundantSends", "5", "471 uint:5"},
      {"maxRedundantSends", "-1", ""},
      {"maxRedundantSends", "5.5", ""},
      {"ulpReportBatchingCount", "0", "537 uint:0"},
      {"overflowThreshold", "30", "399 double:30"},
      {"priorityOverflowThreshold", "70.5", "400 double:70.5"},
      {"firewallMode", "\"off\"", "464 text:off"},
      {"networkSharingPairRequestBehavior", "false", ""},
      {"encrypted", "false", "380 ,false"},
      {"bondingMode", "\"streaming\"", "333 text:STR"},
      {"bondingMode", "\"redundant\"", "333 text:RD"},
      {"bondingMode", "\"fast\"", ""},
      {"transportMode", "\"tcp-multi\"", "402 text:tcp-multi"},
      {"transportMode", "\"quic\"", ""},
      {"tcpCca", "\"bbr\"", "403 text:bbr"},
      {"tcpCca", "\"BBR\"", ""},
      {"rateLimit", "1000000", "316 ,1000000,1000000"},
      {"rateLimit", "-5", "316 ,0,0"},
      {"rateLimit", "5000000000", "316 ,0,0"},
      {"rateLimit", "{\"downloadBps\": 1}", ""},
      {"vendorLocalSettings", "{\"a\": 1}", "444 merge:false:{\"a\":1}"},
      {"daemonLogSettings", "{\"log_level\": \"info\"}", "411 json:{\"log_level\":\"info\"}"},
      {"connectMethod", "\"closest\"", "330 user,"},
      {"connectMethod", "\"public\"", "330 userpublic,"},
      {"connectMethod", "\"private\"", "330 userprivate,"},
      {"connectMethod", "\"proxy\"", "330 proxy,"},
      {"connectMethod", "\"us\"", "330 country,us"},
      {"connectMethod", "\"us-nyc\"", "330 country,us|nyc"},
      {"connectMethod", "\"#us-nyc\"", ""},
      {"connectMethod", "\"#us-nyc-3\"", "330 exact,us|nyc|3"},
      {"connectMethod", "\"us-nyc-3-x\"", ""},
      {"connect", "\"us-nyc\"", "348 text:us|nyc"},
      {"connect", "\"#us-nyc-3\"", "348 text:us|nyc|3"},
      {"connect", "\"us\"", ""},
      {"connect", "\"\"", ""},
      {"connect", "\"closest\"", ""},
      {"pepAllowed", "false", ""},
      {"noSuchSetting", "true", ""},
  };
  for (const Case& c : cases) {
    // The entry is unlocked on purpose: under APPLY_ALWAYS a value is imposed whether or not it is
    // locked.
    const std::string document =
        std::string("{\"") + c.setting + "\": {\"locked\": false, \"value\": " + c.value + "}}";
    // An empty expectation must become an empty list; a list holding one empty string would never
    // match.
    const std::vector<std::string> expected =
        *c.expected ? std::vector<std::string>{c.expected} : std::vector<std::string>{};
    EXPECT_EQ(ApplyAlways(document), expected) << document;
  }
}

TEST_F(SettingsLockTest, DocumentShapesAndOrder) {
  // Ascending order of setting names, then of adapter names.
  EXPECT_EQ(ApplyAlways(R"({
    "connectMethod": {"locked": false, "value": "closest"},
    "bondingMode": {"locked": false, "value": "speed"},
    "allowChaChaEncryption": {"locked": false, "value": true}
  })"),
            (std::vector<std::string>{"420 bool:true", "333 text:SP", "330 user,"}));

  // An unrecognised priority word is still posted, as 0, whereas "backup" gives 2. Ethernet sorts
  // before Wi-Fi, which fixes the order.
  EXPECT_EQ(ApplyAlways(R"({"priorities": {"Wi-Fi": {"locked": false, "value": "backup"},
                                           "Ethernet": {"locked": false, "value": "unheard-of"}}})"),
            (std::vector<std::string>{"314 eth-1,0", "314 wifi-1,2"}));
  // The same words without adapter names are a per-setting entry, which no
  // applier takes.
  EXPECT_TRUE(ApplyAlways(R"({"priorities": {"locked": false, "value": "backup"}})").empty());
  // A per-adapter rate limit may be an object; the missing "uploadBps" is posted as 0.
  EXPECT_EQ(ApplyAlways(R"({"rateLimit": {"Cellular": {"locked": false, "value": {"downloadBps": 1000000}}}})"),
            (std::vector<std::string>{"315 cell-1,1000000,0", "315 cell-2,1000000,0"}));
  // A bare number serves for both directions, so 7 becomes 7,7. The adapter name contains a space
  // and must match exactly.
  EXPECT_EQ(ApplyAlways(R"({"overlimitRateLimit": {"NetworkShare Host": {"locked": false, "value": 7}}})"),
            (std::vector<std::string>{"317 host-1,7,7"}));
  // The monthly limit of 9000000000 is beyond 32 bits and arrives unchanged. "lots" is not a
  // usable limit, so dailyLimit posts nothing and the other two settings are unaffected.
  EXPECT_EQ(ApplyAlways(R"({"monthlyLimit": {"Wi-Fi": {"locked": false, "value": {"monthlyLimit": 9000000000,
                                                                                  "monthlyResetDay": 3}}},
                            "dailyLimit": {"Wi-Fi": {"locked": false, "value": "lots"}},
                            "perConnectionEncryptionSettings": {"Wi-Fi": {"locked": false, "value": false}}})"),
            (std::vector<std::string>{"335 wifi-1,9000000000,3", "381 wifi-1,false"}));
  // Entries without a lock flag or a value, and non-objects, are skipped.
  EXPECT_TRUE(ApplyAlways(R"({"killswitch": {"value": true}, "dnsleak": {"locked": true}, "ipleak": true,
                             "priorities": {"Wi-Fi": {"value": "never"}}})")
                  .empty());
}

TEST_F(SettingsLockTest, AccountAndFeatureFlagDocuments) {
  // Of the account's entries only the locked killswitch is posted; the unlocked dnsleak value is
  // ignored.
  lock_->ApplyInitialDefaultSettings(ParseJsonText(R"({
    "killswitch": {"locked": true, "value": true},
    "dnsleak": {"locked": false, "value": false}
  })"));
  EXPECT_EQ(Posted(), (std::vector<std::string>{"407 bool:true"}));

  // The stored flags serve as the previous document, so they must still hold the old values when
  // the new ones are applied. appLookup is unchanged and skipped; fixedDelay goes from 150 to 200
  // and is posted.
  SetMember(keys::kFeatureFlags, ParseJsonText(R"({"defaultSettings": {
    "appLookup": {"locked": false, "value": true},
    "fixedDelay": {"locked": false, "value": 150}
  }})"));
  lock_->ApplyFeatureFlagDefaults(ParseJsonText(R"({
    "appLookup": {"locked": false, "value": true},
    "fixedDelay": {"locked": false, "value": 200}
  })"));
  EXPECT_EQ(Posted(), (std::vector<std::string>{"570 uint:200"}));
}

TEST_F(SettingsLockTest, NewAdapterGetsTheTeamDefaultsOfItsType) {
  // Stored directly, so nothing is applied until a network is set up. killswitch is not a
  // per-adapter setting and must not appear in the results.
  SetMember(keys::kDefaultKelvaronSettings, ParseJsonText(R"({
    "priorities": {"Cellular": {"locked": true, "value": "backup"}, "Unknown": {"locked": false, "value": "never"}},
    "rateLimit": {"Cellular": {"locked": false, "value": {"downloadBps": 5000, "uploadBps": 6000}}},
    "monthlyLimit": {"Cellular": {"locked": false, "value": {"monthlyLimit": 7000000000}}},
    "dailyLimit": {"Cellular": {"locked": false}},
    "overlimitRateLimit": {"Cellular": {"locked": false, "value": 9000000000}},
    "perConnectionEncryptionSettings": {"Wi-Fi": {"locked": false, "value": true}},
    "killswitch": {"locked": true, "value": true}
  })"));
  lock_->setupNewAdapterViaDefaultSettings("cell-1");
  // Only cell-1 is touched, although cell-2 has the same type. The settings follow a fixed order,
  // not that of their names. Reading is lenient here: the dailyLimit entry without a value is
  // posted as 0,0 and the absent reset day as 0. The overlimit rate of 9000000000 is capped at
  // 2147483647, the largest signed 32-bit number.
  EXPECT_EQ(Posted(), (std::vector<std::string>{"314 cell-1,2", "315 cell-1,5000,6000", "335 cell-1,7000000000,0",
                                                "336 cell-1,0,0", "317 cell-1,2147483647,2147483647"}));
  // A VPN network has the "Unknown" defaults; one of no known type too.
  lock_->setupNewAdapterViaDefaultSettings("vpn-1");
  lock_->setupNewAdapterViaDefaultSettings("nowhere");
  // "never" becomes 100. Both calls were made before the thread ran, so one Posted() returns both
  // messages in call order.
  EXPECT_EQ(Posted(), (std::vector<std::string>{"314 vpn-1,100", "314 nowhere,100"}));
}

}  // namespace
}  // namespace kelvaron
