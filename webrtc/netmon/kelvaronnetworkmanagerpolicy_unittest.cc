// How much each network may be used: working priority, default network,
// sleeping shared networks, pauses, request networks and dynamic data.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/starlink/starlinkstats.h"
#include "platform/fake_iphelper.h"
#include "platform/fake_networkadapters.h"
#include "route/routemanager.h"
#include "rtc/fake_clock.h"
#include "rtc/thread.h"
#include "tests/support/logcapture.h"
#include "webrtc/channel/channelsettings.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"
#include "webrtc/netmon/networkmonitortestutil.h"
#include "webrtc/netmon/networkpriority.h"

namespace kelvaron {
namespace {

// Checks the priority rules as pure tables first, then through a real KelvaronNetworkManager under
// a fake clock. WorkingPriorityTest feeds facts and candidates straight to WorkingPriority and
// ChooseDefaultNetwork. PolicyTest gives a manager networks by hand, with no scan, and drives time
// with Run, so pauses and ages expire exactly when a test says. DishTest builds on it with fake
// adapters and routes and a running manager, and reads the poll rhythm from captured log lines.
// Settings start fresh for each fixture, but survive when a test rebuilds its manager to check
// loading.
constexpr int kEthernet = kAdapterTypeEthernet;
constexpr int kWifi = kAdapterTypeWifi;
constexpr int kCellular = kAdapterTypeCellular;
constexpr int kBluetooth = kAdapterTypeBluetooth;
constexpr int kShareClient = kAdapterTypeNetworkShareClient;

// Builds the short form of a dish document, in which a raised alert is a plain true. Without an
// alert the document has no alerts member at all.
Json::Value Dish(const char* down, const char* up, const char* alert = nullptr) {
  Json::Value stats(Json::objectValue);
  stats["dl_bandwidth_restricted_reason"] = down;
  stats["ul_bandwidth_restricted_reason"] = up;
  if (alert) stats["alerts"][alert] = true;
  return stats;
}

// A document as the dish poller keeps it: each alert an object.
Json::Value PollerDish(const char* alert, bool raised) {
  // The alert is present whether raised or not and its state sits in value, so a rule that looked
  // just for the alert's name would take a false one for trouble.
  Json::Value stats = Dish("NO_LIMIT", "NO_LIMIT");
  stats["alerts"][alert]["value"] = raised;
  stats["alerts"][alert]["severity"] = 1;
  return stats;
}

// Every input of the working priority and what it makes of them, in the
// order the rules apply.
TEST(WorkingPriorityTest, DecisionTable) {
  struct Row {
    const char* what;
    PriorityFacts facts;
    int expected;
  };
  // Facts not set here keep the defaults of PriorityFacts, so a row shows just the inputs that
  // matter to it.
  auto facts = [](int user, int type = kEthernet) {
    PriorityFacts f;
    f.user = user;
    f.type = type;
    return f;
  };
  // Takes the facts by value and returns the changed copy, which lets a row be written as one
  // expression.
  auto with = [](PriorityFacts f, auto change) {
    change(f);
    return f;
  };
  // Rows that set two facts at once pin the order of the rules. A limit of usage with a rate of
  // 5000000 lowers ALWAYS to BACKUP but leaves the user's NEVER alone, and a hint of ALWAYS wins
  // over the service's cellular while Bluetooth wins over the hint. The dish rows expect BACKUP
  // for a missing reason as well: an empty document is not the same as NO_LIMIT.
  const Row rows[] = {
      {"the user's choice", facts(SECONDARY), SECONDARY},
      {"the user's NEVER", facts(NEVER), NEVER},
      {"over the limit, no rate", with(facts(ALWAYS), [](auto& f) { f.overlimit = true; }), NEVER},
      {"over the limit with a rate",
       with(facts(ALWAYS), [](auto& f) { f.overlimit = true, f.overlimit_rate = 5000000; }), BACKUP},
      {"over the limit with a rate, user NEVER",
       with(facts(NEVER), [](auto& f) { f.overlimit = true, f.overlimit_rate = 5000000; }), NEVER},
      {"over the limit beats a dish", with(facts(AUTOMATIC), [](auto& f) { f.overlimit = true; }), NEVER},
      {"every network of the guid ignored", with(facts(ALWAYS), [](auto& f) { f.all_ignored = true; }), NEVER},
      {"automatic Ethernet", facts(AUTOMATIC), ALWAYS},
      {"automatic cellular", facts(AUTOMATIC, kCellular), SECONDARY},
      {"automatic shared network", facts(AUTOMATIC, kShareClient), SECONDARY},
      {"automatic Bluetooth", facts(AUTOMATIC, kBluetooth), BACKUP},
      {"Bluetooth beats a hint", with(facts(AUTOMATIC, kBluetooth), [](auto& f) { f.hint = ALWAYS; }), BACKUP},
      {"the adapter's hint", with(facts(AUTOMATIC), [](auto& f) { f.hint = SECONDARY; }), SECONDARY},
      {"hint beats the service's type",
       with(facts(AUTOMATIC), [](auto& f) { f.hint = ALWAYS, f.dynamic_cellular = true; }), ALWAYS},
      {"service says cellular on Ethernet", with(facts(AUTOMATIC), [](auto& f) { f.dynamic_cellular = true; }),
       SECONDARY},
      {"the user's choice beats the service", with(facts(ALWAYS), [](auto& f) { f.dynamic_cellular = true; }),
       ALWAYS},
      {"dish without limits keeps the default",
       with(facts(AUTOMATIC), [](auto& f) { f.dish_stats = Dish("NO_LIMIT", "UNKNOWN"); }), ALWAYS},
      {"dish restricted downstream",
       with(facts(AUTOMATIC), [](auto& f) { f.dish_stats = Dish("THERMAL", "NO_LIMIT"); }), BACKUP},
      {"dish restricted upstream",
       with(facts(AUTOMATIC), [](auto& f) { f.dish_stats = Dish("NO_LIMIT", "POLICY"); }), BACKUP},
      {"dish reason missing", with(facts(AUTOMATIC), [](auto& f) { f.dish_stats = Json::Value(Json::objectValue); }),
       BACKUP},
      {"dish alert",
       with(facts(AUTOMATIC), [](auto& f) { f.dish_stats = Dish("NO_LIMIT", "NO_LIMIT", "is_snr_persistently_low"); }),
       BACKUP},
      {"dish alert as the poller keeps it",
       with(facts(AUTOMATIC), [](auto& f) { f.dish_stats = PollerDish("dish_thermal_throttle", true); }), BACKUP},
      {"dish alert not raised", with(facts(AUTOMATIC), [](auto& f) { f.dish_stats = PollerDish("dish_thermal_throttle", false); }),
       ALWAYS},
      {"dish inactive",
       with(facts(AUTOMATIC), [](auto& f) { f.dish_stats = Dish("NO_LIMIT", "NO_LIMIT"), f.dish_inactive = true; }),
       BACKUP},
      {"dish on a user's choice", with(facts(ALWAYS), [](auto& f) { f.dish_stats = Dish("X", "Y"); }), ALWAYS},
  };
  for (const Row& row : rows) EXPECT_EQ(WorkingPriority(row.facts), row.expected) << row.what;
}

TEST(WorkingPriorityTest, DefaultNetworkTable) {
  // The adapter name is derived from the guid, so a preference of "if-b" can match by name alone
  // and "a" by guid alone.
  auto c = [](const char* guid, int priority, bool gateway = true, int type = kEthernet, bool ignored = false) {
    DefaultNetworkCandidate candidate;
    candidate.guid = guid;
    candidate.name = std::string("if-") + guid;
    candidate.type = type;
    candidate.working_priority = priority;
    candidate.has_ipv4_gateway = gateway;
    candidate.ignored = ignored;
    return candidate;
  };
  struct Row {
    const char* what;
    std::vector<DefaultNetworkCandidate> candidates;
    std::string preferred;
    int expected;
  };
  // The expected value is an index into the candidates, or -1 when none qualifies. Qualifying
  // comes before priority: "a" at ALWAYS without a gateway loses to "b" at BACKUP with one. A
  // preference can beat a better priority but cannot rescue a candidate at NEVER. On a tie the
  // earlier one stays, except that a candidate whose guid is "cellular" gives way.
  const Row rows[] = {
      {"nothing", {}, "", -1},
      {"the better priority", {c("a", SECONDARY), c("b", ALWAYS)}, "", 1},
      {"a tie keeps the first", {c("a", ALWAYS), c("b", ALWAYS)}, "", 0},
      {"a tie replaces \"cellular\"", {c("cellular", ALWAYS), c("b", ALWAYS)}, "", 1},
      {"no IPv4 default gateway", {c("a", ALWAYS, false), c("b", BACKUP)}, "", 1},
      {"NEVER, ignored and shared networks never",
       {c("a", NEVER), c("b", ALWAYS, true, kEthernet, true), c("s", ALWAYS, true, kShareClient)},
       "",
       -1},
      {"preferred by adapter name beats a better one", {c("a", ALWAYS), c("b", BACKUP)}, "if-b", 1},
      {"preferred by guid stays against a better one", {c("a", BACKUP), c("b", ALWAYS)}, "a", 0},
      {"a preferred network must qualify", {c("a", ALWAYS), c("b", NEVER)}, "b", 0},
  };
  for (const Row& row : rows) EXPECT_EQ(ChooseDefaultNetwork(row.candidates, row.preferred), row.expected) << row.what;
}

// Counts the emissions of a signal without arguments.
struct SignalCounter : sigslot::has_slots<> {
  explicit SignalCounter(int* n) : n(n) {}
  void On() { ++*n; }
  // Not owned: the int must outlive the connection. In the tests both are locals, with the counter
  // declared second, so the counter is destroyed and disconnected first.
  int* n;
};

// Fixture holding one manager over an empty settings document. The manager is created in the
// constructor body, after the clock, the thread and the log capture exist, because it depends on
// them from its first call.
class PolicyTest : public ::testing::Test {
 protected:
  PolicyTest() {
    SetChannelSettingsAccess(nullptr);  // a fresh settings document
    manager_ = std::make_unique<KelvaronNetworkManager>();
  }
  ~PolicyTest() override {
    // The manager goes before the settings are reset, so nothing it does while being destroyed can
    // land in the next test's document.
    manager_.reset();
    SetChannelSettingsAccess(nullptr);
  }

  // Gives the manager a network as a scan would, with the address already on it. The prefix is 24
  // bits for IPv4 and 64 for IPv6. The description "driver " plus the guid matters later: shared
  // networks are matched to the live network they run over by this text.
  std::shared_ptr<KelvaronNetwork> Add(const std::string& guid, int type, const std::string& ip) {
    const rtc::IPAddress address = Ip(ip);
    const int length = address.family() == AF_INET ? 24 : 64;
    auto network = std::make_shared<KelvaronNetwork>(guid, "if-" + guid, "driver " + guid,
                                                     rtc::TruncateIP(address, length), length,
                                                     static_cast<rtc::AdapterType>(type));
    network->AddIP(rtc::InterfaceAddress(address));
    manager_->AddNetwork(network);
    return network;
  }
  // Delayed messages that fall due within the step are handled before this returns, and Run(0)
  // handles those already due; the tests check results right after it.
  void Run(int64_t ms) { clock_.AdvanceTime(ms); }

  // Declared before the thread and the manager, so the fake time is in force while they are made
  // and is removed after they are gone.
  rtc::ScopedFakeClock clock_;
  rtc::AutoThread thread_;
  testing_support::LogCapture log_;
  std::unique_ptr<KelvaronNetworkManager> manager_;
};

// Walks one manager through storing, switching automatic mode on and off, and reloading from the
// settings. The steps build on each other, so the values set early decide what the later switches
// may change.
TEST_F(PolicyTest, PrioritiesAreStoredAndFollowAutomaticMode) {
  Add("{eth}", kEthernet, "10.0.0.2");
  Add("{bt}", kBluetooth, "10.1.0.2");
  Add("{cell}", kCellular, "10.2.0.2");
  struct Listener : sigslot::has_slots<> {
    void OnPriority(const std::string& guid, int p) { priorities.push_back(guid + "=" + std::to_string(p)); }
    void OnNever(const std::string& guid) { never.push_back(guid); }
    std::vector<std::string> priorities, never;
  } listener;
  manager_->SignalNetworkPriorityChanged.connect(&listener, &Listener::OnPriority);
  manager_->SignalNetworkIgnored.connect(&listener, &Listener::OnNever);

  // Automatic mode off: AUTOMATIC stores the type's default.
  manager_->SetNetworkPriority("{bt}", AUTOMATIC);
  EXPECT_EQ(manager_->GetNetworkPriority("{bt}", false), BACKUP);
  EXPECT_EQ(ReadChannelSettings("priority_settings")["{bt}"].asInt(), BACKUP);
  manager_->SetNetworkPriority("{eth}", NEVER);
  // SignalNetworkIgnored went out for NEVER alone, while SignalNetworkPriorityChanged went out for
  // both calls, carrying the working priority: 2 is BACKUP and 100 is NEVER.
  EXPECT_EQ(listener.never, std::vector<std::string>{"{eth}"});
  EXPECT_EQ(listener.priorities, (std::vector<std::string>{"{bt}=2", "{eth}=100"}));
  EXPECT_TRUE(log_.Contains("Setting network priority for {eth} to NEVER"));

  // A stored priority is kept unless forced.
  manager_->SetDefaultPriorityFor("{eth}", false);
  EXPECT_EQ(manager_->GetNetworkPriority("{eth}", true), NEVER);
  // {cell} has no stored entry yet, so the unforced call does write one, and with automatic mode
  // off that is the cellular default.
  manager_->SetDefaultPriorityFor("{cell}", false);
  EXPECT_EQ(manager_->GetNetworkPriority("{cell}", false), SECONDARY);
  // Back to ALWAYS, the Ethernet default, so that switching automatic mode on below has a stored
  // default to convert.
  manager_->SetNetworkPriority("{eth}", ALWAYS);

  // On: every stored default becomes AUTOMATIC, others stay; off again
  // turns AUTOMATIC back into the default.
  manager_->SetNetworkPriority("{bt}", SECONDARY);
  manager_->SetAutomaticPriorityEnabled(true);
  EXPECT_EQ(manager_->GetNetworkPriority("{eth}", false), AUTOMATIC);
  EXPECT_EQ(manager_->GetNetworkPriority("{cell}", false), AUTOMATIC);
  EXPECT_EQ(manager_->GetNetworkPriority("{bt}", false), SECONDARY);
  // The stored value is now AUTOMATIC, but the working one is still worked out from the cellular
  // type, so turning the mode on does not change how this network is used.
  EXPECT_EQ(manager_->GetNetworkPriority("{cell}", true), SECONDARY);
  // A guid never stored follows the mode as well: it reads AUTOMATIC now and would read ALWAYS
  // with the mode off.
  EXPECT_EQ(manager_->GetNetworkPriority("{new}", false), AUTOMATIC);
  manager_->SetAutomaticPriorityEnabled(false);
  EXPECT_EQ(manager_->GetNetworkPriority("{cell}", false), SECONDARY);
  EXPECT_EQ(ReadChannelSettings("priority_settings")["{eth}"].asInt(), ALWAYS);
  EXPECT_EQ(manager_->CountUsableNetworks(), 3);
  EXPECT_EQ(manager_->CountNeverNetworks(), 0);

  // Rate limits and directional modes are stored the way they load.
  manager_->SetNetworkRateLimit("{eth}", 8000, 4000);
  // Setting all limits rewrites the entries that exist, so {eth} goes from 8000 and 4000 to 1000
  // and 2000, and it adds none for {cell}, which never had a limit.
  manager_->SetAllNetworkRateLimits(1000, 2000);
  manager_->SetNetworkDirectionalModes("{cell}", DIRECTIONAL_BACKUP_OFF, DIRECTIONAL_STRICT_OFF);
  const Json::Value rates = ReadChannelSettings("rate_limit");
  EXPECT_EQ(rates["{eth}"]["downloadBps"].asUInt64(), 1000u);
  EXPECT_EQ(rates["{eth}"]["uploadBps"].asUInt64(), 2000u);
  EXPECT_FALSE(rates.isMember("{cell}"));
  // The settings document is left in place here, so the second manager has nothing but the saved
  // values to go by. The networks are not added again; rates, modes and priorities are found by
  // guid without them.
  manager_.reset();
  manager_ = std::make_unique<KelvaronNetworkManager>();
  EXPECT_EQ(manager_->GetNetworkRateLimitUp("{eth}"), 2000u);
  EXPECT_EQ(manager_->GetNetworkDirectionalModes("{cell}"), std::make_pair(1, 2));
  EXPECT_EQ(manager_->GetNetworkPriority("{bt}", false), SECONDARY);
}

// A shared network sleeps when its priority number is above the level: at level 1, ALWAYS (0) and
// SECONDARY (1) stay awake while BACKUP (2) and NEVER (100) sleep. At -1 they all sleep.
TEST_F(PolicyTest, SharedNetworksSleepAboveTheSleepLevel) {
  const auto always = Add("{s0}", kShareClient, "10.0.0.2");
  const auto secondary = Add("{s1}", kShareClient, "10.0.1.2");
  const auto backup = Add("{s2}", kShareClient, "10.0.2.2");
  const auto never = Add("{s100}", kShareClient, "10.0.3.2");
  const auto wired = Add("{eth}", kEthernet, "10.0.4.2");
  manager_->SetNetworkPriority("{s0}", ALWAYS);
  manager_->SetNetworkPriority("{s1}", SECONDARY);
  manager_->SetNetworkPriority("{s2}", BACKUP);
  manager_->SetNetworkPriority("{s100}", NEVER);
  manager_->SetNetworkPriority("{eth}", NEVER);
  struct Row {
    int level;
    std::string speed_test;
    std::vector<bool> sleeping;  // s0, s1, s2, s100
  };
  const Row rows[] = {
      {0, "", {false, true, true, true}},
      {1, "", {false, false, true, true}},
      {2, "", {false, false, false, true}},
      {-1, "", {true, true, true, true}},
      {0, "{s1}", {false, false, true, true}},
  };
  for (const Row& row : rows) {
    // Starts the rows from the same level. The level is set last because naming a speed test
    // network can itself move it, as the end of this test shows, and the row's own level must be
    // the one in force.
    manager_->ResetPrioritySleepLevel();
    manager_->SetSpeedTestingInterface(row.speed_test);
    manager_->SetPrioritySleepLevel(row.level);
    const std::vector<bool> sleeping = {always->sleeping(), secondary->sleeping(), backup->sleeping(),
                                        never->sleeping()};
    // In the last row {s1} stays awake at level 0 although its priority is 1, because the speed
    // test is running on it.
    EXPECT_EQ(sleeping, row.sleeping) << "level " << row.level << " speed test " << row.speed_test;
  }
  EXPECT_FALSE(wired->sleeping()) << "only shared networks sleep";

  // Raising: -1 to 0, 0 to 1, anything else to 2; the time moves when the
  // level does not fall.
  struct Raise {
    int from, to;
  };
  for (const Raise r : {Raise{-1, 0}, Raise{0, 1}, Raise{1, 2}, Raise{5, 2}}) {
    manager_->SetPrioritySleepLevel(r.from);
    // The clock has to move before the raise, otherwise a refreshed time would equal the old one
    // and the comparison below could not tell them apart.
    Run(10);
    const int64_t before = manager_->GetPrioritySleepLevelTime();
    manager_->RaisePrioritySleepLevel();
    EXPECT_EQ(manager_->GetPrioritySleepLevel(), r.to) << r.from;
    // Going from 5 to 2 lowers the level, so the time must stay as it was; the other three rows
    // raise it and must move the time.
    EXPECT_EQ(manager_->GetPrioritySleepLevelTime() > before, r.to >= r.from) << r.from;
  }
  EXPECT_TRUE(log_.Contains("Changing priority sleep level to NEVER"));  // -1
  // The speed test wakes its network at once.
  manager_->SetSpeedTestingInterface("");
  manager_->SetPrioritySleepLevel(0);
  EXPECT_TRUE(backup->sleeping());
  manager_->SetSpeedTestingInterface("{s2}");
  EXPECT_FALSE(backup->sleeping());
  // The level now reads 2 instead of the 0 set above: naming {s2} brought it to that network's own
  // priority.
  EXPECT_EQ(manager_->GetPrioritySleepLevel(), BACKUP);
}

// Follows the step and the count of repeated pauses through expiry, success, overlapping pauses
// and the user's cap. Level 1 means failures without a pause and level 2 means paused, which
// starts at the third failure.
TEST_F(PolicyTest, FailingNetworksPauseLongerEachTime) {
  Add("{eth}", kEthernet, "10.0.0.2");
  const std::string guid = "{eth}";
  auto fail = [&](int times) {
    for (int i = 0; i < times; ++i) manager_->OnNetworkAttemptFail(guid);
  };
  EXPECT_EQ(manager_->GetNetworkFailureLevel("{unknown}"), 0);
  fail(2);
  EXPECT_EQ(manager_->GetNetworkFailureLevel(guid), 1);
  fail(1);
  EXPECT_EQ(manager_->GetNetworkFailureLevel(guid), 2);
  // 60 s, then each failure right after a pause 60 s longer, up to 300 s.
  for (int pause : {60000, 120000, 180000, 240000, 300000, 300000}) {
    // One millisecond short of the pause the network is still paused, and the next millisecond
    // ends it; this pins the exact length. After an expiry the step is 2, so the single failure
    // below begins the next pause.
    Run(pause - 1);
    EXPECT_EQ(manager_->GetNetworkFailureLevel(guid), 2) << pause;
    Run(1);
    EXPECT_EQ(manager_->GetNetworkFailureLevel(guid), 1) << pause;
    fail(1);
  }
  EXPECT_TRUE(log_.Contains("Pausing attempts on {eth} for 300000ms, repeated pauses = 5"));

  // A success while paused ends the pause and the pending expiry does not
  // bring the failures back.
  manager_->OnNetworkAttemptSuccess(guid, false);
  EXPECT_EQ(manager_->GetNetworkFailureLevel(guid), 0);
  // Long enough for the expiry posted before the success to arrive. It carries the old generation,
  // so it must not lift the step from 0 to 2.
  Run(300000);
  EXPECT_EQ(manager_->GetNetworkFailureLevel(guid), 0);
  fail(3);
  Run(60000);
  EXPECT_EQ(manager_->GetNetworkFailureLevel(guid), 1) << "a success starts the lengths over";

  // A fourth failure while paused posts another pause; both expiries count.
  manager_->OnNetworkAttemptSuccess(guid, false);
  fail(3);
  // The third failure's pause ends at 60 s and the fourth's, posted at 30 s, ends at 90 s. The
  // first expiry already brings the level to 1 at 60 s, and the second raises the count to 2, so
  // the next failure pauses for 3 times 60 s.
  Run(30000);
  fail(1);
  Run(30000);
  EXPECT_EQ(manager_->GetNetworkFailureLevel(guid), 1);
  Run(30000);
  fail(1);
  EXPECT_TRUE(log_.Contains("Pausing attempts on {eth} for 180000ms, repeated pauses = 2"));

  // The user's cap shortens the long pauses; 0 is no cap.
  manager_->OnNetworkAttemptSuccess(guid, false);
  WriteChannelSettings("connection_settings", [](Json::Value& v) { v["maximum_transport_retry"] = 90; });
  // Earlier pauses logged the same 60000 ms text, so without clearing the log the first check
  // would pass whatever happened.
  log_.Clear();
  for (int pause : {60000, 90000, 90000}) {
    // After the success the step is 0 and three failures are needed; after an expiry it is 2 and
    // one is enough. The cap of 90 s leaves the first pause at 60 s and cuts the next two, of 120
    // s and 180 s, to 90 s.
    fail(pause == 60000 ? 3 : 1);
    EXPECT_TRUE(log_.Contains("for " + std::to_string(pause) + "ms")) << pause;
    Run(pause);
  }
}

// The counts look at different sets: usable and never skip shared networks, while active includes
// a shared client once it has a proxy. With {b} at NEVER and {s} without a proxy, {a} alone is
// active and usable.
TEST_F(PolicyTest, DefaultNetworkAndCountsFollowTheWorkingPriority) {
  Add("{a}", kEthernet, "10.0.0.2");
  Add("{b}", kWifi, "10.0.1.2");
  Add("{s}", kShareClient, "10.0.2.2");
  EXPECT_EQ(manager_->CheckForDefaultNetwork(), nullptr) << "no network has a default gateway here";
  manager_->SetNetworkPriority("{b}", NEVER);
  EXPECT_EQ(manager_->CountUsableNetworks(), 1);
  EXPECT_EQ(manager_->CountNeverNetworks(), 1);
  EXPECT_EQ(manager_->CountActiveNetworks(), 1) << "a shared network without a proxy is not active";
  // Over the limit at the overlimit rate: still usable, counted over.
  manager_->SetNetworkOverlimitRate("{a}", 64000);
  manager_->GetUsageLimit("{a}")->monthly_usage = 2000;
  manager_->SetNetworkLimit("{a}", 1000, 0);
  EXPECT_EQ(manager_->GetNetworkPriority("{a}", true), BACKUP);
  EXPECT_EQ(manager_->CountOverlimitNetworks(), 1);
  EXPECT_EQ(ReadChannelSettings("overlimit_rate_limit")["{a}"].asUInt64(), 64000u);
  // Unforced, the stored 64000 is kept; forced, it is replaced by the default rate.
  manager_->SetDefaultNetworkLimitsFor("{a}", false);
  EXPECT_EQ(manager_->GetNetworkOverlimitRate("{a}"), 64000u);
  manager_->SetDefaultNetworkLimitsFor("{a}", true);
  EXPECT_EQ(manager_->GetNetworkOverlimitRate("{a}"), KelvaronNetworkManager::kDefaultOverlimitRate);
}

// Checks what goes into the list for requests, then reads that list from a second thread while
// this one changes networks and priorities, and last how shared networks are replaced and removed.
TEST_F(PolicyTest, RequestNetworksAreSafeToReadFromOtherThreads) {
  auto wired = Add("{eth}", kEthernet, "10.0.0.2");
  wired->set_interface_index(4);
  auto v6 = Add("{v6}", kWifi, "2001:db8::5");
  auto dual = Add("{dual}", kWifi, "2001:db8:1::5");
  dual->set_dual_stack(true);
  Add("{never}", kEthernet, "10.0.9.2");
  manager_->SetNetworkPriority("{never}", NEVER);
  NetworkData peer;
  peer.local_address = Ip("192.168.50.7");
  // The same text Add gave {eth} as its description. It ties the shared network to that live
  // network, which is where the interface index 4 expected below comes from.
  peer.description = "driver {eth}";
  peer.second_share_string = "http://192.168.50.1:3128";
  peer.first_share_string = "user:secret";
  manager_->AddShareNetwork("{peer}/1", kShareClient, peer, "driver {eth}");
  NetworkData host;
  host.local_address = Ip("192.168.60.1");
  host.no_template = true;
  manager_->AddShareNetwork("{host}", kAdapterTypeNetworkShareHost, host, "");

  std::vector<RequestNetwork> list;
  manager_->GetRequestNetworks(&list, false);
  // With false as the second argument the networks with IPv6 addresses are left out, which leaves
  // {eth} and the shared peer. The longer list further down has four entries, and {never} would
  // make it five.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "{eth}");
  EXPECT_EQ(list[0].interface_index, 4u);
  EXPECT_EQ(list[1].id, "driver {eth}") << "a shared network goes by its peer's network";
  EXPECT_EQ(list[1].share_text_b, "http://192.168.50.1:3128");
  EXPECT_EQ(list[1].interface_index, 4u) << "the live network it runs over";
  list = manager_->GetRequestNetworks();
  ASSERT_EQ(list.size(), 4u);
  // {v6} and {dual} both have just an IPv6 address here; the dual_stack flag alone keeps the
  // second from being reported as IPv6 only.
  EXPECT_TRUE(list[1].ipv6_only);
  EXPECT_FALSE(list[2].ipv6_only);

  // The URL fetcher's threads read while the main thread changes networks
  // and priorities.
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    // Reads through the RequestNetworkSource interface, the view of the manager that a fetching
    // thread is given.
    RequestNetworkSource* source = manager_.get();
    while (!done) {
      for (const RequestNetwork& n : source->GetRequestNetworks()) EXPECT_FALSE(n.id.empty());
      ++reads;
    }
  });
  // Switches {eth} in and out of the list and adds and removes {tmp}, so the reader meets both
  // changed entries and changed lengths. The last part of the address runs from 1 to 200 and so
  // stays valid.
  for (int i = 0; i < 200; ++i) {
    manager_->SetNetworkPriority("{eth}", i % 2 ? NEVER : ALWAYS);
    Add("{tmp}", kEthernet, "10.0.7." + std::to_string(i % 200 + 1));
    manager_->RemoveLiveNetwork("{tmp}");
  }
  while (reads < 10) std::this_thread::yield();
  // By now the reader has finished at least ten reads, so a quick main loop cannot end the test
  // before any reading took place. The join must come before the end of the test, since the thread
  // uses the manager and the locals by reference.
  done = true;
  reader.join();

  // The same address again keeps the network; another replaces it; a
  // prefix removes every match.
  const size_t shared = [&] {
    NetworkList all;
    manager_->GetNetworks(&all);
    return all.size();
  }();
  manager_->AddShareNetwork("{peer}/1", kShareClient, peer, "driver {eth}");
  NetworkList all;
  manager_->GetNetworks(&all);
  EXPECT_EQ(all.size(), shared);
  EXPECT_TRUE(log_.Contains("existing share network for {peer}/1"));
  peer.local_address = Ip("192.168.50.8");
  manager_->AddShareNetwork("{peer}/1", kShareClient, peer, "driver {eth}");
  EXPECT_TRUE(log_.Contains("changed ip on share network for {peer}/1"));
  // The replaced {peer}/1 and this one make shared + 1 networks. Removing by the prefix {peer}
  // takes both, which leaves shared - 1.
  manager_->AddShareNetwork("{peer}/2", kShareClient, peer, "driver {eth}");
  manager_->RemoveShareNetwork("");
  manager_->RemoveShareNetwork("{peer}");
  manager_->GetNetworks(&all);
  EXPECT_EQ(all.size(), shared - 1);
  EXPECT_EQ(log_.Count("removing share network {peer}"), 2u);
}

// Follows one wired and one Wi-Fi network through the data a service returns: when it is asked
// for, how it is keyed and stored, and how it changes the working priority. The counter due goes
// up by one for each request the manager signals.
TEST_F(PolicyTest, WifiDetailsAndDynamicData) {
  auto wifi = Add("{wifi}", kWifi, "10.0.0.2");
  auto wired = Add("{eth}", kEthernet, "10.0.1.2");
  int due = 0;
  SignalCounter counter(&due);
  manager_->SignalDynamicDataDue.connect(&counter, &SignalCounter::On);

  // Wi-Fi details: a change clears the failures, a repeat changes nothing.
  manager_->OnNetworkAttemptFail("{wifi}");
  manager_->SetWifiDetails("home", "aa:bb:cc:dd:ee:ff", "*");
  EXPECT_EQ(wifi->bssid(), "aa:bb:cc:dd:ee:ff");
  // A changed access point is a different network in practice, so the old failures no longer count
  // against it. The repeat below reports the same details and leaves the new failure in place.
  EXPECT_EQ(manager_->GetNetworkFailureLevel("{wifi}"), 0);
  EXPECT_EQ(due, 1) << "both networks are unknown to the service";
  manager_->OnNetworkAttemptFail("{wifi}");
  manager_->SetWifiDetails("home", "aa:bb:cc:dd:ee:ff", "*");
  EXPECT_EQ(manager_->GetNetworkFailureLevel("{wifi}"), 1);
  // Wi-Fi data belongs to the access point, whatever address it hands out, while a wired network
  // has no such identity and uses its guid joined with its address.
  EXPECT_EQ(manager_->DynamicDataKey(*wifi), "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(manager_->DynamicDataKey(*wired), "{eth}10.0.1.2");

  // The service's answer: the wired network leaves from a cellular
  // provider's address.
  manager_->SetAutomaticPriorityEnabled(true);
  Json::Value answer;
  answer["10.0.1.2"]["publicIp"] = "198.51.100.x";
  answer["10.0.1.2"]["type"] = "Cellular";
  answer["10.0.1.2"]["isp"] = "Mobile Co";
  answer["10.0.1.2"]["countryCode"] = "DE";
  manager_->UpdateDynamicNetworkData(answer);
  EXPECT_EQ(manager_->GetDynamicType("{eth}"), "Cellular");
  EXPECT_EQ(manager_->GetIsp("{eth}"), "Mobile Co");
  EXPECT_EQ(manager_->GetPublicIp("{eth}"), "198.51.100.x");
  // Ethernet would be ALWAYS by type, but the priority is automatic and the service says cellular,
  // so it works as SECONDARY.
  EXPECT_EQ(manager_->GetNetworkPriority("{eth}", true), SECONDARY);
  EXPECT_TRUE(log_.Contains("changed dynamic types"));
  const Json::Value stored = ReadChannelSettings("cached_dynamic_network_data");
  EXPECT_EQ(stored["publicIps"]["198.51.100.x"]["countryCode"].asString(), "DE");
  // Clears the first answer's line, so the check below sees what the repeated answer logged and
  // nothing older.
  log_.Clear();
  manager_->UpdateDynamicNetworkData(answer);
  EXPECT_FALSE(log_.Contains("changed dynamic types")) << "the same address again";

  // Known data is asked for again after a day, unknown after 5 minutes.
  Run(KelvaronNetworkManager::kUnknownDynamicDataMaxAgeMs + 1);
  manager_->checkForDynamicNetworkData();
  EXPECT_EQ(due, 2);
  Run(KelvaronNetworkManager::kUnknownDynamicDataMaxAgeMs + 1);
  manager_->checkForDynamicNetworkData();
  EXPECT_EQ(due, 3) << "the Wi-Fi network is still unknown";

  // What the server saw: tunnels over HTTPS and private addresses say
  // nothing of the public address.
  Json::Value seen(Json::arrayValue);
  auto connection = [](const char* protocol, const char* local, const char* guid) {
    Json::Value c;
    c["protocol"] = protocol;
    c["localIp"] = local;
    c["privateIp"] = "10.0.0.2";
    c["guid"] = guid;
    return c;
  };
  // Of these five connections the first alone says something about the public address. The second
  // uses https, and the rest show 192.168, 100.64 and 10 addresses, which are not public ones.
  seen.append(connection("udp", "203.0.113.9", "{wifi}"));
  seen.append(connection("https", "203.0.113.10", "{wifi}"));
  seen.append(connection("udp", "192.168.1.5", "{wifi}"));
  seen.append(connection("udp", "100.64.3.3", "{wifi}"));
  seen.append(connection("udp", "10.0.0.2", "{wifi}"));
  manager_->UpdatePublicIpsFromServer(seen);
  const Json::Value entry = ReadChannelSettings("cached_dynamic_network_data")["networks"]["aa:bb:cc:dd:ee:ff"];
  // The stored address has its last part replaced by x, so the full address of the client is not
  // kept in the settings.
  ASSERT_EQ(entry["publicIp"].size(), 1u);
  EXPECT_EQ(entry["publicIp"][0].asString(), "203.0.113.x");
  EXPECT_FALSE(entry.isMember("lastCheck")) << "an address the service never described is asked about at once";
  EXPECT_FALSE(entry.isMember("oldPublicIp"));
  manager_->SetAutomaticPriorityEnabled(false);
  manager_->SetNetworkPriority("{eth}", NEVER);
  // Taken before {wifi} is set to NEVER, so neither that change nor the later check may ask again.
  // A day and a millisecond makes even known data too old, which leaves the priority as the sole
  // reason for silence.
  const int before = due;
  manager_->SetNetworkPriority("{wifi}", NEVER);
  Run(KelvaronNetworkManager::kKnownDynamicDataMaxAgeMs + 1);
  manager_->checkForDynamicNetworkData();
  EXPECT_EQ(due, before) << "NEVER networks are not asked about";
}

// Satellite dishes as the manager drives their poller: which networks it
// looks at, the actions it offers, the priority their documents give, and
// the rhythm of its polls.
class DishTest : public PolicyTest {
 protected:
  // The base constructor has already made a plain manager; this one replaces it after the fake
  // routes and the privacy setting are in place, because the new manager starts updating at once.
  DishTest() {
    RouteManager::SetIpHelperForTesting(&routes_);
    RouteManager::ResetForTesting();
    WriteChannelSettings("privacy_settings", [](Json::Value& v) { v["advanced_isp_stats"] = true; });
    constexpr int kEth = platform::NetworkAdapters::kIfTypeEthernet;
    adapters_.adapters = {MakeAdapter("{eth}", 1, "eth0", kEth, {"10.0.0.2/24"}, {"10.0.0.1"}),
                          MakeAdapter("{dish}", 2, "eth1", kEth, {"10.0.1.2/24"}, {"10.0.1.1"})};
    for (int index : {1, 2}) {
      platform::IpHelper::Route route;
      route.destination = Ip("0.0.0.0");
      route.prefix_length = 0;
      route.next_hop = Ip(index == 1 ? "10.0.0.1" : "10.0.1.1");
      route.index = index;
      routes_.routes.push_back(route);
    }
    NetworkMonitorPlatform platform;
    // The manager gets a bare pointer to a member of this fixture and must be gone before that
    // member is.
    platform.adapters = &adapters_;
    manager_ = std::make_unique<KelvaronNetworkManager>(platform);
    manager_->SetAutomaticPriorityEnabled(true);
    manager_->StartUpdating();
    // Lets the first update, posted by StartUpdating, run, so the networks exist when the answer
    // below is matched to their addresses.
    Run(0);
    Json::Value answer;
    answer["10.0.1.2"]["isp"] = "SpaceX STARLINK";
    answer["10.0.1.2"]["publicIp"] = "203.0.113.x";
    answer["10.0.1.2"]["type"] = "Satellite";
    answer["10.0.1.2"]["countryCode"] = "US";
    manager_->UpdateDynamicNetworkData(answer);
  }
  ~DishTest() override {
    // This cannot be left to the base destructor: routes_ and adapters_ are destroyed before it
    // runs, and the manager still points to the adapters. The route helper is taken out last, once
    // no manager is left to use it.
    manager_->StopUpdating();
    manager_.reset();
    RouteManager::ResetForTesting();
    RouteManager::SetIpHelperForTesting(nullptr);
  }
  // Polls are counted by their log line, so this includes the ones made directly by
  // EnableStarlinkStats as well as the timed ones.
  size_t Polls() { return log_.Count("StarlinkStats::updateStats called for"); }

  platform::FakeIpHelper routes_;
  platform::FakeNetworkAdapters adapters_;
};

// Goes from no poller to good test data, to a dish in trouble, and back to none. The second
// argument of EnableStarlinkStats selects the troubled document, and the priority stays AUTOMATIC
// in the table the whole time.
TEST_F(DishTest, TestDataDrivesActionsReportAndPriority) {
  EXPECT_TRUE(manager_->IsStarlinkNetwork("{dish}"));
  EXPECT_FALSE(manager_->IsStarlinkNetwork("{eth}"));
  // Without a poller the actions come back as an empty object, while missing statistics are null;
  // callers can tell the two apart.
  EXPECT_EQ(manager_->GetIspStats("{dish}"), Json::Value(Json::objectValue)) << "no poller yet";

  manager_->EnableStarlinkStats(true, false);
  EXPECT_FALSE(manager_->GetCachedIspStats("{dish}").isNull());
  EXPECT_TRUE(manager_->GetCachedIspStats("{eth}").isNull()) << "a dish network exists: only it is polled";
  EXPECT_EQ(manager_->GetNetworkPriority("{dish}", true), ALWAYS);
  // GetIspStats returns the list of actions the dish offers, not its statistics; those are read
  // through GetCachedIspStats.
  const Json::Value actions = manager_->GetIspStats("{dish}");
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[1]["id"], "stow");
  EXPECT_EQ(manager_->GetIspStats("{eth}"), Json::Value(Json::objectValue));
  Json::Value report;
  manager_->GetNetworksJson(&report, false, false);
  ASSERT_EQ(report.size(), 2u);
  EXPECT_TRUE(report[1]["isp_stats"].isObject());
  EXPECT_FALSE(report[0].isMember("isp_stats"));

  // A dish in trouble (over its data allowance) drops to backup.
  manager_->EnableStarlinkStats(true, true);
  EXPECT_EQ(manager_->GetNetworkPriority("{dish}", true), BACKUP);
  EXPECT_EQ(manager_->GetNetworkPriority("{dish}", false), AUTOMATIC);

  // The rows fail at successive points: no such network, a network without a poller, a known
  // action without a thread to run it on, and an unknown action. The last is reported as unknown
  // even though the thread is missing too, so the action id is looked at first.
  const struct {
    const char* guid;
    const char* action;
    const char* logged;
  } rows[] = {
      {"{none}", "reboot", "PerformIspAction: unknown guid {none} action_id=reboot"},
      {"{eth}", "reboot", "PerformIspAction: no producer for guid {eth} action_id=reboot"},
      {"{dish}", "reboot", "stats_thread_ not initialized; cannot perform 'reboot' on {dish}"},
      {"{dish}", "explode", "Unknown Starlink action_id: explode"},
  };
  for (const auto& row : rows) {
    EXPECT_FALSE(manager_->PerformIspAction(row.guid, row.action, Json::Value())) << row.guid;
    EXPECT_TRUE(log_.Contains(row.logged)) << row.logged;
  }

  manager_->EnableStarlinkStats(false, false);
  // Turning test data off also drops the cached document, so the dish rules no longer apply and
  // {dish} returns to the Ethernet default.
  EXPECT_TRUE(manager_->GetCachedIspStats("{dish}").isNull());
  EXPECT_EQ(manager_->GetNetworkPriority("{dish}", true), ALWAYS);
}

TEST_F(DishTest, WithoutADishNetworkTestDataCoversEveryNetwork) {
  // A dish network at NEVER no longer counts as one to poll. With no other dish left, test data
  // goes to both networks, {dish} included.
  manager_->SetNetworkPriority("{dish}", NEVER);
  manager_->EnableStarlinkStats(true, false);
  EXPECT_FALSE(manager_->GetCachedIspStats("{eth}").isNull());
  EXPECT_FALSE(manager_->GetCachedIspStats("{dish}").isNull());
  // Off in the privacy settings, the polls do nothing.
  WriteChannelSettings("privacy_settings", [](Json::Value& v) { v["advanced_isp_stats"] = false; });
  // Taken after the earlier polls. Turning test data on would normally poll at once and again
  // after the interval, so an unchanged count covers both paths.
  const size_t before = Polls();
  manager_->EnableStarlinkStats(true, false);
  Run(KelvaronNetworkManager::kIspStatsPollMs);
  EXPECT_EQ(Polls(), before);
}

// Each step starts from the time of the poll before it, so the order of the Run calls is part of
// the test. The steps are the slow rhythm, an open statistics view, the fast window and the
// obstruction maps.
TEST_F(DishTest, PollRhythm) {
  manager_->EnableStarlinkStats(true, false);
  // The first poll happens inside EnableStarlinkStats, before the clock moves; the next comes from
  // the timer.
  EXPECT_EQ(Polls(), 1u);
  Run(KelvaronNetworkManager::kFirstIspStatsPollMs);
  EXPECT_EQ(Polls(), 2u);
  Run(KelvaronNetworkManager::kActiveIspStatsPollMs);
  EXPECT_EQ(Polls(), 2u) << "no client shows statistics: every 10 minutes";

  // A client opens its statistics 15 s after the last poll: polled at once,
  // then every 15 s.
  manager_->SetStatsUiActive(true);
  EXPECT_TRUE(log_.Contains("Stats UI active state changed to: true"));
  // The new interval of 15 s has already passed since the last poll, so one is due now and needs
  // no further time, just the posted message handled.
  Run(0);
  EXPECT_EQ(Polls(), 3u);
  Run(KelvaronNetworkManager::kActiveIspStatsPollMs - 1);
  EXPECT_EQ(Polls(), 3u);
  Run(1);
  EXPECT_EQ(Polls(), 4u);

  // Fast poll: at once, then every 2 s until 5 s have passed.
  manager_->SetIspStatsFastPoll(true);
  Run(0);
  EXPECT_EQ(Polls(), 5u);
  // These polls fall 2, 4 and 6 s after the fast poll began. The one at 6 s was set at 4 s, while
  // the 5 s window was still open, so it still takes place.
  for (size_t expected : {6u, 7u, 8u}) {
    Run(KelvaronNetworkManager::kFastIspStatsPollMs);
    EXPECT_EQ(Polls(), expected);
  }
  Run(KelvaronNetworkManager::kFastIspStatsPollMs);
  EXPECT_EQ(Polls(), 8u) << "the window is over: back to every 15 s";
  // The last poll was at 6 s and 2 s have passed since, so the remaining 13 s complete the normal
  // interval of 15 s.
  Run(KelvaronNetworkManager::kActiveIspStatsPollMs - KelvaronNetworkManager::kFastIspStatsPollMs);
  EXPECT_EQ(Polls(), 9u);

  // Obstruction maps only while a client asked for them in the last 2
  // minutes; asking again within them adds no poll.
  const auto maps = [this] { return log_.Count("StarlinkStats::updateObstructionMaps for"); };
  // Polls earlier in this test may have logged map updates, so the checks compare with this count
  // and not with zero.
  const size_t before = maps();
  manager_->SetObstructionMapInterest();
  Run(0);
  EXPECT_EQ(maps(), before + 1);
  EXPECT_TRUE(manager_->GetObstructionMap("{dish}").isObject());
  manager_->SetObstructionMapInterest();
  Run(0);
  EXPECT_EQ(maps(), before + 1);
  Json::Value report;
  // The third argument asks for the obstruction maps; the first report hands the map out and the
  // second, without a new capture, has none.
  manager_->GetNetworksJson(&report, false, true);
  EXPECT_TRUE(report[1]["obstruction_map"].isObject());
  manager_->GetNetworksJson(&report, false, true);
  EXPECT_FALSE(report[1].isMember("obstruction_map")) << "a map goes out once per capture";
}

// The poller reports back to the manager even when a client's test-data
// request made it: a cycle's end reaches the manager as a posted message.
TEST_F(DishTest, NoticesReachTheManagerWhoeverMadeThePoller) {
  // A plain int is enough, because the signal is raised while this thread handles its own messages
  // in the loop below.
  int updated = 0;
  SignalCounter counter(&updated);
  manager_->SignalNetworksUpdated.connect(&counter, &SignalCounter::On);
  manager_->EnableStarlinkStats(false, false);
  manager_->SetObstructionMapInterest();
  // The clock is not advanced: the loop handles what has been posted so far and yields, which
  // gives the poller's own thread real time to finish its cycle.
  while (updated == 0) {
    rtc::Thread::Current()->ProcessMessages(0);
    std::this_thread::yield();
  }
  // One network, since {dish} is the dish network here and {eth} is not polled.
  EXPECT_TRUE(log_.Contains("StarlinkStats::updateObstructionMaps for 1 networks"));
}

}  // namespace
}  // namespace kelvaron
