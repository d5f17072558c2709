/*
 * Declares the SDK object, its time limits and the process-wide product name. A program constructs
 * the object from an options record, makes calls on it from its threads and destroys it when they
 * are done; the calls share one WebsocketImpl. Results come back as records by value, and most
 * kinds of request also take a C callback with an opaque |context|. The members come in two rounds
 * of public and private sections: first the basic calls, statistics and sharing with the object's
 * state, then the settings families with their own helper and store.
 */
#ifndef SDK_KELVARONSDK_H_
#define SDK_KELVARONSDK_H_

#include <json/value.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sdk/kelvaron_sdk.h"
#include "sdk/records/settings_records.h"
#include "sdk/websocketimpl.h"

namespace kelvaronsdk {

// The object a client program makes to talk to the service: it owns the
// connection to the local API, announces the application's name, and
// renews the statistics subscription every 45 s while one is on (the
// service forgets it across its restarts).
//
// Threads: calls from any number of application threads; the connection's
// thread runs the callbacks; the keep-alive thread renews. |mutex_|
// (recursive: the keep-alive calls the subscription call while holding
// it) guards |statsSubscribed_| and |running_|, and is taken before the
// connection's send-queue lock.
class KelvaronSDK {
 public:
  // Milliseconds, like the other limits here, so 45 s. The loop looks at the clock about every 200
  // ms, so a renewal can come that much late.
  static constexpr int64_t kKeepAlivePeriodMs = 45000;
  // Covers one whole attempt in connectCombined, whichever connect call started it.
  static constexpr int64_t kConnectTimeoutMs = 60000;
  // Set in loginCombined, so password, token and automatic logins share it; logout does not use
  // it.
  static constexpr int64_t kLoginTimeoutMs = 60000;
  // Holds for disconnect as well, which goes through disconnectWithReason.
  static constexpr int64_t kDisconnectTimeoutMs = 10000;
  static constexpr int64_t kActivationCodeTimeoutMs = 30000;
  static constexpr int64_t kSpeedTestTimeoutMs = 60000;
  // 200000 ms is 3 minutes 20 seconds, the longest limit in this class.
  static constexpr int64_t kStreamTestTimeoutMs = 200000;
  static constexpr int64_t kLogReportTimeoutMs = 60000;
  static constexpr int64_t kShareReconnectTimeoutMs = 60000;
  static constexpr int64_t kPairRequestTimeoutMs = 70000;

  // Starts the keep-alive thread, which captures |this|, so the object has to stay at its address
  // until it is destroyed.
  explicit KelvaronSDK(const KelvaronSDK_Options& options);
  // Blocks until the keep-alive thread has ended. Application threads must have finished their
  // calls before this, as the connection and the mutex go away here.
  ~KelvaronSDK();
  // The thread, the mutex and the connection are tied to one object, so copying is ruled out.
  // Declaring these two also keeps the compiler from adding move operations.
  KelvaronSDK(const KelvaronSDK&) = delete;
  KelvaronSDK& operator=(const KelvaronSDK&) = delete;

  // Ends a subscription or pending asynchronous call; 0 and unknown ids
  // change nothing. Nothing is sent.
  void removeListener(uint64_t listenerId);

  // Works on two scopes: the message goes out on this object's connection, while the name in
  // localized texts changes for the whole process. The result does not tell how the service took
  // the name.
  KelvaronSDK_Result setAppName(const char* name);

  // What |context| points to stays the caller's and has to outlive the callbacks that use it. For
  // a subscription like this one, that means until the listener is removed.
  KelvaronSDK_StateResult getState(KelvaronSDK_StateCallback callback, void* context);
  // Asked once: unlike getState, it leaves no subscription behind.
  KelvaronSDK_VersionResult getVersion(KelvaronSDK_VersionCallback callback, void* context);
  // Takes the methods that need no location. The country and exact methods come back at once with
  // an SDK error in |result|; connectToCountry and the calls after it take a location. Values the
  // switch does not list connect as "auto".
  KelvaronSDK_ConnectResult connectWithMethod(KelvaronSDK_ConnectMethod method, KelvaronSDK_ConnectCallback callback,
                                              void* context);
  // A null country or city is refused before anything is sent, here and in the next three calls.
  // An empty text is not null and goes through.
  KelvaronSDK_ConnectResult connectToCountry(const char* country, KelvaronSDK_ConnectCallback callback, void* context);
  KelvaronSDK_ConnectResult connectToCity(const char* country, const char* city, KelvaronSDK_ConnectCallback callback,
                                          void* context);
  KelvaronSDK_ConnectResult connectToServer(const char* country, const char* city, int num,
                                            KelvaronSDK_ConnectCallback callback, void* context);
  // Has the same parameters as connectToServer, so a mix-up of the two compiles; they differ in
  // the text sent.
  KelvaronSDK_ConnectResult connectToExactServer(const char* country, const char* city, int num,
                                                 KelvaronSDK_ConnectCallback callback, void* context);
  KelvaronSDK_ConnectResult connectToProxy(KelvaronSDK_ConnectCallback callback, void* context);
  // Sends the same keyword as connectWithMethod does for KelvaronSDK_ConnectMethod_ignorelast.
  KelvaronSDK_ConnectResult connectIgnoreLast(KelvaronSDK_ConnectCallback callback, void* context);
  // |reason| may be null or empty and is then left out of the message.
  KelvaronSDK_StateResult disconnectWithReason(const char* reason, KelvaronSDK_StateCallback callback, void* context);
  KelvaronSDK_StateResult disconnect(KelvaronSDK_StateCallback callback, void* context);
  // Keeps listening after the first code, so end it with removeListener when codes are no longer
  // wanted.
  KelvaronSDK_ActivationCodeResult getActivationCode(KelvaronSDK_ActivationCodeCallback callback, void* context);
  // Neither text may be null. Logged in, connected and over limit all end the call, as does a
  // login error, so look at the returned state before assuming that a connection can be made.
  KelvaronSDK_StateResult login(const char* username, const char* password, KelvaronSDK_StateCallback callback,
                                void* context);
  KelvaronSDK_StateResult loginOAuth(const char* token, KelvaronSDK_StateCallback callback, void* context);
  // Sends the token as "update_oauth" instead of "login_oauth", then listens for the same outcomes
  // as a login.
  KelvaronSDK_StateResult refreshOAuthToken(const char* token, KelvaronSDK_StateCallback callback, void* context);
  // Needs no credentials: it first allows automatic accounts and then logs in with one.
  KelvaronSDK_StateResult loginAutoAccount(KelvaronSDK_StateCallback callback, void* context);
  // Ends on the logged-out state and, unlike the logins, does not listen for login errors.
  KelvaronSDK_StateResult logout(KelvaronSDK_StateCallback callback, void* context);
  // A subscription, so the callback also hears of later connected-server reports.
  // getAccountingData works the same way for its own report.
  KelvaronSDK_ConnectResult getConnectedServer(KelvaronSDK_ConnectCallback callback, void* context);
  KelvaronSDK_AccountingResult getAccountingData(KelvaronSDK_AccountingCallback callback, void* context);

  // The connection, for calls that programs add on top of the SDK's own.
  WebsocketImpl* connection() { return connection_.get(); }

  // ---- Statistics, diagnostics and network sharing ----
  // Queues "stat_subscribe" {"enable"[, "periods": at most 5]} and
  // remembers the choice for the keep-alive, which renews it without
  // periods. Does not wait.
  KelvaronSDK_Result subscribeStats(bool enable, uint8_t periodCount = 0, const uint32_t* periods = nullptr);
  // Gives the same record type as getHistoricConnectionStats, so one callback function can serve
  // both.
  KelvaronSDK_ConnectionStatsResult getConnectionStats(KelvaronSDK_ConnectionStatsCallback callback, void* context);
  // Needs a callback: one record per moment of the history.
  KelvaronSDK_ConnectionStatsResult getHistoricConnectionStats(KelvaronSDK_ConnectionStatsCallback callback,
                                                               void* context);
  KelvaronSDK_SessionStatsResult getSessionStats(KelvaronSDK_SessionStatsCallback callback, void* context);
  KelvaronSDK_StreamingStatsResult getStreamingStats(KelvaronSDK_StreamingStatsCallback callback, void* context);

  KelvaronSDK_LogSettingsResult getLogSettings(KelvaronSDK_LogSettingsCallback callback, void* context);
  // |settings| is passed by value, so the caller's own copy may change or go away once the call
  // has returned.
  KelvaronSDK_LogSettingsResult setDaemonLogSettings(KelvaronSDK_DaemonLogSettings settings,
                                                     KelvaronSDK_LogSettingsCallback callback, void* context);
  // Queues "erase_all_log_files"; does not wait.
  KelvaronSDK_Result eraseAllLogFiles();
  // The two test calls below deliver this same record type, so a callback shared among the three
  // cannot tell from the type which request it is hearing about.
  KelvaronSDK_SpeedTestResult getSpeedTestResults(KelvaronSDK_SpeedTestCallback callback, void* context);
  KelvaronSDK_SpeedTestResult startSpeedTest(const char* adapterId, KelvaronSDK_SpeedTestCallback callback,
                                             void* context);
  KelvaronSDK_SpeedTestResult startStreamTest(const char* adapterId, KelvaronSDK_SpeedTestCallback callback,
                                              void* context);
  // |fileName| must name an existing regular file; the service gets its
  // absolute canonical path.
  KelvaronSDK_LogReportResult sendLogReport(const char* email, const char* message, const char* fileName,
                                            KelvaronSDK_LogReportCallback callback, void* context);

  // The calls down to setNetworkSharingAlwaysOnDiscovery answer with this same settings record.
  KelvaronSDK_NetworkSharingSettingsResult getNetworkSharingSettings(KelvaronSDK_NetworkSharingSettingsCallback callback,
                                                                     void* context);
  KelvaronSDK_NetworkSharingSettingsResult setNetworkSharingClientEnabled(
      bool enabled, KelvaronSDK_NetworkSharingSettingsCallback callback, void* context);
  // The host side is not offered here: 3844 at once, nothing sent.
  KelvaronSDK_NetworkSharingSettingsResult setNetworkSharingHostUnsupported();
  KelvaronSDK_NetworkSharingSettingsResult setNetworkSharingDisplayName(
      const char* name, KelvaronSDK_NetworkSharingSettingsCallback callback, void* context);
  // |behavior| is a plain int32_t, as in setNetworkSharingAutoPairBehavior, so the compiler does
  // not catch a value meant for the other call.
  KelvaronSDK_NetworkSharingSettingsResult setNetworkSharingPairRequestBehavior(
      int32_t behavior, KelvaronSDK_NetworkSharingSettingsCallback callback, void* context);
  KelvaronSDK_NetworkSharingSettingsResult setNetworkSharingAutoPairBehavior(
      int32_t behavior, KelvaronSDK_NetworkSharingSettingsCallback callback, void* context);
  KelvaronSDK_NetworkSharingSettingsResult setNetworkSharingAlwaysOnDiscovery(
      bool enabled, KelvaronSDK_NetworkSharingSettingsCallback callback, void* context);
  KelvaronSDK_NetworkSharingAvailableSharesResult getNetworkSharesAvailable(
      KelvaronSDK_NetworkSharingAvailableSharesCallback callback, void* context);
  // |request|: "set_networksharing_peer_auto_reconnect", "..._allow_as_host"
  // or "..._allow_as_client".
  KelvaronSDK_NetworkSharingAvailableSharesResult setNetworkSharingPeerPermission(
      const std::string& request, const char* uuid, bool allow,
      KelvaronSDK_NetworkSharingAvailableSharesCallback callback, void* context);
  // Shares its callback type with the allow, unpair and listen calls, so one function can follow a
  // pairing from its request to its end.
  KelvaronSDK_NetworkSharingPairResult requestNetworkSharingPair(const char* uuid,
                                                                 KelvaronSDK_NetworkSharingPairCallback callback,
                                                                 void* context);
  // |allow| carries the answer, so accepting and refusing are one call.
  KelvaronSDK_NetworkSharingPairResult allowNetworkSharingPair(const char* uuid, bool allow,
                                                               KelvaronSDK_NetworkSharingPairCallback callback,
                                                               void* context);
  KelvaronSDK_NetworkSharingPairResult unpairNetworkSharingPeer(const char* uuid,
                                                                KelvaronSDK_NetworkSharingPairCallback callback,
                                                                void* context);
  // |report|: "report_networkshare_auth_request" or
  // "report_networksharing_new_peer_available"; a callback is required.
  KelvaronSDK_NetworkSharingPairResult listenForPairReport(const std::string& report,
                                                           KelvaronSDK_NetworkSharingPairCallback callback,
                                                           void* context);
  // Refused (3842, nothing sent) unless the code decodes to a JSON object
  // naming the peer; the code itself is sent as given.
  KelvaronSDK_NetworkSharingConnectionResult connectToNetworkShareViaConnectCode(
      const char* connectCode, KelvaronSDK_NetworkSharingConnectionCallback callback, void* context);
  // Names the peer by |uuid|, where the call above takes a connect code; both deliver the same
  // connection record.
  KelvaronSDK_NetworkSharingConnectionResult reconnectToNetworkShare(
      const char* uuid, KelvaronSDK_NetworkSharingConnectionCallback callback, void* context);
  // Names no peer, so a callback has to find out from the record whose status changed.
  KelvaronSDK_NetworkSharingConnectionResult listenForNetworkSharePeerStatusChange(
      KelvaronSDK_NetworkSharingConnectionCallback callback, void* context);
  KelvaronSDK_NetworkSharingDiscoveryResult startNetworkSharingDiscovery(
      KelvaronSDK_NetworkSharingDiscoveryCallback callback, void* context);
  KelvaronSDK_NetworkSharingDiscoveryResult getNetworkSharingDiscovery(
      KelvaronSDK_NetworkSharingDiscoveryCallback callback, void* context);

  KelvaronSDK_TrafficRulesResult getTrafficRules(KelvaronSDK_TrafficRulesCallback callback, void* context);
  // |rules|: JSON text of an array of rule changes; 3842 for anything else.
  KelvaronSDK_TrafficRulesResult setTrafficRules(const char* rules, KelvaronSDK_TrafficRulesCallback callback,
                                                 void* context);
  // |domains| points to |count| rows of 50 bytes, so row 2 starts at byte 100 and a
  // zero-terminated name has at most 49 characters. An array of char pointers has another layout
  // and does not compile here. |count| is 16 bits wide: 65536 would arrive as 0.
  KelvaronSDK_TrafficRulesResult setFixedDelayDomains(uint16_t count, const char (*domains)[50], int32_t change,
                                                      KelvaronSDK_TrafficRulesCallback callback, void* context);
  // The addresses are text in rows of 46 bytes, not the binary in_addr values that the proxy,
  // firewall and streaming lists take. Row 2 starts at byte 92.
  KelvaronSDK_TrafficRulesResult setFixedDelayIPs(uint16_t count, const char (*addresses)[46], int32_t change,
                                                  KelvaronSDK_TrafficRulesCallback callback, void* context);
  // |ports| points to |count| consecutive pairs; a single pair can be passed by its address with
  // |count| 1.
  KelvaronSDK_TrafficRulesResult setFixedDelayPorts(uint16_t count, const KelvaronSDK_ProtocolPortPair* ports,
                                                    int32_t change, KelvaronSDK_TrafficRulesCallback callback,
                                                    void* context);
  // Has the same signature as setFixedDelayPorts, so exchanging the two compiles without
  // complaint.
  KelvaronSDK_TrafficRulesResult setResidentialProxyPorts(uint16_t count, const KelvaronSDK_ProtocolPortPair* ports,
                                                          int32_t change, KelvaronSDK_TrafficRulesCallback callback,
                                                          void* context);
  KelvaronSDK_DscpSettingsResult getDscpSettings(KelvaronSDK_DscpSettingsCallback callback, void* context);
  KelvaronSDK_SystemDataResult getSystemData(KelvaronSDK_SystemDataCallback callback, void* context);
  KelvaronSDK_DisconnectEventResult getLastDisconnectEvent(KelvaronSDK_DisconnectEventCallback callback,
                                                           void* context);

  // Has the same parameters as setSafeBrowsingConfig, so the name alone shows which request is
  // meant.
  KelvaronSDK_SafeBrowsingResult initSafeBrowsing(const char* config, KelvaronSDK_SafeBrowsingCallback callback,
                                                  void* context);
  KelvaronSDK_SafeBrowsingResult setSafeBrowsingConfig(const char* config, KelvaronSDK_SafeBrowsingCallback callback,
                                                       void* context);
  KelvaronSDK_SafeBrowsingResult setSafeBrowsingEnabled(bool enabled, KelvaronSDK_SafeBrowsingCallback callback,
                                                        void* context);
  // |level| and the |networkOverride| of the next call are both bare int32_t values, so the
  // compiler cannot tell one scale from the other.
  KelvaronSDK_SafeBrowsingResult setSafeBrowsingLogLevel(int32_t level, KelvaronSDK_SafeBrowsingCallback callback,
                                                         void* context);
  KelvaronSDK_SafeBrowsingResult setSafeBrowsingSafeNetworkOverride(int32_t networkOverride,
                                                                    KelvaronSDK_SafeBrowsingCallback callback,
                                                                    void* context);
  KelvaronSDK_SafeBrowsingResult refreshSafeBrowsingToken(const char* token, KelvaronSDK_SafeBrowsingCallback callback,
                                                          void* context);
  // Here and in sendSafeBrowsingReport the callback and its context come before the plain
  // arguments. |delay| and |timeout| have the same type, so swapped values compile silently.
  KelvaronSDK_SafeBrowsingResult reportSafeBrowsingHomeNetwork(KelvaronSDK_SafeBrowsingCallback callback,
                                                               void* context, uint32_t retries, uint64_t delay,
                                                               uint64_t timeout);
  KelvaronSDK_SafeBrowsingResult sendSafeBrowsingReport(KelvaronSDK_SafeBrowsingCallback callback, void* context,
                                                        uint32_t retries, uint64_t delay, uint64_t timeout);
  // Whole seconds, so five minutes is 300, not 300000 as it would be for the millisecond limits of
  // this class.
  KelvaronSDK_SafeBrowsingResult setSafeBrowsingAutoReport(bool enabled, uint32_t intervalSeconds,
                                                           KelvaronSDK_SafeBrowsingCallback callback, void* context);
  KelvaronSDK_SafeBrowsingResult getSafeBrowsing(KelvaronSDK_SafeBrowsingCallback callback, void* context);
  KelvaronSDK_SafeBrowsingStatsResult getSafeBrowsingStats(KelvaronSDK_SafeBrowsingStatsCallback callback,
                                                           void* context);
  // Errors and blocks have separate callback types, so a program that wants both registers two
  // listeners.
  KelvaronSDK_SafeBrowsingErrorResult listenForSafeBrowsingError(KelvaronSDK_SafeBrowsingErrorCallback callback,
                                                                 void* context);
  KelvaronSDK_SafeBrowsingBlockResult listenForSafeBrowsingBlock(KelvaronSDK_SafeBrowsingBlockCallback callback,
                                                                 void* context);
  // ---- end of statistics, diagnostics and network sharing ----

  WebsocketImpl* connectionForTesting() { return connection_.get(); }

 private:
  // |server| is the finished text for the message, a keyword or an already joined location.
  // Callers check their pointers before they build it.
  KelvaronSDK_ConnectResult connectCombined(const std::string& server, KelvaronSDK_ConnectCallback callback,
                                            void* context);
  // |description| is changed in place: it must already hold the login messages, and it gets the
  // outcome events and the timeout here. Use a fresh one for each login, or the events pile up.
  KelvaronSDK_StateResult loginCombined(EventDescription& description, KelvaronSDK_StateCallback callback,
                                        void* context);
  // Body of |keepAliveThread_|; it returns only once |running_| is false.
  void keepAliveLoop();

  // The name from the options; later setAppName calls do not update it. Zero-filled, so the first
  // character tells whether a name was copied in. 32 bytes hold 31 characters and the terminating
  // zero.
  char appName_[32] = {};
  // Made in the constructor and released in the destructor. The calls pass it on as a plain
  // pointer and take no share in owning it.
  std::unique_ptr<WebsocketImpl> connection_;
  // The connect, login and state calls do not take it, so a long wait in one of them does not hold
  // up the keep-alive.
  std::recursive_mutex mutex_;
  // The _any kind is needed because std::condition_variable works only with a lock on a plain
  // std::mutex, and |mutex_| is recursive.
  std::condition_variable_any keepAliveCondition_;
  // Starts false, so the keep-alive sends nothing until a program subscribes.
  bool statsSubscribed_ = false;
  // Turns true just before the thread starts and false in the destructor, which is the thread's
  // only signal to end.
  bool running_ = false;
  // Empty until the constructor's body assigns it, by which time the members declared further down
  // exist too. It has to be joined before its own destructor runs, or std::terminate is called.
  std::thread keepAliveThread_;

  // ---- Settings families: directory, adapters, connect method, connection
  // settings and tuning, privacy, adapter settings, server settings,
  // captive portal and exit, local proxy, firewall and streaming lists
  // (kelvaronsdk_settings.cc). ----
 public:
  // 30 s, in milliseconds like the limits above.
  static constexpr int64_t kCaptivePortalTimeoutMs = 30000;

  // Has the same callback type as updateDirectory, so a program can move between the two without a
  // second function.
  KelvaronSDK_DirectoryResult getDirectory(KelvaronSDK_DirectoryCallback callback, void* context);
  KelvaronSDK_DirectoryResult updateDirectory(KelvaronSDK_DirectoryCallback callback, void* context);
  KelvaronSDK_DirectorySettingsResult getDirectorySettings(KelvaronSDK_DirectorySettingsCallback callback,
                                                           void* context);
  // Setting and resetting are separate calls that answer with the same record; the reset takes no
  // text.
  KelvaronSDK_DirectorySettingsResult setDirectoryDomain(const char* domain,
                                                         KelvaronSDK_DirectorySettingsCallback callback, void* context);
  KelvaronSDK_DirectorySettingsResult resetDirectoryDomain(KelvaronSDK_DirectorySettingsCallback callback,
                                                           void* context);
  KelvaronSDK_DirectorySettingsResult setDirectoryGatewayURI(const char* uri,
                                                             KelvaronSDK_DirectorySettingsCallback callback,
                                                             void* context);
  KelvaronSDK_DirectorySettingsResult resetDirectoryGatewayURI(KelvaronSDK_DirectorySettingsCallback callback,
                                                               void* context);
  KelvaronSDK_DirectorySettingsResult setEnableEsni(bool enable, KelvaronSDK_DirectorySettingsCallback callback,
                                                    void* context);

  KelvaronSDK_ServerSettingsResult getServerSettings(KelvaronSDK_ServerSettingsCallback callback, void* context);
  // Takes the same enumeration as connectWithMethod but answers with the server settings, not with
  // a connection.
  KelvaronSDK_ServerSettingsResult setConnectMethod(KelvaronSDK_ConnectMethod method,
                                                    KelvaronSDK_ServerSettingsCallback callback, void* context);
  // The location comes as text of its own, since the enumeration in setConnectMethod has no room
  // for one.
  KelvaronSDK_ServerSettingsResult setConnectMethodCountry(const char* country,
                                                           KelvaronSDK_ServerSettingsCallback callback, void* context);
  KelvaronSDK_ServerSettingsResult setConnectMethodCity(const char* country, const char* city,
                                                        KelvaronSDK_ServerSettingsCallback callback, void* context);
  KelvaronSDK_ServerSettingsResult setConnectMethodServer(const char* country, const char* city, int num,
                                                          KelvaronSDK_ServerSettingsCallback callback, void* context);
  // Same parameters as setConnectMethodServer, so take care which of the two is called.
  KelvaronSDK_ServerSettingsResult setConnectMethodExactServer(const char* country, const char* city, int num,
                                                               KelvaronSDK_ServerSettingsCallback callback,
                                                               void* context);

  // The setters down to setDriver answer with this same record, so one callback can keep a
  // program's view of the settings current.
  KelvaronSDK_SettingsResult getSettings(KelvaronSDK_SettingsCallback callback, void* context);
  KelvaronSDK_SettingsResult setEnableDefaultRoute(bool enable, KelvaronSDK_SettingsCallback callback, void* context);
  KelvaronSDK_SettingsResult setJumboPackets(bool enable, KelvaronSDK_SettingsCallback callback, void* context);
  KelvaronSDK_SettingsResult setTunnelEncrypted(bool enable, KelvaronSDK_SettingsCallback callback, void* context);
  KelvaronSDK_SettingsResult setPacketAggregation(bool enable, KelvaronSDK_SettingsCallback callback, void* context);
  KelvaronSDK_SettingsResult setHeaderCompression(bool enable, KelvaronSDK_SettingsCallback callback, void* context);
  // Bonding and transport modes are separate enumerations; C++ does not convert one to the other,
  // so a mix-up with setConnectionTransportMode fails to compile.
  KelvaronSDK_SettingsResult setMode(KelvaronSDK_BondingMode mode, KelvaronSDK_SettingsCallback callback,
                                     void* context);
  KelvaronSDK_SettingsResult setStartupConnect(bool connect, KelvaronSDK_SettingsCallback callback, void* context);
  KelvaronSDK_SettingsResult setConnectionTransportMode(KelvaronSDK_TransportMode mode,
                                                        KelvaronSDK_SettingsCallback callback, void* context);
  KelvaronSDK_SettingsResult setTcpCca(KelvaronSDK_TcpCca cca, KelvaronSDK_SettingsCallback callback, void* context);
  // Upload comes first here, while setConnectionRateLimit takes the download first. Both arguments
  // are ints, so a swap goes unnoticed.
  KelvaronSDK_SettingsResult setTargetNumberOfConnections(int upload, int download,
                                                          KelvaronSDK_SettingsCallback callback, void* context);
  // |ports| and |destinations| run in parallel under the one |count|: entry i of one belongs to
  // entry i of the other, so with |count| 2 both need two entries.
  KelvaronSDK_SettingsResult setForwardPortsWithDestination(uint16_t count, const KelvaronSDK_ProtocolPortPair* ports,
                                                            const char (*destinations)[46],
                                                            KelvaronSDK_SettingsCallback callback, void* context);
  // |subnets| points to |count| consecutive records; 16 bits allow at most 65535.
  KelvaronSDK_SettingsResult setDownstreamSubnets(uint16_t count, const KelvaronSDK_Subnet* subnets,
                                                  KelvaronSDK_SettingsCallback callback, void* context);
  // Concerns the one |adapter| named, while setTunnelEncrypted names none.
  KelvaronSDK_SettingsResult setConnectionEncryption(const char* adapter, bool enable,
                                                     KelvaronSDK_SettingsCallback callback, void* context);
  // Unsigned milliseconds: a negative argument is converted, so -1 arrives as 4294967295.
  KelvaronSDK_SettingsResult setFixedDelay(uint32_t delayMs, KelvaronSDK_SettingsCallback callback, void* context);
  // A double, so fractions such as 2.5 can be given. The unit differs from that of
  // setConnectionRateLimit, so values cannot be carried over as they are.
  KelvaronSDK_SettingsResult setOverflowThreshold(double mbps, KelvaronSDK_SettingsCallback callback, void* context);
  KelvaronSDK_SettingsResult setPriorityOverflowThreshold(double mbps, KelvaronSDK_SettingsCallback callback,
                                                          void* context);
  KelvaronSDK_SettingsResult setMaxRedundantSends(uint32_t connections, KelvaronSDK_SettingsCallback callback,
                                                  void* context);
  // Seconds here and in setMaximumTransportRetry, but minutes in setTransportRotationMinutes: 120
  // s is 120 in the first two and 2 in the last.
  KelvaronSDK_SettingsResult setMaximumConnectRetry(uint32_t seconds, KelvaronSDK_SettingsCallback callback,
                                                    void* context);
  KelvaronSDK_SettingsResult setMaximumTransportRetry(uint32_t seconds, KelvaronSDK_SettingsCallback callback,
                                                      void* context);
  KelvaronSDK_SettingsResult setTransportRotationMinutes(uint32_t minutes, KelvaronSDK_SettingsCallback callback,
                                                         void* context);
  KelvaronSDK_SettingsResult setDriver(KelvaronSDK_Driver driver, KelvaronSDK_SettingsCallback callback,
                                       void* context);
  // Answers with the privacy settings, so it takes the privacy callback and not the one its
  // neighbours above use.
  KelvaronSDK_PrivacySettingsResult setResidentialProxyEnabled(bool enable,
                                                               KelvaronSDK_PrivacySettingsCallback callback,
                                                               void* context);

  // The privacy setters below answer with this same record.
  KelvaronSDK_PrivacySettingsResult getPrivacySettings(KelvaronSDK_PrivacySettingsCallback callback, void* context);
  KelvaronSDK_PrivacySettingsResult setKillswitch(bool enable, KelvaronSDK_PrivacySettingsCallback callback,
                                                  void* context);
  KelvaronSDK_PrivacySettingsResult setDNSLeakProtection(bool enable, KelvaronSDK_PrivacySettingsCallback callback,
                                                         void* context);
  KelvaronSDK_PrivacySettingsResult setIPLeakProtection(bool enable, KelvaronSDK_PrivacySettingsCallback callback,
                                                        void* context);
  KelvaronSDK_PrivacySettingsResult setRequestToDisableDoH(bool enable, KelvaronSDK_PrivacySettingsCallback callback,
                                                           void* context);
  KelvaronSDK_PrivacySettingsResult setAdvancedIspStats(bool enable, KelvaronSDK_PrivacySettingsCallback callback,
                                                        void* context);
  KelvaronSDK_PrivacySettingsResult setAppAnalytics(bool enable, KelvaronSDK_PrivacySettingsCallback callback,
                                                    void* context);
  // Server addresses are text in rows of 100 bytes, twice as wide as the domain rows. The width is
  // part of the parameter's type, so a buffer with 50-byte rows does not compile.
  KelvaronSDK_PrivacySettingsResult setDNSServers(uint16_t count, const char (*addresses)[100],
                                                  KelvaronSDK_PrivacySettingsCallback callback, void* context);

  // The calls down to removeAdapter deliver this record type too, so one callback can follow the
  // adapters through those changes.
  KelvaronSDK_AdaptersResult getAdapters(KelvaronSDK_AdaptersCallback callback, void* context);
  KelvaronSDK_AdaptersResult setConnectionPriorities(const char* adapter, KelvaronSDK_ConnectionPriority priority,
                                                     KelvaronSDK_AdaptersCallback callback, void* context);
  // Upload before download. Both have the same type, so the compiler does not notice a swap.
  KelvaronSDK_AdaptersResult setConnectionDirectionalMode(const char* adapter,
                                                          KelvaronSDK_ConnectionDirectionalMode upload,
                                                          KelvaronSDK_ConnectionDirectionalMode download,
                                                          KelvaronSDK_AdaptersCallback callback, void* context);
  // Download before upload, the reverse of the call above. The values are 64-bit, so rates beyond
  // 2147483647 fit.
  KelvaronSDK_AdaptersResult setConnectionRateLimit(const char* adapter, int64_t downloadBps, int64_t uploadBps,
                                                    KelvaronSDK_AdaptersCallback callback, void* context);
  // The limit comes first, then the reset day. Both are int64_t, so a swap compiles.
  KelvaronSDK_AdaptersResult setAdapterMonthlyDataLimit(const char* adapter, int64_t limit, int64_t resetDay,
                                                        KelvaronSDK_AdaptersCallback callback, void* context);
  // Needs no amount. There is no |context| either, unlike in the neighbouring calls, so a callback
  // that needs state has to reach it some other way. The daily counterpart has the same shape.
  KelvaronSDK_AdaptersResult setAdapterMonthlyDataLimitUnlimited(const char* adapter,
                                                                 KelvaronSDK_AdaptersCallback callback);
  KelvaronSDK_AdaptersResult setAdapterDailyDataLimit(const char* adapter, int64_t limit,
                                                      KelvaronSDK_AdaptersCallback callback, void* context);
  KelvaronSDK_AdaptersResult setAdapterDailyDataLimitUnlimited(const char* adapter,
                                                               KelvaronSDK_AdaptersCallback callback);
  // |bytes| is an amount added to the daily limit, not a new limit; setAdapterDailyDataLimit sets
  // that.
  KelvaronSDK_AdaptersResult addAdapterDailyDataLimitBoost(const char* adapter, int64_t bytes,
                                                           KelvaronSDK_AdaptersCallback callback, void* context);
  KelvaronSDK_AdaptersResult setAdapterOverlimitRatelimit(const char* adapter, int64_t bps,
                                                          KelvaronSDK_AdaptersCallback callback, void* context);
  KelvaronSDK_AdaptersResult resetAdapterUsage(const char* adapter, KelvaronSDK_AdaptersCallback callback,
                                               void* context);
  KelvaronSDK_AdaptersResult removeAdapter(const char* adapter, KelvaronSDK_AdaptersCallback callback, void* context);

  // Takes no callback, so the plain result is all the caller gets, as with setAppName.
  KelvaronSDK_Result daemonExit();
  KelvaronSDK_CaptivePortalCheckResult checkForCaptivePortals(KelvaronSDK_CaptivePortalCheckCallback callback,
                                                              void* context);
  // |enable| both enters and leaves the login mode, each time for the |adapter| named.
  KelvaronSDK_CaptivePortalLoginResult setCaptivePortalLoginMode(bool enable, const char* adapter,
                                                                 KelvaronSDK_CaptivePortalLoginCallback callback,
                                                                 void* context);

  KelvaronSDK_LocalProxySettingsResult getLocalProxySettings(KelvaronSDK_LocalProxySettingsCallback callback,
                                                             void* context);
  KelvaronSDK_LocalProxySettingsResult setLocalProxyEnabled(bool enable,
                                                            KelvaronSDK_LocalProxySettingsCallback callback,
                                                            void* context);
  // Names no list, while setLocalProxyDomainWatchlistEnable below picks one watchlist by its
  // |title|.
  KelvaronSDK_LocalProxySettingsResult setLocalProxyGlobalDomainWatchlistEnable(
      bool enable, KelvaronSDK_LocalProxySettingsCallback callback, void* context);
  // Rows of 50 bytes, laid out as in setFixedDelayDomains.
  KelvaronSDK_LocalProxySettingsResult setLocalProxyDomains(uint16_t count, const char (*domains)[50],
                                                            KelvaronSDK_LocalProxySettingsCallback callback,
                                                            void* context);
  // Binary addresses in network byte order, 4 bytes each, so three take 12 bytes. Text has to be
  // converted first, for instance with inet_pton.
  KelvaronSDK_LocalProxySettingsResult setLocalProxyIPv4(uint16_t count, const in_addr* addresses,
                                                         KelvaronSDK_LocalProxySettingsCallback callback,
                                                         void* context);
  // An in6_addr is the bare 16 bytes with no scope, so the interface of a link-local address
  // cannot be given.
  KelvaronSDK_LocalProxySettingsResult setLocalProxyIPv6(uint16_t count, const in6_addr* addresses,
                                                         KelvaronSDK_LocalProxySettingsCallback callback,
                                                         void* context);
  KelvaronSDK_LocalProxySettingsResult setLocalProxyPorts(uint16_t count, const KelvaronSDK_ProtocolPortPair* ports,
                                                          KelvaronSDK_LocalProxySettingsCallback callback,
                                                          void* context);
  KelvaronSDK_LocalProxySettingsResult setLocalProxyDomainWatchlistEnable(
      const char* title, bool enable, KelvaronSDK_LocalProxySettingsCallback callback, void* context);

  KelvaronSDK_FirewallSettingsResult getFirewallSettings(KelvaronSDK_FirewallSettingsCallback callback,
                                                         void* context);
  // The mode and the lists are set by separate calls, so a program that changes both sends two
  // requests and may see the settings in between.
  KelvaronSDK_FirewallSettingsResult setFirewallMode(KelvaronSDK_FirewallMode mode,
                                                     KelvaronSDK_FirewallSettingsCallback callback, void* context);
  // The firewall lists take the same shapes as the local proxy ones: 50-byte rows for domains,
  // binary addresses, and pairs for ports.
  KelvaronSDK_FirewallSettingsResult setFirewallDomains(uint16_t count, const char (*domains)[50],
                                                        KelvaronSDK_FirewallSettingsCallback callback, void* context);
  KelvaronSDK_FirewallSettingsResult setFirewallIPv4(uint16_t count, const in_addr* addresses,
                                                     KelvaronSDK_FirewallSettingsCallback callback, void* context);
  KelvaronSDK_FirewallSettingsResult setFirewallIPv6(uint16_t count, const in6_addr* addresses,
                                                     KelvaronSDK_FirewallSettingsCallback callback, void* context);
  KelvaronSDK_FirewallSettingsResult setFirewallPorts(uint16_t count, const KelvaronSDK_ProtocolPortPair* ports,
                                                      KelvaronSDK_FirewallSettingsCallback callback, void* context);

  // The streaming setters below answer with this record as well.
  KelvaronSDK_StreamingSettingsResult getStreamingSettings(KelvaronSDK_StreamingSettingsCallback callback,
                                                           void* context);
  KelvaronSDK_StreamingSettingsResult setStreamingDomains(uint16_t count, const char (*domains)[50],
                                                          KelvaronSDK_StreamingSettingsCallback callback,
                                                          void* context);
  KelvaronSDK_StreamingSettingsResult setStreamingIPv4(uint16_t count, const in_addr* addresses,
                                                       KelvaronSDK_StreamingSettingsCallback callback, void* context);
  KelvaronSDK_StreamingSettingsResult setStreamingIPv6(uint16_t count, const in6_addr* addresses,
                                                       KelvaronSDK_StreamingSettingsCallback callback, void* context);
  // An entry pairs a protocol with a port, so one port number can be listed under two protocols.
  KelvaronSDK_StreamingSettingsResult setStreamingPorts(uint16_t count, const KelvaronSDK_ProtocolPortPair* ports,
                                                        KelvaronSDK_StreamingSettingsCallback callback,
                                                        void* context);

 private:
  // Takes the method and the location as two texts, where connectCombined gets a single one. Both
  // have the same type, so their order matters.
  KelvaronSDK_ServerSettingsResult setConnectMethodCombined(const std::string& method, const std::string& location,
                                                            KelvaronSDK_ServerSettingsCallback callback,
                                                            void* context);
  // The adapters' newest provider statistics; shared with the listeners
  // that fill it, so it outlives any report still being read.
  std::shared_ptr<IspStatsStore> ispStats_ = std::make_shared<IspStatsStore>();
};

// The process-wide product name that localized texts substitute; the
// application's name once one is set.
std::string productName();

}  // namespace kelvaronsdk

#endif  // SDK_KELVARONSDK_H_
