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
  static constexpr int64_t kKeepAlivePeriodMs = 45000;
  static constexpr int64_t kConnectTimeoutMs = 60000;
  static constexpr int64_t kLoginTimeoutMs = 60000;
  static constexpr int64_t kDisconnectTimeoutMs = 10000;
  static constexpr int64_t kActivationCodeTimeoutMs = 30000;

  explicit KelvaronSDK(const KelvaronSDK_Options& options);
  ~KelvaronSDK();
  KelvaronSDK(const KelvaronSDK&) = delete;
  KelvaronSDK& operator=(const KelvaronSDK&) = delete;

  // Ends a subscription or pending asynchronous call; 0 and unknown ids
  // change nothing. Nothing is sent.
  void removeListener(uint64_t listenerId);

  KelvaronSDK_Result setAppName(const char* name);
  // Statistics subscription as far as the keep-alive needs it: queues
  // "stat_subscribe" {"enable": enable} and remembers the choice.
  KelvaronSDK_Result subscribeStats(bool enable);

  KelvaronSDK_StateResult getState(KelvaronSDK_StateCallback callback, void* context);
  KelvaronSDK_VersionResult getVersion(KelvaronSDK_VersionCallback callback, void* context);
  KelvaronSDK_ConnectResult connectWithMethod(KelvaronSDK_ConnectMethod method, KelvaronSDK_ConnectCallback callback,
                                              void* context);
  KelvaronSDK_ConnectResult connectToCountry(const char* country, KelvaronSDK_ConnectCallback callback, void* context);
  KelvaronSDK_ConnectResult connectToCity(const char* country, const char* city, KelvaronSDK_ConnectCallback callback,
                                          void* context);
  KelvaronSDK_ConnectResult connectToServer(const char* country, const char* city, int num,
                                            KelvaronSDK_ConnectCallback callback, void* context);
  KelvaronSDK_ConnectResult connectToExactServer(const char* country, const char* city, int num,
                                                 KelvaronSDK_ConnectCallback callback, void* context);
  KelvaronSDK_ConnectResult connectToProxy(KelvaronSDK_ConnectCallback callback, void* context);
  KelvaronSDK_ConnectResult connectIgnoreLast(KelvaronSDK_ConnectCallback callback, void* context);
  KelvaronSDK_StateResult disconnectWithReason(const char* reason, KelvaronSDK_StateCallback callback, void* context);
  KelvaronSDK_StateResult disconnect(KelvaronSDK_StateCallback callback, void* context);
  KelvaronSDK_ActivationCodeResult getActivationCode(KelvaronSDK_ActivationCodeCallback callback, void* context);
  KelvaronSDK_StateResult login(const char* username, const char* password, KelvaronSDK_StateCallback callback,
                                void* context);
  KelvaronSDK_StateResult loginOAuth(const char* token, KelvaronSDK_StateCallback callback, void* context);
  KelvaronSDK_StateResult refreshOAuthToken(const char* token, KelvaronSDK_StateCallback callback, void* context);
  KelvaronSDK_StateResult loginAutoAccount(KelvaronSDK_StateCallback callback, void* context);
  KelvaronSDK_StateResult logout(KelvaronSDK_StateCallback callback, void* context);
  KelvaronSDK_ConnectResult getConnectedServer(KelvaronSDK_ConnectCallback callback, void* context);
  KelvaronSDK_AccountingResult getAccountingData(KelvaronSDK_AccountingCallback callback, void* context);

  // The connection, for calls that programs add on top of the SDK's own.
  WebsocketImpl* connection() { return connection_.get(); }
  WebsocketImpl* connectionForTesting() { return connection_.get(); }

 private:
  KelvaronSDK_ConnectResult connectCombined(const std::string& server, KelvaronSDK_ConnectCallback callback,
                                            void* context);
  KelvaronSDK_StateResult loginCombined(EventDescription& description, KelvaronSDK_StateCallback callback,
                                        void* context);
  void keepAliveLoop();

  char appName_[32] = {};
  std::unique_ptr<WebsocketImpl> connection_;
  std::recursive_mutex mutex_;
  std::condition_variable_any keepAliveCondition_;
  bool statsSubscribed_ = false;
  bool running_ = false;
  std::thread keepAliveThread_;

  // ---- Settings families: directory, adapters, connect method, connection
  // settings and tuning, privacy, adapter settings, server settings,
  // captive portal and exit, local proxy, firewall and streaming lists
  // (kelvaronsdk_settings.cc). ----
 public:
  static constexpr int64_t kCaptivePortalTimeoutMs = 30000;

  KelvaronSDK_DirectoryResult getDirectory(KelvaronSDK_DirectoryCallback callback, void* context);
  KelvaronSDK_DirectoryResult updateDirectory(KelvaronSDK_DirectoryCallback callback, void* context);
  KelvaronSDK_DirectorySettingsResult getDirectorySettings(KelvaronSDK_DirectorySettingsCallback callback,
                                                           void* context);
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
  KelvaronSDK_ServerSettingsResult setConnectMethod(KelvaronSDK_ConnectMethod method,
                                                    KelvaronSDK_ServerSettingsCallback callback, void* context);
  KelvaronSDK_ServerSettingsResult setConnectMethodCountry(const char* country,
                                                           KelvaronSDK_ServerSettingsCallback callback, void* context);
  KelvaronSDK_ServerSettingsResult setConnectMethodCity(const char* country, const char* city,
                                                        KelvaronSDK_ServerSettingsCallback callback, void* context);
  KelvaronSDK_ServerSettingsResult setConnectMethodServer(const char* country, const char* city, int num,
                                                          KelvaronSDK_ServerSettingsCallback callback, void* context);
  KelvaronSDK_ServerSettingsResult setConnectMethodExactServer(const char* country, const char* city, int num,
                                                               KelvaronSDK_ServerSettingsCallback callback,
                                                               void* context);

  KelvaronSDK_SettingsResult getSettings(KelvaronSDK_SettingsCallback callback, void* context);
  KelvaronSDK_SettingsResult setEnableDefaultRoute(bool enable, KelvaronSDK_SettingsCallback callback, void* context);
  KelvaronSDK_SettingsResult setJumboPackets(bool enable, KelvaronSDK_SettingsCallback callback, void* context);
  KelvaronSDK_SettingsResult setTunnelEncrypted(bool enable, KelvaronSDK_SettingsCallback callback, void* context);
  KelvaronSDK_SettingsResult setPacketAggregation(bool enable, KelvaronSDK_SettingsCallback callback, void* context);
  KelvaronSDK_SettingsResult setHeaderCompression(bool enable, KelvaronSDK_SettingsCallback callback, void* context);
  KelvaronSDK_SettingsResult setMode(KelvaronSDK_BondingMode mode, KelvaronSDK_SettingsCallback callback,
                                     void* context);
  KelvaronSDK_SettingsResult setStartupConnect(bool connect, KelvaronSDK_SettingsCallback callback, void* context);
  KelvaronSDK_SettingsResult setConnectionTransportMode(KelvaronSDK_TransportMode mode,
                                                        KelvaronSDK_SettingsCallback callback, void* context);
  KelvaronSDK_SettingsResult setTcpCca(KelvaronSDK_TcpCca cca, KelvaronSDK_SettingsCallback callback, void* context);
  KelvaronSDK_SettingsResult setTargetNumberOfConnections(int upload, int download,
                                                          KelvaronSDK_SettingsCallback callback, void* context);
  KelvaronSDK_SettingsResult setForwardPortsWithDestination(uint16_t count, const KelvaronSDK_ProtocolPortPair* ports,
                                                            const char (*destinations)[46],
                                                            KelvaronSDK_SettingsCallback callback, void* context);
  KelvaronSDK_SettingsResult setDownstreamSubnets(uint16_t count, const KelvaronSDK_Subnet* subnets,
                                                  KelvaronSDK_SettingsCallback callback, void* context);
  KelvaronSDK_SettingsResult setConnectionEncryption(const char* adapter, bool enable,
                                                     KelvaronSDK_SettingsCallback callback, void* context);
  KelvaronSDK_SettingsResult setFixedDelay(uint32_t delayMs, KelvaronSDK_SettingsCallback callback, void* context);
  KelvaronSDK_SettingsResult setOverflowThreshold(double mbps, KelvaronSDK_SettingsCallback callback, void* context);
  KelvaronSDK_SettingsResult setPriorityOverflowThreshold(double mbps, KelvaronSDK_SettingsCallback callback,
                                                          void* context);
  KelvaronSDK_SettingsResult setMaxRedundantSends(uint32_t connections, KelvaronSDK_SettingsCallback callback,
                                                  void* context);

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
  KelvaronSDK_PrivacySettingsResult setDNSServers(uint16_t count, const char (*addresses)[100],
                                                  KelvaronSDK_PrivacySettingsCallback callback, void* context);

  KelvaronSDK_AdaptersResult getAdapters(KelvaronSDK_AdaptersCallback callback, void* context);
  KelvaronSDK_AdaptersResult setConnectionPriorities(const char* adapter, KelvaronSDK_ConnectionPriority priority,
                                                     KelvaronSDK_AdaptersCallback callback, void* context);
  KelvaronSDK_AdaptersResult setConnectionDirectionalMode(const char* adapter,
                                                          KelvaronSDK_ConnectionDirectionalMode upload,
                                                          KelvaronSDK_ConnectionDirectionalMode download,
                                                          KelvaronSDK_AdaptersCallback callback, void* context);
  KelvaronSDK_AdaptersResult setConnectionRateLimit(const char* adapter, int64_t downloadBps, int64_t uploadBps,
                                                    KelvaronSDK_AdaptersCallback callback, void* context);
  KelvaronSDK_AdaptersResult setAdapterMonthlyDataLimit(const char* adapter, int64_t limit, int64_t resetDay,
                                                        KelvaronSDK_AdaptersCallback callback, void* context);
  KelvaronSDK_AdaptersResult setAdapterMonthlyDataLimitUnlimited(const char* adapter,
                                                                 KelvaronSDK_AdaptersCallback callback);
  KelvaronSDK_AdaptersResult setAdapterDailyDataLimit(const char* adapter, int64_t limit,
                                                      KelvaronSDK_AdaptersCallback callback, void* context);
  KelvaronSDK_AdaptersResult setAdapterDailyDataLimitUnlimited(const char* adapter,
                                                               KelvaronSDK_AdaptersCallback callback);
  KelvaronSDK_AdaptersResult addAdapterDailyDataLimitBoost(const char* adapter, int64_t bytes,
                                                           KelvaronSDK_AdaptersCallback callback, void* context);
  KelvaronSDK_AdaptersResult setAdapterOverlimitRatelimit(const char* adapter, int64_t bps,
                                                          KelvaronSDK_AdaptersCallback callback, void* context);
  KelvaronSDK_AdaptersResult resetAdapterUsage(const char* adapter, KelvaronSDK_AdaptersCallback callback,
                                               void* context);
  KelvaronSDK_AdaptersResult removeAdapter(const char* adapter, KelvaronSDK_AdaptersCallback callback, void* context);

  KelvaronSDK_Result daemonExit();
  KelvaronSDK_CaptivePortalCheckResult checkForCaptivePortals(KelvaronSDK_CaptivePortalCheckCallback callback,
                                                              void* context);
  KelvaronSDK_CaptivePortalLoginResult setCaptivePortalLoginMode(bool enable, const char* adapter,
                                                                 KelvaronSDK_CaptivePortalLoginCallback callback,
                                                                 void* context);

  KelvaronSDK_LocalProxySettingsResult getLocalProxySettings(KelvaronSDK_LocalProxySettingsCallback callback,
                                                             void* context);
  KelvaronSDK_LocalProxySettingsResult setLocalProxyEnabled(bool enable,
                                                            KelvaronSDK_LocalProxySettingsCallback callback,
                                                            void* context);
  KelvaronSDK_LocalProxySettingsResult setLocalProxyGlobalDomainWatchlistEnable(
      bool enable, KelvaronSDK_LocalProxySettingsCallback callback, void* context);
  KelvaronSDK_LocalProxySettingsResult setLocalProxyDomains(uint16_t count, const char (*domains)[50],
                                                            KelvaronSDK_LocalProxySettingsCallback callback,
                                                            void* context);
  KelvaronSDK_LocalProxySettingsResult setLocalProxyIPv4(uint16_t count, const in_addr* addresses,
                                                         KelvaronSDK_LocalProxySettingsCallback callback,
                                                         void* context);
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
  KelvaronSDK_FirewallSettingsResult setFirewallMode(KelvaronSDK_FirewallMode mode,
                                                     KelvaronSDK_FirewallSettingsCallback callback, void* context);
  KelvaronSDK_FirewallSettingsResult setFirewallDomains(uint16_t count, const char (*domains)[50],
                                                        KelvaronSDK_FirewallSettingsCallback callback, void* context);
  KelvaronSDK_FirewallSettingsResult setFirewallIPv4(uint16_t count, const in_addr* addresses,
                                                     KelvaronSDK_FirewallSettingsCallback callback, void* context);
  KelvaronSDK_FirewallSettingsResult setFirewallIPv6(uint16_t count, const in6_addr* addresses,
                                                     KelvaronSDK_FirewallSettingsCallback callback, void* context);
  KelvaronSDK_FirewallSettingsResult setFirewallPorts(uint16_t count, const KelvaronSDK_ProtocolPortPair* ports,
                                                      KelvaronSDK_FirewallSettingsCallback callback, void* context);

  KelvaronSDK_StreamingSettingsResult getStreamingSettings(KelvaronSDK_StreamingSettingsCallback callback,
                                                           void* context);
  KelvaronSDK_StreamingSettingsResult setStreamingDomains(uint16_t count, const char (*domains)[50],
                                                          KelvaronSDK_StreamingSettingsCallback callback,
                                                          void* context);
  KelvaronSDK_StreamingSettingsResult setStreamingIPv4(uint16_t count, const in_addr* addresses,
                                                       KelvaronSDK_StreamingSettingsCallback callback, void* context);
  KelvaronSDK_StreamingSettingsResult setStreamingIPv6(uint16_t count, const in6_addr* addresses,
                                                       KelvaronSDK_StreamingSettingsCallback callback, void* context);
  KelvaronSDK_StreamingSettingsResult setStreamingPorts(uint16_t count, const KelvaronSDK_ProtocolPortPair* ports,
                                                        KelvaronSDK_StreamingSettingsCallback callback,
                                                        void* context);

 private:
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
