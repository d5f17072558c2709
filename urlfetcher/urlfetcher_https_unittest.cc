// The fetcher against the fake service over real HTTPS on loopback. Each of
// 127.0.0.2, 127.0.0.3 and 127.0.0.4 stands for a network: the fetcher binds
// its sockets to that source address (and to the loopback interface), and
// the service tells the networks apart by it; 127.0.0.1 is the default route.

#include <net/if.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "tests/fakeservice/fakeservice.h"
#include "tests/support/logcapture.h"
#include "urlfetcher/dohcache.h"
#include "urlfetcher/urlfetcher.h"

namespace kelvaron {
namespace {

using testing::FakeReply;
using testing::FakeService;
using testing::LoggedRequest;

class FetcherHttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new FakeService();
    ASSERT_TRUE(service_->Start());
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(service_, nullptr);
    service_->Reset();
    DohCache::Get().Clear();
    SetResourcePath(service_->ca_folder().c_str());
    SetUserAgent("kelvaron-test/1.0");
    URLFetcher::SetAcceptLanguage("");
    SetDohResolver({"doh.test", service_->port(), {"127.0.0.1", "127.0.0.1", "127.0.0.1"}, "::1"});
  }

  static RequestNetwork Network(const std::string& id, const std::string& address) {
    RequestNetwork network;
    network.id = id;
    network.address = address;
    network.interface_index = if_nametoindex("lo");
    return network;
  }

  static std::string Url(const std::string& path, const std::string& host = "localhost") {
    return service_->Url(host, path);
  }

  static std::multiset<std::string> Sources(const std::string& path) {
    std::multiset<std::string> sources;
    for (const LoggedRequest& request : service_->RequestsTo(path)) sources.insert(request.source);
    return sources;
  }

  static FakeReply Reply(int status, const std::string& body = "", int delay_ms = 0) {
    FakeReply reply;
    reply.status = status;
    reply.body = body;
    reply.delay_ms = delay_ms;
    return reply;
  }
  static FakeReply Reset() {
    FakeReply reply;
    reply.reset = true;
    return reply;
  }
  static FakeReply Stall() {
    FakeReply reply;
    reply.no_answer = true;
    return reply;
  }

  static FakeService* service_;
};

FakeService* FetcherHttpsTest::service_ = nullptr;

struct AttemptCounter : sigslot::has_slots<sigslot::multi_threaded_global> {
  void OnAttempt(URLRequest*) { ++attempts; }
  int attempts = 0;
};

TEST_F(FetcherHttpsTest, UrlFallbackAndRecordedAnswer) {
  const struct {
    const char* name;
    FakeReply first;
    FakeReply second;
    std::vector<int> accepted;
    bool succeeded;
    int status;
    int url_index;  // the URL the fetcher reports at the end
    int attempts;
    const char* logged;
  } kCases[] = {
      {"500 then 200", Reply(500), Reply(200, "second"), {}, true, 200, 1, 2, "URL failed"},
      {"429 stops", Reply(429), Reply(200), {}, false, 429, 0, 1, "Rate limited"},
      {"accepted 204", Reply(204), Reply(200), {204}, true, 204, 0, 1, nullptr},
      {"204 not accepted", Reply(204), Reply(503, "down"), {}, false, 503, 1, 2, "URL failed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    service_->Reset();
    service_->Script("GET", "/first", c.first);
    service_->Script("GET", "/second", c.second);
    testing_support::LogCapture log;
    AttemptCounter counter;
    URLFetcher fetcher;
    fetcher.SignalAttemptDone.connect(&counter, &AttemptCounter::OnAttempt);
    fetcher.SetSendMode(URLFetcher::SEND_ALL_AT_ONCE);
    fetcher.AddUrls({Url("/first"), Url("/second")});
    fetcher.SetAcceptedStatuses(c.accepted);
    fetcher.Start();
    EXPECT_EQ(fetcher.Succeeded(), c.succeeded);
    EXPECT_EQ(fetcher.GetHttpStatus(), c.status);
    EXPECT_EQ(fetcher.GetUrl(), c.url_index == 0 ? Url("/first") : Url("/second"));
    EXPECT_EQ(fetcher.GetHost(), "localhost");
    EXPECT_EQ(counter.attempts, c.attempts);
    EXPECT_EQ(fetcher.GetPrimaryIp(), "127.0.0.1");
    if (c.logged) { EXPECT_TRUE(log.Contains(c.logged)); }
    if (c.succeeded) { EXPECT_EQ(fetcher.GetCurlResult(), 0); }
  }
}

TEST_F(FetcherHttpsTest, WhatARequestCarries) {
  service_->Script("", "/echo", Reply(200, std::string("before\0after", 12)));
  URLFetcher::SetAcceptLanguage("de-DE");

  struct Decorator : BodyDataProvider {
    Json::Value DecorateBody(const Json::Value& body, bool encrypt) override {
      Json::Value decorated = body;
      decorated["kelvaronVersion"] = "16.9.0";
      decorated["encrypted"] = encrypt;
      return decorated;
    }
  } decorator;

  {  // JSON body through the decorator, bearer token, own headers.
    URLFetcher fetcher;
    fetcher.SetBodyDataProvider(&decorator);
    fetcher.AddUrl(Url("/echo"));
    Json::Value body;
    body["email"] = "a@b.c";
    fetcher.SetJsonBody(body, "");
    fetcher.SetBearerToken("tok");
    fetcher.AddHeader("X-Tessarwind-Connection-Attempt-GUID", "g-1");
    fetcher.Start();
    ASSERT_TRUE(fetcher.Succeeded());
    EXPECT_EQ(fetcher.GetResponseBody(), "before");  // text ends at the first NUL
    auto requests = service_->RequestsTo("/echo");
    ASSERT_EQ(requests.size(), 1u);
    const LoggedRequest& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, "{\"email\":\"a@b.c\",\"encrypted\":true,\"kelvaronVersion\":\"16.9.0\"}\n");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
    EXPECT_EQ(r.Header("Accept-Language"), "de-DE");
    EXPECT_EQ(r.Header("User-Agent"), "kelvaron-test/1.0");
    EXPECT_EQ(r.Header("X-Tessarwind-Connection-Attempt-GUID"), "g-1");
    EXPECT_EQ(r.sni, "localhost");
  }
  service_->ClearLog();
  {  // Form text under a type of the caller's; basic authorization; PUT.
    URLFetcher fetcher;
    fetcher.AddUrl(Url("/echo"));
    fetcher.SetFormBody("a=1&b=2");
    fetcher.SetContentType("application/x-custom");
    fetcher.SetBasicAuth("user", "pw");
    fetcher.SetSendUserAgent(false);
    fetcher.UsePut();
    fetcher.Start();
    auto requests = service_->RequestsTo("/echo");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].body, "a=1&b=2");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-custom");
    EXPECT_EQ(requests[0].Header("Authorization"), "Basic dXNlcjpwdw==");
    EXPECT_FALSE(requests[0].HasHeader("User-Agent"));
  }
  service_->ClearLog();
  {  // Header lines of one network go only with that network's transfer.
    URLFetcher fetcher;
    fetcher.AddUrl(Url("/echo"));
    fetcher.SetRequestNetworks({Network("A", "127.0.0.2"), Network("B", "127.0.0.3")}, false);
    fetcher.EnableMultiResult(-1);
    Json::Value lines(Json::arrayValue);
    Json::Value line;
    line["header"] = "X-Forwarded-For";
    line["value"] = "127.0.0.2";
    lines.append(line);
    fetcher.SetNetworkHeaders({{"127.0.0.2", lines}});
    fetcher.Start();
    auto requests = service_->RequestsTo("/echo");
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests)
      EXPECT_EQ(r.Header("X-Forwarded-For"), r.source == "127.0.0.2" ? "127.0.0.2" : "") << r.source;
  }
  service_->ClearLog();
  {  // Raw octets: the whole answer, NUL included, comes back.
    URLFetcher fetcher;
    fetcher.AddUrl(Url("/echo"));
    const char raw[] = {'\x01', '\0', '\x02'};
    fetcher.SetRawBody(raw, sizeof(raw));
    fetcher.UsePost();
    fetcher.Start();
    auto [data, length] = fetcher.GetRawResponse();
    EXPECT_EQ(std::string(static_cast<const char*>(data), length), std::string("before\0after", 12));
    auto requests = service_->RequestsTo("/echo");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, std::string(raw, sizeof(raw)));
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/octet-stream");
  }
  service_->ClearLog();
  {  // Multipart: text fields stay text whatever they start with; only a
     // part added as a file reads one.
    const std::string path = service_->ca_folder() + "/upload.txt";
    std::ofstream(path) << "file content";
    URLFetcher fetcher;
    fetcher.AddUrl(Url("/echo"));
    fetcher.UsePost();
    fetcher.AddFormField("short", "@x");
    fetcher.AddFormField("message", "@" + path);
    fetcher.AddFormFile("file", path + ";filename=report.txt");
    fetcher.Start();
    auto requests = service_->RequestsTo("/echo");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].parts.at("short"), "@x");
    EXPECT_EQ(requests[0].parts.at("message"), "@" + path);
    EXPECT_EQ(requests[0].parts.at("file"), "file content");
    EXPECT_EQ(requests[0].part_file_names.at("file"), "report.txt");
    EXPECT_EQ(requests[0].part_file_names.count("message"), 0u);
  }
}

TEST_F(FetcherHttpsTest, RedirectsKeepCredentialsOnTheirOwnServer) {
  const struct {
    const char* name;
    int status;
    std::string location;
    std::string landing;
    bool carried;  // method, body and authorization went along
  } kCases[] = {
      {"same server 307", 307, "/landing-same", "/landing-same", true},
      {"same server 302", 302, Url("/landing-same2"), "/landing-same2", true},
      {"other host 307", 307, Url("/landing-other", "127.0.0.1"), "/landing-other", false},
      {"other host 301", 301, Url("/landing-other2", "127.0.0.1"), "/landing-other2", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    service_->Reset();
    FakeReply redirect = Reply(c.status);
    redirect.headers.push_back({"Location", c.location});
    service_->Script("", "/login", redirect);
    service_->Script("", c.landing, Reply(200, "landed"));
    testing_support::LogCapture log;
    URLFetcher fetcher;
    fetcher.AddUrl(Url("/login"));
    Json::Value body;
    body["password"] = "secret";
    fetcher.SetJsonBody(body, "");
    fetcher.SetBasicAuth("user", "secret");
    fetcher.AddHeader("X-Own", "1");
    fetcher.Start();
    EXPECT_TRUE(fetcher.Succeeded()) << log.text();
    EXPECT_EQ(fetcher.GetResponseBody(), "landed");
    EXPECT_TRUE(log.Contains("Redirected to "));
    EXPECT_FALSE(log.Contains("secret"));
    auto landed = service_->RequestsTo(c.landing);
    ASSERT_EQ(landed.size(), 1u);
    const LoggedRequest& r = landed[0];
    if (c.carried) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_NE(r.body.find("secret"), std::string::npos);
      EXPECT_TRUE(r.HasHeader("Authorization"));
      EXPECT_TRUE(r.HasHeader("X-Own"));
    } else {
      EXPECT_EQ(r.method, "GET");
      EXPECT_TRUE(r.body.empty());
      EXPECT_FALSE(r.HasHeader("Authorization"));
      EXPECT_FALSE(r.HasHeader("X-Own"));
    }
  }
}

TEST_F(FetcherHttpsTest, FailuresEndTheRequest) {
  {  // A stalled server ends in the request's time-out.
    service_->Script("", "/stall", Stall());
    testing_support::LogCapture log;
    URLFetcher fetcher;
    fetcher.AddUrl(Url("/stall"));
    fetcher.SetTimeout(1);
    fetcher.SetTransferTimeout(30);  // the request's own limit, not libcurl's, ends it
    fetcher.Start();
    EXPECT_FALSE(fetcher.Succeeded());
    EXPECT_EQ(fetcher.GetHttpStatus(), 0);
    EXPECT_TRUE(log.Contains("URLFetcher has timed out"));
    EXPECT_EQ(service_->RequestsTo("/stall").size(), 1u);
  }
  {  // Nobody listens: the request says it could not connect.
    URLFetcher fetcher;
    fetcher.AddUrl("https://127.0.0.1:1/x");
    fetcher.Start();
    EXPECT_FALSE(fetcher.Succeeded());
    EXPECT_EQ(fetcher.GetHttpStatus(), 0);
    EXPECT_TRUE(fetcher.CouldNotConnect());
    EXPECT_EQ(fetcher.GetError(), URLFetcher::ERR_NOT_CONNECT);
  }
  {  // A certificate the resource folder's CA did not sign is refused.
    const std::string other = std::filesystem::temp_directory_path() / "kelvaron-no-ca";
    std::filesystem::create_directories(other);
    std::filesystem::copy_file("/etc/ssl/certs/ca-certificates.crt", other + "/cacert.pem",
                               std::filesystem::copy_options::overwrite_existing);
    SetResourcePath(other.c_str());
    URLFetcher fetcher;
    fetcher.AddUrl(Url("/x"));
    fetcher.Start();
    EXPECT_FALSE(fetcher.Succeeded());
    EXPECT_EQ(fetcher.GetError(), URLFetcher::ERR_SSL_CACERT);
    std::filesystem::remove_all(other);
    SetResourcePath(service_->ca_folder().c_str());
  }
  service_->ClearLog();
  {  // Cancelled before it started: nothing is sent, every URL fails.
    testing_support::LogCapture log;
    URLFetcher fetcher;
    fetcher.AddUrls({Url("/a"), Url("/b")});
    fetcher.Cancel();
    fetcher.Start();
    EXPECT_TRUE(fetcher.IsCancelled());
    EXPECT_EQ(log.Count("URLFetcher is cancelled"), 2u);
    EXPECT_EQ(log.Count("URL failed"), 2u);
    EXPECT_TRUE(service_->Requests().empty());
  }
  {  // Cancelled from another thread while the server stalls.
    service_->Script("", "/stall", Stall());
    URLFetcher fetcher;
    fetcher.AddUrl(Url("/stall"));
    fetcher.SetTimeout(60);
    std::thread canceller([&] {
      while (service_->RequestsTo("/stall").empty()) usleep(5000);
      fetcher.Cancel();
    });
    fetcher.Start();
    canceller.join();
    EXPECT_TRUE(fetcher.IsCancelled());
    EXPECT_FALSE(fetcher.Succeeded());
  }
}

TEST_F(FetcherHttpsTest, HostileAnswersEndTheRequest) {
  const struct {
    const char* name;
    FakeReply reply;
    size_t cap;  // 0: the default
    bool succeeded;
    size_t body_size;
    const char* logged;
    size_t requests;  // 0: any number
  } kCases[] = {
      // 100 MB announced: refused before any of it is kept.
      {"announced oversized body", testing::OversizedReply(100u << 20), 0, false, 0, "answer refused: larger than", 1},
      // No length announced: refused once the cap is crossed.
      {"chunked oversized body", testing::OversizedReply(5u << 20, true), 0, false, 0, "answer refused: larger than",
       1},
      {"body within a raised cap", testing::OversizedReply(3u << 20), 4u << 20, true, 3u << 20, nullptr, 1},
      {"body over a lowered cap", testing::OversizedReply(2048), 1024, false, 0, "answer refused", 1},
      // One byte every 50 ms never finishes within the request's limit
      // (libcurl's or the fetcher's own, whichever comes first).
      {"slow drip", testing::DripReply(std::string(200, 'a'), 50), 0, false, 0, nullptr, 1},
      {"redirect loop", testing::RedirectLoopReply(), 0, false, 0, nullptr, 11},
      {"malformed answer", testing::MalformedReply(), 0, false, 0, nullptr, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    service_->Reset();
    service_->Script("", "/hostile", c.reply);
    testing_support::LogCapture log;
    URLFetcher fetcher;
    fetcher.AddUrl(Url("/hostile"));
    fetcher.SetTimeout(2);
    if (c.cap > 0) fetcher.SetMaxResponseBytes(c.cap);
    fetcher.Start();
    EXPECT_EQ(fetcher.Succeeded(), c.succeeded);
    EXPECT_EQ(fetcher.GetResponseBody().size(), c.body_size);
    if (!c.succeeded) { EXPECT_NE(fetcher.GetHttpStatus(), 200); }
    if (c.logged) { EXPECT_TRUE(log.Contains(c.logged)) << log.text(); }
    // Nothing of a body reaches the log.
    EXPECT_FALSE(log.Contains("xxxxxxxx"));
    if (c.requests > 0) { EXPECT_EQ(service_->RequestsTo("/hostile").size(), c.requests); }
  }
}

TEST_F(FetcherHttpsTest, BadResolverAnswersAreNeitherCachedNorPinned) {
  const std::vector<RequestNetwork> networks = {Network("A", "127.0.0.2")};
  const struct {
    const char* name;
    std::string address;  // put into an A record as it is
    std::string body;     // or the whole answer
  } kCases[] = {
      {"a name", "attacker.example.", ""},
      {"an IPv6 address in an A record", "::1", ""},
      {"an address with a port", "127.0.0.1:443", ""},
      {"not JSON", "", "<html>resolver busy"},
      {"wrong member types", "", R"({"Answer":{"type":"A","data":["127.0.0.1"]}})"},
      {"deep nesting", "", std::string(5000, '[') + std::string(5000, ']')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    service_->Reset();
    DohCache::Get().Clear();
    if (c.body.empty())
      service_->SetDohAddress("api.test", 1, c.address);
    else
      service_->SetDohBody("api.test", c.body);
    service_->Script("GET", "/resolved", Reply(200, "ok"));
    URLFetcher fetcher;
    fetcher.AddUrl(Url("/resolved", "api.test"));
    fetcher.SetRequestNetworks(networks, false);
    fetcher.SetUseDoh(true);
    fetcher.SetDohFallbackToDns(false);
    fetcher.SetTimeout(5);
    fetcher.Start();
    EXPECT_FALSE(fetcher.Succeeded());
    EXPECT_GE(service_->RequestsTo("/dns-query").size(), 1u);
    EXPECT_TRUE(service_->RequestsTo("/resolved").empty());
    EXPECT_EQ(DohCache::Get().Lookup("api.test", 1), "");
  }
  DohCache::Get().Clear();
}

TEST_F(FetcherHttpsTest, TiersOpenOneAfterTheOther) {
  const RequestNetwork a = Network("A", "127.0.0.2");
  const RequestNetwork b = Network("B", "127.0.0.3");
  const RequestNetwork c = Network("C", "127.0.0.4");
  RequestNetwork unaddressed = Network("X", "");
  const struct {
    const char* name;
    std::vector<RequestNetwork> networks;
    bool default_route;
    int step;
    std::map<std::string, FakeReply> by_source;
    std::multiset<std::string> sources;  // who reached the service
    bool exact;                          // nobody else did
    const char* logged;
    // Long where the next tier must come by another trigger than the
    // delay, however slow a loaded machine makes the first tier's TLS.
    int tier_delay_ms;
  } kCases[] = {
      {"default route answers first",
       {a, b, c},
       true,
       2,
       {{"127.0.0.1", Reply(200)}},
       {"127.0.0.1"},
       true,
       "tier 0=[default route] tier 1=[A, B] tier 2=[C]",
       10000},
      {"delay elapsed",
       {a, b, c},
       false,
       2,
       {{"127.0.0.2", Stall()}, {"127.0.0.3", Reply(200)}, {"127.0.0.4", Reply(200, "", 3000)}},
       {"127.0.0.2", "127.0.0.3"},
       false,
       "Tiered: tier 1 activated (2 requests over [B, C]; trigger: delay-elapsed)",
       300},
      {"fast fail",
       {a, b, c},
       false,
       2,
       {{"127.0.0.2", Reset()}, {"127.0.0.3", Reply(200)}, {"127.0.0.4", Stall()}},
       {"127.0.0.2", "127.0.0.3"},
       false,
       "Tiered: tier 1 activated (2 requests over [B, C]; trigger: fast-fail)",
       10000},
      {"empty tier skipped",
       {a, unaddressed, c},
       false,
       1,
       {{"127.0.0.2", Reply(500)}, {"127.0.0.4", Reply(200)}},
       {"127.0.0.2", "127.0.0.4"},
       true,
       "Tiered: tier 1 empty, skipping",
       300},
  };
  int index = 0;
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    service_->Reset();
    // A path per case: a transfer an earlier case cancelled may still reach
    // the service late, and must not count here.
    const std::string path = "/tiers/" + std::to_string(index++);
    for (const auto& [source, reply] : k.by_source) service_->Script("GET", path, reply, source);
    testing_support::LogCapture log;
    URLFetcher fetcher;
    fetcher.AddUrl(Url(path));
    fetcher.SetRequestNetworks(k.networks, k.default_route);
    fetcher.SetTierDelayMs(k.tier_delay_ms);
    fetcher.SetTierStep(k.step);
    fetcher.Start();
    EXPECT_TRUE(fetcher.Succeeded());
    const std::multiset<std::string> sources = Sources(path);
    if (k.exact && k.default_route) {
      // The default route's transfer may ride on a connection an earlier
      // bound transfer left open; what matters is that no tier followed.
      EXPECT_EQ(sources.size(), 1u);
      EXPECT_FALSE(log.Contains("tier 1 activated"));
    } else if (k.exact) {
      EXPECT_EQ(sources, k.sources);
    } else {
      for (const std::string& source : k.sources) EXPECT_EQ(sources.count(source), 1u) << source;
    }
    EXPECT_TRUE(log.Contains(k.logged)) << log.text();
  }
}

TEST_F(FetcherHttpsTest, SequentialGoesByPreference) {
  // Every transfer fails so that all of them run, one at a time: the pinned
  // default route first, then the networks' pinned transfers, then the ones
  // resolved by name ("api.test" has no system address: those only get
  // through on a connection a pinned transfer left open).
  service_->Script("GET", "/seq", Reply(500));
  URLFetcher fetcher;
  fetcher.AddUrl(Url("/seq", "api.test"));
  fetcher.SetSendMode(URLFetcher::SEND_SEQUENTIAL);
  fetcher.SetRequestNetworks({Network("A", "127.0.0.2"), Network("B", "127.0.0.3")}, true);
  fetcher.SetKnownAddresses("api.test", service_->port(), "127.0.0.1", true);
  fetcher.Start();
  EXPECT_FALSE(fetcher.Succeeded());
  EXPECT_EQ(fetcher.GetHttpStatus(), 500);
  auto requests = service_->RequestsTo("/seq");
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].source, "127.0.0.1");
  EXPECT_EQ((std::set<std::string>{requests[1].source, requests[2].source}),
            (std::set<std::string>{"127.0.0.2", "127.0.0.3"}));
  for (const auto& r : requests) EXPECT_EQ(r.sni, "api.test");
  EXPECT_LE(requests.size(), 6u);
}

TEST_F(FetcherHttpsTest, MultiResultKeepsEveryNetworksAnswer) {
  const std::vector<RequestNetwork> networks = {Network("A", "127.0.0.2"), Network("B", "127.0.0.3"),
                                                Network("C", "127.0.0.4")};
  {  // Waits for all.
    service_->Script("GET", "/where", Reply(200, "a"), "127.0.0.2");
    service_->Script("GET", "/where", Reply(500, "b", 300), "127.0.0.3");
    service_->Script("GET", "/where", Reply(404, "c"), "127.0.0.4");
    URLFetcher fetcher;
    fetcher.AddUrl(Url("/where"));
    fetcher.SetRequestNetworks(networks, false);
    fetcher.EnableMultiResult(-1);
    fetcher.Start();
    EXPECT_TRUE(fetcher.Succeeded());
    std::map<std::string, std::pair<int, std::string>> results;
    for (const auto& result : fetcher.GetResults()) {
      ASSERT_TRUE(result.network.has_value());
      results[result.network->id] = {result.httpStatus, result.body};
    }
    EXPECT_EQ(results, (std::map<std::string, std::pair<int, std::string>>{
                           {"A", {200, "a"}}, {"B", {500, "b"}}, {"C", {404, "c"}}}));
  }
  service_->Reset();
  {  // Lingers a second after the first answer, not for the stalled ones.
    service_->Script("GET", "/where", Reply(200, "a"), "127.0.0.2");
    service_->Script("GET", "/where", Stall(), "127.0.0.3");
    service_->Script("GET", "/where", Reply(200, "c", 8000), "127.0.0.4");
    testing_support::LogCapture log;
    URLFetcher fetcher;
    fetcher.AddUrl(Url("/where"));
    fetcher.SetRequestNetworks(networks, false);
    fetcher.EnableMultiResult(1);
    fetcher.Start();
    EXPECT_TRUE(fetcher.Succeeded());
    ASSERT_EQ(fetcher.GetResults().size(), 1u);
    EXPECT_EQ(fetcher.GetResults()[0].network->id, "A");
    EXPECT_TRUE(log.Contains("Received a successful result body"));
  }
}

TEST_F(FetcherHttpsTest, NamesResolvedOverHttps) {
  const std::vector<RequestNetwork> networks = {Network("A", "127.0.0.2"), Network("B", "127.0.0.3")};
  FakeReply failing_doh = Reply(500);
  const struct {
    const char* name;
    std::string host;
    bool doh_answers;     // the resolver knows the host
    bool doh_fails;       // the resolver answers 500
    bool fallback;        // dohFallbackToDns
    int cached_ttl;       // -1: nothing cached; 0: an expired answer
    bool succeeded;
    std::multiset<std::string> sources;
    const char* logged;
    int queries;  // -1: any number
  } kCases[] = {
      {"first answer releases every network", "api.test", true, false, true, -1, true,
       {"127.0.0.1", "127.0.0.2", "127.0.0.3"}, "DoH becoming resolved ip", -1},
      {"failure falls back to the system", "localhost", false, true, true, -1, true,
       {"127.0.0.1", "127.0.0.2", "127.0.0.3"}, "DoH falling back to DNS", -1},
      {"failure without fallback drops them", "localhost", false, true, false, -1, false, {}, "Failed to receive DoH", -1},
      {"expired answer used at once", "api.test", false, false, true, 0, true,
       {"127.0.0.1", "127.0.0.2", "127.0.0.3"}, "using cache hence became: 101", -1},
      {"fresh answer sends no query", "api.test", false, false, true, 600, true,
       {"127.0.0.1", "127.0.0.2", "127.0.0.3"}, "using cache hence became: 101", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    service_->Reset();
    DohCache::Get().Clear();
    if (c.doh_answers) service_->SetDohAddress(c.host, 1, "127.0.0.1");
    if (c.doh_fails) service_->Script("GET", "/dns-query", failing_doh);
    if (c.cached_ttl >= 0) {
      DohCache::Get().Store(R"({"Answer":[{"type":1,"TTL":)" + std::to_string(c.cached_ttl) +
                                R"(,"data":"127.0.0.1"}]})",
                            c.host, 1);
      if (c.cached_ttl == 0) usleep(2000);
    }
    service_->Script("GET", "/resolved", Reply(200, "ok"));
    testing_support::LogCapture log;
    URLFetcher fetcher;
    fetcher.AddUrl(Url("/resolved", c.host));
    fetcher.SetRequestNetworks(networks, true);
    fetcher.SetUseDoh(true);
    fetcher.SetDohFallbackToDns(c.fallback);
    fetcher.EnableMultiResult(-1);
    fetcher.Start();
    EXPECT_EQ(fetcher.Succeeded(), c.succeeded);
    // Every network's transfer got through (the default route's may ride
    // on a connection a bound transfer left open, so its source varies).
    const std::multiset<std::string> sources = Sources("/resolved");
    EXPECT_EQ(sources.size(), c.sources.size());
    for (const std::string& source : c.sources) {
      if (source != "127.0.0.1") { EXPECT_GE(sources.count(source), 1u) << source; }
    }
    EXPECT_TRUE(log.Contains(c.logged)) << log.text();
    // Queries bound to a network announce it; a fresh answer sends none.
    if (c.queries == 0) { EXPECT_FALSE(log.Contains("Setting interface name")); }
    for (const auto& query : service_->RequestsTo("/dns-query")) {
      EXPECT_EQ(query.sni, "doh.test");
      EXPECT_EQ(query.Header("accept"), "application/dns-json");
      EXPECT_FALSE(query.HasHeader("User-Agent"));
    }
  }
  EXPECT_TRUE(DohCache::Get().Lookup("api.test", 1) == "127.0.0.1");
  DohCache::Get().Clear();
}

}  // namespace
}  // namespace kelvaron
