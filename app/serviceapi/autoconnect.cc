/*
 * Picks the servers to connect to by filtering the server directory and then timing the candidates
 * over HTTPS. Run turns a request string into a user, number, city or country search, and the
 * search posts copies of the matching entries as MSG_RUN_AUTO_CONNECT. OnMessage passes such a
 * message to RunServerTests, which ranks data centres by latency on a sample, then tests the
 * servers that remain for their metric and posts a ranked list or an error key. Both halves share
 * running_, canceled_ and short_circuit_ under lock_, and a result is posted only while running_
 * is set.
 */
#include "app/serviceapi/autoconnect.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include "app/controller/kelvaron.h"
#include "app/settings/location.h"
#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "base/paths.h"
#include "base/stringhelpers.h"
#include "base/systemdata.h"
#include "platform/socketmark.h"
#include "rtc/interface_binding.h"
#include "rtc/ip_address.h"
#include "rtc/json.h"
#include "rtc/logging.h"
#include "rtc/time_utils.h"

namespace kelvaron {

namespace {

constexpr char kPrivatePrefix[] = "PRIVATE";
// sizeof counts the terminating null as well, so this is 8 - 1 = 7.
constexpr size_t kPrivatePrefixLength = sizeof(kPrivatePrefix) - 1;
constexpr char kYes[] = "yes";

// Keys of server descriptions.
constexpr char kId[] = "id";
constexpr char kCountry[] = "country";
constexpr char kCity[] = "city";
constexpr char kNum[] = "num";
constexpr char kDc[] = "dc";
constexpr char kPrivate[] = "private";
constexpr char kTorrent[] = "torrent";
constexpr char kSelfHosted[] = "selfHosted";
constexpr char kPremiumOnly[] = "premiumOnly";
constexpr char kResidentialProxy[] = "residentialProxy";
constexpr char kRouterOnly[] = "routerOnly";
constexpr char kLongName[] = "longName";
constexpr char kHostName[] = "hostName";
constexpr char kPublicIp[] = "publicIP";
constexpr char kApiPort[] = "apiPort";
// Keys this unit writes.
constexpr char kWeight[] = "weight";
// Breaks ties only: CompareByMetric looks at it after weight and dc_weight.
constexpr char kFeaturePreference[] = "feature_preference";
constexpr char kLatencyAdjustment[] = "latency_adjustment";
constexpr char kDistance[] = "distance";
// Holds milliseconds after a latency test and the server's metric after a metric test; the
// distance stands in when no latency test gave a result.
constexpr char kTestAve[] = "testAve";
// An index into the publicIP array, not an address.
constexpr char kLastUsedIp[] = "lastUsedIp";
constexpr char kUnifiedMetric[] = "unifiedMetric";
constexpr char kDcWeight[] = "dc_weight";

// A metric answer is a few dozen bytes; a server streaming more is cut off
// rather than allowed to grow the buffer without end.
constexpr size_t kMaxBodyBytes = 1 << 20;


// A member taken as text: strings as they are, numbers and bools printed,
// anything else empty.
std::string Text(const Json::Value& entry, const char* key) {
  std::string text;
  if (!rtc::GetStringFromJson(rtc::JsonMember(entry, key), &text)) return std::string();
  return text;
}

// A member that only counts when it is a JSON string.
std::string StringMember(const Json::Value& entry, const char* key) {
  const Json::Value& value = rtc::JsonMember(entry, key);
  return value.isString() ? value.asString() : std::string();
}

bool IsYes(const Json::Value& entry, const char* key) { return Text(entry, key) == kYes; }

// Callers that must tell "not tested" from a real 0 pass kNoResult as missing; the default makes
// an absent or non-numeric member count as 0.
double Real(const Json::Value& entry, const char* key, double missing = 0.0) {
  const Json::Value& value = rtc::JsonMember(entry, key);
  return value.isNumeric() ? value.asDouble() : missing;
}

// Saturates instead of letting an out-of-range conversion through. A value that fails isInt64 but
// passes isUInt64 is above INT64_MAX, and the 9.2e18 bounds lie just inside 2^63 (about 9.223e18),
// so the final cast is defined. A value of 3.7 becomes 3.
int64_t Int64(const Json::Value& entry, const char* key) {
  const Json::Value& value = rtc::JsonMember(entry, key);
  if (value.isInt64()) return value.asInt64();
  if (value.isUInt64()) return INT64_MAX;
  if (value.isNumeric()) {
    const double real = value.asDouble();
    if (real >= 9.2e18) return INT64_MAX;
    if (real <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(real);
  }
  return 0;
}

uint64_t UInt64(const Json::Value& entry, const char* key) {
  const Json::Value& value = rtc::JsonMember(entry, key);
  if (value.isUInt64()) return value.asUInt64();
  if (value.isNumeric() && value.asDouble() > 0) return value.asDouble() >= 1.8e19 ? UINT64_MAX : value.asDouble();
  return 0;
}

// Upper-cased and without the private prefix, the same form Run gives the request, so the searches
// can compare with plain equality. "PrivateUs" and "us" both read as "US".
std::string CountryText(const Json::Value& entry) { return NormalizeServerName(StringMember(entry, kCountry), true); }

std::string CityText(const Json::Value& entry) { return NormalizeServerName(StringMember(entry, kCity), true); }

// "num" compared as text; null is empty.
std::string NumText(const Json::Value& entry) {
  // A num of 7 and one of "7" both match the requested number 7, but "07" does not, because the
  // texts must be equal.
  const Json::Value& value = rtc::JsonMember(entry, kNum);
  if (value.isNull()) return std::string();
  return Text(entry, kNum);
}

// Addresses go into URLs and resolve entries in brackets when they are IPv6.
std::string UrlHost(const std::string& host) {
  rtc::IPAddress address;
  if (rtc::IPFromString(host, &address) && address.family() == AF_INET6) return "[" + host + "]";
  return host;
}

// One multi handle per thread that runs tests, kept for the thread's life.
struct ThreadMulti {
  CURLM* multi = nullptr;
  ~ThreadMulti() {
    if (multi) curl_multi_cleanup(multi);
  }
};

CURLM* CurrentMulti() {
  thread_local ThreadMulti slot;
  // If curl_multi_init fails the slot stays null, so the next call tries again; TestBatch skips
  // its loop on null and leaves its servers without a result.
  if (!slot.multi) slot.multi = curl_multi_init();
  return slot.multi;
}

// The sockets of a test: marked as the service's own, so the leak filters
// let them out by any adapter, and bound to the request network's
// interface when it has one (the index travels as the callback's pointer).
curl_socket_t OpenTestSocket(void* clientp, curlsocktype, struct curl_sockaddr* address) {
  // clientp is a number stored in a pointer and must not be dereferenced. CreateMetricRequest
  // passes 0 when there is no request network, which skips the binding below.
  const int interface_index = static_cast<int>(reinterpret_cast<intptr_t>(clientp));
  const int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  platform::MarkOwnSocket(fd);
  if (interface_index > 0 && !rtc::BindSocketToInterface(fd, address->family, interface_index))
    RTC_LOG(LS_WARNING) << "server test: binding to interface " << interface_index << " failed";
  return fd;
}

}  // namespace

// The answer of one attempt; only the first answer body is kept.
struct ServerTestResponse {
  // Set once an attempt has brought data; from then on OnServerTestData notes the time and leaves
  // body alone.
  bool done = false;
  std::string body;
  // Monotonic ms of the latest data of this attempt, 0 for none.
  int64_t latest_data = 0;
  int64_t start = 0;
};

// One address of one server, tried over one request network or over none in particular. It owns
// request, resolve and share, while server points into the caller's list, which must outlive it.
// Curl keeps pointers to this object and to its response, so it must not move in memory; TestBatch
// therefore holds it by unique_ptr.
struct ServerTest {
  ~ServerTest() {
    // The order matters: the easy handle has to leave the multi handle before it is cleaned up,
    // and it must be gone before the resolve list and the share it uses are freed. Curl refuses to
    // clean up a share that is still in use.
    if (request) {
      if (multi) curl_multi_remove_handle(multi, request);
      curl_easy_cleanup(request);
    }
    if (resolve) curl_slist_free_all(resolve);
    if (share) {
      const CURLSHcode code = curl_share_cleanup(share);
      if (code != CURLSHE_OK) RTC_LOG(LS_ERROR) << "error cleaning up share handle: " << code;
    }
  }

  CURL* request = nullptr;
  // The multi handle the request is in, while it is.
  CURLM* multi = nullptr;
  ServerTestResponse response;
  // Summed milliseconds of the completed attempts except the first.
  int64_t total = 0;
  // Attempts that brought data; started also counts those that brought none.
  uint16_t completed = 0;
  uint16_t started = 0;
  std::string name;
  curl_slist* resolve = nullptr;
  CURLSH* share = nullptr;
  bool last_attempt_succeeded = false;
  Json::Value* server = nullptr;
  std::string label;
  // Position in the server's publicIP array, copied to lastUsedIp if this test gives the best
  // result.
  int32_t index = 0;
};

namespace {

// Curl's write callback. Returning fewer bytes than were offered makes curl abort the transfer,
// which is how the 0 returns below end an answer that is too large or cannot be stored.
size_t OnServerTestData(char* data, size_t size, size_t count, void* target) {
  auto* response = static_cast<ServerTestResponse*>(target);
  if (!data || !response) return 0;
  const size_t bytes = size * count;
  // Taken on every attempt, even when the body is no longer kept, because the latency is computed
  // from it.
  response->latest_data = rtc::TimeMillis();
  if (response->done) return bytes;
  if (response->body.size() + bytes > kMaxBodyBytes) return 0;
  // An exception must not unwind through curl's C code, so running out of memory is turned into an
  // aborted transfer.
  try {
    response->body.append(data, bytes);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return bytes;
}

int AttemptLimit(int mode) {
  return mode == AutoConnect::kLatencyMode ? AutoConnect::kLatencyAttempts : AutoConnect::kMetricAttempts;
}

bool StartTestAttempt(ServerTest* test, int mode) {
  // Cleared even when the start is then refused. TestBatch calls FinishTestAttempt on all tests at
  // the end of a round, and a time left over from a finished attempt would be counted a second
  // time there.
  test->response.latest_data = 0;
  if (!test->request || test->completed >= AttemptLimit(mode)) return false;
  // The first attempt may always start, later ones only after a success, so a single attempt
  // without data ends the test for good. A test whose request could not be built has a null
  // request and is turned away above.
  if (test->started == 0 || test->last_attempt_succeeded) {
    ++test->started;
    test->last_attempt_succeeded = false;
    test->response.start = rtc::TimeMillis();
    return true;
  }
  RTC_LOG(LS_INFO) << "skipping " << test->name << " because last test failed";
  return false;
}

// Closes an attempt, both for a transfer curl reports as done and for whatever is left when a
// round ends. An attempt counts as completed if any data arrived, whatever result code curl gave;
// repeating the call is harmless after StartTestAttempt has cleared latest_data.
void FinishTestAttempt(ServerTest* test) {
  if (test->response.latest_data != 0) {
    test->response.done = true;
    // The first answer pays for the connection and TLS set-up.
    if (test->completed > 0) test->total += test->response.latest_data - test->response.start;
    ++test->completed;
    test->last_attempt_succeeded = true;
  }
  // The handle has to leave the multi handle before it can be added for the next attempt. multi is
  // null when the handle is not in one, so a second call does nothing here.
  if (test->multi && test->request) curl_multi_remove_handle(test->multi, test->request);
  test->multi = nullptr;
}

// Turns a test into one number where lower is better, with kNoResult for a test that gave none.
// The metric is written to the server entry in both modes, but becomes the result only in metric
// mode.
double ServerTestResult(ServerTest* test, int mode) {
  double result = AutoConnect::kNoResult;
  // Needs two answers, as the first one is left out of total. Answers after 90, 30 and 34 ms give
  // a total of 64 and a result of 64 / (3 - 1) = 32.
  if (mode == AutoConnect::kLatencyMode && test->completed >= 2)
    result = static_cast<double>(test->total) / (test->completed - 1);
  if (test->response.done) {
    Json::Value answer;
    if (rtc::ParseJson(test->response.body, &answer) && answer.isObject() &&
        answer[kUnifiedMetric].isNumeric()) {
      const double metric = answer[kUnifiedMetric].asDouble();
      (*test->server)[kUnifiedMetric] = metric;
      if (mode == AutoConnect::kMetricMode) result = metric;
    }
  }
  return result;
}

const char* ModeName(int mode) {
  if (mode == AutoConnect::kLatencyMode) return "latency";
  if (mode == AutoConnect::kMetricMode) return "metric";
  return "unknown";
}

}  // namespace

bool IsPrivateServerName(const std::string& name) {
  return NormalizeServerName(name, false).compare(0, kPrivatePrefixLength, kPrivatePrefix) == 0;
}

// Changes ASCII letters only, so the result does not depend on the locale and UTF-8 bytes pass
// through untouched. The prefix is removed once and only from the front: "PrivateUs|Nyc|7" becomes
// "US|NYC|7" when strip_private is set.
std::string NormalizeServerName(const std::string& name, bool strip_private) {
  std::string upper = name;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (strip_private && upper.compare(0, kPrivatePrefixLength, kPrivatePrefix) == 0)
    upper.erase(0, kPrivatePrefixLength);
  return upper;
}

bool CompareByTestAve(const Json::Value& a, const Json::Value& b) { return Real(a, kTestAve) < Real(b, kTestAve); }

// An entry without a distance reads as 0 and so sorts as the nearest.
bool CompareByDistance(const Json::Value& a, const Json::Value& b) {
  return UInt64(a, kDistance) < UInt64(b, kDistance);
}

// The larger weight goes first, then the larger dc_weight, which stands for the faster data
// centre, and last the lower metric. TestSplitsByDcCity relies on this order when it cuts the list
// from the back.
bool CompareByWeight(const Json::Value& a, const Json::Value& b) {
  if (Int64(a, kWeight) != Int64(b, kWeight)) return Int64(a, kWeight) > Int64(b, kWeight);
  if (Int64(a, kDcWeight) != Int64(b, kDcWeight)) return Int64(a, kDcWeight) > Int64(b, kDcWeight);
  return Real(a, kUnifiedMetric) < Real(b, kUnifiedMetric);
}

// Sorts in tiers: servers with a result come before those without, those within kMetricLimit
// before those above it, then the weights decide, and only then the measured value. A heavy weight
// thus cannot lift a server that gave no result or is over the limit.
bool CompareByMetric(const Json::Value& a, const Json::Value& b) {
  const double test_a = Real(a, kTestAve);
  const double test_b = Real(b, kTestAve);
  const bool none_a = test_a == AutoConnect::kNoResult;
  const bool none_b = test_b == AutoConnect::kNoResult;
  // When just one side lacks a result, a goes first exactly if b is that side. The limit test
  // below follows the same pattern.
  if (none_a != none_b) return none_b;
  const bool high_a = test_a > AutoConnect::kMetricLimit;
  const bool high_b = test_b > AutoConnect::kMetricLimit;
  if (high_a != high_b) return high_b;
  for (const char* key : {kWeight, kDcWeight, kFeaturePreference}) {
    if (Int64(a, key) != Int64(b, key)) return Int64(a, key) > Int64(b, key);
  }
  // The adjustment counts only in this last step, so it cannot carry a server across the limit.
  // With an adjustment of -10, a value of 45 ranks as 35, ahead of a plain 40.
  return test_a + Real(a, kLatencyAdjustment) < test_b + Real(b, kLatencyAdjustment);
}

// Without a poster, messages go to the Kelvaron main thread with no delay. location and settings
// are plain pointers that are not owned here; either may be null, which reads as location
// unavailable or as the residential proxy being off.
AutoConnect::AutoConnect(LocationManager* location, SettingsStore* settings, ControllerPoster poster)
    : location_(location),
      settings_(settings),
      poster_(poster ? std::move(poster)
                     : ControllerPoster([](const rtc::Location& from, uint32_t id, rtc::MessageData* data) {
                         Kelvaron::PostToMainThread(from, nullptr, id, data, 0);
                       })),
      random_(static_cast<uint32_t>(time(nullptr))) {}

AutoConnect::~AutoConnect() {
  rtc::CritScope cs(&lock_);
  canceled_ = true;
  running_ = false;
  short_circuit_ = false;
}

// The document is shared, not copied, and Collect writes its ranking keys into the entries, so
// other holders of the pointer see them.
void AutoConnect::SetDirectory(std::shared_ptr<Json::Value> directory) {
  rtc::CritScope cs(&lock_);
  directory_ = std::move(directory);
}

bool AutoConnect::running() {
  rtc::CritScope cs(&lock_);
  return running_;
}

bool AutoConnect::waiting_on_location() {
  rtc::CritScope cs(&lock_);
  return waiting_on_location_;
}

bool AutoConnect::canceled() {
  rtc::CritScope cs(&lock_);
  return canceled_;
}

bool AutoConnect::short_circuit() {
  rtc::CritScope cs(&lock_);
  return short_circuit_;
}

uint32_t AutoConnect::NextRandom() { return static_cast<uint32_t>(random_()); }

void AutoConnect::Post(const rtc::Location& from, uint32_t id, rtc::MessageData* data) { poster_(from, id, data); }

// Starts a search on the main thread. While one is running a further call is ignored unless
// restart is set; otherwise the flags of the previous run are cleared and the request is kept so
// that OnGeoipCompleted can repeat it.
void AutoConnect::Run(const std::string& request, bool no_fallback, bool restart, const std::string& ignored_id) {
  RTC_DCHECK_RUN_ON(&main_thread_);
  {
    rtc::CritScope cs(&lock_);
    if (running_ && !restart) return;
    running_ = true;
    canceled_ = false;
    waiting_on_location_ = false;
    short_circuit_ = false;
    ignored_id_ = ignored_id;
  }
  RTC_LOG(LS_INFO) << "called AutoConnect.Run(" << request << ")";
  request_ = request;
  no_fallback_ = no_fallback;

  enum Mode { USER, NUMBER, CITY, COUNTRY, UNKNOWN } mode = UNKNOWN;
  int pps_select = kAnyServer;
  bool torrent = false;
  if (request == kUser || request == kUserPrivate || request == kUserPublic || request == kP2p) {
    mode = USER;
    // A P2P request is public only and also needs the torrent flag; kUser alone leaves pps_select
    // at kAnyServer.
    if (request == kUserPublic || request == kP2p) pps_select = kPublicOnly;
    if (request == kUserPrivate) pps_select = kPrivateOnly;
    torrent = request == kP2p;
  } else {
    const size_t length = request.size();
    const size_t first = request.find('|');
    const size_t last = request.rfind('|');
    // The separators decide the kind: "US|NYC|7" has two and is a number search, "US|NYC" has one
    // and is a city search, "US" has none and is a country search. A text too short for any of
    // them stays UNKNOWN.
    if (length >= 6 && first != std::string::npos && first < last)
      mode = NUMBER;
    else if (length >= 3 && first != std::string::npos)
      mode = CITY;
    else if (length >= 2 && first == std::string::npos)
      mode = COUNTRY;
    // Has to be read from the raw request, since the searches below receive it with the prefix
    // already stripped.
    if (IsPrivateServerName(request)) pps_select = kPrivateOnly;
  }

  const int has_location = location_ ? location_->hasUserLocation() : LocationManager::kLocationUnavailable;
  if (has_location == LocationManager::kLocationPending) {
    RTC_LOG(LS_INFO) << "waiting on location";
    rtc::CritScope cs(&lock_);
    // running_ stays set while the run is parked, so other calls without restart are still ignored
    // until OnGeoipCompleted resumes it or Cancel ends it.
    waiting_on_location_ = true;
    return;
  }
  // Number and city searches match by name and can begin without a location. If they fall back to
  // a whole country, connectToBestByCountry checks for the location again.
  if (has_location != LocationManager::kLocationAvailable && mode != NUMBER && mode != CITY) {
    sendSignalFailure(NETWORK_ERROR, kErrLocationNotAvailable);
    return;
  }

  switch (mode) {
    case USER:
      RTC_LOG(LS_INFO) << "picking best servers based on user location, ppsSelect=" << pps_select
                       << ", torrent=" << (torrent ? 1 : 0);
      connectToBestByAll(pps_select, torrent);
      break;
    case NUMBER:
      RTC_LOG(LS_INFO) << "picking best servers by number";
      connectToBestByNumber(NormalizeServerName(request, true), pps_select, no_fallback);
      break;
    case CITY:
      RTC_LOG(LS_INFO) << "picking best servers by city";
      connectToBestByCity(NormalizeServerName(request, true), pps_select, no_fallback);
      break;
    case COUNTRY:
      RTC_LOG(LS_INFO) << "picking best servers by country";
      connectToBestByCountry(NormalizeServerName(request, true), pps_select);
      break;
    case UNKNOWN:
      RTC_LOG(LS_INFO) << "unknown argument " << request;
      sendSignalFailure(DIRECTORY_ERROR, kErrUnknown);
      break;
  }
}

void AutoConnect::OnGeoipCompleted() {
  RTC_DCHECK_RUN_ON(&main_thread_);
  {
    rtc::CritScope cs(&lock_);
    if (!running_ || !waiting_on_location_) return;
  }
  RTC_LOG(LS_INFO) << "geoip completed, restarting autoconnect";
  // restart must be true: running_ is still set from the parked run, and Run would otherwise
  // return at once. lock_ has been released by now, and if the location is still pending the run
  // is simply parked again.
  Run(request_, no_fallback_, true, std::string());
}

// Returns true if a run is still in progress and will end by itself once it sees canceled_. A
// parked run has nothing that could end it, so it is closed here, as is a forced one; with
// running_ cleared, later results are not posted.
bool AutoConnect::Cancel(bool force) {
  rtc::CritScope cs(&lock_);
  canceled_ = true;
  short_circuit_ = false;
  if (waiting_on_location_ || force) {
    waiting_on_location_ = false;
    running_ = false;
    return false;
  }
  return running_;
}

// Asks a run to stop waiting for answers. In the metric tests the ranking goes on with the answers
// received so far, while in the latency tests the run ends with kErrTimeout after that stage.
void AutoConnect::ShortCircuit() {
  rtc::CritScope cs(&lock_);
  if (running_) short_circuit_ = true;
}

// ---- candidate collection ----

bool AutoConnect::ReadResidentialProxyEnabled() {
  if (!settings_) return false;
  // Collect calls this with lock_ held, so the order is lock_ first and the settings lock second.
  // Code that holds the settings lock must not take lock_, or the two could deadlock.
  rtc::CritScope cs(settings_->lock());
  bool enabled = false;
  const Json::Value& privacy = (*settings_)[settings_keys::kPrivacySettings];
  return rtc::GetBoolFromJsonObject(privacy, settings_keys::privacy::kResidentialProxyEnabled, &enabled) && enabled;
}

bool AutoConnect::PassesSharedTests(const Json::Value& entry, int pps_select, bool check_ignored) {
  if (pps_select == kPublicOnly && IsYes(entry, kPrivate)) return false;
  if (pps_select == kPrivateOnly && !IsYes(entry, kPrivate)) return false;
  // Only the number search passes check_ignored as false, because a server asked for by its number
  // is wanted even if it was the last one used.
  if (check_ignored && !ignored_id_.empty()) {
    const Json::Value& id = rtc::JsonMember(entry, kId);
    if (id.isString() && id.asString() == ignored_id_) {
      RTC_LOG(LS_INFO) << "Ignoring last server " << Text(entry, kLongName);
      return false;
    }
  }
  return true;
}

void AutoConnect::WriteCandidateKeys(Json::Value& entry, bool residential, const std::string* home, bool exact) {
  int weight = 0;
  if (IsYes(entry, kSelfHosted))
    weight = kWeightSelfHosted;
  else if (IsYes(entry, kPrivate))
    weight = kWeightPrivate;
  // Replaces the self-hosted or private weight instead of adding to it, while the preferences
  // below do add up.
  if (exact) weight = kWeightExact;
  int preference = 0;
  if (IsYes(entry, kPremiumOnly)) preference += kPreferPremiumOnly;
  if (residential && IsYes(entry, kResidentialProxy)) preference += kPreferResidentialProxy;
  if (IsYes(entry, kRouterOnly) && IsRouterRole()) preference += kPreferRouterOnly;
  entry[kWeight] = weight;
  entry[kFeaturePreference] = preference;
  // The keys stay in the directory entry; an adjustment from an earlier
  // user-location run must not follow the server into other modes.
  if (home && !home->empty() && CountryText(entry) == *home)
    entry[kLatencyAdjustment] = kHomeCountryAdjustment;
  else
    entry.removeMember(kLatencyAdjustment);
}

void AutoConnect::PostCandidates(const rtc::Location& from, std::vector<Json::Value> list) {
  Post(from, MSG_RUN_AUTO_CONNECT, new AutoConnectMessageData(std::move(list)));
}

// Scans the directory under lock_, writes the ranking keys into each match and returns copies. The
// copies let the tests run later without the lock and without regard to a new directory. keep is
// called only for objects that pass the shared tests, and sets its second argument for an exact
// match.
std::vector<Json::Value> AutoConnect::Collect(int pps_select, bool check_ignored, const std::string* home,
                                              const std::function<bool(const Json::Value&, bool*)>& keep) {
  std::vector<Json::Value> list;
  rtc::CritScope cs(&lock_);
  const bool residential = ReadResidentialProxyEnabled();
  if (!directory_ || !directory_->isArray()) return list;
  for (Json::Value& entry : *directory_) {
    bool exact = false;
    if (!entry.isObject() || !PassesSharedTests(entry, pps_select, check_ignored) || !keep(entry, &exact)) continue;
    WriteCandidateKeys(entry, residential, home, exact);
    list.push_back(entry);
  }
  return list;
}

void AutoConnect::connectToBestByAll(int pps_select, bool torrent) {
  if (!location_ || location_->hasUserLocation() != LocationManager::kLocationAvailable) {
    RTC_LOG(LS_ERROR) << "got to connectToBestByAll without location";
    sendSignalFailure(NETWORK_ERROR, kErrLocationNotAvailable);
    return;
  }
  const std::string home = location_->GetCountryCode();
  // The list is posted even when it is empty; the latency stage then finds nothing to test and
  // reports kErrNoResponse.
  PostCandidates(RTC_FROM_HERE, Collect(pps_select, true, &home, [torrent](const Json::Value& entry, bool*) {
                   return !torrent || IsYes(entry, kTorrent);
                 }));
}

void AutoConnect::connectToBestByNumber(const std::string& place, int pps_select, bool no_fallback) {
  const size_t first = place.find('|');
  const size_t last = place.rfind('|');
  if (first == std::string::npos || first == last || place.size() < 6) {
    RTC_LOG(LS_ERROR) << "got to connectToBestByNumber with invalid string " << place;
    sendSignalFailure(DIRECTORY_ERROR, kErrInvalidCountry);
    return;
  }
  // For "US|NYC|7" first is 2 and last is 6, so the city is the 6 - 2 - 1 = 3 characters from
  // position 3.
  const std::string country = place.substr(0, first);
  const std::string city = place.substr(first + 1, last - first - 1);
  const std::string number = place.substr(last + 1);
  std::vector<Json::Value> list = Collect(pps_select, false, nullptr, [&](const Json::Value& entry, bool* exact) {
    if (CountryText(entry) != country || CityText(entry) != city) return false;
    *exact = NumText(entry) == number;
    // With fallback allowed the other servers of the city stay in the list, and kWeightExact puts
    // the requested one ahead of them. Without it only the exact match is kept.
    return *exact || !no_fallback;
  });
  if (!list.empty()) {
    PostCandidates(RTC_FROM_HERE, std::move(list));
  } else if (no_fallback) {
    RTC_LOG(LS_ERROR) << "no servers for " << country << "|" << city << "|" << number
                      << " were found, and fallback is not allowed";
    sendSignalFailure(DIRECTORY_ERROR, kErrNoServersInExact);
  } else {
    RTC_LOG(LS_INFO) << "no servers for " << country << "|" << city << "|" << number << " were found, falling back to  "
                     << country << "|" << city;
    // The other servers of the city were accepted above, so an empty list means that none passed.
    // The city search will then move on to the country, unless the directory has changed in
    // between.
    connectToBestByCity(country + "|" + city, pps_select, false);
  }
}

void AutoConnect::connectToBestByCity(const std::string& place, int pps_select, bool no_fallback) {
  const size_t first = place.find('|');
  if (first == std::string::npos || place.size() < 4) {
    RTC_LOG(LS_ERROR) << "got to connectToBestByCity with invalid string " << place;
    sendSignalFailure(DIRECTORY_ERROR, kErrInvalidCountry);
    return;
  }
  const std::string country = place.substr(0, first);
  const std::string city = place.substr(first + 1);
  std::vector<Json::Value> list = Collect(pps_select, true, nullptr, [&](const Json::Value& entry, bool*) {
    return CountryText(entry) == country && CityText(entry) == city;
  });
  if (!list.empty()) {
    PostCandidates(RTC_FROM_HERE, std::move(list));
  } else if (no_fallback) {
    RTC_LOG(LS_ERROR) << "no servers for " << country << "|" << city << " were found, and fallback is not allowed";
    sendSignalFailure(DIRECTORY_ERROR, kErrNoServersInCity);
  } else {
    RTC_LOG(LS_INFO) << "no servers for " << country << "|" << city << " were found, falling back to " << country;
    // pps_select is passed on, so a request for private servers stays limited to them in the wider
    // search.
    connectToBestByCountry(country, pps_select);
  }
}

void AutoConnect::connectToBestByCountry(const std::string& place, int pps_select) {
  if (!location_ || location_->hasUserLocation() != LocationManager::kLocationAvailable) {
    RTC_LOG(LS_ERROR) << "got to connectToBestByCountry without location";
    sendSignalFailure(NETWORK_ERROR, kErrLocationNotAvailable);
    return;
  }
  const std::string country = NormalizeServerName(NormalizeServerName(place, true), false);
  std::vector<Json::Value> list = Collect(pps_select, true, nullptr, [&](const Json::Value& entry, bool*) {
    return CountryText(entry) == country;
  });
  if (!list.empty())
    PostCandidates(RTC_FROM_HERE, std::move(list));
  else
    sendSignalFailure(DIRECTORY_ERROR, kErrNoServersInCountry);
}

// ---- reports ----

void AutoConnect::sendSignalSuccess(std::vector<Json::Value> ranked) {
  rtc::CritScope cs(&lock_);
  // running_ works as a latch: it is cleared with the first report, so a run posts one result at
  // most, and none after a forced Cancel. The other two flags are reset either way.
  if (running_) {
    running_ = false;
    Post(RTC_FROM_HERE, MSG_AUTO_CONNECT_SUCCESS, new AutoConnectMessageData(std::move(ranked)));
  }
  canceled_ = false;
  short_circuit_ = false;
}

void AutoConnect::sendSignalFailure(int32_t type, const std::string& key) {
  rtc::CritScope cs(&lock_);
  if (running_) {
    running_ = false;
    Post(RTC_FROM_HERE, MSG_AUTO_CONNECT_FAILURE, new ErrorMessageData(type, key));
  }
  canceled_ = false;
  short_circuit_ = false;
}

// ---- server tests ----

void AutoConnect::OnMessage(rtc::Message* msg) {
  if (msg->message_id != MSG_RUN_AUTO_CONNECT) return;
  auto* data = dynamic_cast<AutoConnectMessageData*>(msg->pdata);
  if (!data) return;
  // Takes the pointer out of the message so that the unique_ptr is its only owner and nobody
  // deletes it twice. The tests then run inside this call, which returns only when they are over.
  msg->pdata = nullptr;
  RunServerTests(std::unique_ptr<AutoConnectMessageData>(data));
}

void AutoConnect::RunServerTests(std::unique_ptr<AutoConnectMessageData> data) {
  if (!data) return;
  // The steps below dereference servers, so an absent list becomes an empty one.
  if (!data->servers) data->servers = std::make_unique<std::vector<Json::Value>>();
  const Json::Value location = location_ ? location_->GetLocation() : Json::Value();
  // On false the failure has already been reported, so there is nothing left to send.
  if (!TestSplitsByDcCity(data.get(), location, kMinCities, kServersPerDc, kMinServers)) return;
  if (short_circuit()) {
    sendSignalFailure(NETWORK_ERROR, kErrTimeout);
    return;
  }
  const std::vector<RequestNetwork>* networks = data->networks.empty() ? nullptr : &data->networks;
  std::vector<Json::Value> result = TestServers(*data->servers, kMetricMode, networks, CompareByMetric);
  // Checked before the result because TestServers also returns an empty list for a canceled run,
  // which would look like servers that did not respond.
  if (canceled()) {
    sendSignalFailure(OK_NO_ERROR, std::string());
  } else if (!result.empty()) {
    if (result.size() > kBatchSize) result.resize(kBatchSize);
    sendSignalSuccess(std::move(result));
  } else {
    sendSignalFailure(NETWORK_ERROR, kErrNoResponse);
  }
}

// Narrows the candidates in four steps: group them by city and data centre, drop the farthest
// cities, time a few servers of each data centre, then give all servers of a data centre the rank
// of its fastest sample. On success the ranked list replaces data->servers.
bool AutoConnect::TestSplitsByDcCity(AutoConnectMessageData* data, const Json::Value& location, int min_cities,
                                     int per_dc, size_t min_servers) {
  std::vector<Json::Value>& servers = *data->servers;
  // city -> data centre -> its servers (entries of |servers|, which does not
  // change until the ranked list replaces it).
  std::map<std::string, std::map<std::string, std::vector<Json::Value*>>> cities;
  std::vector<Json::Value*> representatives;
  for (Json::Value& server : servers) {
    if (!server.isObject()) continue;
    auto& dcs = cities[Text(server, kCity)];
    // The distance is computed for the first server of a city only; the others copy it, and that
    // first server represents the city below. The groups are never empty, because each is created
    // with a member.
    if (!dcs.empty()) {
      server[kDistance] = (*dcs.begin()->second.front())[kDistance];
    } else {
      server[kDistance] = Json::UInt64(LocationManager::DistanceKm(server, location));
      representatives.push_back(&server);
    }
    dcs[Text(server, kDc)].push_back(&server);
  }
  std::stable_sort(representatives.begin(), representatives.end(),
                   [](const Json::Value* a, const Json::Value* b) { return CompareByDistance(*a, *b); });

  auto city_size = [&cities](const Json::Value* representative) {
    size_t count = 0;
    for (const auto& [dc, members] : cities[Text(*representative, kCity)]) count += members.size();
    return count;
  };
  size_t count = 0;
  for (const Json::Value* representative : representatives) count += city_size(representative);
  // Drops the farthest city as long as more than min_cities remain and the rest still holds
  // min_servers. With min_cities 1, min_servers 10 and sizes 6, 5, 4, 3 from near to far, the
  // count goes 18, 15, 11 and stops, as the next drop would leave 6.
  while (representatives.size() > static_cast<size_t>(std::max(min_cities, 0))) {
    const size_t farthest = city_size(representatives.back());
    if (count - farthest < min_servers) break;
    // Erased before pop_back, since the city name is read through the last representative.
    cities.erase(Text(*representatives.back(), kCity));
    representatives.pop_back();
    count -= farthest;
  }

  std::vector<Json::Value> sample;
  const size_t take = static_cast<size_t>(std::max(per_dc, 1));
  for (const Json::Value* representative : representatives) {
    for (const auto& [dc, members] : cities[Text(*representative, kCity)]) {
      const size_t n = members.size();
      const size_t start = NextRandom() % n;
      // Starts at a random member and wraps around, so runs spread over a data centre without
      // picking anyone twice. With n = 5, start = 3 and take = 3 the picks are 3, 4 and 0.
      for (size_t i = 0; i < take && i < n; ++i) sample.push_back(*members[(start + i) % n]);
    }
  }

  RTC_LOG(LS_INFO) << "test splits by dc-city";
  const std::vector<RequestNetwork>* networks = data->networks.empty() ? nullptr : &data->networks;
  const std::vector<Json::Value> result = TestServers(sample, kLatencyMode, networks, CompareByTestAve);
  if (result.empty()) {
    sendSignalFailure(NETWORK_ERROR, kErrNoResponse);
    return false;
  }

  // Counts down once per data centre in order of speed, so the fastest gets the highest dc_weight.
  // A sample of 6 servers from 3 data centres gives 5, 4 and 3; there are never more centres than
  // samples, so it does not go below 0.
  int rank = static_cast<int>(sample.size());
  std::vector<Json::Value> ranked;
  // Pairs, not joined texts: "AB"+"C" and "A"+"BC" are two data centres.
  std::set<std::pair<std::string, std::string>> seen;
  for (const Json::Value& tested : result) {
    const std::string city = Text(tested, kCity);
    const std::string dc = Text(tested, kDc);
    // The result is sorted by latency, so the first sample of a data centre is its fastest and
    // later ones are passed over.
    if (!seen.insert({city, dc}).second) continue;
    --rank;
    // All members get the rank, including those that were not sampled.
    for (Json::Value* member : cities[city][dc]) {
      (*member)[kDcWeight] = rank;
      ranked.push_back(*member);
    }
  }
  std::stable_sort(ranked.begin(), ranked.end(), CompareByWeight);
  // Cuts slower data centres from the back until min_servers remain or the last entry shares the
  // dc_weight of the first. A list of one always meets the second condition, so it is never
  // emptied.
  while (ranked.size() > min_servers && Int64(ranked.back(), kDcWeight) != Int64(ranked.front(), kDcWeight))
    ranked.pop_back();
  *data->servers = std::move(ranked);

  // Catches a cancel that came after the last check in TestServers.
  if (canceled()) {
    sendSignalFailure(OK_NO_ERROR, std::string());
    return false;
  }
  return true;
}

// Writes the results into the entries of list and returns a sorted copy. The list comes back empty
// if it was empty before, if the run is canceled, or if a short circuit was asked for before the
// first batch.
std::vector<Json::Value> AutoConnect::TestServers(std::vector<Json::Value>& list, int mode,
                                                  const std::vector<RequestNetwork>* networks, Comparator compare) {
  if (canceled()) {
    RTC_LOG(LS_INFO) << "autoconnect canceled";
    return {};
  }
  if (short_circuit()) {
    RTC_LOG(LS_INFO) << "autoconnect short circuiting";
    return {};
  }
  if (list.empty()) return {};

  if (mode == kLatencyMode || mode == kMetricMode)
    RTC_LOG(LS_INFO) << "testing by " << ModeName(mode);
  else
    RTC_LOG(LS_ERROR) << "testing by unknown";
  RTC_LOG(LS_INFO) << "servers to test :";
  for (const Json::Value& server : list)
    RTC_LOG(LS_INFO) << "\t" << Text(server, kLongName) << " (" << Text(server, kDc) << ")";

  // Tests in groups of kBatchSize, so the number of connections open at a time does not grow with
  // the length of the list.
  for (size_t first = 0; first < list.size(); first += kBatchSize) {
    std::vector<Json::Value*> batch;
    for (size_t i = first; i < list.size() && i < first + kBatchSize; ++i) batch.push_back(&list[i]);
    TestBatch(batch, mode, networks);
    if (canceled()) {
      RTC_LOG(LS_INFO) << "autoconnect canceled";
      return {};
    }
  }

  if (mode == kLatencyMode) {
    const bool any = std::any_of(list.begin(), list.end(),
                                 [](const Json::Value& server) { return Real(server, kTestAve, kNoResult) != kNoResult; });
    // With no latency at all the distance takes the place of testAve, so the sort still puts near
    // servers first. TestSplitsByDcCity has written the distance into its sample beforehand.
    if (!any) {
      RTC_LOG(LS_INFO) << "no latency results, falling back to distance";
      for (Json::Value& server : list)
        if (server.isObject()) server[kTestAve] = server[kDistance];
    }
  }

  std::vector<Json::Value> result(list.begin(), list.end());
  // Being stable, the sort keeps equal servers in list order, which for the latency sample is
  // nearest city first.
  std::stable_sort(result.begin(), result.end(), compare);
  if (mode == kLatencyMode || mode == kMetricMode)
    RTC_LOG(LS_INFO) << "ranked server results by " << ModeName(mode) << " :";
  else
    RTC_LOG(LS_ERROR) << "ranked server results by unknown :";
  for (const Json::Value& server : result) {
    const std::string head = std::string("\t").append(Text(server, kLongName)) + " (" + Text(server, kDc) + ")";
    if (mode == kLatencyMode)
      RTC_LOG(LS_INFO) << head << " - " << Text(server, kTestAve) << " ms - " << Text(server, kUnifiedMetric)
                       << " metric";
    else if (mode == kMetricMode)
      RTC_LOG(LS_INFO) << head << " - " << Text(server, kUnifiedMetric) << " metric";
    else
      RTC_LOG(LS_ERROR) << head;
  }
  return result;
}

// Tests each address of each server in parallel and leaves the best value in testAve. With 2
// request networks and 3 addresses a server gets 6 tests; one without an address array keeps
// kNoResult.
void AutoConnect::TestBatch(std::vector<Json::Value*>& batch, int mode, const std::vector<RequestNetwork>* networks) {
  std::vector<std::unique_ptr<ServerTest>> tests;
  for (Json::Value* server : batch) {
    if (!server->isObject()) continue;
    (*server)[kTestAve] = kNoResult;
    (*server)[kLastUsedIp] = 0;
    const Json::Value& addresses = (*server)[kPublicIp];
    if (!addresses.isArray()) continue;
    if (networks) {
      for (const RequestNetwork& network : *networks)
        for (Json::ArrayIndex j = 0; j < addresses.size(); ++j)
          tests.push_back(CreateServerTest(server, static_cast<int>(j), &network));
    } else {
      for (Json::ArrayIndex j = 0; j < addresses.size(); ++j)
        tests.push_back(CreateServerTest(server, static_cast<int>(j), nullptr));
    }
  }

  CURLM* multi = CurrentMulti();
  int64_t latest_completion = rtc::TimeMillis();
  int completed = 0;
  bool ended_early = false;
  auto start = [multi, mode](ServerTest* test) {
    if (!StartTestAttempt(test, mode)) return false;
    if (curl_multi_add_handle(multi, test->request) != CURLM_OK) return false;
    // Set only after the handle was added, so FinishTestAttempt removes nothing that is not in the
    // multi handle. If adding fails, the attempt still counts as started and the test is not tried
    // again.
    test->multi = multi;
    return true;
  };

  // Each pass starts the tests that may still run. Tests normally restart inside the inner loop;
  // another pass is needed for those that finished just as that loop ended, and the loop is over
  // when nothing can start.
  while (multi && !canceled()) {
    if (short_circuit()) break;
    int started = 0;
    for (auto& test : tests)
      if (start(test.get())) ++started;
    if (started == 0) {
      RTC_LOG(LS_INFO) << "all tests complete or skipped";
      break;
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    while (true) {
      long timeout = -1;
      curl_multi_timeout(multi, &timeout);
      // Curl gives -1 when it has no timer set. That case and overly long waits use
      // kDefaultWaitMs, so cancel and short circuit are noticed in time.
      const int wait_ms = timeout >= 0 && timeout < kLongWaitMs ? static_cast<int>(timeout) : kDefaultWaitMs;
      if (curl_multi_wait(multi, nullptr, 0, wait_ms, nullptr) == CURLM_OK) {
        // Once one test has used all its attempts, the others get kEarlyEndMs after the latest
        // such completion before they are given up.
        if (completed > 0 && rtc::TimeMillis() - latest_completion > kEarlyEndMs) {
          RTC_LOG(LS_INFO) << "ending tests early because we have completed tests with others hanging";
          ended_early = true;
          break;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
          if (message->msg != CURLMSG_DONE) continue;
          ServerTest* test = nullptr;
          curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &test);
          if (!test) continue;
          // message must not be read after this, because removing its handle from the multi handle
          // makes it invalid.
          FinishTestAttempt(test);
          // Only tests that have used all their attempts move latest_completion; a failed one does
          // not extend the wait for the others.
          if (!start(test) && test->completed >= AttemptLimit(mode)) {
            ++completed;
            latest_completion = rtc::TimeMillis();
          }
        }
      }
      curl_multi_perform(multi, &running);
      if (running == 0 || canceled() || short_circuit()) break;
    }
    // Takes in transfers whose completion message was not read before the inner loop ended, and
    // pulls hanging ones out of the multi handle. Tests already finished have latest_data 0 and
    // are not counted again.
    for (auto& test : tests) FinishTestAttempt(test.get());
    if (ended_early || canceled() || short_circuit()) break;
  }

  for (auto& test : tests) {
    const double result = ServerTestResult(test.get(), mode);
    // The lowest value over all addresses and networks wins. Results of 48 for address 0 and 31
    // for address 1 leave testAve at 31 and lastUsedIp at 1, while kNoResult is never below the
    // initial kNoResult and changes nothing.
    if (result < Real(*test->server, kTestAve, kNoResult)) {
      (*test->server)[kTestAve] = result;
      (*test->server)[kLastUsedIp] = test->index;
    }
  }
}

std::unique_ptr<ServerTest> AutoConnect::CreateServerTest(Json::Value* server, int index,
                                                          const RequestNetwork* network) {
  auto test = std::make_unique<ServerTest>();
  test->server = server;
  test->index = index;
  const Json::Value& addresses = (*server)[kPublicIp];
  if (addresses.isArray() && static_cast<Json::ArrayIndex>(index) < addresses.size()) {
    std::string address;
    rtc::GetStringFromJson(addresses[index], &address);
    test->label = address;
  }
  if (network) test->label.append(":").append(NormalizeIpString(network->address));
  test->name = Text(*server, kLongName) + " (" + test->label + ")";
  // The return value is not needed: on failure request usually stays null, and StartTestAttempt
  // then refuses the test.
  CreateMetricRequest(test.get(), network);
  return test;
}

bool AutoConnect::CreateMetricRequest(ServerTest* test, const RequestNetwork* network) {
  const Json::Value& server = *test->server;
  const Json::Value& addresses = rtc::JsonMember(server, kPublicIp);
  std::string entry;
  const bool has_entry = addresses.isArray() && static_cast<Json::ArrayIndex>(test->index) < addresses.size() &&
                         rtc::GetStringFromJson(addresses[test->index], &entry) && !entry.empty();
  // An IPv4 source cannot reach an IPv6 address or the other way round, so such a pair gets no
  // request and its test never starts.
  if (network && has_entry) {
    rtc::IPAddress local, remote;
    if (!rtc::IPFromString(network->address, &local) || !rtc::IPFromString(entry, &remote) ||
        local.family() != remote.family())
      return false;
  }
  const Json::Value& api_port = rtc::JsonMember(server, kApiPort);
  // Only an integer from 1 to 65535 is used; 0, 70000 or a port given as text leads to
  // kDefaultPort.
  const int port = api_port.isInt() && api_port.asInt() > 0 && api_port.asInt() < 65536 ? api_port.asInt()
                                                                                           : kDefaultPort;
  const bool self_hosted = IsYes(server, kSelfHosted);
  // A self-hosted server is reached directly by its address, the others by host name with the
  // address pinned further down.
  const std::string host = self_hosted && has_entry ? entry : Text(server, kHostName);
  const std::string url = "https://" + UrlHost(host) + ":" + std::to_string(port) + kMetricPath;

  static std::once_flag curl_init;
  // curl_global_init has to run once before other curl calls, and tests may be created on more
  // than one thread.
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* easy = curl_easy_init();
  if (!easy) return false;
  test->request = easy;
  // Curl copies string options, so url and the other local strings may go out of scope. Lists and
  // data pointers are not copied and are kept in the test.
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  // Keeps curl from using signals for timeouts, which is needed in a program with several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kRequestTimeoutSeconds);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, kRequestTimeoutSeconds);
  const char* agent = GetUserAgent();
  curl_easy_setopt(easy, CURLOPT_USERAGENT, agent ? agent : "");
  if (self_hosted) {
    // Self-hosted servers carry certificates of their owners' own making.
    // Nothing but this GET, which carries no credentials, goes there
    // unchecked.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    const std::string ca_file = GetCaBundlePath();
    if (!ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
  }
  if (network) {
    // The "host!" prefix tells curl that the text is an address or host name, so it is not looked
    // up as an interface name.
    const std::string source = "host!" + network->address;
    curl_easy_setopt(easy, CURLOPT_INTERFACE, source.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, OpenTestSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA,
                   reinterpret_cast<void*>(static_cast<intptr_t>(network ? network->interface_index : 0)));
  if (!self_hosted && has_entry) {
    // The test's own DNS cache holds the pinned address, so TLS checks the
    // host name while the connection goes to this one address. Its own
    // connection cache keeps the later attempts on that connection: a
    // shared cache would hand them another address's connection to the
    // same host and port.
    test->share = curl_share_init();
    if (test->share) {
      curl_share_setopt(test->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(test->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_easy_setopt(easy, CURLOPT_SHARE, test->share);
    }
    // The entry has the form host:port:address. Curl reads the list when the transfer starts, so
    // it stays in test->resolve until the destructor has cleaned up the request.
    test->resolve = curl_slist_append(nullptr, (host + ":" + std::to_string(port) + ":" + UrlHost(entry)).c_str());
    curl_easy_setopt(easy, CURLOPT_RESOLVE, test->resolve);
  }
  // Lets TestBatch get from a finished easy handle back to its test.
  curl_easy_setopt(easy, CURLOPT_PRIVATE, test);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnServerTestData);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &test->response);
  return true;
}

}  // namespace kelvaron
