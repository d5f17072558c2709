#include "app/controller/kelvaron.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/controller/messagedata.h"
#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "base/crypto.h"
#include "tests/controller/controllerharness.h"
#include "tests/support/logcapture.h"
#include "webrtc/channel/kelvarontransportchannel.h"

namespace kelvaron {
namespace {

namespace keys = settings_keys;
using testing_harness::ApiEvent;
using testing_harness::ControllerHarness;

std::atomic<int> g_alive{0};

// Message data that counts its living instances.
class CountedData : public rtc::MessageData {
 public:
  CountedData() { ++g_alive; }
  ~CountedData() override { --g_alive; }
};

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder reader;
  std::string errors;
  std::unique_ptr<Json::CharReader> parser(reader.newCharReader());
  parser->parse(text.data(), text.data() + text.size(), &value, &errors);
  return value;
}

class KelvaronTest : public ::testing::Test {
 protected:
  testing_support::LogCapture log_;
  ControllerHarness harness_;
};

// Runs of the service one after the other (a harness makes the test's
// thread the main thread, so only one lives at a time).
class KelvaronRestartTest : public ::testing::Test {
 protected:
  testing_support::LogCapture log_;
};

// ---- the message frame ----

TEST_F(KelvaronTest, MessageDataIsFreedOnEveryPath) {
  g_alive = 0;
  // Before any controller exists.
  Kelvaron::PostToMainThread(RTC_FROM_HERE, nullptr, MSG_REQUEST_CURRENT_STATE, new CountedData, 0);
  EXPECT_EQ(g_alive, 0);

  harness_.Start();
  struct Case {
    uint32_t id;
    const char* log;  // what the frame logs, if anything
  } cases[] = {
      {MSG_REQUEST_CURRENT_STATE, "Got State Request Message"},
      {MSG_WIFI_LOW_SIGNAL, nullptr},
      {MSG_SET_DEVICE_ROLE, nullptr},
      {494, "Got an unknown message type! 494 from kelvaron_api_requests.cc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    log_.Clear();
    harness_.PostFromApi(c.id, new CountedData);
    EXPECT_EQ(g_alive, 1);
    harness_.RunPending();
    EXPECT_EQ(g_alive, 0);
    if (c.log) { EXPECT_TRUE(log_.Has(c.log)) << log_.text(); }
  }

  // Queued, delayed, then cleared.
  harness_.Post(MSG_TUN_CLOSED, new CountedData, 5000);
  EXPECT_TRUE(harness_.main_thread()->HasPendingMessage(harness_.controller(), MSG_TUN_CLOSED));
  Kelvaron::ClearMessages(nullptr, MSG_TUN_CLOSED);
  EXPECT_EQ(g_alive, 0);

  // Still queued when the exit begins: dropped with a log line, while the
  // quit message is handled.
  harness_.Post(MSG_EXIT_CLEANUP);
  harness_.Post(MSG_REQUEST_CURRENT_STATE, new CountedData);
  harness_.Post(MSG_SIGNAL_POWER_STATE, new CountedData, 10);
  harness_.RunPending();
  harness_.Advance(10);
  EXPECT_EQ(g_alive, 0);
  EXPECT_TRUE(log_.Has("Exiting, ignoring message 302"));
  EXPECT_TRUE(log_.Has("Exiting, ignoring message 538"));
  harness_.Post(MSG_CLEANUP_THREAD);
  harness_.RunPending();
  EXPECT_TRUE(log_.Has("MSG_CLEANUP_THREAD, quitting main thread"));

  // After the controller is gone.
  harness_.Stop();
  Kelvaron::PostToMainThread(RTC_FROM_HERE, nullptr, MSG_REQUEST_CURRENT_STATE, new CountedData, 100);
  EXPECT_EQ(g_alive, 0);
}

TEST_F(KelvaronTest, DelayOfOneMillisecondOrMoreWaitsForTheClock) {
  harness_.Start();
  for (int delay : {-5, 0}) {
    harness_.TakeEvents();
    harness_.Post(MSG_REQUEST_CURRENT_STATE, nullptr, delay);
    harness_.RunPending();
    EXPECT_EQ(harness_.EventsNamed("report_current_state").size(), 1u) << delay;
  }
  harness_.TakeEvents();
  harness_.Post(MSG_REQUEST_CURRENT_STATE, nullptr, 1);
  harness_.RunPending();
  EXPECT_TRUE(harness_.EventsNamed("report_current_state").empty());
  harness_.Advance(1);
  EXPECT_EQ(harness_.EventsNamed("report_current_state").size(), 1u);
}

TEST_F(KelvaronTest, CreatingASecondControllerKeepsTheFirst) {
  harness_.Start();
  Kelvaron* first = harness_.controller();
  EXPECT_EQ(Kelvaron::CreateInstance("127.0.0.1", 1, 2), first);
  EXPECT_TRUE(log_.Has("Trying to create Kelvaron instance when one already exists"));
}

// A user's change is written to the primary copy 3 s after it, the
// service's own after 10 minutes; both reach the secondary copy in 3 s.
TEST_F(KelvaronTest, SettingsChangesAreWrittenOnTheirSchedule) {
  std::mutex mutex;
  std::vector<std::pair<int64_t, std::string>> writes;
  harness_.Start();
  harness_.Advance(700000);  // past the start-up's own writes
  SettingsStore::SetWriteHookForTesting([&](SettingsStore::WriteStep step, const std::string& tmp) {
    if (step != SettingsStore::WriteStep::kBeforeRename) return;
    std::lock_guard<std::mutex> lock(mutex);
    writes.push_back({rtc::TimeMillis(), tmp.substr(0, tmp.size() - 4)});
  });
  auto take = [&](int64_t since) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::pair<int64_t, std::string>> out;
    for (auto& w : writes) {
      if (w.second == harness_.primary_path() || w.second == harness_.secondary_path()) {
        out.push_back({w.first - since, w.second});
      }
    }
    writes.clear();
    return out;
  };

  struct Case {
    bool from_api;
    int64_t primary_after_ms;
  } cases[] = {{true, 3000}, {false, 600000}};
  bool value = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from_api);
    value = !value;
    const int64_t start = rtc::TimeMillis();
    if (c.from_api) {
      harness_.PostFromApi(MSG_SET_DO_NOT_STORE_CREDENTIALS, new ValueMessageData(false));
    } else {
      harness_.Post(MSG_SET_DO_NOT_STORE_CREDENTIALS, new ValueMessageData(false));
    }
    harness_.RunPending();
    {
      rtc::CritScope lock(SettingsStore::GetInstance()->lock());
      (*SettingsStore::GetInstance())["probe"] = value;  // makes every write a change
    }
    harness_.Advance(2999);
    EXPECT_TRUE(take(start).empty());
    harness_.Advance(1);
    if (c.from_api) {
      EXPECT_EQ(take(start), (std::vector<std::pair<int64_t, std::string>>{{3000, harness_.secondary_path()},
                                                                           {3000, harness_.primary_path()}}));
    } else {
      EXPECT_EQ(take(start), (std::vector<std::pair<int64_t, std::string>>{{3000, harness_.secondary_path()}}));
      harness_.Advance(600000 - 3000 - 1);
      EXPECT_TRUE(take(start).empty());
      harness_.Advance(1);
      EXPECT_EQ(take(start), (std::vector<std::pair<int64_t, std::string>>{{600000, harness_.primary_path()}}));
    }
    harness_.Advance(600000);
    take(start);
  }
  SettingsStore::SetWriteHookForTesting(nullptr);
}

// ---- session states ----

// The settings lock is taken before the controller lock on every path. A
// reader of the referrer data (a service API worker) used to hold the
// controller lock while waiting for the settings lock, so a thread holding
// the settings lock and asking for the state waited on it for good.
TEST_F(KelvaronTest, SettingsLockThenControllerLockOnEveryThread) {
  harness_.Start();
  harness_.RunPending();
  Kelvaron* controller = harness_.controller();
  SettingsStore* store = SettingsStore::GetInstance();
  store->GetLock().Enter();

  std::atomic<bool> reader_started{false};
  std::thread reader([&] {
    reader_started = true;
    controller->GetReferrerData();
  });
  while (!reader_started) std::this_thread::yield();
  // Time for the reader to reach the locks: without it the test could only
  // pass, never fail, on a build that takes them the wrong way round.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  std::mutex mutex;
  std::condition_variable done;
  bool answered = false;
  std::thread asker([&] {
    controller->state();
    std::lock_guard<std::mutex> lock(mutex);
    answered = true;
    done.notify_one();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(done.wait_for(lock, std::chrono::seconds(5), [&] { return answered; }))
        << "the controller lock was held by a thread waiting for the settings lock";
  }
  store->GetLock().Leave();
  asker.join();
  reader.join();
}

TEST_F(KelvaronTest, ChangingToTheSameStateDoesNothing) {
  harness_.Start();
  harness_.TakeEvents();
  log_.Clear();
  harness_.controller()->UpdateCurrentState(LOGGED_OUT);
  EXPECT_TRUE(harness_.Events().empty());
  EXPECT_FALSE(log_.Has("State change"));
}

TEST_F(KelvaronTest, LoggedInWithoutANetworkWaitsAndSaysSo) {
  harness_.Start();
  Kelvaron* k = harness_.controller();
  harness_.TakeEvents();
  k->UpdateCurrentState(LOGGED_IN);
  EXPECT_TRUE(log_.Has("State change LOGGED_OUT -> LOGGED_IN"));
  EXPECT_EQ(k->last_login_error(), NETWORK_ERROR);
  EXPECT_GT(k->session_start_time(), 0);
  std::vector<ApiEvent> reports = harness_.EventsNamed("report_current_state");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].payload["state"].asInt(), 2);
  EXPECT_TRUE(reports[0].payload["shouldAutoConnect"].asBool());
  EXPECT_TRUE(harness_.main_thread()->HasPendingMessage(k, MSG_REQUEST_USER_LOCATION));
  // From then on the reports show the connect that waits for a network.
  harness_.Post(MSG_REQUEST_CURRENT_STATE);
  harness_.RunPending();
  reports = harness_.EventsNamed("report_current_state");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports[1].payload["pendingAttempt"].asBool());

  // Back from a connected session the start time stays.
  const int64_t started = k->session_start_time();
  k->UpdateCurrentState(CONNECTED);
  EXPECT_EQ(k->last_login_error(), OK_NO_ERROR);
  k->UpdateCurrentState(LOGGED_IN);
  EXPECT_EQ(k->session_start_time(), started);
}

TEST_F(KelvaronTest, EnteringAStateClearsItsQueuedTimers) {
  harness_.Start();
  Kelvaron* k = harness_.controller();
  rtc::Thread* main = harness_.main_thread();
  struct Case {
    KelvaronState from, to;
    bool keeps_auto_connect, keeps_timeout;
  } cases[] = {
      {LOGGED_IN, AUTO_CONNECTING, false, true},
      {AUTO_CONNECTING, CONNECTING, false, false},
      {CONNECTING, CONNECTED, false, false},
      {CONNECTED, DISCONNECTING, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StateName(c.to));
    k->UpdateCurrentState(c.from);
    harness_.Post(MSG_AUTO_CONNECT, nullptr, 60000);
    harness_.Post(MSG_AUTO_CONNECT_TIMEOUT, nullptr, 60000);
    k->UpdateCurrentState(c.to);
    EXPECT_EQ(main->HasPendingMessage(k, MSG_AUTO_CONNECT), c.keeps_auto_connect);
    EXPECT_EQ(main->HasPendingMessage(k, MSG_AUTO_CONNECT_TIMEOUT), c.keeps_timeout);
    Kelvaron::ClearMessages(nullptr, MSG_AUTO_CONNECT);
    Kelvaron::ClearMessages(nullptr, MSG_AUTO_CONNECT_TIMEOUT);
  }
}

TEST_F(KelvaronTest, KillSwitchNoticeAndTeamKillSwitch) {
  Json::Value doc(Json::objectValue);
  doc[keys::kPrivacySettings][keys::privacy::kKillswitch] = true;
  harness_.WriteSettingsFile(doc);
  harness_.Start();
  Kelvaron* k = harness_.controller();
  harness_.set_active_networks(1);
  k->UpdateCurrentState(CONNECTED);
  k->UpdateCurrentState(DISCONNECTING);
  EXPECT_FALSE(harness_.main_thread()->HasPendingMessage(k, MSG_NOTIFY_KILLSWITCH));
  k->UpdateCurrentState(LOGGED_IN);
  EXPECT_TRUE(harness_.main_thread()->HasPendingMessage(k, MSG_NOTIFY_KILLSWITCH));
  log_.Clear();
  harness_.Advance(5999);
  EXPECT_TRUE(harness_.EventsNamed("notify_killswitch").empty());
  harness_.Advance(1);
  EXPECT_EQ(harness_.EventsNamed("notify_killswitch").size(), 1u);

  // A team that wants the kill switch on turns it back on at connect.
  {
    rtc::CritScope lock(SettingsStore::GetInstance()->lock());
    (*SettingsStore::GetInstance())[keys::kDefaultKelvaronSettings][keys::privacy::kKillswitch]["value"] = true;
    (*SettingsStore::GetInstance())[keys::kPrivacySettings][keys::privacy::kKillswitch] = false;
  }
  k->UpdateCurrentState(CONNECTED);
  EXPECT_TRUE(log_.Has("Reenabling killswitch at connect, due to team settings"));
  EXPECT_TRUE(harness_.main_thread()->HasPendingMessage(k, MSG_SET_PRIVACY_KILLSWITCH));
}

// ---- exit ----

TEST_F(KelvaronRestartTest, ExitMarksACleanEndOfAConnectedSessionAndWritesTheSettings) {
  for (KelvaronState state : {CONNECTED, LOGGED_IN}) {
    SCOPED_TRACE(StateName(state));
    ControllerHarness harness;
    harness.Start();
    harness.controller()->UpdateCurrentState(state);
    harness.Exit();
    const Json::Value stored = ControllerHarness::ReadSettingsFile(harness.secondary_path());
    ASSERT_TRUE(stored.isObject());
    EXPECT_EQ(stored[keys::kDisconnectTracking][keys::disconnect_tracking::kCleanServiceExit].asBool(),
              state == CONNECTED);
    EXPECT_EQ(stored[keys::kSettingsVersion].asInt(), 5);
  }
}

// ---- secure storage and identity ----

TEST_F(KelvaronTest, SecretsAreSealedAndNeverStoredInTheClear) {
  harness_.Start();
  Kelvaron* k = harness_.controller();
  ASSERT_TRUE(k->SetValue("kelvaron_password", "hunter2-secret"));
  EXPECT_EQ(k->GetValue("kelvaron_password"), "hunter2-secret");
  // The entry's name is the MD5 digest of the secret's name.
  const Json::Value envelope = harness_.Document()[keys::kSecureStorage]["4291085411876c5c0fce5425b04fe299"];
  EXPECT_EQ(envelope["scheme"].asInt(), 2);
  EXPECT_EQ(decryptStoredString(envelope), "hunter2-secret");

  // Without the machine key nothing is stored, not even under the built-in
  // key.
  harness_.protection().set_fail(true);
  EXPECT_FALSE(k->SetValue("kelvaron_oauth_refresh_token_x", "refresh-secret"));
  harness_.protection().set_fail(false);
  EXPECT_EQ(k->GetValue("kelvaron_oauth_refresh_token_x"), "");

  // JSON entries: objects only.
  Json::Value array(Json::arrayValue);
  array.append(1);
  ASSERT_TRUE(k->SetJson("kelvaron_remote_config", array));
  EXPECT_TRUE(k->GetJson("kelvaron_remote_config").isNull());
  Json::Value object(Json::objectValue);
  object["a"] = 1;
  ASSERT_TRUE(k->SetJson("kelvaron_remote_config", object));
  EXPECT_EQ(k->GetJson("kelvaron_remote_config"), object);

  harness_.Exit();
  for (const std::string& path : {harness_.primary_path(), harness_.secondary_path()}) {
    EXPECT_EQ(ReadBytes(path).find("hunter2"), std::string::npos);
  }
  EXPECT_FALSE(log_.Has("hunter2"));
  EXPECT_FALSE(log_.Has("refresh-secret"));
}

// A migration that cannot seal the old document's secrets keeps them where
// they were; a later start with a working machine key moves them.
TEST_F(KelvaronRestartTest, AMigrationThatCannotSealKeepsTheOldSecrets) {
  Json::Value document(Json::objectValue);
  document["login_settings"]["username"] = "old@example.com";
  document["login_settings"]["password"] = encryptStringDefaultKey("old-password");
  document["reporting_data"] = encryptStringDefaultKey("0123456789abcdef0123456789abcdef");
  std::string bytes;
  {
    ControllerHarness harness;
    harness.protection().set_fail(true);
    harness.WriteSettingsFile(document);
    harness.Start();
    const Json::Value kept = harness.Document();
    EXPECT_EQ(kept["login_settings"]["username"], "old@example.com");
    EXPECT_TRUE(kept.isMember("reporting_data"));
    harness.Exit();
    bytes = ReadBytes(harness.secondary_path());
  }
  ControllerHarness harness;
  harness.WriteSettingsBytes(bytes);
  harness.Start();
  Kelvaron* k = harness.controller();
  EXPECT_EQ(k->GetValue("kelvaron_username"), "old@example.com");
  EXPECT_EQ(k->GetValue("kelvaron_password"), "old-password");
  EXPECT_EQ(k->GetValue("kelvaron_reporting_key"), "0123456789abcdef0123456789abcdef");
  EXPECT_FALSE(harness.Document().isMember("login_settings"));
}

// The channel asks for the location's country from its own thread, also
// while the controller exits and ends the location object.
TEST_F(KelvaronRestartTest, TheLocationIsReadSafelyDuringExit) {
  for (int round = 0; round < 5; ++round) {
    ControllerHarness harness;
    harness.Start();
    Kelvaron* k = harness.controller();
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
      while (!done.load()) {
        k->GetLocationCountryCode();
        ++reads;
      }
    });
    while (reads.load() < 10) std::this_thread::yield();
    // The controller's exit, which ends the location object; the object
    // itself lives on until the reader is done.
    harness.Post(MSG_EXIT_CLEANUP);
    harness.RunPending();
    done = true;
    reader.join();
    EXPECT_EQ(k->GetLocationCountryCode(), std::nullopt);
    harness.Exit();
  }
}

TEST_F(KelvaronTest, AnEntryPlantedInTheClearIsNotTaken) {
  harness_.Start();
  Kelvaron* k = harness_.controller();
  ASSERT_TRUE(k->SetValue("kelvaron_username", "sealed@example.com"));
  std::string key;
  {
    rtc::CritScope lock(SettingsStore::GetInstance()->lock());
    Json::Value& storage = (*SettingsStore::GetInstance())[keys::kSecureStorage];
    for (const std::string& name : storage.getMemberNames()) {
      if (decryptStoredString(storage[name]) == "sealed@example.com") key = name;
    }
    ASSERT_FALSE(key.empty());
    storage[key] = "plain@example.com";
  }
  EXPECT_EQ(k->GetValue("kelvaron_username"), "");
  {
    rtc::CritScope lock(SettingsStore::GetInstance()->lock());
    Json::Value envelope(Json::objectValue);
    envelope["value"] = encryptStringDefaultKey("builtin@example.com");
    envelope["scheme"] = 1;
    (*SettingsStore::GetInstance())[keys::kSecureStorage][key] = envelope;
  }
  EXPECT_EQ(k->GetValue("kelvaron_username"), "");
}

TEST_F(KelvaronRestartTest, DeviceIdentifierIsKeptAndACorruptOneLogsOut) {
  std::string first;
  std::string bytes;
  {
    ControllerHarness harness;
    harness.Start();
    first = harness.controller()->GetDeviceUuid();
    EXPECT_EQ(first.size(), 36u);
    EXPECT_EQ(harness.controller()->GetValue("uuid"), first);
    harness.Exit();
    bytes = ReadBytes(harness.secondary_path());
  }
  // A later start keeps the stored identifier whatever the environment says.
  ControllerHarness harness_;
  harness_.WriteSettingsBytes(bytes);
  harness_.Start();
  Kelvaron* k = harness_.controller();
  EXPECT_EQ(k->GetDeviceUuid(), first);

  // A corrupt stored identifier with a token: replaced, and the token's
  // session ends with its credentials.
  ASSERT_TRUE(k->SetValue("uuid", "0000000g-0000-0000-0000-000000000001"));
  ASSERT_TRUE(k->SetValue(k->GetOauthTokenKey(), "token-1"));
  ASSERT_TRUE(k->SetValue("kelvaron_username", "user@example.com"));
  Json::Value environment(Json::objectValue);
  environment["environment"]["uuid"] = "";
  k->SetAnalyticsData(environment, false);
  EXPECT_TRUE(log_.Has("Discarding corrupt uuid from secure storage"));
  EXPECT_TRUE(log_.Has("Logging out: oauth token was tied to a corrupt uuid"));
  EXPECT_EQ(k->GetValue(k->GetOauthTokenKey()), "");
  EXPECT_EQ(k->GetValue("kelvaron_username"), "");
  EXPECT_TRUE(k->GetValue("uuid").size() == 36u);
}

TEST_F(KelvaronTest, DoNotStoreCredentialsEmptiesSecretsButKeepsTheUserName) {
  harness_.Start();
  Kelvaron* k = harness_.controller();
  ASSERT_TRUE(k->SetValue("kelvaron_username", "user@example.com"));
  ASSERT_TRUE(k->SetValue("kelvaron_password", "pw"));
  ASSERT_TRUE(k->StoreOauthTokens("tok", "ref"));
  EXPECT_EQ(k->GetValue("kelvaron_password"),
            "");  // an OAuth session takes over
  EXPECT_EQ(k->GetValue(k->GetOauthRefreshTokenKey()), "ref");
  harness_.PostFromApi(MSG_SET_DO_NOT_STORE_CREDENTIALS, new ValueMessageData(true));
  harness_.RunPending();
  EXPECT_EQ(k->GetValue(k->GetOauthTokenKey()), "");
  EXPECT_EQ(k->GetValue(k->GetOauthRefreshTokenKey()), "");
  EXPECT_EQ(k->GetValue("kelvaron_username"), "user@example.com");
  ASSERT_TRUE(k->StoreOauthTokens("tok2", "ref2"));
  EXPECT_EQ(k->GetValue(k->GetOauthTokenKey()), "");
  EXPECT_FALSE(harness_.EventsNamed("report_privacy_settings").empty());
}

// ---- settings at start ----

TEST_F(KelvaronRestartTest, StoredLoginDetailsDecideTheStartUpLogin) {
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    const char* token;
    bool accounting;
    bool startup_login;
    KelvaronState state;
    std::vector<std::string> calls;  // those about credentials, in order
  } cases[] = {
      {"user and password", "u@x", "pw", "", false, true, LOGGED_OUT, {"SetEmail u@x", "SetPassword pw"}},
      {"token and accounting", "u@x", "", "tk", true, true, LOGGED_IN, {"SetEmail u@x", "SetToken tk"}},
      {"token and password",
       "u@x",
       "pw",
       "tk",
       true,
       true,
       LOGGED_IN,
       {"SetEmail u@x", "SetToken tk", "SetPassword pw"}},
      {"token without accounting", "", "", "tk", false, true, LOGGED_OUT, {"SetToken tk"}},
      {"local-only account",
       Kelvaron::kLocalOnlyAccountName,
       "",
       "",
       false,
       true,
       LOGGED_OUT,
       {std::string("SetEmail ") + Kelvaron::kLocalOnlyAccountName}},
      {"user name only", "u@x", "", "", false, false, LOGGED_OUT, {"SetEmail u@x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes;
    {
      ControllerHarness writer;
      writer.Start();
      Kelvaron* k = writer.controller();
      if (*c.user) k->SetValue("kelvaron_username", c.user);
      if (*c.password) k->SetValue("kelvaron_password", c.password);
      if (*c.token) k->SetValue(k->GetOauthTokenKey(), c.token);
      if (c.accounting) {
        rtc::CritScope lock(SettingsStore::GetInstance()->lock());
        (*SettingsStore::GetInstance())[keys::kAccounting]["accver"] = 2;
      }
      writer.Exit();
      bytes = ReadBytes(writer.secondary_path());
    }
    ControllerHarness harness;
    harness.WriteSettingsBytes(bytes);
    testing_support::LogCapture log;
    harness.Start();
    Kelvaron* k = harness.controller();
    EXPECT_EQ(k->saved_login_present(), c.startup_login);
    EXPECT_EQ(k->state(), c.state);
    EXPECT_EQ(log.Has("Have token and saved accounting data, consider us logged in"), c.state == LOGGED_IN);
    // The move to LOGGED_IN starts no connect by itself.
    EXPECT_TRUE(k->should_auto_connect());
    std::vector<std::string> credential_calls;
    for (const std::string& call : harness.ServiceApiCalls()) {
      if (call.rfind("SetEmail", 0) == 0 || call.rfind("SetToken", 0) == 0 || call.rfind("SetPassword", 0) == 0) {
        credential_calls.push_back(call);
      }
    }
    EXPECT_EQ(credential_calls, c.calls);
    // The stored secrets never show in the clear in the log.
    if (*c.password) { EXPECT_FALSE(log.Has(std::string("SetPassword"))); }
  }
}

TEST_F(KelvaronTest, ChannelValuesFillTheConnectionSettings) {
  Json::Value doc(Json::objectValue);
  doc[keys::kConnectionSettings][keys::connection::kMaxRedundant] = 3;
  doc[keys::kConnectionSettings][keys::connection::kFixedDelay] = 150;
  harness_.WriteSettingsFile(doc);
  harness_.Start();
  const Json::Value c = harness_.Document()[keys::kConnectionSettings];
  EXPECT_EQ(harness_.controller()->channel()->GetFixedDelay(), 150);
  EXPECT_EQ(harness_.controller()->channel()->GetMaxRedundantSends(), 3u);
  EXPECT_DOUBLE_EQ(c[keys::connection::kSecondarySpeedActivation].asDouble(),
                   KelvaronTransportChannel::kDefaultOverflowMbps);
  EXPECT_DOUBLE_EQ(c[keys::connection::kPriorityOverflowThreshold].asDouble(),
                   KelvaronTransportChannel::kDefaultPriorityOverflowMbps);
  // The report adds the local proxy's private-address switch; the stored
  // group does not get it.
  std::vector<ApiEvent> reports = harness_.EventsNamed("report_connection_settings");
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(reports.back().debounced);
  EXPECT_TRUE(reports.back().payload["exclude_private_ip"].asBool());
  EXPECT_FALSE(c.isMember("exclude_private_ip"));
}

TEST_F(KelvaronTest, StartUpSendsEverySettingsReport) {
  harness_.Start();
  std::vector<std::string> names;
  for (const ApiEvent& event : harness_.Events()) names.push_back(event.name);
  for (const char* report :
       {"report_current_state", "report_privacy_settings", "report_dev_settings", "report_non_vpn_apps",
        "report_log_settings", "report_feature_flags", "report_vendor_local_settings", "report_vendor_remote_settings",
        "report_vendor_user_data", "report_default_kelvaron_settings", "pellmore_report_settings",
        "report_networksharing_settings", "report_connection_settings", "report_server_settings", "report_system_data",
        "report_login_params"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), report), names.end()) << report;
  }
  EXPECT_EQ(harness_.EventsNamed("report_feature_flags").back().payload["sentrySettings"]["environment"], "production");
  EXPECT_EQ(harness_.EventsNamed("report_current_state").front().payload["state"].asInt(), 0);
}

TEST_F(KelvaronTest, DnsAddressesAreCleaned) {
  Json::Value list = ParseJson(R"(["10.0.0.1", "", 5, "resolver", "2001:db8::1", "https://dns.example/q"])");
  EXPECT_EQ(SanitizeDnsAddresses(list), ParseJson(R"(["10.0.0.1", "2001:db8::1", "https://dns.example/q"])"));
  EXPECT_EQ(SanitizeDnsAddresses(Json::Value()), Json::Value(Json::arrayValue));
}

TEST_F(KelvaronTest, PairBehaviourWords) {
  struct Case {
    const char* word;
    int pair_request, auto_pair;
  } cases[] = {{"ask", 0, 2},       {"accept", 1, 2},         {"reject", 2, 2}, {"Reject", 0, 2},
               {"auto_user", 0, 1}, {"auto_user_team", 0, 0}, {"manual", 0, 2}, {"", 0, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(PairRequestBehaviorFromString(c.word), c.pair_request) << c.word;
    EXPECT_EQ(AutoPairBehaviorFromString(c.word), c.auto_pair) << c.word;
  }
}

TEST_F(KelvaronTest, ACorruptSettingsFileStartsFromDefaultsWithALogLine) {
  harness_.WriteSettingsBytes("{not json at all");
  harness_.Start();
  EXPECT_TRUE(log_.Has("was bad"));
  EXPECT_EQ(harness_.Document()[keys::kSettingsVersion].asInt(), 5);
  harness_.Exit();
  EXPECT_TRUE(ControllerHarness::ReadSettingsFile(harness_.primary_path()).isObject());
}

}  // namespace
}  // namespace kelvaron

namespace kelvaron {
namespace {

// Settings files written by every earlier schema version, each with the
// document it must become. A value "@builtin:<text>" in an input stands for
// <text> encrypted under the built-in key, as those versions stored
// secrets. Values that depend on the machine (the device identifier, the
// environment facts, the device role, the sealed secrets) are checked apart
// from the documents.
Json::Value ReadJsonFile(const std::string& path) { return ParseJson(ReadBytes(path)); }

void ReplaceBuiltinSecrets(Json::Value& value) {
  static const std::string kMark = "@builtin:";
  if (value.isString() && value.asString().rfind(kMark, 0) == 0) {
    value = encryptStringDefaultKey(value.asString().substr(kMark.size()));
  } else if (value.isObject()) {
    for (const std::string& name : value.getMemberNames()) ReplaceBuiltinSecrets(value[name]);
  }
}

// The document's text as the store writes it (numbers compare by value,
// whatever integer type they were read as).
std::string MachineIndependent(Json::Value document) {
  for (const char* key : {keys::kSecureStorage, keys::kDataCache, keys::kDeviceRole, keys::kDeviceRoleNatural,
                          keys::kDeviceRoleOverride}) {
    document.removeMember(key);
  }
  // When this machine last started, as each start of the service notes it.
  if (document[keys::kDisconnectTracking].isObject()) {
    document[keys::kDisconnectTracking].removeMember(keys::disconnect_tracking::kLastSystemBootTime);
  }
  return SettingsDocumentText(document);
}

std::string GoldenText(const std::string& path) { return SettingsDocumentText(ReadJsonFile(path)); }

class SettingsMigrationTest : public ::testing::TestWithParam<const char*> {};

TEST_P(SettingsMigrationTest, OlderDocumentBecomesTheCurrentOne) {
  const std::string base = std::string("testdata/settings/") + GetParam();
  Json::Value input = ReadJsonFile(base + ".in.json");
  ASSERT_TRUE(input.isObject()) << base;
  ReplaceBuiltinSecrets(input);
  std::optional<ControllerHarness> run;
  run.emplace();
  ControllerHarness* harness = &*run;
  harness->WriteSettingsFile(input);
  harness->Start();
  Kelvaron* k = harness->controller();
  // Old list members became messages for the rules that replace them.
  if (std::string(GetParam()) == "v0") {
    for (uint32_t id : {MSG_SET_LOCALPROXY_DOMAINS, MSG_SET_FIREWALL_PORTS, MSG_SET_STREAMING_IPV6}) {
      EXPECT_TRUE(harness->main_thread()->HasPendingMessage(k, id)) << id;
    }
    for (uint32_t id : {MSG_SET_LOCALPROXY_IPV4, MSG_SET_LOCALPROXY_PORTS}) {
      EXPECT_FALSE(harness->main_thread()->HasPendingMessage(k, id)) << id;
    }
  }
  // The start-up's own messages (those rules, the built-in rules) belong
  // to the migrated document.
  harness->RunPending();
  const std::string migrated = MachineIndependent(harness->Document());
  if (getenv("KELVARON_WRITE_GOLDEN")) {
    std::ofstream out(base + ".out.json");
    out << ParseJson(migrated).toStyledString();
  }
  EXPECT_EQ(migrated, GoldenText(base + ".out.json"));

  // What left the document in the clear is in sealed storage now.
  if (input.isMember("login_settings")) {
    EXPECT_EQ(k->GetValue("kelvaron_username"), input["login_settings"]["username"].asString());
  }
  if (std::string(GetParam()) == "v0") {
    EXPECT_EQ(k->GetValue("kelvaron_password"), "old-password");
    EXPECT_EQ(k->GetValue(k->GetOauthTokenKey()), "old-token");
    EXPECT_EQ(k->GetValue("kelvaron_reporting_key"), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(k->GetJson("kelvaron_remote_config")["a"].asInt(), 1);
    EXPECT_EQ(k->GetAnalyticsData()["environment"]["os"], "old");
    EXPECT_TRUE(k->HasLoginDetails());
  }
  // The document on disk after the exit is the migrated one, and a second
  // start changes nothing more.
  harness->Exit();
  const std::string bytes = ReadBytes(harness->secondary_path());
  EXPECT_EQ(MachineIndependent(ControllerHarness::ReadSettingsFile(harness->secondary_path())),
            GoldenText(base + ".out.json"));
  run.reset();
  run.emplace();
  harness = &*run;
  harness->WriteSettingsBytes(bytes);
  harness->Start();
  harness->RunPending();
  EXPECT_EQ(MachineIndependent(harness->Document()), GoldenText(base + ".out.json"));
}

INSTANTIATE_TEST_SUITE_P(EveryVersion, SettingsMigrationTest, ::testing::Values("v0", "v1", "v2", "v3", "v4", "v5"));

}  // namespace
}  // namespace kelvaron
