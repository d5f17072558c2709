#ifndef KELVARON_SDK_H_
#define KELVARON_SDK_H_

/*
 * The client library of the kelvaron service's local API, for programs
 * written in C or C++. Create one handle with KelvaronSDK_create, make calls
 * on it, and destroy it with KelvaronSDK_destroy.
 *
 * Every call returns a fixed-size result record by value; the record begins
 * with the head KelvaronSDK_Result. A call given no callback is synchronous:
 * it returns when the service has answered or the call's time-out has run
 * out. A call given a callback returns at once with errorCode 3584 and
 * error false; the callback later receives a copy of the record on the
 * library's own thread. Test `error`, never the code, to tell success.
 *
 * Texts in records are NUL-terminated and cut to their array (a field of N
 * characters holds at most N-1 bytes). Lists have a count beside them.
 *
 * JSON texts returned by the *ToJson writers are released with
 * KelvaronSDK_freeString.
 */

#include <stdbool.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KELVARON_SDK_EXPORT __attribute__((visibility("default")))
#else
#define KELVARON_SDK_EXPORT
#endif

/* The library's own error codes in KelvaronSDK_Result.errorCode. The
 * service's error types are 0 to 13. */
#define KELVARON_SDK_ASYNC_RESULT 3584
#define KELVARON_SDK_ERROR 3840
#define KELVARON_SDK_TIMEOUT 3841
#define KELVARON_SDK_INVALID_ARGUMENT 3842
#define KELVARON_SDK_CALLBACK_REQUIRED 3843
#define KELVARON_SDK_NOT_SUPPORTED 3844
#define KELVARON_SDK_UNABLE_TO_CONNECT 3845
#define KELVARON_SDK_SYNC_IN_CALLBACK 3846

typedef struct KelvaronSDK_Result {
  bool error;
  int32_t errorCode;
  char errorMessage[200];
  /* The call's listener, for KelvaronSDK_removeListener; never 0 for a
   * call that registered one (0 names no listener). */
  uint64_t listenerId;
} KelvaronSDK_Result;

typedef struct KelvaronSDK_Options {
  char appName[32];
  char ip[46];
  uint16_t port;
} KelvaronSDK_Options;

/* Session states of KelvaronSDK_StateResult.state; 8 stands for a value the
 * service sent outside 0 to 7. */
typedef enum KelvaronSDK_State {
  KelvaronSDK_LOGGED_OUT = 0,
  KelvaronSDK_LOGGING_IN = 1,
  KelvaronSDK_LOGGED_IN = 2,
  KelvaronSDK_AUTO_CONNECTING = 3,
  KelvaronSDK_CONNECTING = 4,
  KelvaronSDK_DISCONNECTING = 5,
  KelvaronSDK_CONNECTED = 6,
  KelvaronSDK_OVERLIMIT = 7,
  KelvaronSDK_UNKNOWN_STATE = 8
} KelvaronSDK_State;

typedef enum KelvaronSDK_ConnectMethod {
  KelvaronSDK_ConnectMethod_closest = 0,
  KelvaronSDK_ConnectMethod_private = 1,
  KelvaronSDK_ConnectMethod_public = 2,
  KelvaronSDK_ConnectMethod_last = 3,
  KelvaronSDK_ConnectMethod_p2p = 4,
  KelvaronSDK_ConnectMethod_auto = 5,
  KelvaronSDK_ConnectMethod_country = 6,
  KelvaronSDK_ConnectMethod_exact = 7,
  KelvaronSDK_ConnectMethod_proxy = 8,
  KelvaronSDK_ConnectMethod_ignorelast = 9
} KelvaronSDK_ConnectMethod;

typedef struct KelvaronSDK_Server {
  char country[10];
  char city[20];
  int32_t num;
  bool isPrivate;
  bool isPremium;
  bool isSelfHosted;
  bool torrentAllowed;
  bool residentialProxy;
  uint16_t publicIPCount;
  char publicIP[12][46];
  uint16_t dnsIPCount;
  char dnsIP[3][46];
  char dataCenter[20];
  char displayName[65];
} KelvaronSDK_Server;

typedef struct KelvaronSDK_StateResult {
  KelvaronSDK_Result result;
  int32_t state;
} KelvaronSDK_StateResult;

typedef struct KelvaronSDK_VersionResult {
  KelvaronSDK_Result result;
  uint16_t maj;
  uint16_t min;
  uint16_t bug;
  uint16_t build;
} KelvaronSDK_VersionResult;

typedef struct KelvaronSDK_ConnectResult {
  KelvaronSDK_Result result;
  KelvaronSDK_Server server;
} KelvaronSDK_ConnectResult;

typedef struct KelvaronSDK_ActivationCodeResult {
  KelvaronSDK_Result result;
  char activationCode[7];
  char activationUrl[256];
} KelvaronSDK_ActivationCodeResult;

/* Dates: only tm_year (since 1900), tm_mon (0-11) and tm_mday are filled. */
typedef struct KelvaronSDK_AccountingResult {
  KelvaronSDK_Result result;
  char email[250];
  bool isAutoAccount;
  int64_t bytesAvailable;
  int64_t bytesUsed;
  bool isTeam;
  int32_t minutesAvailable;
  int32_t minutesUsed;
  int32_t paymentType; /* 0 free, 1 monthly, 2 yearly */
  struct tm dataPeriodEnd;
  struct tm subscriptionEndDate;
  int32_t action; /* 0 none, 1 retry login, 2 connect and retry, 3 activate, 4 activate or purchase */
} KelvaronSDK_AccountingResult;

typedef struct KelvaronSDK_DirectorySettingsResult {
  KelvaronSDK_Result result;
  char domain[100];
  bool enableEsni;
  char gatewayUri[100];
} KelvaronSDK_DirectorySettingsResult;

typedef struct KelvaronSDK_PrivacySettingsResult {
  KelvaronSDK_Result result;
  bool killswitch;
  bool dnsleak;
  bool ipleak;
  uint16_t dnsAddressCount;
  char dnsAddresses[3][100];
  bool doNotStoreCredentials;
  bool requestToDisableDoH;
  bool apiProtection;
  bool advancedIspStats;
  bool appAnalytics;
  bool residentialProxyEnabled;
} KelvaronSDK_PrivacySettingsResult;

typedef struct KelvaronSDK_CaptivePortalCheckResult {
  KelvaronSDK_Result result;
  uint32_t networkCount;
  char networks[275][100];
} KelvaronSDK_CaptivePortalCheckResult;

typedef struct KelvaronSDK_CaptivePortalLoginResult {
  KelvaronSDK_Result result;
  bool enabled;
  char adapterID[100];
} KelvaronSDK_CaptivePortalLoginResult;

typedef struct KelvaronSDK_DisconnectEventResult {
  KelvaronSDK_Result result;
  int32_t disconnectReason; /* 0 to 17 */
  int64_t sessionEnd;
  int64_t sessionLength;
  char extendedDisconnectReason[256];
} KelvaronSDK_DisconnectEventResult;

typedef struct KelvaronSDK_DaemonLogSettings {
  int32_t fileSize;
  int32_t filesPerDaemon;
  int32_t totalFiles;
  int32_t logLevel; /* 0 verbose, 1 info, 2 warn, 3 error */
} KelvaronSDK_DaemonLogSettings;

typedef struct KelvaronSDK_LogSettingsResult {
  KelvaronSDK_Result result;
  KelvaronSDK_DaemonLogSettings daemon;
} KelvaronSDK_LogSettingsResult;

typedef struct KelvaronSDK_LogReportResult {
  KelvaronSDK_Result result;
  char ticketId[32];
} KelvaronSDK_LogReportResult;

typedef struct KelvaronSDK_SystemDataResult {
  KelvaronSDK_Result result;
  char uuid[37];
  char vendor[100];
  char model[100];
  int32_t role; /* 0 client, 1 router, 2 tallwick */
} KelvaronSDK_SystemDataResult;

/* Callbacks: the record by value and the caller's context; true keeps a
 * subscription alive (ignored by one-shot calls). */
typedef bool (*KelvaronSDK_StateCallback)(KelvaronSDK_StateResult result, void* context);
typedef bool (*KelvaronSDK_VersionCallback)(KelvaronSDK_VersionResult result, void* context);
typedef bool (*KelvaronSDK_ConnectCallback)(KelvaronSDK_ConnectResult result, void* context);
typedef bool (*KelvaronSDK_ActivationCodeCallback)(KelvaronSDK_ActivationCodeResult result, void* context);
typedef bool (*KelvaronSDK_AccountingCallback)(KelvaronSDK_AccountingResult result, void* context);

/* The handle: an SDK object owned by the caller from create to destroy. */
typedef struct KelvaronSDK_Handle_* KelvaronSDK_Handle;

KELVARON_SDK_EXPORT void KelvaronSDK_initOptions(KelvaronSDK_Options* options);
/* Returns at once; the connection is made in the background. Null only when
 * the library's threads cannot be started. */
KELVARON_SDK_EXPORT KelvaronSDK_Handle KelvaronSDK_create(KelvaronSDK_Options options);
KELVARON_SDK_EXPORT void KelvaronSDK_destroy(KelvaronSDK_Handle sdk);
KELVARON_SDK_EXPORT void KelvaronSDK_removeListener(KelvaronSDK_Handle sdk, uint64_t listenerId);
KELVARON_SDK_EXPORT void KelvaronSDK_freeString(char* text);

KELVARON_SDK_EXPORT KelvaronSDK_StateResult KelvaronSDK_getState(KelvaronSDK_Handle sdk, KelvaronSDK_StateCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_StateResult KelvaronSDK_disconnect(KelvaronSDK_Handle sdk, KelvaronSDK_StateCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_StateResult KelvaronSDK_disconnectWithReason(KelvaronSDK_Handle sdk, const char* reason, KelvaronSDK_StateCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_StateResult KelvaronSDK_login(KelvaronSDK_Handle sdk, const char* username, const char* password, KelvaronSDK_StateCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_StateResult KelvaronSDK_loginOAuth(KelvaronSDK_Handle sdk, const char* token, KelvaronSDK_StateCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_StateResult KelvaronSDK_refreshOAuthToken(KelvaronSDK_Handle sdk, const char* token, KelvaronSDK_StateCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_StateResult KelvaronSDK_loginAutoAccount(KelvaronSDK_Handle sdk, KelvaronSDK_StateCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_StateResult KelvaronSDK_logout(KelvaronSDK_Handle sdk, KelvaronSDK_StateCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_VersionResult KelvaronSDK_getVersion(KelvaronSDK_Handle sdk, KelvaronSDK_VersionCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_ConnectResult KelvaronSDK_connectWithMethod(KelvaronSDK_Handle sdk, KelvaronSDK_ConnectMethod method, KelvaronSDK_ConnectCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_ConnectResult KelvaronSDK_connectToCountry(KelvaronSDK_Handle sdk, const char* country, KelvaronSDK_ConnectCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_ConnectResult KelvaronSDK_connectToCity(KelvaronSDK_Handle sdk, const char* country, const char* city, KelvaronSDK_ConnectCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_ConnectResult KelvaronSDK_connectToServer(KelvaronSDK_Handle sdk, const char* country, const char* city, int num, KelvaronSDK_ConnectCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_ConnectResult KelvaronSDK_connectToExactServer(KelvaronSDK_Handle sdk, const char* country, const char* city, int num, KelvaronSDK_ConnectCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_ConnectResult KelvaronSDK_connectToProxy(KelvaronSDK_Handle sdk, KelvaronSDK_ConnectCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_ConnectResult KelvaronSDK_connectIgnoreLast(KelvaronSDK_Handle sdk, KelvaronSDK_ConnectCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_ConnectResult KelvaronSDK_getConnectedServer(KelvaronSDK_Handle sdk, KelvaronSDK_ConnectCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_ActivationCodeResult KelvaronSDK_getActivationCode(KelvaronSDK_Handle sdk, KelvaronSDK_ActivationCodeCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_AccountingResult KelvaronSDK_getAccountingData(KelvaronSDK_Handle sdk, KelvaronSDK_AccountingCallback callback, void* context);

/* Words of codes and enumerations; constant texts. */
KELVARON_SDK_EXPORT const char* KelvaronSDK_errorTypeName(int32_t code);
KELVARON_SDK_EXPORT const char* KelvaronSDK_stateName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_connectMethodName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_adapterStateName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_driverName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_adapterTypeName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_connectionPriorityName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_bondingModeName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_transportModeName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_tcpCcaName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_protocolName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_firewallModeName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_paymentTypeName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_accountActionName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_disconnectReasonName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_daemonLogLevelName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_safeBrowsingLogLevelName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_safeNetworkOverrideName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_streamHealthName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_speedTestTypeName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_peerStatusName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_tunnelStatusName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_pairRequestBehaviorName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_autoPairBehaviorName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_peerRoleName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_directionalModeName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_dscpOptionName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_platformTypeName(int32_t value);

/* Records as compact JSON, allocated with malloc: release with
 * KelvaronSDK_freeString. Null only when memory runs out. */
KELVARON_SDK_EXPORT char* KelvaronSDK_resultErrorToJson(KelvaronSDK_Result result);
KELVARON_SDK_EXPORT char* KelvaronSDK_stateResultToJson(KelvaronSDK_StateResult result);
KELVARON_SDK_EXPORT char* KelvaronSDK_versionResultToJson(KelvaronSDK_VersionResult result);
KELVARON_SDK_EXPORT char* KelvaronSDK_connectResultToJson(KelvaronSDK_ConnectResult result);
KELVARON_SDK_EXPORT char* KelvaronSDK_activationCodeResultToJson(KelvaronSDK_ActivationCodeResult result);
KELVARON_SDK_EXPORT char* KelvaronSDK_accountingResultToJson(KelvaronSDK_AccountingResult result);
KELVARON_SDK_EXPORT char* KelvaronSDK_directorySettingsResultToJson(KelvaronSDK_DirectorySettingsResult result);
KELVARON_SDK_EXPORT char* KelvaronSDK_privacySettingsResultToJson(KelvaronSDK_PrivacySettingsResult result);
KELVARON_SDK_EXPORT char* KelvaronSDK_captivePortalCheckResultToJson(KelvaronSDK_CaptivePortalCheckResult result);
KELVARON_SDK_EXPORT char* KelvaronSDK_captivePortalLoginResultToJson(KelvaronSDK_CaptivePortalLoginResult result);
KELVARON_SDK_EXPORT char* KelvaronSDK_disconnectEventResultToJson(KelvaronSDK_DisconnectEventResult result);
KELVARON_SDK_EXPORT char* KelvaronSDK_logSettingsResultToJson(KelvaronSDK_LogSettingsResult result);
KELVARON_SDK_EXPORT char* KelvaronSDK_logReportResultToJson(KelvaronSDK_LogReportResult result);
KELVARON_SDK_EXPORT char* KelvaronSDK_systemDataResultToJson(KelvaronSDK_SystemDataResult result);

/* ---- Settings families: directory, adapters, connect method, connection
 * settings and tuning, privacy, adapter settings, server settings, captive
 * portal and exit, local proxy, firewall and streaming lists. ---- */

#include <netinet/in.h>

typedef enum KelvaronSDK_ConnectionPriority {
  KelvaronSDK_ConnectionPriority_always = 0,
  KelvaronSDK_ConnectionPriority_secondary = 1,
  KelvaronSDK_ConnectionPriority_backup = 2,
  KelvaronSDK_ConnectionPriority_never = 3,
  KelvaronSDK_ConnectionPriority_automatic = 4
} KelvaronSDK_ConnectionPriority;

typedef enum KelvaronSDK_ConnectionDirectionalMode {
  KelvaronSDK_ConnectionDirectionalMode_on = 0,
  KelvaronSDK_ConnectionDirectionalMode_strict_off = 1,
  KelvaronSDK_ConnectionDirectionalMode_backup_off = 2
} KelvaronSDK_ConnectionDirectionalMode;

typedef enum KelvaronSDK_BondingMode {
  KelvaronSDK_BondingMode_speed = 0,
  KelvaronSDK_BondingMode_redundant = 1,
  KelvaronSDK_BondingMode_streaming = 2
} KelvaronSDK_BondingMode;

typedef enum KelvaronSDK_TransportMode {
  KelvaronSDK_TransportMode_tcp = 0,
  KelvaronSDK_TransportMode_udp = 1,
  KelvaronSDK_TransportMode_auto = 2,
  KelvaronSDK_TransportMode_https = 3,
  KelvaronSDK_TransportMode_tcp_multi = 4,
  KelvaronSDK_TransportMode_proxy = 5,
  KelvaronSDK_TransportMode_share = 6
} KelvaronSDK_TransportMode;

typedef enum KelvaronSDK_TcpCca {
  KelvaronSDK_TcpCca_auto = 0,
  KelvaronSDK_TcpCca_bbr = 1,
  KelvaronSDK_TcpCca_system = 2
} KelvaronSDK_TcpCca;

typedef enum KelvaronSDK_FirewallMode {
  KelvaronSDK_FirewallMode_off = 0,
  KelvaronSDK_FirewallMode_allowlist = 1,
  KelvaronSDK_FirewallMode_denylist = 2
} KelvaronSDK_FirewallMode;

/* One port or port range; protocol 0 tcp, 1 udp, 2 icmp (the reports only
 * ever give tcp or udp). portRangeEnd is 0 for a single port. */
typedef struct KelvaronSDK_ProtocolPortPair {
  int32_t protocol;
  uint16_t port;
  uint16_t portRangeEnd;
} KelvaronSDK_ProtocolPortPair;

typedef struct KelvaronSDK_Subnet {
  char address[46];
  uint8_t prefixLength;
} KelvaronSDK_Subnet;

typedef struct KelvaronSDK_DirectoryResult {
  KelvaronSDK_Result result;
  int32_t serverCount;
  KelvaronSDK_Server servers[1024];
} KelvaronSDK_DirectoryResult;

typedef struct KelvaronSDK_ServerSettingsResult {
  KelvaronSDK_Result result;
  int32_t connectMethod; /* a KelvaronSDK_ConnectMethod */
  char country[10];
  char city[20];
  int32_t num;
} KelvaronSDK_ServerSettingsResult;

struct cJSON;

typedef struct KelvaronSDK_Adapter {
  char adapterID[100];
  char name[100];
  char description[100];
  int32_t state; /* 0 disconnected, 1 connecting, 2 connected */
  bool offline;
  int32_t type; /* 0 Wi-Fi ... 7 NetworkShare Host, 8 unknown */
  int32_t priority; /* a KelvaronSDK_ConnectionPriority */
  char connectedNetworkName[100];
  char connectedNetworkBSSID[100];
  int64_t rateLimit; /* the upload limit again; -1 none */
  int64_t downloadBps; /* -1 none */
  int64_t uploadBps; /* -1 none */
  int64_t usageMonthly;
  int64_t usageDaily;
  int64_t usageMonthlyLimit; /* -1 none */
  int64_t usageMonthlyResetDay; /* 0: the last 30 days */
  int64_t usageDailyLimit; /* -1 none */
  int64_t usageDailyBoost;
  int64_t overlimitRatelimit; /* -1 none */
  int32_t workingPriority;
  char isp[100];
  char ispType[50];
  /* The newest provider statistics of this adapter, kept by the handle
   * (null when the adapter's report had none). Valid only while the handle
   * lives; the library replaces the document on its own thread, so read it
   * through KelvaronSDK_adaptersResultToJson, which takes the library's
   * lock, rather than directly. */
  struct cJSON* const* ispStats;
  int32_t directionalModeUpload; /* a KelvaronSDK_ConnectionDirectionalMode */
  int32_t directionalModeDownload;
} KelvaronSDK_Adapter;

typedef struct KelvaronSDK_AdaptersResult {
  KelvaronSDK_Result result;
  int32_t adapterCount;
  KelvaronSDK_Adapter adapters[275];
} KelvaronSDK_AdaptersResult;

typedef struct KelvaronSDK_PerConnectionEncryption {
  char adapterID[100];
  bool encrypted;
} KelvaronSDK_PerConnectionEncryption;

typedef struct KelvaronSDK_PerConnectionDscpExpose {
  char adapterID[100];
  bool enabled;
} KelvaronSDK_PerConnectionDscpExpose;

typedef struct KelvaronSDK_PerConnectionParallelSockets {
  char adapterID[100];
  uint16_t sockets;
} KelvaronSDK_PerConnectionParallelSockets;

typedef struct KelvaronSDK_SettingsResult {
  KelvaronSDK_Result result;
  bool jumboPackets;
  bool encrypted;
  bool allowChaChaEncryption;
  int32_t bondingMode; /* a KelvaronSDK_BondingMode */
  bool startupConnect;
  int32_t transportMode; /* a KelvaronSDK_TransportMode */
  int32_t tcpCca; /* a KelvaronSDK_TcpCca */
  uint16_t forwardedPortsCount;
  KelvaronSDK_ProtocolPortPair forwardedPorts[20];
  uint16_t downstreamSubnetsCount;
  KelvaronSDK_Subnet downstreamSubnets[20];
  bool perConnectionEncryptionEnabled;
  uint16_t perConnectionEncryptionSettingsCount;
  KelvaronSDK_PerConnectionEncryption perConnectionEncryptionSettings[275];
  uint16_t perConnectionDscpExposeCount;
  KelvaronSDK_PerConnectionDscpExpose perConnectionDscpExpose[275];
  uint16_t perConnectionParallelSocketsCount;
  KelvaronSDK_PerConnectionParallelSockets perConnectionParallelSockets[275];
  double overflowThreshold;
  double priorityOverflowThreshold;
  bool packetAggregation;
  bool enableDefaultRoute;
  bool headerCompression;
  char language[3];
  bool enableAutomaticPriority;
  uint32_t ulpReportIntervalSeconds;
  uint32_t maxRedundant;
  uint32_t maximumConnectRetry;
  uint32_t maximumTransportRetry;
  uint32_t transportRotationMinutes;
  char packetPoolSize[20];
  int32_t targetConnectionsUpload;
  int32_t targetConnectionsDownload;
  bool pepEnabled;
  uint32_t fixedDelay;
  uint32_t driver; /* 0 auto, 1 tun, 2 tap */
  char forwardedPortsDestIp[20][46]; /* beside forwardedPorts; empty: none */
} KelvaronSDK_SettingsResult;

typedef struct KelvaronSDK_WatchlistService {
  char title[30];
  bool enabled;
  uint16_t watchedDomainCount;
  char watchedDomains[12][50];
  uint16_t proxiedDomainCount;
  char proxiedDomains[12][50];
} KelvaronSDK_WatchlistService;

/* Addresses are held in network byte order; one the service sent that does
 * not read as an address still takes its slot (all zero in a new record). */
typedef struct KelvaronSDK_LocalProxySettingsResult {
  KelvaronSDK_Result result;
  bool enabled;
  bool domainWatchlistEnabled;
  int32_t matchMode; /* 1 denylist, 0 allowlist */
  uint16_t domainCount;
  char domains[100][50];
  uint16_t ipv4Count;
  struct in_addr ipv4[100];
  uint16_t ipv6Count;
  struct in6_addr ipv6[100];
  uint16_t portCount;
  KelvaronSDK_ProtocolPortPair ports[100];
  uint16_t serviceCount;
  KelvaronSDK_WatchlistService services[100];
} KelvaronSDK_LocalProxySettingsResult;

typedef struct KelvaronSDK_FirewallSettingsResult {
  KelvaronSDK_Result result;
  int32_t mode; /* a KelvaronSDK_FirewallMode */
  uint16_t domainCount;
  char domains[100][50];
  uint16_t ipv4Count;
  struct in_addr ipv4[100];
  uint16_t ipv6Count;
  struct in6_addr ipv6[100];
  uint16_t portCount;
  KelvaronSDK_ProtocolPortPair ports[100];
} KelvaronSDK_FirewallSettingsResult;

typedef struct KelvaronSDK_StreamingSettingsResult {
  KelvaronSDK_Result result;
  uint16_t domainCount;
  char domains[100][50];
  uint16_t ipv4Count;
  struct in_addr ipv4[100];
  uint16_t ipv6Count;
  struct in6_addr ipv6[100];
  uint16_t portCount;
  KelvaronSDK_ProtocolPortPair ports[100];
} KelvaronSDK_StreamingSettingsResult;

typedef bool (*KelvaronSDK_DirectoryCallback)(KelvaronSDK_DirectoryResult result, void* context);
typedef bool (*KelvaronSDK_DirectorySettingsCallback)(KelvaronSDK_DirectorySettingsResult result, void* context);
typedef bool (*KelvaronSDK_ServerSettingsCallback)(KelvaronSDK_ServerSettingsResult result, void* context);
typedef bool (*KelvaronSDK_AdaptersCallback)(KelvaronSDK_AdaptersResult result, void* context);
typedef bool (*KelvaronSDK_SettingsCallback)(KelvaronSDK_SettingsResult result, void* context);
typedef bool (*KelvaronSDK_PrivacySettingsCallback)(KelvaronSDK_PrivacySettingsResult result, void* context);
typedef bool (*KelvaronSDK_CaptivePortalCheckCallback)(KelvaronSDK_CaptivePortalCheckResult result, void* context);
typedef bool (*KelvaronSDK_CaptivePortalLoginCallback)(KelvaronSDK_CaptivePortalLoginResult result, void* context);
typedef bool (*KelvaronSDK_LocalProxySettingsCallback)(KelvaronSDK_LocalProxySettingsResult result, void* context);
typedef bool (*KelvaronSDK_FirewallSettingsCallback)(KelvaronSDK_FirewallSettingsResult result, void* context);
typedef bool (*KelvaronSDK_StreamingSettingsCallback)(KelvaronSDK_StreamingSettingsResult result, void* context);

/* Lists sent by the setters: at most 100 items (3 DNS servers, 20 forwarded
 * ports and subnets); the rest is left out without an error. A null array
 * with a count above 0, or a null adapter or title, is refused with 3842. */

KELVARON_SDK_EXPORT KelvaronSDK_DirectoryResult KelvaronSDK_getDirectory(KelvaronSDK_Handle sdk, KelvaronSDK_DirectoryCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_DirectoryResult KelvaronSDK_updateDirectory(KelvaronSDK_Handle sdk, KelvaronSDK_DirectoryCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_DirectorySettingsResult KelvaronSDK_getDirectorySettings(KelvaronSDK_Handle sdk, KelvaronSDK_DirectorySettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_DirectorySettingsResult KelvaronSDK_setDirectoryDomain(KelvaronSDK_Handle sdk, const char* domain, KelvaronSDK_DirectorySettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_DirectorySettingsResult KelvaronSDK_resetDirectoryDomain(KelvaronSDK_Handle sdk, KelvaronSDK_DirectorySettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_DirectorySettingsResult KelvaronSDK_setDirectoryGatewayURI(KelvaronSDK_Handle sdk, const char* uri, KelvaronSDK_DirectorySettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_DirectorySettingsResult KelvaronSDK_resetDirectoryGatewayURI(KelvaronSDK_Handle sdk, KelvaronSDK_DirectorySettingsCallback callback, void* context);
/* Reads the directory settings; the flag itself is not sent. */
KELVARON_SDK_EXPORT KelvaronSDK_DirectorySettingsResult KelvaronSDK_setEnableEsni(KelvaronSDK_Handle sdk, bool enable, KelvaronSDK_DirectorySettingsCallback callback, void* context);

KELVARON_SDK_EXPORT KelvaronSDK_ServerSettingsResult KelvaronSDK_getServerSettings(KelvaronSDK_Handle sdk, KelvaronSDK_ServerSettingsCallback callback, void* context);
/* closest, private, public, p2p and proxy; any other method gives 3842. */
KELVARON_SDK_EXPORT KelvaronSDK_ServerSettingsResult KelvaronSDK_setConnectMethod(KelvaronSDK_Handle sdk, KelvaronSDK_ConnectMethod method, KelvaronSDK_ServerSettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_ServerSettingsResult KelvaronSDK_setConnectMethodCountry(KelvaronSDK_Handle sdk, const char* country, KelvaronSDK_ServerSettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_ServerSettingsResult KelvaronSDK_setConnectMethodCity(KelvaronSDK_Handle sdk, const char* country, const char* city, KelvaronSDK_ServerSettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_ServerSettingsResult KelvaronSDK_setConnectMethodServer(KelvaronSDK_Handle sdk, const char* country, const char* city, int num, KelvaronSDK_ServerSettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_ServerSettingsResult KelvaronSDK_setConnectMethodExactServer(KelvaronSDK_Handle sdk, const char* country, const char* city, int num, KelvaronSDK_ServerSettingsCallback callback, void* context);

KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_getSettings(KelvaronSDK_Handle sdk, KelvaronSDK_SettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setEnableDefaultRoute(KelvaronSDK_Handle sdk, bool enable, KelvaronSDK_SettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setJumboPackets(KelvaronSDK_Handle sdk, bool enable, KelvaronSDK_SettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setTunnelEncrypted(KelvaronSDK_Handle sdk, bool enable, KelvaronSDK_SettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setPacketAggregation(KelvaronSDK_Handle sdk, bool enable, KelvaronSDK_SettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setHeaderCompression(KelvaronSDK_Handle sdk, bool enable, KelvaronSDK_SettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setMode(KelvaronSDK_Handle sdk, KelvaronSDK_BondingMode mode, KelvaronSDK_SettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setStartupConnect(KelvaronSDK_Handle sdk, bool connect, KelvaronSDK_SettingsCallback callback, void* context);
/* proxy and share cannot be chosen: 3842. */
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setConnectionTransportMode(KelvaronSDK_Handle sdk, KelvaronSDK_TransportMode mode, KelvaronSDK_SettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setTcpCca(KelvaronSDK_Handle sdk, KelvaronSDK_TcpCca cca, KelvaronSDK_SettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setTargetNumberOfConnections(KelvaronSDK_Handle sdk, int upload, int download, KelvaronSDK_SettingsCallback callback, void* context);
/* Single ports only (port 0 and ranges are left out); destinations, when
 * given, beside the ports (slot i for port i; empty: none). */
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setForwardPortsWithDestination(KelvaronSDK_Handle sdk, uint16_t count, const KelvaronSDK_ProtocolPortPair* ports, const char (*destinations)[46], KelvaronSDK_SettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setDownstreamSubnets(KelvaronSDK_Handle sdk, uint16_t count, const KelvaronSDK_Subnet* subnets, KelvaronSDK_SettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setConnectionEncryption(KelvaronSDK_Handle sdk, const char* adapter, bool enable, KelvaronSDK_SettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setFixedDelay(KelvaronSDK_Handle sdk, uint32_t delayMs, KelvaronSDK_SettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setOverflowThreshold(KelvaronSDK_Handle sdk, double mbps, KelvaronSDK_SettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setPriorityOverflowThreshold(KelvaronSDK_Handle sdk, double mbps, KelvaronSDK_SettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setMaxRedundantSends(KelvaronSDK_Handle sdk, uint32_t connections, KelvaronSDK_SettingsCallback callback, void* context);

KELVARON_SDK_EXPORT KelvaronSDK_PrivacySettingsResult KelvaronSDK_getPrivacySettings(KelvaronSDK_Handle sdk, KelvaronSDK_PrivacySettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_PrivacySettingsResult KelvaronSDK_setKillswitch(KelvaronSDK_Handle sdk, bool enable, KelvaronSDK_PrivacySettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_PrivacySettingsResult KelvaronSDK_setDNSLeakProtection(KelvaronSDK_Handle sdk, bool enable, KelvaronSDK_PrivacySettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_PrivacySettingsResult KelvaronSDK_setIPLeakProtection(KelvaronSDK_Handle sdk, bool enable, KelvaronSDK_PrivacySettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_PrivacySettingsResult KelvaronSDK_setRequestToDisableDoH(KelvaronSDK_Handle sdk, bool enable, KelvaronSDK_PrivacySettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_PrivacySettingsResult KelvaronSDK_setAdvancedIspStats(KelvaronSDK_Handle sdk, bool enable, KelvaronSDK_PrivacySettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_PrivacySettingsResult KelvaronSDK_setAppAnalytics(KelvaronSDK_Handle sdk, bool enable, KelvaronSDK_PrivacySettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_PrivacySettingsResult KelvaronSDK_setDNSServers(KelvaronSDK_Handle sdk, uint16_t count, const char (*addresses)[100], KelvaronSDK_PrivacySettingsCallback callback, void* context);

KELVARON_SDK_EXPORT KelvaronSDK_AdaptersResult KelvaronSDK_getAdapters(KelvaronSDK_Handle sdk, KelvaronSDK_AdaptersCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_AdaptersResult KelvaronSDK_setConnectionPriorities(KelvaronSDK_Handle sdk, const char* adapter, KelvaronSDK_ConnectionPriority priority, KelvaronSDK_AdaptersCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_AdaptersResult KelvaronSDK_setConnectionDirectionalMode(KelvaronSDK_Handle sdk, const char* adapter, KelvaronSDK_ConnectionDirectionalMode upload, KelvaronSDK_ConnectionDirectionalMode download, KelvaronSDK_AdaptersCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_AdaptersResult KelvaronSDK_setConnectionRateLimit(KelvaronSDK_Handle sdk, const char* adapter, int64_t downloadBps, int64_t uploadBps, KelvaronSDK_AdaptersCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_AdaptersResult KelvaronSDK_setAdapterMonthlyDataLimit(KelvaronSDK_Handle sdk, const char* adapter, int64_t limit, int64_t resetDay, KelvaronSDK_AdaptersCallback callback, void* context);
/* The callback of the two "Unlimited" calls gets a null context. */
KELVARON_SDK_EXPORT KelvaronSDK_AdaptersResult KelvaronSDK_setAdapterMonthlyDataLimitUnlimited(KelvaronSDK_Handle sdk, const char* adapter, KelvaronSDK_AdaptersCallback callback);
KELVARON_SDK_EXPORT KelvaronSDK_AdaptersResult KelvaronSDK_setAdapterDailyDataLimit(KelvaronSDK_Handle sdk, const char* adapter, int64_t limit, KelvaronSDK_AdaptersCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_AdaptersResult KelvaronSDK_setAdapterDailyDataLimitUnlimited(KelvaronSDK_Handle sdk, const char* adapter, KelvaronSDK_AdaptersCallback callback);
KELVARON_SDK_EXPORT KelvaronSDK_AdaptersResult KelvaronSDK_addAdapterDailyDataLimitBoost(KelvaronSDK_Handle sdk, const char* adapter, int64_t bytes, KelvaronSDK_AdaptersCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_AdaptersResult KelvaronSDK_setAdapterOverlimitRatelimit(KelvaronSDK_Handle sdk, const char* adapter, int64_t bps, KelvaronSDK_AdaptersCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_AdaptersResult KelvaronSDK_resetAdapterUsage(KelvaronSDK_Handle sdk, const char* adapter, KelvaronSDK_AdaptersCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_AdaptersResult KelvaronSDK_removeAdapter(KelvaronSDK_Handle sdk, const char* adapter, KelvaronSDK_AdaptersCallback callback, void* context);

/* Asks the service to quit; does not wait. */
KELVARON_SDK_EXPORT KelvaronSDK_Result KelvaronSDK_daemonExit(KelvaronSDK_Handle sdk);
KELVARON_SDK_EXPORT KelvaronSDK_CaptivePortalCheckResult KelvaronSDK_checkForCaptivePortals(KelvaronSDK_Handle sdk, KelvaronSDK_CaptivePortalCheckCallback callback, void* context);
/* The adapter may be null only when disabling. */
KELVARON_SDK_EXPORT KelvaronSDK_CaptivePortalLoginResult KelvaronSDK_setCaptivePortalLoginMode(KelvaronSDK_Handle sdk, bool enable, const char* adapter, KelvaronSDK_CaptivePortalLoginCallback callback, void* context);

KELVARON_SDK_EXPORT KelvaronSDK_LocalProxySettingsResult KelvaronSDK_getLocalProxySettings(KelvaronSDK_Handle sdk, KelvaronSDK_LocalProxySettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_LocalProxySettingsResult KelvaronSDK_setLocalProxyEnabled(KelvaronSDK_Handle sdk, bool enable, KelvaronSDK_LocalProxySettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_LocalProxySettingsResult KelvaronSDK_setLocalProxyGlobalDomainWatchlistEnable(KelvaronSDK_Handle sdk, bool enable, KelvaronSDK_LocalProxySettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_LocalProxySettingsResult KelvaronSDK_setLocalProxyDomains(KelvaronSDK_Handle sdk, uint16_t count, const char (*domains)[50], KelvaronSDK_LocalProxySettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_LocalProxySettingsResult KelvaronSDK_setLocalProxyIPv4(KelvaronSDK_Handle sdk, uint16_t count, const struct in_addr* addresses, KelvaronSDK_LocalProxySettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_LocalProxySettingsResult KelvaronSDK_setLocalProxyIPv6(KelvaronSDK_Handle sdk, uint16_t count, const struct in6_addr* addresses, KelvaronSDK_LocalProxySettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_LocalProxySettingsResult KelvaronSDK_setLocalProxyPorts(KelvaronSDK_Handle sdk, uint16_t count, const KelvaronSDK_ProtocolPortPair* ports, KelvaronSDK_LocalProxySettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_LocalProxySettingsResult KelvaronSDK_setLocalProxyDomainWatchlistEnable(KelvaronSDK_Handle sdk, const char* title, bool enable, KelvaronSDK_LocalProxySettingsCallback callback, void* context);

KELVARON_SDK_EXPORT KelvaronSDK_FirewallSettingsResult KelvaronSDK_getFirewallSettings(KelvaronSDK_Handle sdk, KelvaronSDK_FirewallSettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_FirewallSettingsResult KelvaronSDK_setFirewallMode(KelvaronSDK_Handle sdk, KelvaronSDK_FirewallMode mode, KelvaronSDK_FirewallSettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_FirewallSettingsResult KelvaronSDK_setFirewallDomains(KelvaronSDK_Handle sdk, uint16_t count, const char (*domains)[50], KelvaronSDK_FirewallSettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_FirewallSettingsResult KelvaronSDK_setFirewallIPv4(KelvaronSDK_Handle sdk, uint16_t count, const struct in_addr* addresses, KelvaronSDK_FirewallSettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_FirewallSettingsResult KelvaronSDK_setFirewallIPv6(KelvaronSDK_Handle sdk, uint16_t count, const struct in6_addr* addresses, KelvaronSDK_FirewallSettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_FirewallSettingsResult KelvaronSDK_setFirewallPorts(KelvaronSDK_Handle sdk, uint16_t count, const KelvaronSDK_ProtocolPortPair* ports, KelvaronSDK_FirewallSettingsCallback callback, void* context);

KELVARON_SDK_EXPORT KelvaronSDK_StreamingSettingsResult KelvaronSDK_getStreamingSettings(KelvaronSDK_Handle sdk, KelvaronSDK_StreamingSettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_StreamingSettingsResult KelvaronSDK_setStreamingDomains(KelvaronSDK_Handle sdk, uint16_t count, const char (*domains)[50], KelvaronSDK_StreamingSettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_StreamingSettingsResult KelvaronSDK_setStreamingIPv4(KelvaronSDK_Handle sdk, uint16_t count, const struct in_addr* addresses, KelvaronSDK_StreamingSettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_StreamingSettingsResult KelvaronSDK_setStreamingIPv6(KelvaronSDK_Handle sdk, uint16_t count, const struct in6_addr* addresses, KelvaronSDK_StreamingSettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_StreamingSettingsResult KelvaronSDK_setStreamingPorts(KelvaronSDK_Handle sdk, uint16_t count, const KelvaronSDK_ProtocolPortPair* ports, KelvaronSDK_StreamingSettingsCallback callback, void* context);

KELVARON_SDK_EXPORT char* KelvaronSDK_directoryResultToJson(KelvaronSDK_DirectoryResult result);
KELVARON_SDK_EXPORT char* KelvaronSDK_serverSettingsResultToJson(KelvaronSDK_ServerSettingsResult result);
KELVARON_SDK_EXPORT char* KelvaronSDK_adaptersResultToJson(KelvaronSDK_AdaptersResult result);
KELVARON_SDK_EXPORT char* KelvaronSDK_settingsResultToJson(KelvaronSDK_SettingsResult result);
KELVARON_SDK_EXPORT char* KelvaronSDK_localProxySettingsResultToJson(KelvaronSDK_LocalProxySettingsResult result);
KELVARON_SDK_EXPORT char* KelvaronSDK_firewallSettingsResultToJson(KelvaronSDK_FirewallSettingsResult result);
KELVARON_SDK_EXPORT char* KelvaronSDK_streamingSettingsResultToJson(KelvaronSDK_StreamingSettingsResult result);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  /* KELVARON_SDK_H_ */
