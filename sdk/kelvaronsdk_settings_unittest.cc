// The settings families' calls on the wire: what each call sends through
// the real local API server, which reports end it, and what it refuses to
// send. The server's handlers here record every request and answer it from
// a script, so each row can check the exact payload.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/api/eventprotocol.h"
#include "app/api/websocketserver.h"
#include "rtc/fake_clock.h"
#include "sdk/kelvaronsdk.h"
#include "sdk/records/jsonconvert.h"
#include "tests/apiclient/rawapiclient.h"

namespace kelvaronsdk {
namespace {

// Every request the settings families send, with the report the service
// answers it with.
const std::map<std::string, std::string>& Answers() {
  // Allocated once and never deleted, so no destructor runs at process exit while another thread
  // might still be reading the map. The keys do two jobs: SetUp registers a handler for each one,
  // and RecordAndAnswer looks up the report to send back. A request that a new row sends therefore
  // needs an entry here first. An entry with an empty report is recorded but gets no usual answer.
  static const auto* answers = new std::map<std::string, std::string>{
      {"request_directory", "report_directory"},
      {"request_directory_url", "report_directory_settings"},
      {"set_directory_domain", "report_directory_settings"},
      {"set_directory_gateway_uri", "report_directory_settings"},
      {"request_server_settings", "report_server_settings"},
      {"set_server_connectbest", "report_server_settings"},
      {"request_connection_settings", "report_connection_settings"},
      {"set_connection_enable_default_route", "report_connection_settings"},
      {"set_dev_jumbo_packets", "report_connection_settings"},
      {"set_encryption_enabled", "report_connection_settings"},
      {"set_packet_aggregation", "report_connection_settings"},
      {"set_header_compression", "report_connection_settings"},
      {"set_connection_algorithm", "report_connection_settings"},
      {"set_startup_connect", "report_connection_settings"},
      {"set_connection_transport", "report_connection_settings"},
      {"set_tcp_cca", "report_connection_settings"},
      {"set_target_num_connections", "report_connection_settings"},
      {"set_connection_forward_ports", "report_connection_settings"},
      {"set_downstream_subnets", "report_connection_settings"},
      {"set_fixed_delay", "report_connection_settings"},
      {"set_overflow_threshold", "report_connection_settings"},
      {"set_priority_overflow_threshold", "report_connection_settings"},
      {"set_max_redundant_sends", "report_connection_settings"},
      {"set_maximum_connect_retry", "report_connection_settings"},
      {"set_maximum_transport_retry", "report_connection_settings"},
      {"set_transport_rotation_minutes", "report_connection_settings"},
      {"set_driver", "report_connection_settings"},
      {"set_residential_proxy_enabled", "report_privacy_settings"},
      {"request_privacy_settings", "report_privacy_settings"},
      {"set_privacy_killswitch", "report_privacy_settings"},
      {"set_privacy_dnsleak", "report_privacy_settings"},
      {"set_privacy_ipleak", "report_privacy_settings"},
      {"set_request_to_disable_doh", "report_privacy_settings"},
      {"set_advanced_isp_stats", "report_privacy_settings"},
      {"set_privacy_app_analytics", "report_privacy_settings"},
      {"set_dns_servers", "report_privacy_settings"},
      {"request_networks", "report_networks"},
      {"set_network_priority", "report_networks"},
      {"set_network_directional_modes", "report_networks"},
      {"set_network_ratelimit", "report_networks"},
      {"set_network_limit", "report_networks"},
      {"set_network_daily_limit", "report_networks"},
      {"add_net_daily_limit_boost", "report_networks"},
      {"set_network_overlimit_rate", "report_networks"},
      {"reset_network_usage", "report_networks"},
      {"remove_adapter", "report_networks"},
      {"check_captive_networks", "report_captive_networks"},
      {"set_cplogin_enable", "report_cplogin_network"},
      {"exit", ""},
      {"request_localproxy_settings", "report_localproxy_settings"},
      {"set_localproxy_enabled", "report_localproxy_settings"},
      {"set_localproxy_bypass", "report_localproxy_settings"},
      {"set_localproxy_domains", "report_localproxy_settings"},
      {"set_localproxy_ipv4", "report_localproxy_settings"},
      {"set_localproxy_ipv6", "report_localproxy_settings"},
      {"set_localproxy_ports", "report_localproxy_settings"},
      {"set_localproxy_domainwatchlist_enable", "report_localproxy_settings"},
      {"request_firewall_settings", "report_firewall_settings"},
      {"set_firewall_mode", "report_firewall_settings"},
      {"set_firewall_domains", "report_firewall_settings"},
      {"set_firewall_ipv4", "report_firewall_settings"},
      {"set_firewall_ipv6", "report_firewall_settings"},
      {"set_firewall_ports", "report_firewall_settings"},
      {"request_streaming_settings", "report_streaming_settings"},
      {"set_streaming_domains", "report_streaming_settings"},
      {"set_streaming_ipv4", "report_streaming_settings"},
      {"set_streaming_ipv6", "report_streaming_settings"},
      {"set_streaming_ports", "report_streaming_settings"},
      {"set_traffic_rules", "report_traffic_rules"},
  };
  return *answers;
}

// What the server's handlers saw and what they answer; the handlers are
// plain functions, so this is process-wide.
struct Script {
  // Guards requests, before and silent. The handlers and the test body both touch them, so each
  // access in the fixture and in RecordAndAnswer takes this lock first.
  std::mutex mutex;
  std::condition_variable changed;
  // Kept in order of arrival and never shortened during a test, so an index taken from an earlier
  // size stays valid. A call such as setFixedDelay(10, ...) adds the text set_fixed_delay
  // {"delay":10}.
  std::vector<std::string> requests;  // "name payload", compact
  // Reports sent before the usual answer, by request name.
  std::map<std::string, std::vector<std::string>> before;
  // Requests left unanswered.
  std::map<std::string, bool> silent;
};
// One instance for the whole process, never destroyed. It outlives each test, which is why SetUp
// has to empty it.
Script& TheScript() {
  static Script* script = new Script();
  return *script;
}

// Joins the two parts into the two-element JSON array that events use, without quoting or escaping
// anything inside them. The payload must already be valid JSON text: report_networks with [] gives
// ["report_networks",[]].
std::string ReportText(const std::string& name, const std::string& payload) {
  return "[\"" + name + "\"," + payload + "]";
}

// Takes a request as an array with the name first and the payload second, stores it as one text
// line, then queues the scripted reports followed by the usual answer. A request without a payload
// shows up as its name followed by null, the form the getter rows expect.
void RecordAndAnswer(Json::Value message) {
  Script& s = TheScript();
  const std::string name = ToText(Element(message, 0));
  std::vector<std::string> reports;
  {
    // The lock covers recording and reading the script, and is released before anything is queued,
    // so the server's queue code never runs while the script is locked.
    std::lock_guard<std::mutex> lock(s.mutex);
    s.requests.push_back(name + " " + WriteJsonText(Element(message, 1)));
    // Copies the scripted reports and does not use them up: a second request of the same name in
    // the same test gets them again. The index operator adds an empty list for a name without a
    // script, which leaves just the usual answer.
    reports = s.before[name];
    // SetUp registers this handler for the keys of Answers() and nothing else, so at() finds the
    // name and does not throw.
    const std::string& report = Answers().at(name);
    if (!report.empty() && !s.silent[name]) {
      // The directory and network reports carry a list, so their empty form is an array; the
      // others carry an object. The scripted reports are already in the vector, so this answer
      // comes after them.
      reports.push_back(ReportText(report, report == "report_directory" || report == "report_networks" ? "[]" : "{}"));
    }
  }
  // The order matters to the tests: a scripted settings error has to reach the waiting call before
  // the normal report that would end it with success.
  for (std::string& text : reports) kelvaron::QueueEvent(std::move(text));
  // Wakes WaitForRequests. What a waiter learns is that the request was recorded; it says nothing
  // about whether the SDK has received the reports yet.
  s.changed.notify_all();
}

// Runs a real SDK object against a real server on a loopback port, with both rebuilt for each
// test. Before and Silence write the script, RecordAndAnswer plays it back, and Requests and
// WaitForRequests read what arrived.
class SettingsCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler registry is shared by the process, so whatever an earlier test registered goes
    // first. The new handlers are in place before the server starts, so no request can arrive
    // without one.
    kelvaron::ClearEventHandlers();
    for (const auto& answer : Answers()) kelvaron::RegisterEventHandler(answer.first, &RecordAndAnswer);
    {
      // The script outlives the fixture. Without this reset, a silence or a scripted report from
      // one test would change the answers in the next, and the arrival counts would not start at
      // zero.
      std::lock_guard<std::mutex> lock(TheScript().mutex);
      TheScript().requests.clear();
      TheScript().before.clear();
      TheScript().silent.clear();
    }
    // The port is picked at run time and handed to both sides, the server here and the SDK options
    // below, so the test does not depend on a fixed port being free.
    port_ = kelvaron::testing::FreeLoopbackPort();
    server_ = std::make_unique<WebsocketServer>("127.0.0.1", port_, "/nonexistent", "", nullptr);
    server_->Start();
    KelvaronSDK_Options options;
    // Fills in the defaults first; the port is set afterwards because this call would otherwise
    // overwrite it.
    KelvaronSDK_initOptions(&options);
    options.port = static_cast<uint16_t>(port_);
    sdk_ = std::make_unique<KelvaronSDK>(options);
  }

  void TearDown() override {
    // The order is deliberate: the client goes first, while its server is still there, then the
    // server stops, and the handlers are cleared last, when no running server can call them.
    sdk_.reset();
    server_->Stop();
    server_.reset();
    kelvaron::ClearEventHandlers();
  }

  // Returns a copy made under the lock, so a caller can index it freely while the handlers go on
  // recording. Requests that arrive later are not in that copy.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(TheScript().mutex);
    return TheScript().requests;
  }

  // Waits (in real time) until |count| requests have arrived.
  bool WaitForRequests(size_t count) {
    // The count is the total since SetUp, not the number of new arrivals, so callers pass the
    // earlier size plus one. The condition is checked before sleeping, so a request that is
    // already there returns at once. False means that ten seconds passed without enough of them.
    std::unique_lock<std::mutex> lock(TheScript().mutex);
    return TheScript().changed.wait_for(lock, std::chrono::seconds(10),
                                        [&] { return TheScript().requests.size() >= count; });
  }

  // Has to run before the call it is meant for, because the handler reads the script when the
  // request arrives. Several reports for one request are sent in the order added, and they stay in
  // force until the test ends.
  void Before(const std::string& request, const std::string& report, const std::string& payload) {
    std::lock_guard<std::mutex> lock(TheScript().mutex);
    TheScript().before[request].push_back(ReportText(report, payload));
  }

  // Holds back the usual answer alone; reports added with Before for the same request are still
  // sent. A blocking call then has nothing to end it but its time-out.
  void Silence(const std::string& request) {
    std::lock_guard<std::mutex> lock(TheScript().mutex);
    TheScript().silent[request] = true;
  }

  // The SDK's time-outs run on this clock; the server's queue does not
  // expire reports while it stands still.
  rtc::ScopedFakeClock clock_;
  int port_ = 0;
  // Created in SetUp, when clock_ already exists, so the SDK runs on the fake clock from its first
  // moment. Members are destroyed in reverse order, which puts sdk_ before server_ and both before
  // clock_, the same order TearDown uses.
  std::unique_ptr<WebsocketServer> server_;
  std::unique_ptr<KelvaronSDK> sdk_;
};

// One call with its expected outcome. In the table below a null |sent| always goes with code 3842
// and a text with code 0. |sent| is a borrowed pointer, so the strings built at run time must
// outlive the table.
struct Row {
  const char* what;
  std::function<KelvaronSDK_Result(KelvaronSDK&)> call;
  const char* sent;  // "name payload", or null when nothing may be sent
  int32_t code;      // the head's code once the call returns
};

// Gives calls with different result types one common signature by keeping just the |result| member
// that each of them has. T must be named explicitly, because the compiler cannot deduce it from a
// lambda passed as a std::function.
template <typename T>
std::function<KelvaronSDK_Result(KelvaronSDK&)> Head(std::function<T(KelvaronSDK&)> call) {
  return [call](KelvaronSDK& sdk) { return call(sdk).result; };
}
// The decltype finds the call's return type without running it. The lambda captures by reference
// and evaluates the arguments when the row runs, not when the table is built, so the arrays it
// names must live until the loop is done. Commas inside the call's own parentheses do not split
// the macro argument.
#define CALL(expr) Head<decltype(std::declval<KelvaronSDK&>().expr)>([&](KelvaronSDK& s) { return s.expr; })
// A rules call: its caller owns the text it got.
#define RULES(expr)                                             \
  [&](KelvaronSDK& s) {                                         \
    const KelvaronSDK_TrafficRulesResult r = s.expr;            \
    KelvaronSDK_freeString(r.trafficRules);                     \
    return r.result;                                            \
  }

// Every call's request and payload, and the refusals made before sending.
TEST_F(SettingsCallsTest, PayloadTable) {
  // Each pair is protocol, port, range end. The forwarding row expects indices 0 and 3 to survive:
  // index 1 has port 0 and index 2 is a range, so both are dropped. Protocol 7 has no name, so
  // port 22 is sent without a proto member instead of being refused.
  const KelvaronSDK_ProtocolPortPair forwarded[] = {{0, 8080, 0}, {1, 0, 0}, {1, 5000, 5010}, {7, 22, 0}};
  // Matched to |forwarded| by index. The address at index 2 belongs to the range that is dropped,
  // so it must not appear in the payload; the one at index 0 travels with port 8080.
  const char destinations[][46] = {"198.51.100.10", "", "198.51.100.12", ""};
  KelvaronSDK_ProtocolPortPair ports[150];
  // The protocol cycles through 0 to 3, that is tcp, udp, icmp and one without a name, and the
  // port is the index plus one, so it is never 0. ports[2] is icmp port 3, and ports[3] is port 4
  // with protocol 3, which is sent without proto.
  for (int i = 0; i < 150; ++i) ports[i] = {i % 4, static_cast<uint16_t>(i + 1), 0};
  // Turns one entry into a range but keeps its udp protocol. The list rows start at or run across
  // this index to show that ranges are kept there, although forwarding drops them.
  ports[1] = {1, 5000, 5010};
  // The row passes the address of the second entry with a count of 1, so the expected payload
  // holds just the /16. This checks that the count is respected, not merely the start of the
  // array.
  const KelvaronSDK_Subnet subnets[] = {{"203.0.113.0", 24}, {"198.51.100.0", 16}};
  // Five entries of mixed address families. The row expects the first three in their given order,
  // with the IPv6 text unchanged.
  char dns[5][100] = {"198.51.100.53", "203.0.113.53", "2001:db8::53", "198.51.100.54", "198.51.100.55"};
  char domains[150][50];
  // The longest text, d149.example, takes 13 bytes with its terminator and fits well within the 50
  // of a row.
  for (int i = 0; i < 150; ++i) snprintf(domains[i], sizeof(domains[i]), "d%d.example", i);
  in_addr v4[150];
  // s_addr is kept in network byte order, hence the htonl. The constant's bytes C6, 33, 64, 00 are
  // 198, 51, 100, 0, and the index stays below 150, so the sum changes the last byte alone: v4 + 7
  // is 198.51.100.7.
  for (int i = 0; i < 150; ++i) v4[i].s_addr = htonl(0xC6336400u + static_cast<uint32_t>(i));  // 198.51.100.i
  in6_addr v6[2];
  inet_pton(AF_INET6, "2001:db8::1", &v6[0]);
  // An IPv4-mapped address. The local proxy row expects it back in the mixed form with the dotted
  // tail, not as pure hexadecimal groups and not shortened to plain IPv4.
  inet_pton(AF_INET6, "::ffff:198.51.100.1", &v6[1]);

  // The first hundred of each list, as sent.
  std::string domains_100 = "set_firewall_domains {\"domains\":[";
  std::string ipv4_100 = "set_streaming_ipv4 {\"ipv4\":[";
  // Stops at 100 although the arrays hold 150, so the last expected entries are d99.example and
  // 198.51.100.99. The rows pass all 150 and fail if the cap moves or the wrong end of the list is
  // cut.
  for (int i = 0; i < 100; ++i) {
    // The separator is wrapped in a std::string because two character pointers cannot be added.
    // The first entry gets no comma.
    domains_100 += std::string(i ? "," : "") + "\"d" + std::to_string(i) + ".example\"";
    ipv4_100 += std::string(i ? "," : "") + "\"198.51.100." + std::to_string(i) + "\"";
  }
  domains_100 += "]}";
  ipv4_100 += "]}";
  // Rule lists have no cap: all 150 ports.
  std::string ports_150 = R"(set_traffic_rules {"rules":[{"actions":[{"type":"residential_proxy"}],"change":"update",)"
                          R"("conditions":[{"type":"ports","value":[)";
  // Indexed by protocol, so it needs a slot for each value from 0 to 3 that |ports| uses. The null
  // slot marks the protocol that is sent without a proto member.
  const char* const kProto[] = {R"("proto":"tcp")", R"("proto":"udp")", R"("proto":"icmp")", nullptr};
  for (int i = 0; i < 150; ++i) {
    const KelvaronSDK_ProtocolPortPair& p = ports[i];
    std::string item = "{\"port\":" + std::to_string(p.port);
    // Rule lists leave the range end out when it is 0, whereas the plain port lists write it as 0.
    // So ports[0] becomes {"port":1,"proto":"tcp"} here, ports[1] becomes
    // {"port":5000,"portRangeEnd":5010,"proto":"udp"} and ports[3] becomes {"port":4}.
    if (p.portRangeEnd) item += ",\"portRangeEnd\":" + std::to_string(p.portRangeEnd);
    if (kProto[p.protocol]) item += std::string(",") + kProto[p.protocol];
    ports_150 += (i ? "," : "") + item + "}";
  }
  ports_150 += R"(]}],"conditions_logic":"OR","id":"residential_proxy_ports"}]})";
  // Values outside an enum are handled call by call: mode 7 falls back to SP, transport 9 and cca
  // 5 to auto, and firewall mode 5 is sent as a text, while method 12 and priorities 5 and -1 are
  // refused. For lists, a null pointer with count 0 is a valid empty list, but a null pointer with
  // a positive count is refused. Object members in the expected texts must be in sorted order,
  // because the JSON values are written out that way.
  const Row rows[] = {
      {"directory", CALL(getDirectory(nullptr, nullptr)), "request_directory null", 0},
      {"directory again", CALL(updateDirectory(nullptr, nullptr)), R"(request_directory {"ignore_cache":true})", 0},
      {"directory settings", CALL(getDirectorySettings(nullptr, nullptr)), "request_directory_url null", 0},
      {"esni sends no flag", CALL(setEnableEsni(true, nullptr, nullptr)), "request_directory_url null", 0},
      {"domain", CALL(setDirectoryDomain("dir.example", nullptr, nullptr)),
       R"(set_directory_domain {"domain":"dir.example"})", 0},
      {"empty domain", CALL(setDirectoryDomain("", nullptr, nullptr)), R"(set_directory_domain {"domain":""})", 0},
      {"domain reset", CALL(resetDirectoryDomain(nullptr, nullptr)), "set_directory_domain null", 0},
      {"gateway", CALL(setDirectoryGatewayURI("https://gw.example", nullptr, nullptr)),
       R"(set_directory_gateway_uri {"url":"https://gw.example"})", 0},
      {"gateway reset", CALL(resetDirectoryGatewayURI(nullptr, nullptr)), "set_directory_gateway_uri null", 0},

      {"server settings", CALL(getServerSettings(nullptr, nullptr)), "request_server_settings null", 0},
      {"method proxy", CALL(setConnectMethod(KelvaronSDK_ConnectMethod_proxy, nullptr, nullptr)),
       R"(set_server_connectbest {"connect_to_best_method":"proxy","countryCode":""})", 0},
      {"method private", CALL(setConnectMethod(KelvaronSDK_ConnectMethod_private, nullptr, nullptr)),
       R"(set_server_connectbest {"connect_to_best_method":"userprivate","countryCode":""})", 0},
      {"method last", CALL(setConnectMethod(KelvaronSDK_ConnectMethod_last, nullptr, nullptr)), nullptr, 3842},
      {"method auto", CALL(setConnectMethod(KelvaronSDK_ConnectMethod_auto, nullptr, nullptr)), nullptr, 3842},
      {"method 12", CALL(setConnectMethod(static_cast<KelvaronSDK_ConnectMethod>(12), nullptr, nullptr)), nullptr,
       3842},
      {"country", CALL(setConnectMethodCountry("de", nullptr, nullptr)),
       R"(set_server_connectbest {"connect_to_best_method":"country","countryCode":"de"})", 0},
      {"city", CALL(setConnectMethodCity("de", "fra", nullptr, nullptr)),
       R"(set_server_connectbest {"connect_to_best_method":"country","countryCode":"de|fra"})", 0},
      {"server", CALL(setConnectMethodServer("us", "nyc", 3, nullptr, nullptr)),
       R"(set_server_connectbest {"connect_to_best_method":"country","countryCode":"us|nyc|3"})", 0},
      {"exact server", CALL(setConnectMethodExactServer("us", "nyc", 3, nullptr, nullptr)),
       R"(set_server_connectbest {"connect_to_best_method":"exact","countryCode":"us|nyc|3"})", 0},
      {"no country", CALL(setConnectMethodCity(nullptr, "fra", nullptr, nullptr)), nullptr, 3842},

      {"settings", CALL(getSettings(nullptr, nullptr)), "request_connection_settings null", 0},
      {"default route", CALL(setEnableDefaultRoute(true, nullptr, nullptr)),
       R"(set_connection_enable_default_route {"enabled":true})", 0},
      {"jumbo", CALL(setJumboPackets(false, nullptr, nullptr)), R"(set_dev_jumbo_packets {"enable":false})", 0},
      {"encrypted", CALL(setTunnelEncrypted(true, nullptr, nullptr)), R"(set_encryption_enabled {"enable":true})", 0},
      {"aggregation", CALL(setPacketAggregation(true, nullptr, nullptr)), R"(set_packet_aggregation {"enable":true})",
       0},
      {"compression", CALL(setHeaderCompression(true, nullptr, nullptr)), R"(set_header_compression {"enable":true})",
       0},
      {"mode 0", CALL(setMode(KelvaronSDK_BondingMode_speed, nullptr, nullptr)),
       R"(set_connection_algorithm {"algorithm":"SP"})", 0},
      {"mode 7", CALL(setMode(static_cast<KelvaronSDK_BondingMode>(7), nullptr, nullptr)),
       R"(set_connection_algorithm {"algorithm":"SP"})", 0},
      {"mode redundant", CALL(setMode(KelvaronSDK_BondingMode_redundant, nullptr, nullptr)),
       R"(set_connection_algorithm {"algorithm":"RD"})", 0},
      {"mode streaming", CALL(setMode(KelvaronSDK_BondingMode_streaming, nullptr, nullptr)),
       R"(set_connection_algorithm {"algorithm":"STR"})", 0},
      {"startup", CALL(setStartupConnect(true, nullptr, nullptr)), R"(set_startup_connect {"connect":true})", 0},
      {"transport tcp-multi", CALL(setConnectionTransportMode(KelvaronSDK_TransportMode_tcp_multi, nullptr, nullptr)),
       R"(set_connection_transport {"transport_mode":"tcp-multi"})", 0},
      {"transport 9", CALL(setConnectionTransportMode(static_cast<KelvaronSDK_TransportMode>(9), nullptr, nullptr)),
       R"(set_connection_transport {"transport_mode":"auto"})", 0},
      {"transport share", CALL(setConnectionTransportMode(KelvaronSDK_TransportMode_share, nullptr, nullptr)), nullptr,
       3842},
      {"transport proxy", CALL(setConnectionTransportMode(KelvaronSDK_TransportMode_proxy, nullptr, nullptr)), nullptr,
       3842},
      {"cca bbr", CALL(setTcpCca(KelvaronSDK_TcpCca_bbr, nullptr, nullptr)), R"(set_tcp_cca {"tcp_cca":"bbr"})", 0},
      {"cca 5", CALL(setTcpCca(static_cast<KelvaronSDK_TcpCca>(5), nullptr, nullptr)),
       R"(set_tcp_cca {"tcp_cca":"auto"})", 0},
      {"targets", CALL(setTargetNumberOfConnections(3, -1, nullptr, nullptr)),
       R"(set_target_num_connections {"download":-1,"upload":3})", 0},
      {"forwarding: single ports only, destination beside its port",
       CALL(setForwardPortsWithDestination(4, forwarded, destinations, nullptr, nullptr)),
       R"(set_connection_forward_ports {"forward_ports":[{"ip":"198.51.100.10","port":8080,"portRangeEnd":0,"proto":"tcp"},{"port":22,"portRangeEnd":0}]})",
       0},
      {"forwarding without destinations", CALL(setForwardPortsWithDestination(1, forwarded, nullptr, nullptr, nullptr)),
       R"(set_connection_forward_ports {"forward_ports":[{"port":8080,"portRangeEnd":0,"proto":"tcp"}]})", 0},
      {"forwarding of none", CALL(setForwardPortsWithDestination(0, nullptr, nullptr, nullptr, nullptr)),
       R"(set_connection_forward_ports {"forward_ports":[]})", 0},
      {"forwarding from nothing", CALL(setForwardPortsWithDestination(2, nullptr, nullptr, nullptr, nullptr)), nullptr,
       3842},
      {"subnets", CALL(setDownstreamSubnets(1, subnets + 1, nullptr, nullptr)),
       R"(set_downstream_subnets {"downstream_subnets":[{"address":"198.51.100.0","prefix_length":16}]})", 0},
      {"subnets of none", CALL(setDownstreamSubnets(0, nullptr, nullptr, nullptr)),
       R"(set_downstream_subnets {"downstream_subnets":[]})", 0},
      {"adapter encryption", CALL(setConnectionEncryption("{A1}", false, nullptr, nullptr)),
       R"(set_encryption_enabled {"enable":false,"guid":"{A1}"})", 0},
      {"adapter encryption without adapter", CALL(setConnectionEncryption(nullptr, false, nullptr, nullptr)), nullptr,
       3842},
      {"fixed delay", CALL(setFixedDelay(4000000000u, nullptr, nullptr)), R"(set_fixed_delay {"delay":4000000000})", 0},
      {"overflow", CALL(setOverflowThreshold(12.5, nullptr, nullptr)), R"(set_overflow_threshold {"speed":12.5})", 0},
      {"priority overflow", CALL(setPriorityOverflowThreshold(3, nullptr, nullptr)),
       R"(set_priority_overflow_threshold {"speed":3.0})", 0},
      {"redundant sends", CALL(setMaxRedundantSends(2, nullptr, nullptr)),
       R"(set_max_redundant_sends {"max_redundant":2})", 0},
      {"connect retry", CALL(setMaximumConnectRetry(90, nullptr, nullptr)),
       R"(set_maximum_connect_retry {"value":90})", 0},
      {"transport retry", CALL(setMaximumTransportRetry(30, nullptr, nullptr)),
       R"(set_maximum_transport_retry {"value":30})", 0},
      {"rotation off", CALL(setTransportRotationMinutes(0, nullptr, nullptr)),
       R"(set_transport_rotation_minutes {"value":0})", 0},
      {"driver as its number", CALL(setDriver(KelvaronSDK_Driver_tap, nullptr, nullptr)), R"(set_driver {"driver":2})",
       0},

      {"privacy", CALL(getPrivacySettings(nullptr, nullptr)), "request_privacy_settings null", 0},
      {"kill switch", CALL(setKillswitch(true, nullptr, nullptr)), R"(set_privacy_killswitch {"killswitch":true})", 0},
      {"dns leak", CALL(setDNSLeakProtection(true, nullptr, nullptr)), R"(set_privacy_dnsleak {"dnsleak":true})", 0},
      {"ip leak", CALL(setIPLeakProtection(false, nullptr, nullptr)), R"(set_privacy_ipleak {"ipleak":false})", 0},
      {"residential proxy", CALL(setResidentialProxyEnabled(true, nullptr, nullptr)),
       R"(set_residential_proxy_enabled {"enable":true})", 0},
      {"doh", CALL(setRequestToDisableDoH(true, nullptr, nullptr)),
       R"(set_request_to_disable_doh {"request_to_disable_doh":true})", 0},
      {"isp stats", CALL(setAdvancedIspStats(true, nullptr, nullptr)), R"(set_advanced_isp_stats {"enable":true})", 0},
      {"analytics", CALL(setAppAnalytics(false, nullptr, nullptr)),
       R"(set_privacy_app_analytics {"app_analytics":false})", 0},
      {"five dns servers give three", CALL(setDNSServers(5, dns, nullptr, nullptr)),
       R"(set_dns_servers {"dns_addresses":["198.51.100.53","203.0.113.53","2001:db8::53"]})", 0},
      {"no dns servers", CALL(setDNSServers(0, nullptr, nullptr, nullptr)), R"(set_dns_servers {"dns_addresses":[]})",
       0},

      {"adapters", CALL(getAdapters(nullptr, nullptr)), "request_networks null", 0},
      {"priority never", CALL(setConnectionPriorities("{A1}", KelvaronSDK_ConnectionPriority_never, nullptr, nullptr)),
       R"(set_network_priority {"network":"{A1}","priority":100})", 0},
      {"priority automatic",
       CALL(setConnectionPriorities("{A1}", KelvaronSDK_ConnectionPriority_automatic, nullptr, nullptr)),
       R"(set_network_priority {"network":"{A1}","priority":200})", 0},
      {"priority 5",
       CALL(setConnectionPriorities("{A1}", static_cast<KelvaronSDK_ConnectionPriority>(5), nullptr, nullptr)), nullptr,
       3842},
      {"priority -1",
       CALL(setConnectionPriorities("{A1}", static_cast<KelvaronSDK_ConnectionPriority>(-1), nullptr, nullptr)),
       nullptr, 3842},
      {"directional modes",
       CALL(setConnectionDirectionalMode("{A1}", KelvaronSDK_ConnectionDirectionalMode_strict_off,
                                         static_cast<KelvaronSDK_ConnectionDirectionalMode>(7), nullptr, nullptr)),
       R"(set_network_directional_modes {"download":"on","network":"{A1}","upload":"strict_off"})", 0},
      {"rate limit", CALL(setConnectionRateLimit("{A1}", 5000000, 1000000, nullptr, nullptr)),
       R"(set_network_ratelimit {"downloadBps":5000000,"network":"{A1}","uploadBps":1000000})", 0},
      {"monthly limit", CALL(setAdapterMonthlyDataLimit("{A1}", 10000000000, 15, nullptr, nullptr)),
       R"(set_network_limit {"max":10000000000,"network":"{A1}","resetDay":15})", 0},
      {"monthly unlimited", CALL(setAdapterMonthlyDataLimitUnlimited("{A1}", nullptr)),
       R"(set_network_limit {"max":0,"network":"{A1}","resetDay":0})", 0},
      {"daily limit", CALL(setAdapterDailyDataLimit("{A1}", -5, nullptr, nullptr)),
       R"(set_network_daily_limit {"max":-5,"network":"{A1}"})", 0},
      {"daily unlimited", CALL(setAdapterDailyDataLimitUnlimited("{A1}", nullptr)),
       R"(set_network_daily_limit {"max":0,"network":"{A1}"})", 0},
      {"boost", CALL(addAdapterDailyDataLimitBoost("{A1}", 1000, nullptr, nullptr)),
       R"(add_net_daily_limit_boost {"network":"{A1}","value":1000})", 0},
      {"over-limit rate", CALL(setAdapterOverlimitRatelimit("{A1}", 64000, nullptr, nullptr)),
       R"(set_network_overlimit_rate {"bps":64000,"network":"{A1}"})", 0},
      {"usage reset", CALL(resetAdapterUsage("{A1}", nullptr, nullptr)), R"(reset_network_usage {"guid":"{A1}"})", 0},
      {"removal", CALL(removeAdapter("{A1}", nullptr, nullptr)), R"(remove_adapter {"guid":"{A1}"})", 0},
      {"removal without adapter", CALL(removeAdapter(nullptr, nullptr, nullptr)), nullptr, 3842},

      {"captive check", CALL(checkForCaptivePortals(nullptr, nullptr)), "check_captive_networks null", 0},
      {"captive login off", CALL(setCaptivePortalLoginMode(false, nullptr, nullptr, nullptr)),
       R"(set_cplogin_enable {"enable":false})", 0},
      {"captive login on", CALL(setCaptivePortalLoginMode(true, "{A1}", nullptr, nullptr)),
       R"(set_cplogin_enable {"enable":true,"network":"{A1}"})", 0},
      {"captive login on without adapter", CALL(setCaptivePortalLoginMode(true, nullptr, nullptr, nullptr)), nullptr,
       3842},

      {"local proxy", CALL(getLocalProxySettings(nullptr, nullptr)), "request_localproxy_settings null", 0},
      {"local proxy on", CALL(setLocalProxyEnabled(true, nullptr, nullptr)),
       R"(set_localproxy_enabled {"enabled":true})", 0},
      {"watch list", CALL(setLocalProxyGlobalDomainWatchlistEnable(true, nullptr, nullptr)),
       R"(set_localproxy_bypass {"watchlistEnabled":true})", 0},
      {"local proxy domains", CALL(setLocalProxyDomains(2, domains, nullptr, nullptr)),
       R"(set_localproxy_domains {"domains":["d0.example","d1.example"]})", 0},
      {"local proxy ipv4", CALL(setLocalProxyIPv4(1, v4 + 7, nullptr, nullptr)),
       R"(set_localproxy_ipv4 {"ipv4":["198.51.100.7"]})", 0},
      {"local proxy ipv6", CALL(setLocalProxyIPv6(2, v6, nullptr, nullptr)),
       R"(set_localproxy_ipv6 {"ipv6":["2001:db8::1","::ffff:198.51.100.1"]})", 0},
      {"local proxy ports keep ranges and icmp", CALL(setLocalProxyPorts(3, ports, nullptr, nullptr)),
       R"(set_localproxy_ports {"ports":[{"port":1,"portRangeEnd":0,"proto":"tcp"},{"port":5000,"portRangeEnd":5010,"proto":"udp"},{"port":3,"portRangeEnd":0,"proto":"icmp"}]})",
       0},
      {"one service", CALL(setLocalProxyDomainWatchlistEnable("Video", false, nullptr, nullptr)),
       R"(set_localproxy_domainwatchlist_enable {"enabled":false,"title":"Video"})", 0},
      {"one service without title", CALL(setLocalProxyDomainWatchlistEnable(nullptr, false, nullptr, nullptr)), nullptr,
       3842},

      {"firewall", CALL(getFirewallSettings(nullptr, nullptr)), "request_firewall_settings null", 0},
      {"firewall mode", CALL(setFirewallMode(KelvaronSDK_FirewallMode_denylist, nullptr, nullptr)),
       R"(set_firewall_mode {"mode":"denylist"})", 0},
      {"firewall mode 5", CALL(setFirewallMode(static_cast<KelvaronSDK_FirewallMode>(5), nullptr, nullptr)),
       R"(set_firewall_mode {"mode":"Unknown mode"})", 0},
      {"150 firewall domains give 100", CALL(setFirewallDomains(150, domains, nullptr, nullptr)), domains_100.c_str(),
       0},
      {"firewall ipv4", CALL(setFirewallIPv4(1, v4, nullptr, nullptr)),
       R"(set_firewall_ipv4 {"ipv4":["198.51.100.0"]})", 0},
      {"firewall ipv6 of none", CALL(setFirewallIPv6(0, nullptr, nullptr, nullptr)), R"(set_firewall_ipv6 {"ipv6":[]})",
       0},
      {"firewall port", CALL(setFirewallPorts(1, ports + 1, nullptr, nullptr)),
       R"(set_firewall_ports {"ports":[{"port":5000,"portRangeEnd":5010,"proto":"udp"}]})", 0},
      {"firewall ports from nothing", CALL(setFirewallPorts(1, nullptr, nullptr, nullptr)), nullptr, 3842},

      {"streaming", CALL(getStreamingSettings(nullptr, nullptr)), "request_streaming_settings null", 0},
      {"streaming domains of none", CALL(setStreamingDomains(0, nullptr, nullptr, nullptr)),
       R"(set_streaming_domains {"domains":[]})", 0},
      {"150 streaming addresses give 100", CALL(setStreamingIPv4(150, v4, nullptr, nullptr)), ipv4_100.c_str(), 0},
      {"streaming ipv6", CALL(setStreamingIPv6(1, v6, nullptr, nullptr)),
       R"(set_streaming_ipv6 {"ipv6":["2001:db8::1"]})", 0},
      {"streaming port of protocol 7", CALL(setStreamingPorts(1, ports + 3, nullptr, nullptr)),
       R"(set_streaming_ports {"ports":[{"port":4,"portRangeEnd":0}]})", 0},

      {"fixed delay domains, kind 7 adds", RULES(setFixedDelayDomains(1, domains + 3, 7, nullptr, nullptr)),
       R"(set_traffic_rules {"rules":[{"actions":[{"type":"fixed_delay"}],"change":"update",)"
       R"("conditions":[{"type":"domains","value":["d3.example"]}],"conditions_logic":"OR",)"
       R"("id":"fixed_delay_domains"}]})",
       0},
      {"fixed delay addresses of none", RULES(setFixedDelayIPs(0, nullptr, 1, nullptr, nullptr)),
       R"(set_traffic_rules {"rules":[{"actions":[{"type":"fixed_delay"}],"change":"replace",)"
       R"("conditions":[{"type":"ips","value":[]}],"conditions_logic":"OR","id":"fixed_delay_ips"}]})",
       0},
      {"fixed delay port set", RULES(setFixedDelayPorts(1, ports, 1, nullptr, nullptr)),
       R"(set_traffic_rules {"rules":[{"actions":[{"type":"fixed_delay"}],"change":"replace",)"
       R"("conditions":[{"type":"ports","value":[{"port":1,"proto":"tcp"}]}],"conditions_logic":"OR",)"
       R"("id":"fixed_delay_ports"}]})",
       0},
      {"fixed delay ports removed, range kept", RULES(setFixedDelayPorts(2, ports + 1, 2, nullptr, nullptr)),
       R"(set_traffic_rules {"rules":[{"actions":[{"type":"fixed_delay"}],"change":"remove",)"
       R"("conditions":[{"type":"ports","value":[{"port":5000,"portRangeEnd":5010,"proto":"udp"},)"
       R"({"port":3,"proto":"icmp"}]}],"conditions_logic":"OR","id":"fixed_delay_ports"}]})",
       0},
      {"fixed delay ports of none", RULES(setFixedDelayPorts(0, nullptr, 1, nullptr, nullptr)),
       R"(set_traffic_rules {"rules":[{"actions":[{"type":"fixed_delay"}],"change":"replace",)"
       R"("conditions":[{"type":"ports","value":[]}],"conditions_logic":"OR","id":"fixed_delay_ports"}]})",
       0},
      {"fixed delay ports from nothing", RULES(setFixedDelayPorts(1, nullptr, 1, nullptr, nullptr)), nullptr, 3842},
      {"150 residential proxy ports, kind 7 adds", RULES(setResidentialProxyPorts(150, ports, 7, nullptr, nullptr)),
       ports_150.c_str(), 0},
      {"residential proxy ports from nothing", RULES(setResidentialProxyPorts(3, nullptr, 0, nullptr, nullptr)),
       nullptr, 3842},
  };
  // All rows share one SDK and one server and run one after another on this thread. With null
  // callbacks each call returns its final outcome, so a row's request is not mixed with the next
  // one's.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The size before the call is also the index at which the call's own request will land. It is
    // read afresh for each row, since refused rows add a request too.
    const size_t before = Requests().size();
    const KelvaronSDK_Result head = row.call(*sdk_);
    EXPECT_EQ(head.errorCode, row.code);
    // The flag and the code must agree, so a refusal that set the code but not the flag would fail
    // here.
    EXPECT_EQ(head.error, row.code != 0);
    if (row.sent) {
      // Has to be an ASSERT: if the request never came, the next line would index past the end of
      // the list.
      ASSERT_TRUE(WaitForRequests(before + 1));
      // Compares the whole text, so number formats count as well. A speed of 3 must arrive as 3.0
      // because it is a floating-point value, a delay of 4000000000 must not turn negative, and a
      // limit of 10000000000 must not be cut to 32 bits.
      EXPECT_EQ(Requests()[before], row.sent);
      EXPECT_NE(head.listenerId, 0u);
    } else {
      // Whatever the refused call might have sent would come before this.
      sdk_->getPrivacySettings(nullptr, nullptr);
      // A refused call gives nothing to wait for, so the harmless getter supplies the arrival. If
      // the refused call had sent a request, that one would sit at index |before| and the
      // comparison below would show its text.
      ASSERT_TRUE(WaitForRequests(before + 1));
      EXPECT_EQ(Requests()[before], "request_privacy_settings null");
      // A refusal must not leave a listener registered; zero is the id for none, while calls that
      // were sent return a nonzero one.
      EXPECT_EQ(head.listenerId, 0u);
    }
  }
  // The request queued last goes out while the connection is open; the
  // service is not waited for.
  const size_t before = Requests().size();
  const KelvaronSDK_Result exit = sdk_->daemonExit();
  EXPECT_FALSE(exit.error);
  EXPECT_EQ(exit.errorCode, 0);
  // Success with no listener, unlike the rows that were sent above: this call expects no report,
  // so there is nothing to register.
  EXPECT_EQ(exit.listenerId, 0u);
  // The call may return before the server has handled the request, so its arrival has to be waited
  // for before the text is compared.
  ASSERT_TRUE(WaitForRequests(before + 1));
  EXPECT_EQ(Requests()[before], "exit null");
}

#undef CALL
#undef RULES

// A settings error ends only the call whose request it names; calls
// without a setting name wait for their report.
TEST_F(SettingsCallsTest, SettingsErrorsEndOnlyTheirOwnSetter) {
  // Names set_fixed_delay and is scripted for two different requests below, so the same error must
  // end one call and be passed over by the other.
  const std::string locked =
      R"({"setting":"set_fixed_delay","type":11,"msg":"Setting locked by server configuration"})";
  Before("set_fixed_delay", "report_settings_error", locked);
  Before("set_max_redundant_sends", "report_settings_error", locked);
  // Here the error does name the request that was sent, and the call is still expected to succeed:
  // it ends on the network report that follows.
  Before("add_net_daily_limit_boost", "report_settings_error",
         R"({"setting":"add_net_daily_limit_boost","type":11,"msg":"x"})");
  // Both names belong to the local proxy family, which shows that the match is on the exact
  // request name and not on the family.
  Before("set_localproxy_ports", "report_settings_error",
         R"({"setting":"set_localproxy_domains","type":12,"msg":"x"})");

  // The error is queued ahead of the usual answer, so the call ends on it. Its type becomes the
  // result's code, 11, and its msg becomes the message text.
  const KelvaronSDK_SettingsResult refused = sdk_->setFixedDelay(10, nullptr, nullptr);
  EXPECT_TRUE(refused.result.error);
  EXPECT_EQ(refused.result.errorCode, 11);
  EXPECT_STREQ(refused.result.errorMessage, "Setting locked by server configuration");

  // The handler sends the error about set_fixed_delay first and an empty connection report second.
  // The call has to skip the first and end on the second, without an error.
  EXPECT_FALSE(sdk_->setMaxRedundantSends(2, nullptr, nullptr).result.error);
  EXPECT_FALSE(sdk_->addAdapterDailyDataLimitBoost("{A1}", 5, nullptr, nullptr).result.error);
  const KelvaronSDK_ProtocolPortPair port{0, 80, 0};
  EXPECT_FALSE(sdk_->setLocalProxyPorts(1, &port, nullptr, nullptr).result.error);

  // The shared request name of the two encryption setters: each ends on the
  // other's error.
  Before("set_encryption_enabled", "report_settings_error",
         R"({"setting":"set_encryption_enabled","type":12,"msg":"Setting locked by account configuration"})");
  // The scripted error carries the setting name and no adapter, so nothing in it tells this call
  // from setTunnelEncrypted, which sends the same request name. The call therefore ends with the
  // error's type, 12.
  EXPECT_EQ(sdk_->setConnectionEncryption("{A1}", true, nullptr, nullptr).result.errorCode, 12);
}

// Collects what an SDK callback delivers so that the test thread can wait for it and inspect it.
// Each record type gets its own instantiation and with it its own |current|, so the three
// collectors in the test below do not disturb each other.
template <typename T>
struct Delivered {
  // Guards records and contexts, which the callback fills while the test thread waits.
  std::mutex mutex;
  std::condition_variable changed;
  // Entry i belongs to entry i of contexts, since the callback appends to both under one lock.
  // Records are stored as shallow struct copies; the tests read flags, counts and codes from them,
  // not text behind pointers.
  std::vector<T> records;
  std::vector<void*> contexts;
  // What the callback returns to the SDK. It stays true in these tests, and the privacy
  // subscription goes on receiving reports.
  bool keep = true;

  // Static, so it can be passed without an object. The collector is found through |current| and
  // not through |context|, because the context value is itself under test and must be free to be
  // 0x5 or null.
  static bool Callback(T record, void* context) {
    auto* self = static_cast<Delivered*>(Delivered::current);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->records.push_back(record);
    self->contexts.push_back(context);
    self->changed.notify_all();
    return self->keep;
  }
  // Waits for a total of n deliveries since the collector was made, for at most ten seconds of
  // real time. Tests must ASSERT on the result before they index into records.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return records.size() >= n; });
  }
  // Borrowed, not owned. It must be set before the call that subscribes, because the callback uses
  // it without a null check.
  static Delivered* current;
};
template <typename T>
Delivered<T>* Delivered<T>::current = nullptr;

// A getter with a callback stays subscribed: it receives the report a
// setter caused as well. Forwarding calls hand the caller's context on;
// the "Unlimited" calls hand none.
TEST_F(SettingsCallsTest, SubscriptionsAndContexts) {
  Delivered<KelvaronSDK_PrivacySettingsResult> privacy;
  // Set before subscribing, since the first report can arrive on another thread as soon as the
  // request is answered.
  Delivered<KelvaronSDK_PrivacySettingsResult>::current = &privacy;
  // Each kill-switch request now causes two privacy reports: this one with the switch on and one
  // DNS address, then the usual empty object.
  Before("set_privacy_killswitch", "report_privacy_settings",
         R"({"killswitch":true,"dns_addresses":["198.51.100.53"]})");
  const KelvaronSDK_PrivacySettingsResult started =
      sdk_->getPrivacySettings(&Delivered<KelvaronSDK_PrivacySettingsResult>::Callback, reinterpret_cast<void*>(0x5));
  // With a callback the getter returns at once with this code instead of a filled record; the data
  // comes through the callback.
  EXPECT_EQ(started.result.errorCode, KELVARON_SDK_ASYNC_RESULT);
  // Makes sure that the getter's own answer is record 0, so that records 1 and 2 can only come
  // from the setter below.
  ASSERT_TRUE(privacy.WaitFor(1));
  const KelvaronSDK_PrivacySettingsResult set = sdk_->setKillswitch(true, nullptr, nullptr);
  EXPECT_FALSE(set.result.error);
  // The setter ends on the first suitable report, so it can return before the second has reached
  // the subscriber. The wait is for all three: the getter's answer, the scripted report and the
  // usual answer.
  ASSERT_TRUE(privacy.WaitFor(3));  // the scripted report and the answer
  EXPECT_TRUE(privacy.records[1].killswitch);
  EXPECT_EQ(privacy.records[1].dnsAddressCount, 1);
  // The usual answer is an empty object, so a missing killswitch reads as false. That is what
  // tells record 2 from record 1.
  EXPECT_FALSE(privacy.records[2].killswitch);
  // Delivered records carry the asynchronous code as well, with the error flag off, so a callback
  // has to judge failure by the flag and not by the code alone.
  EXPECT_EQ(privacy.records[2].result.errorCode, KELVARON_SDK_ASYNC_RESULT);
  EXPECT_FALSE(privacy.records[2].result.error);
  // The context is an arbitrary pointer value that is compared and never dereferenced. Checking
  // the last record shows that it is handed over on later deliveries too, not just the first.
  EXPECT_EQ(privacy.contexts[2], reinterpret_cast<void*>(0x5));
  // Ends the subscription through the id that came with the getter's immediate result, before the
  // other collectors are tried.
  sdk_->removeListener(started.result.listenerId);

  Delivered<KelvaronSDK_DirectorySettingsResult> directory;
  Delivered<KelvaronSDK_DirectorySettingsResult>::current = &directory;
  // A reset goes out as set_directory_domain's sibling request with a null payload, but it takes
  // the same callback and context as the setter, and the context must come through unchanged.
  sdk_->resetDirectoryGatewayURI(&Delivered<KelvaronSDK_DirectorySettingsResult>::Callback,
                                 reinterpret_cast<void*>(0x7));
  ASSERT_TRUE(directory.WaitFor(1));
  EXPECT_EQ(directory.contexts[0], reinterpret_cast<void*>(0x7));

  Delivered<KelvaronSDK_AdaptersResult> adapters;
  Delivered<KelvaronSDK_AdaptersResult>::current = &adapters;
  sdk_->setAdapterDailyDataLimitUnlimited("{A1}", &Delivered<KelvaronSDK_AdaptersResult>::Callback);
  ASSERT_TRUE(adapters.WaitFor(1));
  // This call has no context parameter, so the callback must receive null and not a leftover value
  // from an earlier call.
  EXPECT_EQ(adapters.contexts[0], nullptr);
}

// The captive-portal check waits 30 s for its report where others wait 5.
TEST_F(SettingsCallsTest, CaptivePortalCheckWaitsLonger) {
  // With both answers held back, each call can end through its time-out and nothing else, which
  // makes the two limits comparable.
  Silence("check_captive_networks");
  Silence("request_server_settings");
  // Both calls block, so each needs its own thread. The explicit launch policy matters: a deferred
  // task would not start until get(), and its request would never arrive at the wait below.
  auto check = std::async(std::launch::async, [&] { return sdk_->checkForCaptivePortals(nullptr, nullptr); });
  auto server = std::async(std::launch::async, [&] { return sdk_->getServerSettings(nullptr, nullptr); });
  // Both requests must be out before the clock moves. A call that started after the jump would
  // measure its limit from the later time and would not expire as expected.
  ASSERT_TRUE(WaitForRequests(2));
  // Twenty seconds in milliseconds: well past the 5 s limit and well short of the 30 s one, so
  // exactly one of the two calls should end.
  clock_.AdvanceTime(20000);
  EXPECT_EQ(server.get().result.errorCode, KELVARON_SDK_TIMEOUT);
  // Waits in real time, because the fake clock stands still here. The short pause gives a call
  // that expired too early a chance to show itself.
  EXPECT_EQ(check.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Brings the total to 30001 ms, one past the 30 s limit.
  clock_.AdvanceTime(10001);
  EXPECT_EQ(check.get().result.errorCode, KELVARON_SDK_TIMEOUT);
}

}  // namespace
}  // namespace kelvaronsdk
