// The settings families of the SDK object: the directory, the server
// (connect-method) settings, connection settings and their tuning, privacy,
// the adapters and their settings, the captive portal and the service's
// exit, and the local proxy, firewall and streaming lists. Each call sends
// the service's request and reads the report the service answers every
// change of that family with.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "sdk/callmodel.h"
#include "sdk/kelvaronsdk.h"
#include "sdk/records/records.h"
#include "sdk/records/settings_records.h"

namespace kelvaronsdk {
namespace {

// Caps what setDNSServers sends. TextSlots applies it to the caller's count, so with count 5 the
// first three addresses go out and the other two are dropped without an error.
constexpr uint16_t kMaxDnsServers = 3;

// The report each record's family answers with, and its reader.
template <typename T>
struct Family;
// The primary template is declared but not defined, so a result type without a specialization
// fails to compile when SendWith looks up its report. A new family therefore needs a
// specialization placed before the first call that uses it.
template <>
struct Family<KelvaronSDK_DirectoryResult> {
  // The event name SendWith waits on. It is chosen by the result type alone, so nothing checks
  // that the request text of a call belongs to the same family.
  static constexpr char kReport[] = "report_directory";
  // The type is deduced because readers fill different record types. Send hands this pointer to
  // RunCall, which turns the report into the returned record.
  static constexpr auto kReader = &readDirectoryReport;
};
// The request that asks for this report is named request_directory_url, so the report name cannot
// be derived from the request name and has to be written out here.
template <>
struct Family<KelvaronSDK_DirectorySettingsResult> {
  static constexpr char kReport[] = "report_directory_settings";
  static constexpr auto kReader = &readDirectorySettingsReport;
};
template <>
struct Family<KelvaronSDK_ServerSettingsResult> {
  static constexpr char kReport[] = "report_server_settings";
  static constexpr auto kReader = &readServerSettingsReport;
};
template <>
struct Family<KelvaronSDK_SettingsResult> {
  static constexpr char kReport[] = "report_connection_settings";
  static constexpr auto kReader = &readConnectionSettingsReport;
};
// Also serves setResidentialProxyEnabled, which stands among the connection settings but returns
// this record and so waits for this report.
template <>
struct Family<KelvaronSDK_PrivacySettingsResult> {
  static constexpr char kReport[] = "report_privacy_settings";
  static constexpr auto kReader = &readPrivacySettingsReport;
};
template <>
struct Family<KelvaronSDK_CaptivePortalCheckResult> {
  static constexpr char kReport[] = "report_captive_networks";
  static constexpr auto kReader = &readCaptivePortalCheckReport;
};
template <>
struct Family<KelvaronSDK_CaptivePortalLoginResult> {
  static constexpr char kReport[] = "report_cplogin_network";
  static constexpr auto kReader = &readCaptivePortalLoginReport;
};
// Local proxy, firewall and streaming take the same kinds of lists but answer with separate
// reports and records. That is why their shared list setters are templates on the result type,
// with this trait supplying the rest.
template <>
struct Family<KelvaronSDK_LocalProxySettingsResult> {
  static constexpr char kReport[] = "report_localproxy_settings";
  static constexpr auto kReader = &readLocalProxySettingsReport;
};
template <>
struct Family<KelvaronSDK_FirewallSettingsResult> {
  static constexpr char kReport[] = "report_firewall_settings";
  static constexpr auto kReader = &readFirewallSettingsReport;
};
template <>
struct Family<KelvaronSDK_StreamingSettingsResult> {
  static constexpr char kReport[] = "report_streaming_settings";
  static constexpr auto kReader = &readStreamingSettingsReport;
};

// How a call waits: a getter stays subscribed while its callback wants
// more; a setter ends on its report, or on a settings error naming
// |setting| when that is not empty.
struct Wait {
  // Subscription and OneShot fill this struct by position, so the order of the first two members
  // must stay as it is.
  Kind kind;
  std::string setting;
  // The two factory functions leave this member out of their braces, so the default applies.
  // checkForCaptivePortals is the call that overwrites it afterwards.
  int64_t timeoutMs = EventDescription::kDefaultTimeoutMs;
};

// The setting name is left empty because a getter changes nothing that a settings error could
// name.
Wait Subscription() { return {Kind::kSubscription, std::string()}; }
// The setting name must be spelled as the service spells it in its settings errors. Set passes the
// request name for this, and the adapter setters that don't go through Set repeat their request
// name by hand.
Wait OneShot(const std::string& setting) { return {Kind::kOneShot, setting}; }

// Sends |request| (without a payload when |payload| is null) and waits for
// the family's report, read by |reader|.
template <typename T, typename Reader>
T SendWith(WebsocketImpl* connection, const std::string& request, const Json::Value& payload, Reader reader,
           ResultCallback<T> callback, void* context, const Wait& wait) {
  // One description carries the message to send, the report to wait for and the time limit. All
  // three must be in place before RunCall receives it.
  EventDescription d;
  // Null and empty differ here: Json::Value() sends the bare request, while an empty object counts
  // as a payload and is sent along. Callers with nothing to say must pass Json::Value().
  if (payload.isNull()) {
    WebsocketImpl::addMessage(d, request);
  } else {
    d.addMessage(request, payload);
  }
  // The report comes from T, not from the request. If a call names a T of another family it still
  // compiles, but it then waits for a report that belongs to other settings.
  WebsocketImpl::addEvent(d, Family<T>::kReport);
  d.timeoutMs = wait.timeoutMs;
  // The reader is a template parameter, so this accepts both the plain function pointers in Family
  // and the capturing lambda that AdapterCall builds.
  return RunCall<T>(connection, d, callback, context, wait.kind, wait.setting, reader);
}

template <typename T>
T Send(WebsocketImpl* connection, const std::string& request, const Json::Value& payload, ResultCallback<T> callback,
       void* context, const Wait& wait) {
  // Needs Family<T>::kReader, which the adapters' specialization does not have. Adapter calls
  // therefore go through AdapterCall and SendWith, and using this function for them would not
  // compile.
  return SendWith<T>(connection, request, payload, Family<T>::kReader, callback, context, wait);
}

// A getter: the request without a payload, as a subscription.
template <typename T>
T Get(WebsocketImpl* connection, const std::string& request, ResultCallback<T> callback, void* context) {
  // The null payload makes SendWith send the request by name only. A getter that has to pass an
  // option, such as updateDirectory, calls Send itself with the same kind of wait.
  return Send<T>(connection, request, Json::Value(), callback, context, Subscription());
}

// A setter that its own request names in settings errors.
template <typename T>
T Set(WebsocketImpl* connection, const std::string& request, const Json::Value& payload, ResultCallback<T> callback,
      void* context) {
  // The request name is used twice, as the message and as the setting to look for in errors, so a
  // refused change can end the call before its timeout. Use Send with an explicit Wait where the
  // two names differ.
  return Send<T>(connection, request, payload, callback, context, OneShot(request));
}

// Builds a payload with one member, so Object("enable", true) gives {"enable": true}. The value
// converts implicitly to Json::Value, and a text passed as a char pointer must not be null.
Json::Value Object(const char* key, const Json::Value& value) {
  Json::Value out(Json::objectValue);
  out[key] = value;
  return out;
}

// A text slot of a caller's array, up to its terminator and never past the
// slot (at most N-1 bytes).
template <size_t N>
std::string SlotText(const char (&slot)[N]) {
  // The bound matters when a caller fills a slot completely: a 50-byte slot without a terminator
  // gives 49 bytes of text instead of a read into the next slot.
  return std::string(slot, strnlen(slot, N - 1));
}

// N is deduced from the caller's array type, so the step between slots always matches the array. A
// count of 0 gives an empty array rather than null, and the payload's member is then still sent.
template <size_t N>
Json::Value TextSlots(const char (*slots)[N], uint16_t count, uint16_t cap) {
  Json::Value list(Json::arrayValue);
  // The smaller of count and cap ends the loop, so slots beyond the cap are never read. An empty
  // slot within the bound stays in the list as an empty text.
  for (uint16_t i = 0; i < std::min(count, cap); ++i) list.append(SlotText(slots[i]));
  return list;
}

// Address and family must agree: in_addr with AF_INET, in6_addr with AF_INET6. inet_ntop takes an
// untyped pointer, so the compiler cannot notice a mismatch, and in_addr read as AF_INET6 would
// run past the end of the element.
template <typename Address>
Json::Value AddressTexts(const Address* addresses, uint16_t count, int family) {
  Json::Value list(Json::arrayValue);
  // The type argument is written out because count and the cap need not have the same type, which
  // std::min would otherwise require.
  for (uint16_t i = 0; i < std::min<uint16_t>(count, kMaxListItems); ++i) {
    // Sized for the longer IPv6 form, so the same buffer holds either family together with its
    // terminator.
    char text[INET6_ADDRSTRLEN] = {};
    // On failure the buffer's content is not to be relied on, so the text is set to empty. The
    // entry is still appended, which keeps list positions in step with the caller's array.
    if (!inet_ntop(family, &addresses[i], text, sizeof(text))) text[0] = '\0';
    list.append(text);
  }
  return list;
}

// {"proto", "port", "portRangeEnd"}; "proto" only for tcp, udp and icmp.
Json::Value PortJson(const KelvaronSDK_ProtocolPortPair& rule) {
  // The position in this table is the protocol number the caller passes: 0 is tcp, 1 is udp and 2
  // is icmp. The range check on the lookup must grow with the table.
  static const char* const kProtocols[] = {"tcp", "udp", "icmp"};
  Json::Value out(Json::objectValue);
  // The check guards the index as well as the meaning. Another protocol value leaves "proto" out,
  // but the ports are still sent: protocol 1 with port 53 and end 0 gives "udp", 53 and 0, while
  // protocol 7 gives just the two numbers.
  if (rule.protocol >= 0 && rule.protocol <= 2) out["proto"] = kProtocols[rule.protocol];
  out["port"] = rule.port;
  out["portRangeEnd"] = rule.portRangeEnd;
  return out;
}

// Passes ranges through as they are, unlike setForwardPortsWithDestination, which skips them.
// Callers must rule out a null array with a count above 0 first, as SetPorts does.
Json::Value PortList(const KelvaronSDK_ProtocolPortPair* ports, uint16_t count) {
  Json::Value list(Json::arrayValue);
  for (uint16_t i = 0; i < std::min<uint16_t>(count, kMaxListItems); ++i) list.append(PortJson(ports[i]));
  return list;
}

// A list argument that cannot be read: a null array with items to read.
bool Unreadable(uint16_t count, const void* items) { return count > 0 && !items; }

// The service's priority numbers.
bool PriorityOnWire(int priority, int* wire) {
  // Indexed by the SDK's priority value. The numbers match up to 2 and then part: 3 goes out as
  // 100 and 4 as 200, so the enum value must not be sent directly.
  static const int kWire[] = {0, 1, 2, 100, 200};
  // Runs before the lookup, so the index stays inside the five entries. On false, *wire keeps its
  // old value and must not be used.
  if (priority < 0 || priority > 4) return false;
  *wire = kWire[priority];
  return true;
}

}  // namespace

// ---- Directory ----

KelvaronSDK_DirectoryResult KelvaronSDK::getDirectory(KelvaronSDK_DirectoryCallback callback, void* context) {
  // The wait is a subscription, so the callback can go on receiving directory reports for as long
  // as it wants more.
  return Get<KelvaronSDK_DirectoryResult>(connection_.get(), "request_directory", callback, context);
}

// Uses the same request and report as getDirectory, and differs by the ignore_cache member. Get
// cannot carry a payload, so Send is called directly, still as a subscription and not as a
// one-shot setter.
KelvaronSDK_DirectoryResult KelvaronSDK::updateDirectory(KelvaronSDK_DirectoryCallback callback, void* context) {
  return Send<KelvaronSDK_DirectoryResult>(connection_.get(), "request_directory", Object("ignore_cache", true),
                                           callback, context, Subscription());
}

KelvaronSDK_DirectorySettingsResult KelvaronSDK::getDirectorySettings(KelvaronSDK_DirectorySettingsCallback callback,
                                                                      void* context) {
  // Request and report are named differently in this family: this asks with request_directory_url
  // and is answered by report_directory_settings.
  return Get<KelvaronSDK_DirectorySettingsResult>(connection_.get(), "request_directory_url", callback, context);
}

// A null domain is a valid argument here, not an error. It becomes a null payload, and SendWith
// then sends the request by name only. An empty but non-null text is different: it is sent as the
// domain.
KelvaronSDK_DirectorySettingsResult KelvaronSDK::setDirectoryDomain(const char* domain,
                                                                    KelvaronSDK_DirectorySettingsCallback callback,
                                                                    void* context) {
  // Without a domain the service goes back to its default.
  return Send<KelvaronSDK_DirectorySettingsResult>(connection_.get(), "set_directory_domain",
                                                   domain ? Object("domain", domain) : Json::Value(), callback, context,
                                                   OneShot(""));
}

KelvaronSDK_DirectorySettingsResult KelvaronSDK::resetDirectoryDomain(KelvaronSDK_DirectorySettingsCallback callback,
                                                                      void* context) {
  // The null takes the path without a payload in setDirectoryDomain, so the setter and the reset
  // share one request and one way of waiting.
  return setDirectoryDomain(nullptr, callback, context);
}

// Follows setDirectoryDomain: null sends the bare request and any other text is sent as given. The
// payload member is "url", although the request and the method say URI.
KelvaronSDK_DirectorySettingsResult KelvaronSDK::setDirectoryGatewayURI(const char* uri,
                                                                        KelvaronSDK_DirectorySettingsCallback callback,
                                                                        void* context) {
  return Send<KelvaronSDK_DirectorySettingsResult>(connection_.get(), "set_directory_gateway_uri",
                                                   uri ? Object("url", uri) : Json::Value(), callback, context,
                                                   OneShot(""));
}

KelvaronSDK_DirectorySettingsResult KelvaronSDK::resetDirectoryGatewayURI(
    KelvaronSDK_DirectorySettingsCallback callback, void* context) {
  // Depends on the setter treating null as a reset. If setDirectoryGatewayURI began to reject
  // null, this call would stop working.
  return setDirectoryGatewayURI(nullptr, callback, context);
}

// Because it delegates to a getter, the callback follows the rules of a subscription and may run
// for later reports too, unlike those of the other directory setters, which end on their report.
KelvaronSDK_DirectorySettingsResult KelvaronSDK::setEnableEsni(bool /*enable*/,
                                                               KelvaronSDK_DirectorySettingsCallback callback,
                                                               void* context) {
  // The service has no switch for it; the call reads what it reports.
  return getDirectorySettings(callback, context);
}

// ---- Server (connect-method) settings ----

KelvaronSDK_ServerSettingsResult KelvaronSDK::getServerSettings(KelvaronSDK_ServerSettingsCallback callback,
                                                                void* context) {
  return Get<KelvaronSDK_ServerSettingsResult>(connection_.get(), "request_server_settings", callback, context);
}

// The common end of every connect-method setter: they differ in the method word and in how they
// build the location text. The parameters are std::string references, and a std::string must not
// be built from a null pointer, so the wrappers that take char pointers test them first.
KelvaronSDK_ServerSettingsResult KelvaronSDK::setConnectMethodCombined(const std::string& method,
                                                                       const std::string& location,
                                                                       KelvaronSDK_ServerSettingsCallback callback,
                                                                       void* context) {
  Json::Value payload(Json::objectValue);
  payload["connect_to_best_method"] = method;
  // Despite its name, this member carries the whole location. For a city or a server it holds the
  // parts joined by "|", not just the country.
  payload["countryCode"] = location;
  return Set<KelvaronSDK_ServerSettingsResult>(connection_.get(), "set_server_connectbest", payload, callback, context);
}

KelvaronSDK_ServerSettingsResult KelvaronSDK::setConnectMethod(KelvaronSDK_ConnectMethod method,
                                                               KelvaronSDK_ServerSettingsCallback callback,
                                                               void* context) {
  // Is non-null after the switch, since each case that breaks sets it and the default returns. The
  // std::string built from it below depends on that.
  const char* text = nullptr;
  // Switching on the int value lets numbers outside the enum reach the default as well. The cast
  // also means the compiler will not warn about an enumerator without a case, so a new method is
  // refused until it gets one here.
  switch (static_cast<int>(method)) {
    case KelvaronSDK_ConnectMethod_closest: text = "user"; break;
    case KelvaronSDK_ConnectMethod_private: text = "userprivate"; break;
    case KelvaronSDK_ConnectMethod_public: text = "userpublic"; break;
    case KelvaronSDK_ConnectMethod_p2p: text = "p2p"; break;
    case KelvaronSDK_ConnectMethod_proxy: text = "proxy"; break;
    default: return InvalidArgument<KelvaronSDK_ServerSettingsResult>();  // these need a location, or are no setting
  }
  return setConnectMethodCombined(text, "", callback, context);
}

KelvaronSDK_ServerSettingsResult KelvaronSDK::setConnectMethodCountry(const char* country,
                                                                      KelvaronSDK_ServerSettingsCallback callback,
                                                                      void* context) {
  // InvalidArgument is not given the callback, so a caller learns of the bad argument from the
  // returned record and nothing is sent.
  if (!country) return InvalidArgument<KelvaronSDK_ServerSettingsResult>();
  return setConnectMethodCombined("country", country, callback, context);
}

KelvaronSDK_ServerSettingsResult KelvaronSDK::setConnectMethodCity(const char* country, const char* city,
                                                                   KelvaronSDK_ServerSettingsCallback callback,
                                                                   void* context) {
  if (!country || !city) return InvalidArgument<KelvaronSDK_ServerSettingsResult>();
  // The city is joined to the country under the same "country" method: "US" and "Boston" give
  // "US|Boston". Making the first part a std::string is what allows + to join the char pointers.
  return setConnectMethodCombined("country", std::string(country) + "|" + city, callback, context);
}

KelvaronSDK_ServerSettingsResult KelvaronSDK::setConnectMethodServer(const char* country, const char* city, int num,
                                                                     KelvaronSDK_ServerSettingsCallback callback,
                                                                     void* context) {
  if (!country || !city) return InvalidArgument<KelvaronSDK_ServerSettingsResult>();
  // Adds the server number as a third part, so "US", "Boston" and 7 give "US|Boston|7". The method
  // word stays "country", which is what separates this call from setConnectMethodExactServer.
  return setConnectMethodCombined("country", std::string(country) + "|" + city + "|" + std::to_string(num), callback,
                                  context);
}

KelvaronSDK_ServerSettingsResult KelvaronSDK::setConnectMethodExactServer(const char* country, const char* city,
                                                                          int num,
                                                                          KelvaronSDK_ServerSettingsCallback callback,
                                                                          void* context) {
  if (!country || !city) return InvalidArgument<KelvaronSDK_ServerSettingsResult>();
  // Builds the same three-part location as setConnectMethodServer. The word "exact" is the whole
  // difference between the two messages.
  return setConnectMethodCombined("exact", std::string(country) + "|" + city + "|" + std::to_string(num), callback,
                                  context);
}

// ---- Connection settings and their tuning ----

KelvaronSDK_SettingsResult KelvaronSDK::getSettings(KelvaronSDK_SettingsCallback callback, void* context) {
  return Get<KelvaronSDK_SettingsResult>(connection_.get(), "request_connection_settings", callback, context);
}

KelvaronSDK_SettingsResult KelvaronSDK::setEnableDefaultRoute(bool enable, KelvaronSDK_SettingsCallback callback,
                                                              void* context) {
  // The member is "enabled" here, while most other switches of this family use "enable". Member
  // names belong to their request and cannot be made uniform on this side alone.
  return Set<KelvaronSDK_SettingsResult>(connection_.get(), "set_connection_enable_default_route",
                                         Object("enabled", enable), callback, context);
}

KelvaronSDK_SettingsResult KelvaronSDK::setJumboPackets(bool enable, KelvaronSDK_SettingsCallback callback,
                                                        void* context) {
  return Set<KelvaronSDK_SettingsResult>(connection_.get(), "set_dev_jumbo_packets", Object("enable", enable), callback,
                                         context);
}

KelvaronSDK_SettingsResult KelvaronSDK::setTunnelEncrypted(bool enable, KelvaronSDK_SettingsCallback callback,
                                                           void* context) {
  // Shares its request with setConnectionEncryption. Without a "guid" member the message names no
  // adapter, so the two calls are told apart by that member alone. Both also look for the same
  // name in settings errors.
  return Set<KelvaronSDK_SettingsResult>(connection_.get(), "set_encryption_enabled", Object("enable", enable),
                                         callback, context);
}

KelvaronSDK_SettingsResult KelvaronSDK::setPacketAggregation(bool enable, KelvaronSDK_SettingsCallback callback,
                                                             void* context) {
  return Set<KelvaronSDK_SettingsResult>(connection_.get(), "set_packet_aggregation", Object("enable", enable),
                                         callback, context);
}

KelvaronSDK_SettingsResult KelvaronSDK::setHeaderCompression(bool enable, KelvaronSDK_SettingsCallback callback,
                                                             void* context) {
  return Set<KelvaronSDK_SettingsResult>(connection_.get(), "set_header_compression", Object("enable", enable),
                                         callback, context);
}

KelvaronSDK_SettingsResult KelvaronSDK::setMode(KelvaronSDK_BondingMode mode, KelvaronSDK_SettingsCallback callback,
                                                void* context) {
  // Redundant and streaming are matched by name and any other value goes out as "SP". A mode added
  // to the enum would therefore be sent as "SP" without an error until it gets its own branch.
  const char* algorithm = mode == KelvaronSDK_BondingMode_redundant   ? "RD"
                          : mode == KelvaronSDK_BondingMode_streaming ? "STR"
                                                                      : "SP";
  return Set<KelvaronSDK_SettingsResult>(connection_.get(), "set_connection_algorithm", Object("algorithm", algorithm),
                                         callback, context);
}

KelvaronSDK_SettingsResult KelvaronSDK::setStartupConnect(bool connect, KelvaronSDK_SettingsCallback callback,
                                                          void* context) {
  return Set<KelvaronSDK_SettingsResult>(connection_.get(), "set_startup_connect", Object("connect", connect), callback,
                                         context);
}

KelvaronSDK_SettingsResult KelvaronSDK::setConnectionTransportMode(KelvaronSDK_TransportMode mode,
                                                                   KelvaronSDK_SettingsCallback callback,
                                                                   void* context) {
  // Proxy and share are what the service picks itself, never a setting.
  if (mode == KelvaronSDK_TransportMode_proxy || mode == KelvaronSDK_TransportMode_share) {
    // Refused before anything is sent, so the service's current transport stays as it is.
    return InvalidArgument<KelvaronSDK_SettingsResult>();
  }
  return Set<KelvaronSDK_SettingsResult>(connection_.get(), "set_connection_transport",
                                         Object("transport_mode", KelvaronSDK_transportModeName(mode)), callback,
                                         context);
}

KelvaronSDK_SettingsResult KelvaronSDK::setTcpCca(KelvaronSDK_TcpCca cca, KelvaronSDK_SettingsCallback callback,
                                                  void* context) {
  // The choice goes as the word that KelvaronSDK_tcpCcaName gives, so that helper has to know each
  // value a caller may pass.
  return Set<KelvaronSDK_SettingsResult>(connection_.get(), "set_tcp_cca",
                                         Object("tcp_cca", KelvaronSDK_tcpCcaName(cca)), callback, context);
}

// Both directions travel in one message. The two ints have the same type, so swapped arguments
// compile; upload comes first here, whereas setConnectionRateLimit takes download first.
KelvaronSDK_SettingsResult KelvaronSDK::setTargetNumberOfConnections(int upload, int download,
                                                                     KelvaronSDK_SettingsCallback callback,
                                                                     void* context) {
  Json::Value payload(Json::objectValue);
  payload["upload"] = upload;
  payload["download"] = download;
  return Set<KelvaronSDK_SettingsResult>(connection_.get(), "set_target_num_connections", payload, callback, context);
}

KelvaronSDK_SettingsResult KelvaronSDK::setForwardPortsWithDestination(uint16_t count,
                                                                       const KelvaronSDK_ProtocolPortPair* ports,
                                                                       const char (*destinations)[46],
                                                                       KelvaronSDK_SettingsCallback callback,
                                                                       void* context) {
  // Only the ports array is tested, because destinations may be null and then no entry gets an
  // "ip". With count 0 a null ports array is fine too, and an empty list is sent.
  if (Unreadable(count, ports)) return InvalidArgument<KelvaronSDK_SettingsResult>();
  Json::Value list(Json::arrayValue);
  // The cap counts the caller's entries, not the ones kept. An entry skipped below still uses up a
  // position, so the list sent can be shorter than the cap even when more entries follow.
  for (uint16_t i = 0; i < std::min<uint16_t>(count, kMaxForwardedPorts); ++i) {
    // Only single ports are forwarded; destination i stays with port i.
    if (ports[i].port == 0 || ports[i].portRangeEnd != 0) continue;
    Json::Value port = PortJson(ports[i]);
    // Indexed by the caller's position, not by the length of the list. For ports 80, the range
    // 8000 to 8010, and 443, the range is skipped and 443 still takes destinations[2]. An empty
    // destination leaves "ip" out instead of sending an empty text.
    if (destinations && destinations[i][0]) port["ip"] = SlotText(destinations[i]);
    list.append(port);
  }
  // The ports go out together as one list under one member. When no entry qualifies, the list is
  // an empty array and the request is still sent.
  return Set<KelvaronSDK_SettingsResult>(connection_.get(), "set_connection_forward_ports",
                                         Object("forward_ports", list), callback, context);
}

KelvaronSDK_SettingsResult KelvaronSDK::setDownstreamSubnets(uint16_t count, const KelvaronSDK_Subnet* subnets,
                                                             KelvaronSDK_SettingsCallback callback, void* context) {
  // Must come before the loop, which reads subnets as soon as count is above 0. A null array with
  // count 0 passes and sends an empty list.
  if (Unreadable(count, subnets)) return InvalidArgument<KelvaronSDK_SettingsResult>();
  Json::Value list(Json::arrayValue);
  for (uint16_t i = 0; i < std::min<uint16_t>(count, kMaxDownstreamSubnets); ++i) {
    Json::Value subnet(Json::objectValue);
    // The address is forwarded as the caller's text, with no parsing here, next to the prefix
    // length as a number. SlotText keeps the read inside the fixed field.
    subnet["address"] = SlotText(subnets[i].address);
    subnet["prefix_length"] = subnets[i].prefixLength;
    list.append(subnet);
  }
  return Set<KelvaronSDK_SettingsResult>(connection_.get(), "set_downstream_subnets",
                                         Object("downstream_subnets", list), callback, context);
}

KelvaronSDK_SettingsResult KelvaronSDK::setConnectionEncryption(const char* adapter, bool enable,
                                                                KelvaronSDK_SettingsCallback callback, void* context) {
  // The adapter is required here because a message without "guid" is the one setTunnelEncrypted
  // sends. The text must also be non-null to be turned into a Json::Value.
  if (!adapter) return InvalidArgument<KelvaronSDK_SettingsResult>();
  Json::Value payload(Json::objectValue);
  payload["guid"] = adapter;
  payload["enable"] = enable;
  return Set<KelvaronSDK_SettingsResult>(connection_.get(), "set_encryption_enabled", payload, callback, context);
}

KelvaronSDK_SettingsResult KelvaronSDK::setFixedDelay(uint32_t delayMs, KelvaronSDK_SettingsCallback callback,
                                                      void* context) {
  // The message holds a bare number without a unit. The millisecond unit exists only in the
  // parameter name, so any conversion has to happen before the call.
  return Set<KelvaronSDK_SettingsResult>(connection_.get(), "set_fixed_delay", Object("delay", delayMs), callback,
                                         context);
}

KelvaronSDK_SettingsResult KelvaronSDK::setOverflowThreshold(double mbps, KelvaronSDK_SettingsCallback callback,
                                                             void* context) {
  return Set<KelvaronSDK_SettingsResult>(connection_.get(), "set_overflow_threshold", Object("speed", mbps), callback,
                                         context);
}

KelvaronSDK_SettingsResult KelvaronSDK::setPriorityOverflowThreshold(double mbps, KelvaronSDK_SettingsCallback callback,
                                                                     void* context) {
  // Uses the same "speed" member as setOverflowThreshold, so the request name is the one thing
  // that tells the two thresholds apart.
  return Set<KelvaronSDK_SettingsResult>(connection_.get(), "set_priority_overflow_threshold", Object("speed", mbps),
                                         callback, context);
}

KelvaronSDK_SettingsResult KelvaronSDK::setMaxRedundantSends(uint32_t connections,
                                                             KelvaronSDK_SettingsCallback callback, void* context) {
  return Set<KelvaronSDK_SettingsResult>(connection_.get(), "set_max_redundant_sends",
                                         Object("max_redundant", connections), callback, context);
}

KelvaronSDK_SettingsResult KelvaronSDK::setMaximumConnectRetry(uint32_t seconds, KelvaronSDK_SettingsCallback callback,
                                                               void* context) {
  // Sent under the generic member "value", as the transport retry and the rotation time are. The
  // first two take seconds and the rotation takes minutes, and nothing is converted on the way.
  return Set<KelvaronSDK_SettingsResult>(connection_.get(), "set_maximum_connect_retry", Object("value", seconds),
                                         callback, context);
}

KelvaronSDK_SettingsResult KelvaronSDK::setMaximumTransportRetry(uint32_t seconds,
                                                                 KelvaronSDK_SettingsCallback callback, void* context) {
  return Set<KelvaronSDK_SettingsResult>(connection_.get(), "set_maximum_transport_retry", Object("value", seconds),
                                         callback, context);
}

KelvaronSDK_SettingsResult KelvaronSDK::setTransportRotationMinutes(uint32_t minutes,
                                                                    KelvaronSDK_SettingsCallback callback,
                                                                    void* context) {
  return Set<KelvaronSDK_SettingsResult>(connection_.get(), "set_transport_rotation_minutes",
                                         Object("value", minutes), callback, context);
}

// The driver goes as its number, unlike the other choices, which go as words.
KelvaronSDK_SettingsResult KelvaronSDK::setDriver(KelvaronSDK_Driver driver, KelvaronSDK_SettingsCallback callback,
                                                  void* context) {
  return Set<KelvaronSDK_SettingsResult>(connection_.get(), "set_driver", Object("driver", static_cast<int>(driver)),
                                         callback, context);
}

KelvaronSDK_PrivacySettingsResult KelvaronSDK::setResidentialProxyEnabled(
    bool enable, KelvaronSDK_PrivacySettingsCallback callback, void* context) {
  // The result type makes this wait for report_privacy_settings, although its neighbours here wait
  // for the connection settings report. Changing the type to match them would make it wait for the
  // wrong report.
  return Set<KelvaronSDK_PrivacySettingsResult>(connection_.get(), "set_residential_proxy_enabled",
                                                Object("enable", enable), callback, context);
}

// ---- Privacy ----

KelvaronSDK_PrivacySettingsResult KelvaronSDK::getPrivacySettings(KelvaronSDK_PrivacySettingsCallback callback,
                                                                  void* context) {
  return Get<KelvaronSDK_PrivacySettingsResult>(connection_.get(), "request_privacy_settings", callback, context);
}

KelvaronSDK_PrivacySettingsResult KelvaronSDK::setKillswitch(bool enable, KelvaronSDK_PrivacySettingsCallback callback,
                                                             void* context) {
  // Here the member repeats the name of the switch instead of "enable". The DNS and IP leak, DoH
  // and app analytics calls do the same, each with its own name.
  return Set<KelvaronSDK_PrivacySettingsResult>(connection_.get(), "set_privacy_killswitch",
                                                Object("killswitch", enable), callback, context);
}

KelvaronSDK_PrivacySettingsResult KelvaronSDK::setDNSLeakProtection(bool enable,
                                                                    KelvaronSDK_PrivacySettingsCallback callback,
                                                                    void* context) {
  return Set<KelvaronSDK_PrivacySettingsResult>(connection_.get(), "set_privacy_dnsleak", Object("dnsleak", enable),
                                                callback, context);
}

KelvaronSDK_PrivacySettingsResult KelvaronSDK::setIPLeakProtection(bool enable,
                                                                   KelvaronSDK_PrivacySettingsCallback callback,
                                                                   void* context) {
  return Set<KelvaronSDK_PrivacySettingsResult>(connection_.get(), "set_privacy_ipleak", Object("ipleak", enable),
                                                callback, context);
}

KelvaronSDK_PrivacySettingsResult KelvaronSDK::setRequestToDisableDoH(bool enable,
                                                                      KelvaronSDK_PrivacySettingsCallback callback,
                                                                      void* context) {
  return Set<KelvaronSDK_PrivacySettingsResult>(connection_.get(), "set_request_to_disable_doh",
                                                Object("request_to_disable_doh", enable), callback, context);
}

KelvaronSDK_PrivacySettingsResult KelvaronSDK::setAdvancedIspStats(bool enable,
                                                                   KelvaronSDK_PrivacySettingsCallback callback,
                                                                   void* context) {
  // The exception among the privacy switches, whose members otherwise carry the setting's name:
  // this request takes "enable".
  return Set<KelvaronSDK_PrivacySettingsResult>(connection_.get(), "set_advanced_isp_stats", Object("enable", enable),
                                                callback, context);
}

KelvaronSDK_PrivacySettingsResult KelvaronSDK::setAppAnalytics(bool enable,
                                                               KelvaronSDK_PrivacySettingsCallback callback,
                                                               void* context) {
  return Set<KelvaronSDK_PrivacySettingsResult>(connection_.get(), "set_privacy_app_analytics",
                                                Object("app_analytics", enable), callback, context);
}

KelvaronSDK_PrivacySettingsResult KelvaronSDK::setDNSServers(uint16_t count, const char (*addresses)[100],
                                                             KelvaronSDK_PrivacySettingsCallback callback,
                                                             void* context) {
  // Without this test TextSlots would read through the null pointer. A null array with count 0 is
  // accepted and sends an empty dns_addresses list.
  if (Unreadable(count, addresses)) return InvalidArgument<KelvaronSDK_PrivacySettingsResult>();
  // The addresses are sent as the caller's text without being parsed here, each cut to 99 bytes at
  // most by its 100-byte slot.
  return Set<KelvaronSDK_PrivacySettingsResult>(connection_.get(), "set_dns_servers",
                                                Object("dns_addresses", TextSlots(addresses, count, kMaxDnsServers)),
                                                callback, context);
}

// ---- Adapters ----

namespace {

// This unnamed namespace is the same one as at the top of the file, so the primary template can
// still be specialized here. It has to come before AdapterCall, the first user. There is no
// kReader because the adapters' reader also needs the statistics store.
template <>
struct Family<KelvaronSDK_AdaptersResult> {
  static constexpr char kReport[] = "report_networks";
};

// Every adapter call is answered with the whole list; its reader keeps
// each adapter's provider statistics in |store|.
KelvaronSDK_AdaptersResult AdapterCall(WebsocketImpl* connection, const std::shared_ptr<IspStatsStore>& store,
                                       const std::string& request, const Json::Value& payload, const Wait& wait,
                                       KelvaronSDK_AdaptersCallback callback, void* context) {
  // The shared pointer is captured by value, so the reader owns a share of the store. Captured by
  // reference, it would dangle if a subscription kept the reader after this call had returned.
  auto reader = [store](const std::string& name, const Json::Value& message, KelvaronSDK_AdaptersResult* record) {
    // Passes the store as a raw pointer for the length of this read. The adapter calls hand in the
    // same ispStats_, so their reports all work on one store.
    return readAdaptersReport(name, message, record, store.get());
  };
  // Goes past Send because the reader is built per call. Note the order of arguments: AdapterCall
  // takes the wait before the callback, SendWith takes it last.
  return SendWith<KelvaronSDK_AdaptersResult>(connection, request, payload, reader, callback, context, wait);
}

// {"network": adapter} plus |fields|.
Json::Value OnNetwork(const char* adapter, Json::Value fields = Json::Value(Json::objectValue)) {
  // Works on its own copy of the fields, so the caller's value stays as it was. The adapter must
  // be non-null, which callers test first. For "eth0" and {"priority": 100} the result is
  // {"network": "eth0", "priority": 100}.
  fields["network"] = adapter;
  return fields;
}

}  // namespace

KelvaronSDK_AdaptersResult KelvaronSDK::getAdapters(KelvaronSDK_AdaptersCallback callback, void* context) {
  // Passes a null payload, not an empty object, so the request goes out by name only.
  return AdapterCall(connection_.get(), ispStats_, "request_networks", Json::Value(), Subscription(), callback,
                     context);
}

KelvaronSDK_AdaptersResult KelvaronSDK::setConnectionPriorities(const char* adapter,
                                                                KelvaronSDK_ConnectionPriority priority,
                                                                KelvaronSDK_AdaptersCallback callback, void* context) {
  int wire = 0;
  // Also fills wire when both tests pass, so it must run before the payload is built. Priority 3
  // sets wire to 100; priority 5 or a null adapter returns here and nothing is sent.
  if (!adapter || !PriorityOnWire(priority, &wire)) return InvalidArgument<KelvaronSDK_AdaptersResult>();
  return AdapterCall(connection_.get(), ispStats_, "set_network_priority", OnNetwork(adapter, Object("priority", wire)),
                     OneShot("set_network_priority"), callback, context);
}

KelvaronSDK_AdaptersResult KelvaronSDK::setConnectionDirectionalMode(const char* adapter,
                                                                     KelvaronSDK_ConnectionDirectionalMode upload,
                                                                     KelvaronSDK_ConnectionDirectionalMode download,
                                                                     KelvaronSDK_AdaptersCallback callback,
                                                                     void* context) {
  if (!adapter) return InvalidArgument<KelvaronSDK_AdaptersResult>();
  Json::Value fields(Json::objectValue);
  // Both directions are always sent together, so a caller who wants to change one of them must
  // pass the current mode of the other.
  fields["upload"] = KelvaronSDK_directionalModeName(upload);
  fields["download"] = KelvaronSDK_directionalModeName(download);
  return AdapterCall(connection_.get(), ispStats_, "set_network_directional_modes", OnNetwork(adapter, fields),
                     OneShot("set_network_directional_modes"), callback, context);
}

// Takes download before upload, the reverse of setConnectionDirectionalMode. Both are int64_t, so
// the compiler does not notice swapped arguments.
KelvaronSDK_AdaptersResult KelvaronSDK::setConnectionRateLimit(const char* adapter, int64_t downloadBps,
                                                               int64_t uploadBps, KelvaronSDK_AdaptersCallback callback,
                                                               void* context) {
  if (!adapter) return InvalidArgument<KelvaronSDK_AdaptersResult>();
  Json::Value fields(Json::objectValue);
  // Json::Value has constructors for several number types. Where int64_t is not the very type
  // jsoncpp uses for its 64-bit integer, a bare value would be ambiguous, so the cast picks the
  // constructor.
  fields["downloadBps"] = Json::Int64(downloadBps);
  fields["uploadBps"] = Json::Int64(uploadBps);
  return AdapterCall(connection_.get(), ispStats_, "set_network_ratelimit", OnNetwork(adapter, fields),
                     OneShot("set_network_ratelimit"), callback, context);
}

KelvaronSDK_AdaptersResult KelvaronSDK::setAdapterMonthlyDataLimit(const char* adapter, int64_t limit, int64_t resetDay,
                                                                   KelvaronSDK_AdaptersCallback callback,
                                                                   void* context) {
  if (!adapter) return InvalidArgument<KelvaronSDK_AdaptersResult>();
  Json::Value fields(Json::objectValue);
  // The limit travels as "max" and the reset day beside it in the same message, so changing one of
  // them means sending both.
  fields["max"] = Json::Int64(limit);
  fields["resetDay"] = Json::Int64(resetDay);
  return AdapterCall(connection_.get(), ispStats_, "set_network_limit", OnNetwork(adapter, fields),
                     OneShot("set_network_limit"), callback, context);
}

KelvaronSDK_AdaptersResult KelvaronSDK::setAdapterMonthlyDataLimitUnlimited(const char* adapter,
                                                                            KelvaronSDK_AdaptersCallback callback) {
  // Sends max 0 and resetDay 0, the same message as setting a monthly limit of 0 directly. There
  // is no context parameter, so the context passed on is null. The setter does the check for a
  // null adapter.
  return setAdapterMonthlyDataLimit(adapter, 0, 0, callback, nullptr);
}

KelvaronSDK_AdaptersResult KelvaronSDK::setAdapterDailyDataLimit(const char* adapter, int64_t limit,
                                                                 KelvaronSDK_AdaptersCallback callback, void* context) {
  if (!adapter) return InvalidArgument<KelvaronSDK_AdaptersResult>();
  // The same shape as the monthly limit but without a reset day, and under its own request name,
  // so the two limits are set independently.
  return AdapterCall(connection_.get(), ispStats_, "set_network_daily_limit",
                     OnNetwork(adapter, Object("max", Json::Int64(limit))), OneShot("set_network_daily_limit"),
                     callback, context);
}

KelvaronSDK_AdaptersResult KelvaronSDK::setAdapterDailyDataLimitUnlimited(const char* adapter,
                                                                          KelvaronSDK_AdaptersCallback callback) {
  // Like the monthly form, this goes out as a limit of 0 with a null context, and the setter it
  // calls rejects a null adapter.
  return setAdapterDailyDataLimit(adapter, 0, callback, nullptr);
}

KelvaronSDK_AdaptersResult KelvaronSDK::addAdapterDailyDataLimitBoost(const char* adapter, int64_t bytes,
                                                                      KelvaronSDK_AdaptersCallback callback,
                                                                      void* context) {
  if (!adapter) return InvalidArgument<KelvaronSDK_AdaptersResult>();
  // The amount goes under "value", not under "max" as in the limit setters, and the request is a
  // separate one, so the message does not carry the daily limit itself.
  return AdapterCall(connection_.get(), ispStats_, "add_net_daily_limit_boost",
                     OnNetwork(adapter, Object("value", Json::Int64(bytes))), OneShot(""), callback, context);
}

KelvaronSDK_AdaptersResult KelvaronSDK::setAdapterOverlimitRatelimit(const char* adapter, int64_t bps,
                                                                     KelvaronSDK_AdaptersCallback callback,
                                                                     void* context) {
  if (!adapter) return InvalidArgument<KelvaronSDK_AdaptersResult>();
  // The request name is written twice, once to send and once to match settings errors. The two
  // texts must stay equal, or an error for this setting would no longer end the call.
  return AdapterCall(connection_.get(), ispStats_, "set_network_overlimit_rate",
                     OnNetwork(adapter, Object("bps", Json::Int64(bps))), OneShot("set_network_overlimit_rate"),
                     callback, context);
}

KelvaronSDK_AdaptersResult KelvaronSDK::resetAdapterUsage(const char* adapter, KelvaronSDK_AdaptersCallback callback,
                                                          void* context) {
  if (!adapter) return InvalidArgument<KelvaronSDK_AdaptersResult>();
  // This request names the adapter as "guid", not "network", so the payload is built with Object
  // instead of OnNetwork. removeAdapter does the same.
  return AdapterCall(connection_.get(), ispStats_, "reset_network_usage", Object("guid", adapter), OneShot(""),
                     callback, context);
}

KelvaronSDK_AdaptersResult KelvaronSDK::removeAdapter(const char* adapter, KelvaronSDK_AdaptersCallback callback,
                                                      void* context) {
  if (!adapter) return InvalidArgument<KelvaronSDK_AdaptersResult>();
  // Answered like the other adapter calls with the whole adapters report, so the returned record
  // describes the list and not just the adapter named here.
  return AdapterCall(connection_.get(), ispStats_, "remove_adapter", Object("guid", adapter), OneShot(""), callback,
                     context);
}

// ---- Captive portal and the service's exit ----

KelvaronSDK_Result KelvaronSDK::daemonExit() {
  // The braces zero the record, and this is what the caller gets back when the message has been
  // passed on.
  KelvaronSDK_Result head{};
  // Tested here because this call uses the connection directly, while the others hand the raw
  // pointer on to RunCall.
  if (!connection_) {
    setSdkError(head);
    return head;
  }
  // No report is awaited. The returned record says that the message was passed to the connection,
  // not that the service has exited.
  connection_->sendEmptyMessage("exit");
  return head;
}

KelvaronSDK_CaptivePortalCheckResult KelvaronSDK::checkForCaptivePortals(
    KelvaronSDK_CaptivePortalCheckCallback callback, void* context) {
  // The service probes every adapter first: longer than the usual wait.
  Wait wait = OneShot("");
  // Has to be set before Send, because SendWith copies the time limit into the event description
  // ahead of the wait.
  wait.timeoutMs = kCaptivePortalTimeoutMs;
  return Send<KelvaronSDK_CaptivePortalCheckResult>(connection_.get(), "check_captive_networks", Json::Value(),
                                                    callback, context, wait);
}

KelvaronSDK_CaptivePortalLoginResult KelvaronSDK::setCaptivePortalLoginMode(
    bool enable, const char* adapter, KelvaronSDK_CaptivePortalLoginCallback callback, void* context) {
  // An adapter is required just for switching on. Switching off with a null adapter is allowed,
  // and the message then has no "network" member.
  if (enable && !adapter) return InvalidArgument<KelvaronSDK_CaptivePortalLoginResult>();
  Json::Value payload = Object("enable", enable);
  if (adapter) payload["network"] = adapter;
  return Send<KelvaronSDK_CaptivePortalLoginResult>(connection_.get(), "set_cplogin_enable", payload, callback, context,
                                                    OneShot(""));
}

namespace {

// The list setters the local proxy, firewall and streaming families share.
template <typename T, size_t N>
T SetDomains(WebsocketImpl* c, const char* request, uint16_t count, const char (*domains)[N],
             ResultCallback<T> callback, void* context) {
  // Checked here once for the three families, so the public setters can pass their arguments
  // straight on. Count 0 with a null array is valid and sends an empty "domains" list.
  if (Unreadable(count, domains)) return InvalidArgument<T>();
  // Set uses the request both as the message and as the name to match in settings errors, so each
  // family's setter ends on an error about its own list.
  return Set<T>(c, request, Object("domains", TextSlots(domains, count, kMaxListItems)), callback, context);
}

// Address is deduced from the array, but key and family are passed by hand. Callers must keep the
// three in step: in_addr with AF_INET and "ipv4", in6_addr with AF_INET6 and "ipv6".
template <typename T, typename Address>
T SetAddresses(WebsocketImpl* c, const char* request, const char* key, int family, uint16_t count,
               const Address* addresses, ResultCallback<T> callback, void* context) {
  if (Unreadable(count, addresses)) return InvalidArgument<T>();
  return Set<T>(c, request, Object(key, AddressTexts(addresses, count, family)), callback, context);
}

template <typename T>
T SetPorts(WebsocketImpl* c, const char* request, uint16_t count, const KelvaronSDK_ProtocolPortPair* ports,
           ResultCallback<T> callback, void* context) {
  // PortList indexes the array without testing it, so the check has to stand before it. Entries
  // with a range are kept here, in contrast to the forwarded ports.
  if (Unreadable(count, ports)) return InvalidArgument<T>();
  return Set<T>(c, request, Object("ports", PortList(ports, count)), callback, context);
}

}  // namespace

// ---- Local proxy ----

KelvaronSDK_LocalProxySettingsResult KelvaronSDK::getLocalProxySettings(KelvaronSDK_LocalProxySettingsCallback callback,
                                                                        void* context) {
  return Get<KelvaronSDK_LocalProxySettingsResult>(connection_.get(), "request_localproxy_settings", callback, context);
}

KelvaronSDK_LocalProxySettingsResult KelvaronSDK::setLocalProxyEnabled(bool enable,
                                                                       KelvaronSDK_LocalProxySettingsCallback callback,
                                                                       void* context) {
  // The member is "enabled", as in the watchlist call further down. The result is the whole local
  // proxy record, not just this switch.
  return Set<KelvaronSDK_LocalProxySettingsResult>(connection_.get(), "set_localproxy_enabled",
                                                   Object("enabled", enable), callback, context);
}

KelvaronSDK_LocalProxySettingsResult KelvaronSDK::setLocalProxyGlobalDomainWatchlistEnable(
    bool enable, KelvaronSDK_LocalProxySettingsCallback callback, void* context) {
  // Neither the request nor its member follows the method's name: the watchlist switch travels as
  // "watchlistEnabled" in set_localproxy_bypass, so search for that text when tracing this call.
  return Set<KelvaronSDK_LocalProxySettingsResult>(connection_.get(), "set_localproxy_bypass",
                                                   Object("watchlistEnabled", enable), callback, context);
}

KelvaronSDK_LocalProxySettingsResult KelvaronSDK::setLocalProxyDomains(uint16_t count, const char (*domains)[50],
                                                                       KelvaronSDK_LocalProxySettingsCallback callback,
                                                                       void* context) {
  // The 50-byte slots limit a domain to 49 bytes. A longer name has to be refused or shortened by
  // the caller before it is put in the array.
  return SetDomains<KelvaronSDK_LocalProxySettingsResult>(connection_.get(), "set_localproxy_domains", count, domains,
                                                          callback, context);
}

KelvaronSDK_LocalProxySettingsResult KelvaronSDK::setLocalProxyIPv4(uint16_t count, const in_addr* addresses,
                                                                    KelvaronSDK_LocalProxySettingsCallback callback,
                                                                    void* context) {
  return SetAddresses<KelvaronSDK_LocalProxySettingsResult>(connection_.get(), "set_localproxy_ipv4", "ipv4", AF_INET,
                                                            count, addresses, callback, context);
}

KelvaronSDK_LocalProxySettingsResult KelvaronSDK::setLocalProxyIPv6(uint16_t count, const in6_addr* addresses,
                                                                    KelvaronSDK_LocalProxySettingsCallback callback,
                                                                    void* context) {
  return SetAddresses<KelvaronSDK_LocalProxySettingsResult>(connection_.get(), "set_localproxy_ipv6", "ipv6",
                                                            AF_INET6, count, addresses, callback, context);
}

KelvaronSDK_LocalProxySettingsResult KelvaronSDK::setLocalProxyPorts(uint16_t count,
                                                                     const KelvaronSDK_ProtocolPortPair* ports,
                                                                     KelvaronSDK_LocalProxySettingsCallback callback,
                                                                     void* context) {
  return SetPorts<KelvaronSDK_LocalProxySettingsResult>(connection_.get(), "set_localproxy_ports", count, ports, callback,
                                                        context);
}

KelvaronSDK_LocalProxySettingsResult KelvaronSDK::setLocalProxyDomainWatchlistEnable(
    const char* title, bool enable, KelvaronSDK_LocalProxySettingsCallback callback, void* context) {
  // The title is what tells one watchlist from another in the message, so it is required for
  // switching off as well as on. The global switch above takes no title.
  if (!title) return InvalidArgument<KelvaronSDK_LocalProxySettingsResult>();
  Json::Value payload(Json::objectValue);
  payload["title"] = title;
  payload["enabled"] = enable;
  return Send<KelvaronSDK_LocalProxySettingsResult>(connection_.get(), "set_localproxy_domainwatchlist_enable", payload,
                                                    callback, context, OneShot(""));
}

// ---- Firewall and streaming lists ----

KelvaronSDK_FirewallSettingsResult KelvaronSDK::getFirewallSettings(KelvaronSDK_FirewallSettingsCallback callback,
                                                                    void* context) {
  return Get<KelvaronSDK_FirewallSettingsResult>(connection_.get(), "request_firewall_settings", callback, context);
}

KelvaronSDK_FirewallSettingsResult KelvaronSDK::setFirewallMode(KelvaronSDK_FirewallMode mode,
                                                                KelvaronSDK_FirewallSettingsCallback callback,
                                                                void* context) {
  // The mode goes as the word from KelvaronSDK_firewallModeName, with no range check here, so a
  // new mode has to be known to that helper first.
  return Set<KelvaronSDK_FirewallSettingsResult>(connection_.get(), "set_firewall_mode",
                                                 Object("mode", KelvaronSDK_firewallModeName(mode)), callback, context);
}

KelvaronSDK_FirewallSettingsResult KelvaronSDK::setFirewallDomains(uint16_t count, const char (*domains)[50],
                                                                   KelvaronSDK_FirewallSettingsCallback callback,
                                                                   void* context) {
  // Sends the complete list as given, up to kMaxListItems entries. To add one domain, a caller
  // passes the existing ones again together with the new one.
  return SetDomains<KelvaronSDK_FirewallSettingsResult>(connection_.get(), "set_firewall_domains", count, domains,
                                                        callback, context);
}

KelvaronSDK_FirewallSettingsResult KelvaronSDK::setFirewallIPv4(uint16_t count, const in_addr* addresses,
                                                                KelvaronSDK_FirewallSettingsCallback callback,
                                                                void* context) {
  // IPv4 and IPv6 lists have separate requests, so a caller who wants to change both makes two
  // calls and gets a report for each.
  return SetAddresses<KelvaronSDK_FirewallSettingsResult>(connection_.get(), "set_firewall_ipv4", "ipv4", AF_INET,
                                                          count, addresses, callback, context);
}

KelvaronSDK_FirewallSettingsResult KelvaronSDK::setFirewallIPv6(uint16_t count, const in6_addr* addresses,
                                                                KelvaronSDK_FirewallSettingsCallback callback,
                                                                void* context) {
  return SetAddresses<KelvaronSDK_FirewallSettingsResult>(connection_.get(), "set_firewall_ipv6", "ipv6", AF_INET6,
                                                          count, addresses, callback, context);
}

KelvaronSDK_FirewallSettingsResult KelvaronSDK::setFirewallPorts(uint16_t count,
                                                                 const KelvaronSDK_ProtocolPortPair* ports,
                                                                 KelvaronSDK_FirewallSettingsCallback callback,
                                                                 void* context) {
  // A range stays one entry: protocol 0 with port 8000 and end 8010 is sent as "tcp", 8000 and
  // 8010, not as eleven ports.
  return SetPorts<KelvaronSDK_FirewallSettingsResult>(connection_.get(), "set_firewall_ports", count, ports, callback,
                                                      context);
}

KelvaronSDK_StreamingSettingsResult KelvaronSDK::getStreamingSettings(KelvaronSDK_StreamingSettingsCallback callback,
                                                                      void* context) {
  // The domain, address and port setters of this family wait for the same report this getter
  // reads, so they all return the same kind of record.
  return Get<KelvaronSDK_StreamingSettingsResult>(connection_.get(), "request_streaming_settings", callback, context);
}

KelvaronSDK_StreamingSettingsResult KelvaronSDK::setStreamingDomains(uint16_t count, const char (*domains)[50],
                                                                     KelvaronSDK_StreamingSettingsCallback callback,
                                                                     void* context) {
  // The result type and the request must name the same family. With another family's type this
  // would still compile, but it would wait for that family's report.
  return SetDomains<KelvaronSDK_StreamingSettingsResult>(connection_.get(), "set_streaming_domains", count, domains,
                                                         callback, context);
}

KelvaronSDK_StreamingSettingsResult KelvaronSDK::setStreamingIPv4(uint16_t count, const in_addr* addresses,
                                                                  KelvaronSDK_StreamingSettingsCallback callback,
                                                                  void* context) {
  return SetAddresses<KelvaronSDK_StreamingSettingsResult>(connection_.get(), "set_streaming_ipv4", "ipv4", AF_INET,
                                                           count, addresses, callback, context);
}

KelvaronSDK_StreamingSettingsResult KelvaronSDK::setStreamingIPv6(uint16_t count, const in6_addr* addresses,
                                                                  KelvaronSDK_StreamingSettingsCallback callback,
                                                                  void* context) {
  // The addresses are sent in inet_ntop's shortened form, so fifteen zero bytes followed by 1 go
  // out as "::1". A comparison with the caller's own spelling should compare addresses, not texts.
  return SetAddresses<KelvaronSDK_StreamingSettingsResult>(connection_.get(), "set_streaming_ipv6", "ipv6", AF_INET6,
                                                           count, addresses, callback, context);
}

KelvaronSDK_StreamingSettingsResult KelvaronSDK::setStreamingPorts(uint16_t count,
                                                                   const KelvaronSDK_ProtocolPortPair* ports,
                                                                   KelvaronSDK_StreamingSettingsCallback callback,
                                                                   void* context) {
  // Entries past kMaxListItems are dropped without an error, as in the other list setters, so a
  // caller with a longer list has to check its length first.
  return SetPorts<KelvaronSDK_StreamingSettingsResult>(connection_.get(), "set_streaming_ports", count, ports, callback,
                                                       context);
}

}  // namespace kelvaronsdk
