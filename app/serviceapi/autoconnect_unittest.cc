#include "app/serviceapi/autoconnect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "app/apptestutil.h"
#include "app/controller/kelvaron.h"
#include "app/settings/location.h"
#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "base/paths.h"
#include "platform/fake_dataprotection.h"
#include "rtc/fake_clock.h"
#include "rtc/thread.h"
#include "tests/fakeservice/fakeservice.h"
#include "tests/support/logcapture.h"
#include "tests/support/twolinks.h"

namespace kelvaron {
namespace {

using testing::FakeService;
using testing_util::ParseJsonText;

Json::Value Place(double latitude, double longitude, const char* country) {
  Json::Value place(Json::objectValue);
  place["latitude"] = latitude;
  place["longitude"] = longitude;
  place["countryCode"] = country;
  return place;
}

std::string Ids(const std::vector<Json::Value>& servers) {
  std::string ids;
  for (const Json::Value& server : servers) ids += (ids.empty() ? "" : ",") + server["id"].asString();
  return ids;
}

// What reached the controller, in order, as the controller would see it.
class ReportLog {
 public:
  struct Post {
    uint32_t id;
    std::unique_ptr<rtc::MessageData> data;
  };

  AutoConnect::ControllerPoster Poster() {
    return [this](const rtc::Location&, uint32_t id, rtc::MessageData* data) {
      std::lock_guard<std::mutex> lock(mutex_);
      posts_.push_back({id, std::unique_ptr<rtc::MessageData>(data)});
      changed_.notify_all();
    };
  }

  // "440 a,b", "373 a,b" or "374 <type> <key>"; "none" when nothing came.
  std::string Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (posts_.empty()) return "none";
    Post post = std::move(posts_.front());
    posts_.erase(posts_.begin());
    if (auto* error = dynamic_cast<ErrorMessageData*>(post.data.get()))
      return std::to_string(post.id) + " " + std::to_string(error->type) + " " + error->key;
    auto* servers = dynamic_cast<AutoConnectMessageData*>(post.data.get());
    last_servers_ = servers ? *servers->servers : std::vector<Json::Value>();
    return std::to_string(post.id) + " " + Ids(last_servers_);
  }

  // Waits for a post from another thread; the bound only keeps a broken
  // build from hanging the suite.
  std::string Await() {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, std::chrono::seconds(90), [this] { return !posts_.empty(); });
    }
    return Take();
  }

  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return posts_.size();
  }

  // The servers of the last list taken.
  const std::vector<Json::Value>& servers() const { return last_servers_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Post> posts_;
  std::vector<Json::Value> last_servers_;
};

class AutoConnectFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    SettingsStore::SetSaveHandler([](bool) { return true; });
    store_ = SettingsStore::GetInstance(folder_.File("settings.txt"), "");
    location_ = std::make_unique<LocationManager>(store_);
  }
  void TearDown() override {
    location_.reset();
    SettingsStore::SetSaveHandler(nullptr);
    SettingsStore::DestroyInstance();
  }

  std::unique_ptr<AutoConnect> Make(const Json::Value& directory) {
    auto auto_connect = std::make_unique<AutoConnect>(location_.get(), store_, reports_.Poster());
    auto_connect->SetDirectory(std::make_shared<Json::Value>(directory));
    return auto_connect;
  }

  platform::FakeDataProtection protection_;
  platform::ScopedDefaultDataProtection scoped_protection_{&protection_};
  testing_util::ScopedTempFolder folder_;
  SettingsStore* store_ = nullptr;
  std::unique_ptr<LocationManager> location_;
  ReportLog reports_;
};

// ---- candidate choice ----

const char kDirectory[] = R"([
  {"id": "us-nyc-1", "country": "US", "city": "NYC", "num": 1, "longName": "New York 1"},
  {"id": "us-nyc-2", "country": "us", "city": "nyc", "num": "2", "torrent": "yes", "premiumOnly": "yes",
   "residentialProxy": "yes"},
  {"id": "us-nyc-3", "country": "US", "city": "NYC", "num": 3, "selfHosted": "yes"},
  {"id": "us-nyc-x", "country": "US", "city": "NYC", "num": null},
  {"id": "pus-nyc-1", "country": "privateUS", "city": "NYC", "num": 1, "private": "yes"},
  {"id": "us-lax-1", "country": "US", "city": "LAX", "num": 1, "torrent": "yes"},
  {"id": "de-fra-1", "country": "DE", "city": "FRA", "num": 1, "torrent": "yes"},
  "not a server"
])";

class CandidateTest : public AutoConnectFixture {
 protected:
  void SetUp() override {
    AutoConnectFixture::SetUp();
    location_->SetOverrideLocation(Place(40.7, -74.0, "US"), LocationManager::kSourceFake);
  }
  rtc::ScopedFakeClock clock_;
};

TEST(AutoConnectNamesTest, PrivatePrefixAndNormalizing) {
  EXPECT_EQ(NormalizeServerName("privateus|nyc", true), "US|NYC");
  EXPECT_EQ(NormalizeServerName("privateus|nyc", false), "PRIVATEUS|NYC");
  EXPECT_EQ(NormalizeServerName("Us|Ny c|3", true), "US|NY C|3");
  EXPECT_EQ(NormalizeServerName("PRIVATE", true), "");
  EXPECT_TRUE(IsPrivateServerName("PrivateUS"));
  EXPECT_FALSE(IsPrivateServerName("privat"));
  EXPECT_FALSE(IsPrivateServerName("us|private"));
}

TEST_F(CandidateTest, RequestsChooseCandidates) {
  const std::string unknown = std::string("374 4 ") + AutoConnect::kErrUnknown;
  const std::string invalid = std::string("374 4 ") + AutoConnect::kErrInvalidCountry;
  const std::string all_us = "440 us-nyc-1,us-nyc-2,us-nyc-3,us-nyc-x,pus-nyc-1,us-lax-1";
  const std::string all_nyc = "440 us-nyc-1,us-nyc-2,us-nyc-3,us-nyc-x,pus-nyc-1";
  struct Case {
    const char* request;
    bool no_fallback;
    const char* ignored;
    std::string expected;
  } cases[] = {
      {"US", false, "", all_us},
      {"us", false, "", all_us},
      {"U", false, "", unknown},
      {"", false, "", unknown},
      {"US|", false, "", invalid},
      {"us|nyc|3", true, "", "440 us-nyc-3"},
      {"US|NYC|3", true, "", "440 us-nyc-3"},
      {"US|NYC|2", true, "", "440 us-nyc-2"},
      {"US|NYC|", true, "", "440 us-nyc-x"},
      {"US|NYC|9", true, "", std::string("374 4 ") + AutoConnect::kErrNoServersInExact},
      // Without exactness every server of the city comes; the number
      // request does not leave the ignored server out.
      {"US|NYC|1", false, "us-nyc-1", all_nyc},
      {"US|BOS|1", false, "", all_us},
      {"US|BOS", true, "", std::string("374 4 ") + AutoConnect::kErrNoServersInCity},
      {"US|BOS", false, "", all_us},
      {"US|NYC", false, "us-nyc-1", "440 us-nyc-2,us-nyc-3,us-nyc-x,pus-nyc-1"},
      {"privateus|nyc", false, "", "440 pus-nyc-1"},
      {"privateUS", false, "", "440 pus-nyc-1"},
      {"FR", false, "", std::string("374 4 ") + AutoConnect::kErrNoServersInCountry},
      {"user", false, "", "440 us-nyc-1,us-nyc-2,us-nyc-3,us-nyc-x,pus-nyc-1,us-lax-1,de-fra-1"},
      {"user", false, "de-fra-1", all_us},
      {"userpublic", false, "", "440 us-nyc-1,us-nyc-2,us-nyc-3,us-nyc-x,us-lax-1,de-fra-1"},
      {"userprivate", false, "", "440 pus-nyc-1"},
      {"p2p", false, "", "440 us-nyc-2,us-lax-1,de-fra-1"},
      // The controller's own words reach Run only as places.
      {"auto", false, "", std::string("374 4 ") + AutoConnect::kErrNoServersInCountry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("request \"") + c.request + "\"");
    auto auto_connect = Make(ParseJsonText(kDirectory));
    auto_connect->Run(c.request, c.no_fallback, false, c.ignored);
    EXPECT_EQ(reports_.Take(), c.expected);
    EXPECT_EQ(reports_.Take(), "none");
  }
}

TEST_F(CandidateTest, CandidateKeys) {
  {
    rtc::CritScope cs(store_->lock());
    (*store_)[settings_keys::kPrivacySettings][settings_keys::privacy::kResidentialProxyEnabled] = true;
  }
  auto directory = std::make_shared<Json::Value>(ParseJsonText(kDirectory));
  AutoConnect auto_connect(location_.get(), store_, reports_.Poster());
  auto_connect.SetDirectory(directory);

  auto_connect.Run("user", false, false, "");
  ASSERT_EQ(reports_.Take().substr(0, 4), "440 ");
  std::map<std::string, Json::Value> by_id;
  for (const Json::Value& server : reports_.servers()) by_id[server["id"].asString()] = server;
  struct Keys {
    const char* id;
    int weight;
    int preference;
    bool home;
  } expected[] = {
      {"us-nyc-1", 0, 0, true},   {"us-nyc-2", 0, 15, true}, {"us-nyc-3", 75, 0, true},
      {"pus-nyc-1", 50, 0, true}, {"de-fra-1", 0, 0, false},
  };
  for (const Keys& k : expected) {
    SCOPED_TRACE(k.id);
    EXPECT_EQ(by_id[k.id]["weight"].asInt(), k.weight);
    EXPECT_EQ(by_id[k.id]["feature_preference"].asInt(), k.preference);
    EXPECT_EQ(by_id[k.id].isMember("latency_adjustment"), k.home);
    if (k.home) { EXPECT_EQ(by_id[k.id]["latency_adjustment"].asDouble(), -10.0); }
  }
  // The keys stay in the directory.
  EXPECT_EQ((*directory)[2]["weight"].asInt(), 75);

  // A number request: the exact server weighs 99; the home-country
  // adjustment of the earlier run does not come along.
  auto_connect.Cancel(true);
  auto_connect.Run("US|NYC|", false, false, "");
  ASSERT_EQ(reports_.Take(), "440 us-nyc-1,us-nyc-2,us-nyc-3,us-nyc-x,pus-nyc-1");
  std::vector<int> weights;
  for (const Json::Value& server : reports_.servers()) {
    weights.push_back(server["weight"].asInt());
    EXPECT_FALSE(server.isMember("latency_adjustment"));
  }
  EXPECT_EQ(weights, (std::vector<int>{0, 0, 75, 99, 50}));
}

TEST(AutoConnectCompareTest, MetricOrder) {
  auto server = [](const char* text) { return ParseJsonText(text); };
  struct Case {
    const char* a;
    const char* b;
    bool a_first;
  } cases[] = {
      // No answer goes last, whatever the weight.
      {R"({"testAve": 0.5})", R"({"testAve": 99999, "weight": 99})", true},
      // Above 0.99 goes after every server at or below it.
      {R"({"testAve": 0.99})", R"({"testAve": 1.0, "weight": 99, "dc_weight": 9})", true},
      {R"({"testAve": 1.0})", R"({"testAve": 99999})", true},
      {R"({"testAve": 0.9, "weight": 50})", R"({"testAve": 0.1, "weight": 0})", true},
      {R"({"testAve": 0.9, "dc_weight": 3})", R"({"testAve": 0.1, "dc_weight": 2})", true},
      {R"({"testAve": 0.9, "feature_preference": 10})", R"({"testAve": 0.1})", true},
      {R"({"testAve": 0.1})", R"({"testAve": 0.2})", true},
      // The home-country adjustment comes last; a missing one counts as 0.
      {R"({"testAve": 0.5, "latency_adjustment": -10.0})", R"({"testAve": 0.1})", true},
      {R"({"testAve": 0.1})", R"({"testAve": 0.1})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(CompareByMetric(server(c.a), server(c.b)), c.a_first);
    if (c.a_first) { EXPECT_FALSE(CompareByMetric(server(c.b), server(c.a))); }
  }
}

TEST(AutoConnectCompareTest, WeightDistanceAndLatencyOrders) {
  auto v = [](const char* text) { return ParseJsonText(text); };
  EXPECT_TRUE(CompareByWeight(v(R"({"weight": 2})"), v(R"({"weight": 1, "dc_weight": 9})")));
  EXPECT_TRUE(CompareByWeight(v(R"({"dc_weight": 2})"), v(R"({"dc_weight": 1})")));
  EXPECT_TRUE(CompareByWeight(v(R"({"unifiedMetric": 0.1})"), v(R"({"unifiedMetric": 0.2})")));
  EXPECT_TRUE(CompareByWeight(v(R"({})"), v(R"({"unifiedMetric": 0.2})")));
  EXPECT_FALSE(CompareByWeight(v(R"({})"), v(R"({})")));
  EXPECT_TRUE(CompareByDistance(v(R"({"distance": 5})"), v(R"({"distance": 4294967296})")));
  EXPECT_TRUE(CompareByTestAve(v(R"({"testAve": 3.5})"), v(R"({"testAve": 4})")));
}

TEST_F(AutoConnectFixture, LocationWaitRestartAndCancel) {
  rtc::ScopedFakeClock clock;
  testing_support::LogCapture log;
  auto auto_connect = Make(ParseJsonText(kDirectory));

  // Nothing known yet: the look-up is asked for and the run waits.
  auto_connect->Run("user", false, false, "us-nyc-1");
  EXPECT_TRUE(auto_connect->waiting_on_location());
  EXPECT_TRUE(log.Has("waiting on location"));
  // A second request while one runs is dropped.
  auto_connect->Run("US", false, false, "");
  EXPECT_EQ(log.Count("called AutoConnect.Run("), 1u);
  EXPECT_EQ(reports_.size(), 0u);

  location_->OnGeoipLocation(Place(40.7, -74.0, "US"), LocationManager::kSourceGeoip);
  auto_connect->OnGeoipCompleted();
  EXPECT_TRUE(log.Has("geoip completed, restarting autoconnect"));
  // The restart leaves no server out.
  EXPECT_EQ(reports_.Take(), "440 us-nyc-1,us-nyc-2,us-nyc-3,us-nyc-x,pus-nyc-1,us-lax-1,de-fra-1");

  // Cancelled before its tests: it still reports, with the latency phase's
  // failure.
  EXPECT_TRUE(auto_connect->Cancel(false));
  auto_connect->RunServerTests(std::make_unique<AutoConnectMessageData>());
  EXPECT_EQ(reports_.Take(), std::string("374 1 ") + AutoConnect::kErrNoResponse);
  EXPECT_FALSE(auto_connect->running());

  // After the report a new run is taken.
  auto_connect->Run("US|LAX", false, false, "");
  EXPECT_EQ(reports_.Take(), "440 us-lax-1");
}

TEST_F(AutoConnectFixture, CancelWhileWaitingReportsNothing) {
  rtc::ScopedFakeClock clock;
  auto auto_connect = Make(ParseJsonText(kDirectory));
  auto_connect->Run("p2p", false, false, "");
  ASSERT_TRUE(auto_connect->waiting_on_location());
  EXPECT_FALSE(auto_connect->Cancel(false));
  EXPECT_FALSE(auto_connect->running());
  location_->OnGeoipLocation(Place(40.7, -74.0, "US"), LocationManager::kSourceGeoip);
  auto_connect->OnGeoipCompleted();
  EXPECT_EQ(reports_.Take(), "none");
}

TEST_F(AutoConnectFixture, NoLocationAvailable) {
  rtc::ScopedFakeClock clock;
  // A look-up was asked for and failed: nothing is known or expected.
  EXPECT_EQ(location_->hasUserLocation(), LocationManager::kLocationPending);
  location_->OnGeoipLocation(Json::Value(), LocationManager::kSourceGeoip);
  ASSERT_EQ(location_->hasUserLocation(), LocationManager::kLocationUnavailable);

  const std::string unavailable = std::string("374 1 ") + AutoConnect::kErrLocationNotAvailable;
  struct Case {
    const char* request;
    std::string expected;
  } cases[] = {
      {"user", unavailable},
      {"US", unavailable},
      {"US|LAX", "440 us-lax-1"},
      {"US|LAX|1", "440 us-lax-1"},
      // The fallback to the country needs the location.
      {"US|BOS|1", unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto auto_connect = Make(ParseJsonText(kDirectory));
    auto_connect->Run(c.request, false, false, "");
    EXPECT_EQ(reports_.Take(), c.expected);
  }
}

TEST_F(CandidateTest, EmptyDirectoryStillPostsCandidates) {
  auto auto_connect = Make(Json::Value(Json::arrayValue));
  auto_connect->Run("user", false, false, "");
  EXPECT_EQ(reports_.Take(), "440 ");
}

// ---- the latency phase's grouping, without answers (distances stand in) ----

TEST_F(CandidateTest, FarCitiesDroppedWhileEnoughServersRemain) {
  struct Case {
    std::vector<int> sizes;  // servers per city, nearest first; one data centre each
    std::string expected;    // servers per city of the trimmed list, in order
  } cases[] = {
      // Dropping the farthest would leave 9 servers: it stays.
      {{3, 3, 3, 20}, "A3 B3 C3 D1"},
      {{5, 5, 5, 3}, "A5 B5"},
      // Every server of the best data centre stays, even more than 10.
      {{12, 2, 2}, "A12"},
  };
  for (const Case& c : cases) {
    auto auto_connect = Make(Json::Value(Json::arrayValue));
    AutoConnectMessageData data;
    for (size_t city = 0; city < c.sizes.size(); ++city) {
      for (int i = 0; i < c.sizes[city]; ++i) {
        Json::Value server(Json::objectValue);
        server["city"] = std::string(1, static_cast<char>('A' + city));
        server["dc"] = "dc";
        server["latitude"] = 1.0 + 3.0 * city;
        server["longitude"] = 0.0;
        data.servers->push_back(server);
      }
    }
    // Farthest first: the order below comes from the distances alone.
    std::reverse(data.servers->begin(), data.servers->end());
    auto_connect->Run("user", false, false, "");
    reports_.Take();
    ASSERT_TRUE(auto_connect->TestSplitsByDcCity(&data, Place(0, 0, "US"), 3, 2, 10));
    std::string shape;
    int run = 0;
    for (size_t i = 0; i < data.servers->size(); ++i) {
      ++run;
      const std::string city = (*data.servers)[i]["city"].asString();
      if (i + 1 == data.servers->size() || (*data.servers)[i + 1]["city"].asString() != city) {
        shape += (shape.empty() ? "" : " ") + city + std::to_string(run);
        run = 0;
      }
    }
    EXPECT_EQ(shape, c.expected);
  }
}

// ---- server tests against HTTPS listeners ----

// A listener that takes connections and never says a word: a server that
// hangs in the TLS handshake. Keeps every connection to see the client close
// it.
class SilentListener {
 public:
  explicit SilentListener(const std::string& address) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
    socklen_t length = sizeof(bound);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
      return;
    port_ = ntohs(bound.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        const int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.push_back(connection);
      }
    });
  }
  ~SilentListener() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
    for (int fd : connections_) close(fd);
  }
  int port() const { return port_; }
  size_t accepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
  }
  // Connections the client still holds open.
  int open_connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    int open = 0;
    for (int fd : connections_) {
      char buffer[4096];
      ssize_t got;
      while ((got = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) {
      }
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;  // no end seen
    }
    return open;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> connections_;
};

template <typename Predicate>
bool WaitUntil(Predicate done) {
  for (int i = 0; i < 9000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

class ServerTestsTest : public AutoConnectFixture {
 protected:
  static void SetUpTestSuite() {
    FakeService::Options options;
    // Every loopback address reaches it, so each can stand for a server.
    options.bind_address = "0.0.0.0";
    service_ = new FakeService(options);
    ASSERT_TRUE(service_->Start());
    SetResourcePath(service_->ca_folder().c_str());
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    AutoConnectFixture::SetUp();
    service_->Reset();
    location_->SetOverrideLocation(Place(40.7, -74.0, "US"), LocationManager::kSourceFake);
    auto_connect_ = Make(Json::Value(Json::arrayValue));
    thread_ = rtc::Thread::Create();
    thread_->SetName("web-req-0");
    thread_->Start();
  }
  void TearDown() override {
    thread_->Stop();
    auto_connect_.reset();
    AutoConnectFixture::TearDown();
  }

  static Json::Value Server(const std::string& id, const std::string& dc, const std::string& address) {
    Json::Value server(Json::objectValue);
    server["id"] = id;
    server["longName"] = id;
    server["city"] = "NYC";
    server["dc"] = dc;
    server["latitude"] = 40.7;
    server["longitude"] = -74.0;
    server["hostName"] = "server.test";
    server["apiPort"] = service_->port();
    server["publicIP"].append(address);
    return server;
  }

  // Starts a run and hands the candidates to the request thread as the
  // service API client does.
  void StartTests(std::vector<Json::Value> servers, std::vector<RequestNetwork> networks = {}) {
    auto_connect_->Run("user", false, false, "");
    ASSERT_EQ(reports_.Take().substr(0, 3), "440");
    auto data = new AutoConnectMessageData(std::move(servers));
    data->networks = std::move(networks);
    thread_->Post(RTC_FROM_HERE, auto_connect_.get(), MSG_RUN_AUTO_CONNECT, data);
  }

  std::map<std::string, int> RequestsByAddress() {
    std::map<std::string, int> counts;
    for (const auto& request : service_->RequestsTo("/api/metric")) ++counts[request.local];
    return counts;
  }

  static FakeService* service_;
  std::unique_ptr<AutoConnect> auto_connect_;
  std::unique_ptr<rtc::Thread> thread_;
};

FakeService* ServerTestsTest::service_ = nullptr;

TEST_F(ServerTestsTest, RanksByMetricAfterSamplingEachDataCentre) {
  service_->SetMetric("127.0.0.11", 0.5);
  service_->SetMetric("127.0.0.12", 0.2);
  service_->SetMetric("127.0.0.13", 1.0);
  // 127.0.0.14 answers, but without a metric.
  StartTests({Server("a", "dc1", "127.0.0.11"), Server("b", "dc1", "127.0.0.12"), Server("c", "dc1", "127.0.0.13"),
              Server("d", "dc1", "127.0.0.14")});
  EXPECT_EQ(reports_.Await(), "373 b,a,c,d");
  EXPECT_EQ(reports_.servers()[0]["unifiedMetric"].asDouble(), 0.2);
  EXPECT_EQ(reports_.servers()[3]["testAve"].asInt(), AutoConnect::kNoResult);

  // Two servers of the data centre were timed (five requests each), one
  // after the other from a random start; the metric phase asked every
  // server once.
  std::map<std::string, int> counts = RequestsByAddress();
  std::vector<int> timed;
  for (int i = 0; i < 4; ++i) {
    const int count = counts["127.0.0." + std::to_string(11 + i)];
    EXPECT_TRUE(count == 1 || count == 6) << count;
    if (count == 6) timed.push_back(i);
  }
  ASSERT_EQ(timed.size(), 2u);
  EXPECT_TRUE(timed[1] == timed[0] + 1 || (timed[0] == 0 && timed[1] == 3));
  // Each request went to its pinned address under the server's name.
  for (const auto& request : service_->RequestsTo("/api/metric")) EXPECT_EQ(request.sni, "server.test");
}

TEST_F(ServerTestsTest, DataCentresRankedByLatencyAndTrimmed) {
  std::vector<Json::Value> servers;
  for (int i = 0; i < 6; ++i) {
    const std::string slow = "127.0.0." + std::to_string(41 + i);
    const std::string fast = "127.0.0." + std::to_string(31 + i);
    // The slow data centre's better metrics do not outweigh its rank.
    service_->SetMetric(slow, 0.1, 100);
    service_->SetMetric(fast, 0.5);
    servers.push_back(Server("slow" + std::to_string(i), "slow", slow));
    servers.push_back(Server("fast" + std::to_string(i), "fast", fast));
  }
  StartTests(servers);
  ASSERT_EQ(reports_.Await().substr(0, 3), "373");
  const std::vector<Json::Value>& ranked = reports_.servers();
  // Twelve candidates trimmed to ten: the whole best data centre first.
  ASSERT_EQ(ranked.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(ranked[i]["dc"].asString(), i < 6 ? "fast" : "slow") << i;
    EXPECT_EQ(ranked[i]["dc_weight"].asInt(), i < 6 ? 3 : 2) << i;
  }
}

TEST_F(ServerTestsTest, EveryAddressOverEveryNetwork) {
  testing_support::LogCapture log;
  service_->SetMetric("127.0.0.51", 0.6);
  service_->SetMetric("127.0.0.52", 0.3);
  Json::Value server = Server("s", "dc1", "127.0.0.51");
  server["publicIP"].append("127.0.0.52");
  // No request is made across address families.
  server["publicIP"].append("::1");
  const uint32_t lo = if_nametoindex("lo");
  RequestNetwork first{"net-a", "127.0.0.2"};
  first.interface_index = lo;
  RequestNetwork second{"net-b", "127.0.0.3"};
  second.interface_index = lo;
  StartTests({server}, {first, second});
  EXPECT_EQ(reports_.Await(), "373 s");
  EXPECT_EQ(reports_.servers()[0]["testAve"].asDouble(), 0.3);
  EXPECT_EQ(reports_.servers()[0]["lastUsedIp"].asInt(), 1);

  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& request : service_->RequestsTo("/api/metric")) seen.insert({request.source, request.local});
  EXPECT_EQ(seen, (std::set<std::pair<std::string, std::string>>{{"127.0.0.2", "127.0.0.51"},
                                                                   {"127.0.0.2", "127.0.0.52"},
                                                                   {"127.0.0.3", "127.0.0.51"},
                                                                   {"127.0.0.3", "127.0.0.52"}}));
  EXPECT_FALSE(log.Has("skipping s (::1"));
}

TEST_F(ServerTestsTest, SelfHostedByAddressOthersByCheckedName) {
  testing_support::LogCapture log;
  service_->SetMetric("127.0.0.61", 0.4);
  service_->SetMetric("127.0.0.62", 0.2);
  Json::Value self_hosted = Server("own", "dc1", "127.0.0.61");
  self_hosted["selfHosted"] = "yes";
  self_hosted["hostName"] = "nowhere.invalid";
  // Not a name the certificate holds: the check refuses it.
  Json::Value unlisted = Server("unlisted", "dc1", "127.0.0.62");
  unlisted["hostName"] = "unlisted.example";
  StartTests({unlisted, self_hosted});
  EXPECT_EQ(reports_.Await(), "373 own,unlisted");
  EXPECT_EQ(reports_.servers()[1]["testAve"].asInt(), AutoConnect::kNoResult);
  std::map<std::string, int> counts = RequestsByAddress();
  EXPECT_EQ(counts.count("127.0.0.62"), 0u);
  // Its failed first attempt was never followed by another.
  EXPECT_TRUE(log.Has("skipping unlisted (127.0.0.62) because last test failed"));
  for (const auto& request : service_->RequestsTo("/api/metric")) EXPECT_EQ(request.sni, "");
}

TEST_F(ServerTestsTest, TwentySixCandidatesInTwoBatches) {
  std::vector<Json::Value> servers;
  for (int i = 0; i < 26; ++i) {
    const std::string address = "127.0.0." + std::to_string(101 + i);
    service_->SetMetric(address, 0.01 * (26 - i));
    servers.push_back(Server("s" + std::to_string(i), "dc1", address));
  }
  StartTests(servers);
  ASSERT_EQ(reports_.Await().substr(0, 3), "373");
  // At most 25 in the report, best first: the last candidate had the best
  // metric; the first, the worst, is cut.
  ASSERT_EQ(reports_.servers().size(), 25u);
  EXPECT_EQ(reports_.servers().front()["id"].asString(), "s25");
  EXPECT_EQ(reports_.servers().back()["id"].asString(), "s1");
  EXPECT_EQ(RequestsByAddress().size(), 26u);
}

TEST_F(ServerTestsTest, InterruptedAtEachPhase) {
  enum Action { kCancel, kShortCircuit, kForcedCancel };
  struct Case {
    Action action;
    size_t connection;  // the hanging server's connection to act on: 1 latency phase, 2 metric phase
    std::string expected;
  } cases[] = {
      {kCancel, 1, std::string("374 1 ") + AutoConnect::kErrNoResponse},
      {kShortCircuit, 1, std::string("374 1 ") + AutoConnect::kErrTimeout},
      {kCancel, 2, "374 0 "},
      // Ranked on what was measured; no answer goes last.
      {kShortCircuit, 2, "373 ok,ok2,hang"},
      // The controller has left the run: nothing more reaches it.
      {kForcedCancel, 2, "none"},
  };
  service_->SetMetric("127.0.0.71", 0.3);
  service_->SetMetric("127.0.0.72", 0.5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    SilentListener hanging("127.0.0.73");
    ASSERT_GT(hanging.port(), 0);
    Json::Value hang = Server("hang", "dc2", "127.0.0.73");
    hang["apiPort"] = hanging.port();
    StartTests({Server("ok", "dc1", "127.0.0.71"), Server("ok2", "dc1", "127.0.0.72"), hang});
    ASSERT_TRUE(WaitUntil([&] { return hanging.accepted() >= c.connection; }));
    switch (c.action) {
      case kCancel:
        EXPECT_TRUE(auto_connect_->Cancel(false));
        break;
      case kShortCircuit:
        auto_connect_->ShortCircuit();
        break;
      case kForcedCancel:
        EXPECT_FALSE(auto_connect_->Cancel(true));
        // Stopping the request thread waits for the tests to end.
        thread_->Stop();
        break;
    }
    EXPECT_EQ(c.action == kForcedCancel ? reports_.Take() : reports_.Await(), c.expected);
    EXPECT_FALSE(auto_connect_->running());
    // The run left no transfer behind: the hanging connections are closed.
    EXPECT_EQ(hanging.open_connections(), 0);
    EXPECT_EQ(hanging.accepted(), c.connection);
  }
}

// Tests bound to two networks leave by two links even where the routing
// table sends everything over the first.
TEST_F(AutoConnectFixture, EachNetworksTestsLeaveByItsLink) {
  KELVARON_SKIP_WITHOUT_NETNS();
  testing::TwoLinkLab lab("ac", 72);
  ASSERT_TRUE(lab.ok());

  FakeService::Options options;
  options.bind_address = "0.0.0.0";
  FakeService service(options);
  bool started = false;
  lab.server.Within([&] { started = service.Start(); });
  ASSERT_TRUE(started);
  SetResourcePath(service.ca_folder().c_str());
  service.SetMetric(lab.server_address(), 0.4);
  const long first_before = lab.ServerRxBytes(0);
  const long second_before = lab.ServerRxBytes(1);

  location_->SetOverrideLocation(Place(40.7, -74.0, "US"), LocationManager::kSourceFake);
  auto auto_connect = Make(Json::Value(Json::arrayValue));
  auto_connect->Run("user", false, false, "");
  ASSERT_EQ(reports_.Take(), "440 ");
  auto data = std::make_unique<AutoConnectMessageData>();
  Json::Value server(Json::objectValue);
  server["id"] = "s";
  server["longName"] = "s";
  server["hostName"] = "server.test";
  server["apiPort"] = service.port();
  server["publicIP"].append(lab.server_address());
  data->servers->push_back(server);
  for (int i : {0, 1}) {
    RequestNetwork network;
    network.id = lab.link(i);
    network.address = lab.client_address(i);
    network.interface_index = if_nametoindex(lab.link(i).c_str());
    ASSERT_NE(network.interface_index, 0u);
    data->networks.push_back(network);
  }
  // The request thread's part, run here, inside the client namespace.
  auto_connect->RunServerTests(std::move(data));
  EXPECT_EQ(reports_.Take(), "373 s");

  std::set<std::string> sources;
  for (const auto& request : service.RequestsTo("/api/metric")) sources.insert(request.source);
  EXPECT_EQ(sources, (std::set<std::string>{lab.client_address(0), lab.client_address(1)}));
  // TLS handshakes and requests are well over a kilobyte on each link.
  EXPECT_GT(lab.ServerRxBytes(0) - first_before, 1000);
  EXPECT_GT(lab.ServerRxBytes(1) - second_before, 1000);
  service.Stop();
}

}  // namespace
}  // namespace kelvaron
