#ifndef APP_SERVICEAPI_AUTOCONNECT_H_
#define APP_SERVICEAPI_AUTOCONNECT_H_

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "rtc/critical_section.h"
#include "rtc/location.h"
#include "rtc/message_handler.h"
#include "rtc/sigslot.h"
#include "rtc/thread_checker.h"
#include "urlfetcher/requestnetwork.h"

namespace kelvaron {

class LocationManager;
class SettingsStore;

// The candidates of a run (message 440, with the networks the server tests
// may use) or its ranked result (message 373, networks empty).
class AutoConnectMessageData : public rtc::MessageData {
 public:
  AutoConnectMessageData() : servers(std::make_unique<std::vector<Json::Value>>()) {}
  explicit AutoConnectMessageData(std::vector<Json::Value> list)
      : servers(std::make_unique<std::vector<Json::Value>>(std::move(list))) {}
  std::vector<RequestNetwork> networks;
  std::unique_ptr<std::vector<Json::Value>> servers;
};

// A failed run (message 374): a session error code and the message key
// shown to the user; the two numbers are always -1 here.
class ErrorMessageData : public rtc::MessageData {
 public:
  ErrorMessageData(int32_t type, std::string key, int32_t first = -1, int32_t second = -1)
      : type(type), key(std::move(key)), first(first), second(second) {}
  int32_t type;
  std::string key;
  int32_t first;
  int32_t second;
};

// True when |name|, upper-cased, begins with "PRIVATE".
bool IsPrivateServerName(const std::string& name);
// ASCII upper case; with |strip_private| a leading "PRIVATE" goes.
std::string NormalizeServerName(const std::string& name, bool strip_private);

// Orders of the server lists; each says whether |a| goes before |b|.
bool CompareByTestAve(const Json::Value& a, const Json::Value& b);
bool CompareByDistance(const Json::Value& a, const Json::Value& b);
bool CompareByWeight(const Json::Value& a, const Json::Value& b);
bool CompareByMetric(const Json::Value& a, const Json::Value& b);

struct ServerTest;

// Picks the servers a connect tries: collects candidates from the server
// directory by the user's request (a selection word or a place), and ranks
// them by HTTPS tests against the servers themselves.
//
// Threads: Run, Cancel, ShortCircuit, SetDirectory and OnGeoipCompleted run
// on the main thread. The server tests run wherever message 440 is posted
// to this object (the request thread "web-req-0"), or in a direct call of
// RunServerTests; they meet the main thread only through the canceled and
// short-circuit flags, each read under lock_ in its own short section. No
// lock is held while transfers run. The object is shared with the request
// thread and must outlive any test run on it.
class AutoConnect : public rtc::MessageHandler, public sigslot::has_slots<> {
 public:
  // Request words.
  static constexpr char kUser[] = "user";
  static constexpr char kUserPublic[] = "userpublic";
  static constexpr char kUserPrivate[] = "userprivate";
  static constexpr char kP2p[] = "p2p";

  static constexpr char kErrLocationNotAvailable[] = "{{SERVERREQ.AUTOCONNECT.LOCATION_NOT_AVAILABLE}}";
  static constexpr char kErrUnknown[] = "{{SERVERREQ.AUTOCONNECT.UNKNOWN}}";
  static constexpr char kErrInvalidCountry[] = "{{SERVERREQ.AUTOCONNECT.INVALID_COUNTRY}}";
  static constexpr char kErrNoServersInExact[] = "{{SERVERREQ.AUTOCONNECT.NO_SERVERS_IN_EXACT}}";
  static constexpr char kErrNoServersInCity[] = "{{SERVERREQ.AUTOCONNECT.NO_SERVERS_IN_CITY}}";
  static constexpr char kErrNoServersInCountry[] = "{{SERVERREQ.AUTOCONNECT.NO_SERVERS_IN_COUNTRY}}";
  static constexpr char kErrNoResponse[] = "{{SERVERREQ.AUTOCONNECT.NO_RESPONSE}}";
  static constexpr char kErrTimeout[] = "{{SERVERREQ.CONNECT.TIMEOUT}}";

  // Private-server selection.
  static constexpr int kAnyServer = 0;
  static constexpr int kPublicOnly = 1;
  static constexpr int kPrivateOnly = 2;

  // Candidate keys.
  static constexpr int kWeightExact = 99;
  static constexpr int kWeightSelfHosted = 75;
  static constexpr int kWeightPrivate = 50;
  static constexpr int kPreferPremiumOnly = 10;
  static constexpr int kPreferResidentialProxy = 5;
  static constexpr int kPreferRouterOnly = 20;
  static constexpr double kHomeCountryAdjustment = -10.0;

  // Test modes.
  static constexpr int kLatencyMode = 0;
  static constexpr int kMetricMode = 1;

  // "testAve" and a test's result when there is none.
  static constexpr int kNoResult = 99999;
  // Servers per batch of tests, and the most servers a success report holds.
  static constexpr size_t kBatchSize = 25;
  // Successful requests a test makes in each mode.
  static constexpr int kLatencyAttempts = 5;
  static constexpr int kMetricAttempts = 1;
  static constexpr long kRequestTimeoutSeconds = 20;
  // A batch gives up on hanging tests this long after its latest completion.
  static constexpr int64_t kEarlyEndMs = 3000;
  static constexpr int kLongWaitMs = 2000;
  static constexpr int kDefaultWaitMs = 1000;
  // Servers whose result is above this go after those at or below it.
  static constexpr double kMetricLimit = 0.99;
  static constexpr int kMinCities = 3;
  static constexpr int kServersPerDc = 2;
  static constexpr int kMinServers = 10;
  static constexpr int kDefaultPort = 443;
  static constexpr char kMetricPath[] = "/api/metric";

  // Where reports go: the controller's main thread. Tests and other owners
  // may pass their own; the default posts through the controller.
  using ControllerPoster = std::function<void(const rtc::Location& from, uint32_t id, rtc::MessageData* data)>;

  // |location| and |settings| must outlive this object.
  AutoConnect(LocationManager* location, SettingsStore* settings, ControllerPoster poster = ControllerPoster());
  ~AutoConnect() override;
  AutoConnect(const AutoConnect&) = delete;
  AutoConnect& operator=(const AutoConnect&) = delete;

  void SetDirectory(std::shared_ptr<Json::Value> directory);
  void Run(const std::string& request, bool no_fallback, bool restart, const std::string& ignored_id);
  void OnGeoipCompleted();
  // True when the active run will still report (its tests see the flag).
  bool Cancel(bool force);
  void ShortCircuit();

  // The request thread's entry: MSG_RUN_AUTO_CONNECT (440, the id of the
  // controller's message that carried the candidates) with an
  // AutoConnectMessageData, whose data it takes and deletes. The service API
  // client posts it to "web-req-0" with the request networks filled in.
  void OnMessage(rtc::Message* msg) override;
  // The server tests of message 440 on the calling thread; ends the run
  // with its one report. Takes |data|.
  void RunServerTests(std::unique_ptr<AutoConnectMessageData> data);

  // Candidate collection by mode.
  void connectToBestByAll(int pps_select, bool torrent);
  void connectToBestByNumber(const std::string& place, int pps_select, bool no_fallback);
  void connectToBestByCity(const std::string& place, int pps_select, bool no_fallback);
  void connectToBestByCountry(const std::string& place, int pps_select);

  void sendSignalSuccess(std::vector<Json::Value> ranked);
  void sendSignalFailure(int32_t type, const std::string& key);

  // The latency phase: replaces |data|'s servers by the best data centres,
  // ranked. False when the run has reported (no answer, or cancelled).
  bool TestSplitsByDcCity(AutoConnectMessageData* data, const Json::Value& location, int min_cities,
                          int per_dc, size_t min_servers);
  // Tests every server of |list| (writing results into it) and returns
  // copies of all of them sorted by |compare|.
  std::vector<Json::Value> TestServers(std::vector<Json::Value>& list, int mode,
                                       const std::vector<RequestNetwork>* networks,
                                       bool (*compare)(const Json::Value&, const Json::Value&));

  bool running();
  bool waiting_on_location();

 private:
  using Comparator = bool (*)(const Json::Value&, const Json::Value&);

  std::unique_ptr<ServerTest> CreateServerTest(Json::Value* server, int index, const RequestNetwork* network);
  bool CreateMetricRequest(ServerTest* test, const RequestNetwork* network);
  // One batch; false when the tests were cancelled.
  void TestBatch(std::vector<Json::Value*>& batch, int mode, const std::vector<RequestNetwork>* networks);
  // Candidate keys of |entry|; the home-country adjustment when |home| is
  // given.
  void WriteCandidateKeys(Json::Value& entry, bool residential, const std::string* home, bool exact);
  // Copies of the directory's entries that pass the ppsSelect test, the
  // ignored-server test when |check_ignored|, and |keep| (which also says
  // whether an entry is the exactly requested server), each given its
  // candidate keys first; |home| is the user's country in the user-location
  // mode. The directory stays locked for the whole walk.
  std::vector<Json::Value> Collect(int pps_select, bool check_ignored, const std::string* home,
                                   const std::function<bool(const Json::Value&, bool*)>& keep);
  // The ppsSelect and ignored-server tests; logs a skipped ignored server.
  bool PassesSharedTests(const Json::Value& entry, int pps_select, bool check_ignored);
  bool ReadResidentialProxyEnabled();
  void PostCandidates(const rtc::Location& from, std::vector<Json::Value> list);
  void Post(const rtc::Location& from, uint32_t id, rtc::MessageData* data);
  bool canceled();
  bool short_circuit();
  uint32_t NextRandom();

  LocationManager* const location_;
  SettingsStore* const settings_;
  const ControllerPoster poster_;

  // Guards the flags, the ignored server id and the directory.
  rtc::RecursiveCriticalSection lock_;
  std::shared_ptr<Json::Value> directory_;
  std::string ignored_id_;
  bool running_ = false;
  bool canceled_ = false;
  bool waiting_on_location_ = false;
  bool short_circuit_ = false;

  // The thread that builds the object runs the runs: the main thread.
  rtc::ThreadChecker main_thread_;
  std::string request_;
  bool no_fallback_ = false;

  // Draws the data-centre sample's start; the test thread alone uses it.
  std::minstd_rand random_;
};

}  // namespace kelvaron

#endif  // APP_SERVICEAPI_AUTOCONNECT_H_
