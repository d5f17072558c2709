// Golden corpora of the settings families' records: report payload in,
// record fields, compact JSON out.
#include <arpa/inet.h>
#include <cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "sdk/kelvaron_sdk.h"
#include "sdk/records/jsonconvert.h"
#include "sdk/records/settings_records.h"

namespace kelvaronsdk {
namespace {

Json::Value Message(const std::string& report, const std::string& payload) {
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(ParseJson("[\"" + report + "\"," + payload + "]", &value, &errors)) << payload << ": " << errors;
  return value;
}

std::string Text(char* json) {
  std::string out = json ? json : "(null)";
  KelvaronSDK_freeString(json);
  return out;
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// "[a0, a1, ...]" of |n| JSON texts made by |item|.
template <typename F>
std::string List(int n, F item) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + item(i);
  return out + "]";
}

// Records are large: each case reads into a fresh zeroed one on the heap,
// as a one-shot call starts from.
template <typename T>
std::unique_ptr<T> Fresh() {
  return std::make_unique<T>();
}

struct Row {
  const char* payload;
  const char* json;
};

TEST(ServerSettingsRecordTest, Corpus) {
  const Row rows[] = {
      {R"({"connect_to_best_method":"exact","connect_country":"us|nyc|3"})",
       R"({"city":"nyc","connectMethod":"exact","country":"us","num":3})"},
      {R"({"connect_to_best_method":"country","connect_country":"de|fra"})",
       R"({"city":"fra","connectMethod":"country","country":"de","num":0})"},
      {R"({"connect_to_best_method":"country","connect_country":"de"})",
       R"({"city":"","connectMethod":"country","country":"de","num":0})"},
      {R"({"connect_to_best_method":"user","connect_country":"us|nyc|3"})",
       R"({"city":"","connectMethod":"closest","country":"","num":0})"},
      {R"({"connect_to_best_method":"last"})", R"({"city":"","connectMethod":"closest","country":"","num":0})"},
      {R"({"connect_to_best_method":"userpublic"})", R"({"city":"","connectMethod":"public","country":"","num":0})"},
      {R"({"connect_to_best_method":"userprivate"})", R"({"city":"","connectMethod":"private","country":"","num":0})"},
      {R"({"connect_to_best_method":"p2p"})", R"({"city":"","connectMethod":"p2p","country":"","num":0})"},
      {R"({"connect_to_best_method":"Proxy"})", R"({"city":"","connectMethod":"closest","country":"","num":0})"},
      {R"({"connect_to_best_method":"exact","connect_country":"countrycode|a-city-name-past-twenty|7x|9"})",
       R"({"city":"a-city-name-past-tw","connectMethod":"exact","country":"countryco","num":7})"},
      {R"([1,2])", R"({"city":"","connectMethod":"closest","country":"","num":0})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.payload);
    auto r = Fresh<KelvaronSDK_ServerSettingsResult>();
    ASSERT_TRUE(
        readServerSettingsReport("report_server_settings", Message("report_server_settings", row.payload), r.get()));
    EXPECT_EQ(Text(KelvaronSDK_serverSettingsResultToJson(*r)), row.json);
  }
  // In a subscription an unknown word keeps the earlier method, while the
  // location is always cleared.
  auto r = Fresh<KelvaronSDK_ServerSettingsResult>();
  readServerSettingsReport(
      "report_server_settings",
      Message("report_server_settings", R"({"connect_to_best_method":"exact","connect_country":"us|nyc|3"})"), r.get());
  readServerSettingsReport("report_server_settings",
                           Message("report_server_settings", R"({"connect_to_best_method":"auto"})"), r.get());
  EXPECT_EQ(Text(KelvaronSDK_serverSettingsResultToJson(*r)),
            R"({"city":"","connectMethod":"exact","country":"","num":0})");
  EXPECT_FALSE(readServerSettingsReport("report_networks", Message("report_networks", "{}"), r.get()));
}

TEST(DirectoryRecordTest, CorpusAndCapacity) {
  auto r = Fresh<KelvaronSDK_DirectoryResult>();
  r->result.error = true;
  ASSERT_TRUE(readDirectoryReport(
      "report_directory",
      Message(
          "report_directory",
          R"([{"country":"privatede","private":"yes","city":"fra","num":"2","dc":"dc1","premium":"yes","publicIP":["198.51.100.1"]},{"country":"us"}])"),
      r.get()));
  EXPECT_FALSE(r->result.error);
  EXPECT_EQ(Text(KelvaronSDK_directoryResultToJson(*r)),
            R"({"servers":[{"city":"fra","country":"de","dataCenter":"dc1","isPremium":true,"isPrivate":true,)"
            R"("isSelfHosted":false,"num":2,"residentialProxy":false,"torrentAllowed":false},)"
            R"({"city":"","country":"us","dataCenter":"","isPremium":false,"isPrivate":false,"isSelfHosted":false,)"
            R"("num":0,"residentialProxy":false,"torrentAllowed":false}]})");

  const std::string many = List(1500, [](int i) { return "{\"num\":\"" + std::to_string(i) + "\"}"; });
  ASSERT_TRUE(readDirectoryReport("report_directory", Message("report_directory", many), r.get()));
  EXPECT_EQ(r->serverCount, 1024);
  EXPECT_EQ(r->servers[1023].num, 1023);
  Json::Value written;
  std::string errors;
  ASSERT_TRUE(ParseJson(Text(KelvaronSDK_directoryResultToJson(*r)), &written, &errors));
  EXPECT_EQ(written["servers"].size(), 1024u);

  for (const char* payload : {"[]", "{}", "7", "null"}) {
    readDirectoryReport("report_directory", Message("report_directory", payload), r.get());
    EXPECT_EQ(r->serverCount, 0) << payload;
    EXPECT_EQ(Text(KelvaronSDK_directoryResultToJson(*r)), R"({"servers":[]})");
  }
}

// An adapter object with nothing in it: every default of the reader.
constexpr char kDefaultAdapterJson[] =
    R"({"adapterID":"","connectedNetworkBSSID":"","connectedNetworkName":"","dataUsage":{"overlimitRatelimit":-1,)"
    R"("usageDaily":0,"usageDailyBoost":0,"usageDailyLimit":-1,"usageMonthly":0,"usageMonthlyLimit":-1,)"
    R"("usageMonthlyResetDay":0},"description":"","directionalSettings":{"download":"on","upload":"on"},"isp":"",)"
    R"("ispType":"","name":"","offline":false,"priority":"always","rateLimit":{"downloadBps":-1,"uploadBps":-1},)"
    R"("state":"disconnected","type":"Unknown","workingPriority":"always"})";

std::string AdapterJson(const std::string& payload, KelvaronSDK_AdaptersResult* r, IspStatsStore* store) {
  EXPECT_TRUE(readAdaptersReport("report_networks", Message("report_networks", payload), r, store));
  return Text(KelvaronSDK_adaptersResultToJson(*r));
}

// Rows: one adapter object, and the members its JSON must contain (the
// rest is checked once in full below).
TEST(AdaptersRecordTest, Corpus) {
  IspStatsStore store;
  auto r = Fresh<KelvaronSDK_AdaptersResult>();
  EXPECT_EQ(AdapterJson("[{}]", r.get(), &store), std::string("[") + kDefaultAdapterJson + "]");
  EXPECT_EQ(r->adapters[0].rateLimit, -1);

  EXPECT_EQ(
      AdapterJson(
          R"([{"guid":"{A1}","name":"Wi-Fi 2","description":"Intel","connectionState":2,"offline":true,"type":"Wi-Fi",
               "ssid":"home","bssid":"aa:bb","rateLimit":{"downloadBps":5000000000,"uploadBps":1000},"priority":100,
               "workingPriority":2,"isp":"Prov","ispType":"cable","limits":{"usage":10,"max":20,"resetDay":3,
               "usageDaily":4,"maxDaily":5,"boostDaily":6,"overlimitRate":7},
               "directional_mode":{"upload":"strict_off","download":"backup_off"}}])",
          r.get(), &store),
      R"([{"adapterID":"{A1}","connectedNetworkBSSID":"aa:bb","connectedNetworkName":"home","dataUsage":)"
      R"({"overlimitRatelimit":7,"usageDaily":4,"usageDailyBoost":6,"usageDailyLimit":5,"usageMonthly":10,)"
      R"("usageMonthlyLimit":20,"usageMonthlyResetDay":3},"description":"Intel","directionalSettings":)"
      R"({"download":"backup_off","upload":"strict_off"},"isp":"Prov","ispType":"cable","name":"Wi-Fi 2",)"
      R"("offline":true,"priority":"never","rateLimit":{"downloadBps":5000000000,"uploadBps":1000},)"
      R"("state":"connected","type":"Wi-Fi","workingPriority":"backup"}])");
  EXPECT_EQ(r->adapters[0].rateLimit, 1000);

  const Row rows[] = {
      {R"({"type":"WiFi"})", R"("type":"Unknown")"},
      {R"({"type":"wi-fi"})", R"("type":"Unknown")"},
      {R"({"type":"Loopback"})", R"("type":"Loopback")"},
      {R"({"type":"NetworkShare Host"})", R"("type":"NetworkShare Host")"},
      {R"({"connectionState":3})", R"("state":"disconnected")"},
      {R"({"connectionState":1})", R"("state":"connecting")"},
      {R"({"priority":200})", R"("priority":"automatic")"},
      {R"({"priority":5})", R"("priority":"always")"},
      {R"({"priority":2})", R"("workingPriority":"backup")"},
      {R"({"priority":1,"workingPriority":0})", R"("workingPriority":"always")"},
      {R"({"rateLimit":5000})", R"("rateLimit":{"downloadBps":-1,"uploadBps":-1})"},
      {R"({"rateLimit":{"uploadBps":5000}})", R"("rateLimit":{"downloadBps":-1,"uploadBps":5000})"},
      {R"({"directional_mode":{"upload":"strict_off"}})",
       R"("directionalSettings":{"download":"on","upload":"strict_off"})"},
      {R"({"directional_mode":{"upload":"Strict_off","download":7}})",
       R"("directionalSettings":{"download":"on","upload":"on"})"},
      {R"({"limits":{"max":0,"maxDaily":"x"}})", R"("usageDailyLimit":0,"usageMonthly":0,"usageMonthlyLimit":0)"},
      {R"({"name":"{{UNKNOWN.KEY}}"})", R"("name":"{{UNKNOWN.KEY}}")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.payload);
    const std::string json =
        AdapterJson(std::string("[") + row.payload + "]", Fresh<KelvaronSDK_AdaptersResult>().get(), &store);
    EXPECT_NE(json.find(row.json), std::string::npos) << json;
  }

  // 300 adapters: the first 275, in report order; texts cut to their
  // fields.
  const std::string many = List(300, [](int i) {
    return "{\"guid\":\"" + std::to_string(i) + Repeat('g', 120) + "\",\"ispType\":\"" + Repeat('t', 80) + "\"}";
  });
  readAdaptersReport("report_networks", Message("report_networks", many), r.get(), &store);
  EXPECT_EQ(r->adapterCount, 275);
  EXPECT_EQ(std::strncmp(r->adapters[274].adapterID, "274g", 4), 0);
  EXPECT_EQ(std::strlen(r->adapters[274].adapterID), 99u);
  EXPECT_EQ(std::strlen(r->adapters[274].ispType), 49u);
  Json::Value written;
  std::string errors;
  ASSERT_TRUE(ParseJson(Text(KelvaronSDK_adaptersResultToJson(*r)), &written, &errors));
  EXPECT_EQ(written.size(), 275u);
}

std::string UpperTemplate(const std::string& text) { return "Localized " + text.substr(2, text.size() - 4); }

TEST(AdaptersRecordTest, TemplateNamesGoThroughTheLocalizer) {
  setTextLocalizer(&UpperTemplate);
  auto r = Fresh<KelvaronSDK_AdaptersResult>();
  readAdaptersReport(
      "report_networks",
      Message("report_networks", R"([{"name":"{{ADAPTERTYPES.Wi-Fi}}"},{"name":"Wi-Fi {{x"},{"name":"{x}}"}])"),
      r.get(), nullptr);
  setTextLocalizer(nullptr);
  EXPECT_STREQ(r->adapters[0].name, "Localized ADAPTERTYPES.Wi-Fi");
  EXPECT_STREQ(r->adapters[1].name, "Wi-Fi {{x");
  EXPECT_STREQ(r->adapters[2].name, "{x}}");
}

// The statistics document of each adapter lives in the store: every record
// of that adapter reaches the newest one; the replaced one is freed (the
// sanitizer build would see a leak or a double free).
TEST(AdaptersRecordTest, ProviderStatisticsStore) {
  IspStatsStore store;
  auto first = Fresh<KelvaronSDK_AdaptersResult>();
  auto second = Fresh<KelvaronSDK_AdaptersResult>();
  readAdaptersReport("report_networks",
                     Message("report_networks", R"([{"guid":"a","isp_stats":{"rtt":1}},{"guid":"b"}])"), first.get(),
                     &store);
  EXPECT_EQ(first->adapters[1].ispStats, nullptr);
  readAdaptersReport("report_networks", Message("report_networks", R"([{"guid":"a","isp_stats":{"rtt":2,"x":[1]}}])"),
                     second.get(), &store);
  ASSERT_NE(first->adapters[0].ispStats, nullptr);
  EXPECT_EQ(first->adapters[0].ispStats, second->adapters[0].ispStats);
  const std::string json = Text(KelvaronSDK_adaptersResultToJson(*first));
  EXPECT_NE(json.find(R"("ispStats":{"rtt":2,"x":[1]})"), std::string::npos) << json;
  EXPECT_EQ(json.find("ispStats", json.find("\"b\"")), std::string::npos);  // adapter b has none

  // Statistics that are not an object are kept but not written.
  readAdaptersReport("report_networks", Message("report_networks", R"([{"guid":"a","isp_stats":[1,2]}])"), first.get(),
                     &store);
  ASSERT_NE(*first->adapters[0].ispStats, nullptr);
  EXPECT_TRUE(cJSON_IsArray(*first->adapters[0].ispStats));
  EXPECT_EQ(Text(KelvaronSDK_adaptersResultToJson(*first)).find("ispStats"), std::string::npos);
  // A report without statistics leaves the record without them, and the
  // store with the last document.
  readAdaptersReport("report_networks", Message("report_networks", R"([{"guid":"a"}])"), second.get(), &store);
  EXPECT_EQ(second->adapters[0].ispStats, nullptr);
  EXPECT_TRUE(cJSON_IsArray(*first->adapters[0].ispStats));
}

// The connection thread replaces an adapter's document while a caller
// writes an older record of that adapter: the writer sees one whole
// document, never a freed one (the sanitizer build would catch that).
TEST(AdaptersRecordTest, StatisticsReplacedWhileWritten) {
  IspStatsStore store;
  auto shown = Fresh<KelvaronSDK_AdaptersResult>();
  readAdaptersReport("report_networks", Message("report_networks", R"([{"guid":"a","isp_stats":{"n":0}}])"),
                     shown.get(), &store);
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) {
      const std::string json = Text(KelvaronSDK_adaptersResultToJson(*shown));
      EXPECT_NE(json.find("\"ispStats\":{\"n\":"), std::string::npos) << json;
    }
  });
  auto filled = Fresh<KelvaronSDK_AdaptersResult>();
  for (int i = 1; i <= 300; ++i) {
    readAdaptersReport("report_networks",
                       Message("report_networks", "[{\"guid\":\"a\",\"isp_stats\":{\"n\":" + std::to_string(i) + "}}]"),
                       filled.get(), &store);
  }
  writer.join();
  EXPECT_NE(Text(KelvaronSDK_adaptersResultToJson(*shown)).find("\"ispStats\":{\"n\":300}"), std::string::npos);
}

constexpr char kEmptySettingsJson[] =
    R"({"allowChaChaEncryption":false,"bondingMode":"speed","downstreamSubnets":[],"driver":"auto",)"
    R"("enableAutomaticPriority":false,"enableDefaultRoute":false,"encrypted":false,"fixedDelay":0,)"
    R"("forwardedPorts":[],"headerCompression":false,"jumboPackets":false,"maxRedundant":0,)"
    R"("maximumConnectRetry":0,"maximumTransportRetry":0,"overflowThreshold":0.0,"packetAggregation":false,)"
    R"("packetPoolSize":"","perConnectionEncryptionEnabled":false,"perConnectionEncryptionSettings":[],)"
    R"("perConnectionParallelSockets":[],"priorityOverflowThreshold":0.0,"startupConnect":false,)"
    R"("targetNumberOfConnections":{"download":0,"upload":0},"tcpCca":"auto","transportMode":"auto",)"
    R"("transportRotationMinutes":0,"ulpReportIntervalSeconds":0})";

std::string SettingsJson(const std::string& payload, KelvaronSDK_SettingsResult* r) {
  EXPECT_TRUE(
      readConnectionSettingsReport("report_connection_settings", Message("report_connection_settings", payload), r));
  return Text(KelvaronSDK_settingsResultToJson(*r));
}

TEST(SettingsRecordTest, Corpus) {
  auto r = Fresh<KelvaronSDK_SettingsResult>();
  EXPECT_EQ(SettingsJson("{}", r.get()), kEmptySettingsJson);

  EXPECT_EQ(
      SettingsJson(
          R"({"jumbo_packets":true,"encrypted":true,"allow_chacha_encryption":true,"algorithm":"RD",
              "startup_connect":true,"fixed_delay":-1,"transport_mode":"tcp-multi","tcp_cca":"bbr",
              "forward_ports":[{"proto":"tcp","port":8080},{"proto":"udp","port":5000,"portRangeEnd":5010,"ip":"198.51.100.9"},
                               {"proto":"icmp","port":70000,"ip":7}],
              "perconn_encryption":true,"perconn_encryption_settings":{"b":false,"a":true},
              "perconn_dscp_expose":{"z":true},"parallel_sockets":{"b":2,"a":70001,"c":"3"},
              "connection_secondary_speed_activation":12.5,"connection_priority_overflow_treshold":3,
              "packet_aggregation":true,"header_compress":true,"enable_automatic_priority":true,
              "enable_default_route":true,"ulp_report_interval_seconds":60,"max_redundant":2,
              "maximum_connect_retry":5,"maximum_transport_retry":6,"transport_rotation_minutes":7,
              "pep_enabled":true,"driver":2,"packet_pool_size":4096,"language":"en-US",
              "downstream_subnets":[{"address":"203.0.113.0","prefix_length":24},{"address":"198.51.100.0","prefix_length":300}],
              "num_target_connections":{"upload":3,"download":4}})",
          r.get()),
      R"({"allowChaChaEncryption":true,"bondingMode":"redundant","downstreamSubnets":[{"address":"203.0.113.0",)"
      R"("prefixLength":24},{"address":"198.51.100.0","prefixLength":44}],"driver":"tap",)"
      R"("enableAutomaticPriority":true,"enableDefaultRoute":true,"encrypted":true,"fixedDelay":4294967295,)"
      R"("forwardedPorts":[{"port":8080,"protocol":"tcp"},{"destIp":"198.51.100.9","port":5000,"portRangeEnd":5010,)"
      R"("protocol":"udp"},{"port":4464,"protocol":"tcp"}],"headerCompression":true,"jumboPackets":true,)"
      R"("maxRedundant":2,"maximumConnectRetry":5,"maximumTransportRetry":6,"overflowThreshold":12.5,)"
      R"("packetAggregation":true,"packetPoolSize":"4096","perConnectionEncryptionEnabled":true,)"
      R"("perConnectionEncryptionSettings":[{"adapterID":"a","encrypted":true},{"adapterID":"b","encrypted":false}],)"
      R"("perConnectionParallelSockets":[{"adapterID":"a","sockets":4465},{"adapterID":"b","sockets":2},)"
      R"({"adapterID":"c","sockets":0}],"priorityOverflowThreshold":3.0,"startupConnect":true,)"
      R"("targetNumberOfConnections":{"download":4,"upload":3},"tcpCca":"bbr","transportMode":"tcp-multi",)"
      R"("transportRotationMinutes":7,"ulpReportIntervalSeconds":60})");
  // Held but not written.
  EXPECT_STREQ(r->language, "en");
  EXPECT_TRUE(r->pepEnabled);
  ASSERT_EQ(r->perConnectionDscpExposeCount, 1);
  EXPECT_TRUE(r->perConnectionDscpExpose[0].enabled);

  const Row rows[] = {
      {R"({"algorithm":"SP"})", R"("bondingMode":"speed")"},
      {R"({"algorithm":"STR"})", R"("bondingMode":"streaming")"},
      {R"({"algorithm":"rd"})", R"("bondingMode":"speed")"},
      {R"({"transport_mode":"proxy"})", R"("transportMode":"auto")"},
      {R"({"transport_mode":"share"})", R"("transportMode":"auto")"},
      {R"({"transport_mode":"https"})", R"("transportMode":"https")"},
      {R"({"transport_mode":"udp"})", R"("transportMode":"udp")"},
      {R"({"tcp_cca":"BBR"})", R"("tcpCca":"auto")"},
      {R"({"tcp_cca":"system"})", R"("tcpCca":"system")"},
      {R"({"driver":1})", R"("driver":"tun")"},
      {R"({"perconn_encryption":false,"perconn_encryption_settings":{"a":true}})",
       R"("perConnectionEncryptionEnabled":false,"perConnectionEncryptionSettings":[])"},
      {R"({"perconn_encryption":true})",
       R"("perConnectionEncryptionEnabled":true,"perConnectionEncryptionSettings":[])"},
      {R"({"forward_ports":[{"proto":"tcp","port":22,"ip":""}]})",
       R"("forwardedPorts":[{"port":22,"protocol":"tcp"}])"},
      {R"({"num_target_connections":5})", R"("targetNumberOfConnections":{"download":0,"upload":0})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.payload);
    const std::string json = SettingsJson(row.payload, Fresh<KelvaronSDK_SettingsResult>().get());
    EXPECT_NE(json.find(row.json), std::string::npos) << json;
  }
}

TEST(SettingsRecordTest, ListsStopAtTheirCapacity) {
  auto r = Fresh<KelvaronSDK_SettingsResult>();
  const std::string ports =
      List(25, [](int i) { return "{\"proto\":\"udp\",\"port\":" + std::to_string(i + 1) + "}"; });
  const std::string subnets =
      List(25, [](int i) { return "{\"address\":\"" + Repeat('a', 60) + std::to_string(i) + "\"}"; });
  std::string sockets = "{";
  for (int i = 0; i < 300; ++i) sockets += (i ? ",\"" : "\"") + std::to_string(1000 + i) + Repeat('k', 120) + "\":1";
  sockets += "}";
  readConnectionSettingsReport("report_connection_settings",
                               Message("report_connection_settings",
                                       "{\"forward_ports\":" + ports + ",\"downstream_subnets\":" + subnets +
                                           ",\"parallel_sockets\":" + sockets + ",\"perconn_dscp_expose\":" + sockets +
                                           ",\"packet_pool_size\":\"" + Repeat('p', 40) + "\"}"),
                               r.get());
  EXPECT_EQ(r->forwardedPortsCount, 20);
  EXPECT_EQ(r->forwardedPorts[19].port, 20);
  EXPECT_EQ(r->downstreamSubnetsCount, 20);
  EXPECT_EQ(std::strlen(r->downstreamSubnets[19].address), 45u);
  EXPECT_EQ(r->perConnectionParallelSocketsCount, 275);
  EXPECT_EQ(r->perConnectionDscpExposeCount, 275);
  EXPECT_EQ(std::strncmp(r->perConnectionParallelSockets[274].adapterID, "1274k", 5), 0);
  EXPECT_EQ(std::strlen(r->perConnectionParallelSockets[274].adapterID), 99u);
  EXPECT_EQ(std::strlen(r->packetPoolSize), 19u);

  // A later report rewrites the lists from the start; a slot whose
  // protocol word is unknown keeps the earlier protocol.
  readConnectionSettingsReport(
      "report_connection_settings",
      Message("report_connection_settings", R"({"forward_ports":[{"proto":"icmp","port":9}]})"), r.get());
  EXPECT_EQ(r->forwardedPortsCount, 1);
  EXPECT_EQ(r->forwardedPorts[0].protocol, 1);
  EXPECT_EQ(r->perConnectionParallelSocketsCount, 0);
}

std::string LocalProxyJson(const std::string& payload, KelvaronSDK_LocalProxySettingsResult* r) {
  EXPECT_TRUE(
      readLocalProxySettingsReport("report_localproxy_settings", Message("report_localproxy_settings", payload), r));
  return Text(KelvaronSDK_localProxySettingsResultToJson(*r));
}

TEST(TrafficListRecordsTest, LocalProxyCorpus) {
  auto r = Fresh<KelvaronSDK_LocalProxySettingsResult>();
  EXPECT_EQ(
      LocalProxyJson("{}", r.get()),
      R"({"domainWatchlistEnabled":false,"domains":[],"enabled":false,"ipv4":[],"ipv6":[],"ports":[],"services":[]})");
  EXPECT_EQ(
      LocalProxyJson(
          R"({"enabled":true,"watchlist_enabled":true,"matchMode":"denylist","domains":["example.com"],
              "ipv4":["198.51.100.7","bogus"],"ipv6":["2001:db8::1"],
              "ports":[{"proto":"udp","port":443},{"proto":"udp","port":443,"portRangeEnd":450},{"proto":"icmp","port":70000}],
              "domain_watchlist":[{"title":"Video","enabled":true,"watchedDomains":["v.example"],"proxiedDomains":["p.example"]}]})",
          r.get()),
      R"({"domainWatchlistEnabled":true,"domains":["example.com"],"enabled":true,"ipv4":["198.51.100.7","0.0.0.0"],)"
      R"("ipv6":["2001:db8::1"],"ports":[{"port":443,"protocol":"udp"},{"port":443,"portRangeEnd":450,"protocol":"udp"},)"
      R"({"port":4464,"protocol":"tcp"}],"services":[{"enabled":true,"title":"Video"}]})");
  EXPECT_EQ(r->matchMode, 1);
  EXPECT_STREQ(r->services[0].proxiedDomains[0], "p.example");

  // The match mode: its two words, and anything else leaves it.
  LocalProxyJson(R"({"matchMode":"Allowlist"})", r.get());
  EXPECT_EQ(r->matchMode, 1);
  LocalProxyJson(R"({"matchMode":"allowlist"})", r.get());
  EXPECT_EQ(r->matchMode, 0);

  // Capacities and widths.
  const std::string domains = List(120, [](int i) { return "\"" + std::to_string(i) + Repeat('d', 60) + "\""; });
  const std::string service =
      "{\"title\":\"" + Repeat('t', 40) + "\",\"watchedDomains\":" + domains + ",\"proxiedDomains\":" + domains + "}";
  const std::string services = List(120, [&](int) { return service; });
  const std::string addresses = List(120, [](int i) { return "\"198.51.100." + std::to_string(i) + "\""; });
  const std::string ports = List(120, [](int i) { return "{\"port\":" + std::to_string(i) + "}"; });
  LocalProxyJson("{\"domains\":" + domains + ",\"ipv4\":" + addresses + ",\"ipv6\":" + addresses +
                     ",\"ports\":" + ports + ",\"domain_watchlist\":" + services + "}",
                 r.get());
  EXPECT_EQ(r->domainCount, 100);
  EXPECT_EQ(std::strlen(r->domains[99]), 49u);
  EXPECT_EQ(r->ipv4Count, 100);
  EXPECT_EQ(r->ipv6Count, 100);  // not IPv6 texts, counted all the same
  EXPECT_EQ(r->portCount, 100);
  EXPECT_EQ(r->serviceCount, 100);
  EXPECT_EQ(r->services[99].watchedDomainCount, 12);
  EXPECT_EQ(r->services[99].proxiedDomainCount, 12);
  EXPECT_EQ(std::strlen(r->services[99].title), 29u);
  char text[INET_ADDRSTRLEN];
  EXPECT_STREQ(inet_ntop(AF_INET, &r->ipv4[99], text, sizeof(text)), "198.51.100.99");
}

TEST(TrafficListRecordsTest, FirewallAndStreamingCorpus) {
  const Row firewall[] = {
      {"{}", R"({"domains":[],"ipv4":[],"ipv6":[],"mode":"off","ports":[]})"},
      {R"({"mode":"denylist","domains":["ads.example"],"ports":[{"proto":"tcp","port":25}]})",
       R"({"domains":["ads.example"],"ipv4":[],"ipv6":[],"mode":"denylist","ports":[{"port":25,"protocol":"tcp"}]})"},
      {R"({"mode":"allowlist","ipv6":["::ffff:198.51.100.1","zz"]})",
       R"({"domains":[],"ipv4":[],"ipv6":["::ffff:198.51.100.1","::"],"mode":"allowlist","ports":[]})"},
      {R"({"mode":"off","matchMode":"denylist"})", R"({"domains":[],"ipv4":[],"ipv6":[],"mode":"off","ports":[]})"},
  };
  for (const Row& row : firewall) {
    SCOPED_TRACE(row.payload);
    auto r = Fresh<KelvaronSDK_FirewallSettingsResult>();
    ASSERT_TRUE(readFirewallSettingsReport("report_firewall_settings", Message("report_firewall_settings", row.payload),
                                           r.get()));
    EXPECT_EQ(Text(KelvaronSDK_firewallSettingsResultToJson(*r)), row.json);
  }
  const Row streaming[] = {
      {"{}", R"({"domains":[],"ipv4":[],"ipv6":[],"ports":[]})"},
      {R"({"domains":["video.example"],"ipv4":["203.0.113.5"],"ports":[{"proto":"udp","port":3478,"portRangeEnd":3479}]})",
       R"({"domains":["video.example"],"ipv4":["203.0.113.5"],"ipv6":[],"ports":[{"port":3478,"portRangeEnd":3479,"protocol":"udp"}]})"},
  };
  for (const Row& row : streaming) {
    SCOPED_TRACE(row.payload);
    auto r = Fresh<KelvaronSDK_StreamingSettingsResult>();
    ASSERT_TRUE(readStreamingSettingsReport("report_streaming_settings",
                                            Message("report_streaming_settings", row.payload), r.get()));
    EXPECT_EQ(Text(KelvaronSDK_streamingSettingsResultToJson(*r)), row.json);
  }
  // A later report's invalid address leaves the earlier report's bytes in
  // its slot; only the named report is read.
  auto r = Fresh<KelvaronSDK_StreamingSettingsResult>();
  readStreamingSettingsReport("report_streaming_settings",
                              Message("report_streaming_settings", R"({"ipv4":["203.0.113.5"]})"), r.get());
  readStreamingSettingsReport("report_streaming_settings", Message("report_streaming_settings", R"({"ipv4":["x"]})"),
                              r.get());
  EXPECT_EQ(Text(KelvaronSDK_streamingSettingsResultToJson(*r)),
            R"({"domains":[],"ipv4":["203.0.113.5"],"ipv6":[],"ports":[]})");
  EXPECT_FALSE(
      readStreamingSettingsReport("report_firewall_settings", Message("report_firewall_settings", "{}"), r.get()));
}

}  // namespace
}  // namespace kelvaronsdk
