/*
 * Declares the C interface through which a program steers a local service that runs a
 * multi-adapter network tunnel, and reads back its settings and statistics. A program fills a
 * KelvaronSDK_Options, trades it for a handle and gives that handle to the service calls; what
 * comes back is a record whose first member is the shared head. Records travel by value, so their
 * array sizes and field order are part of the binary interface: a change to one needs the library
 * and its callers rebuilt together. Two pointers break the otherwise flat layout: trafficRules
 * belongs to the record's receiver, ispStats to the handle. The name functions and JSON writers
 * take no handle and work on values the caller already holds.
 */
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
// Keeps a symbol exported when the library is built with hidden visibility as the default
// (-fvisibility=hidden). A new public function needs this macro in front of it, or such a build
// would leave it out of the dynamic symbol table and callers would fail to link.
#define KELVARON_SDK_EXPORT __attribute__((visibility("default")))
#else
#define KELVARON_SDK_EXPORT
#endif

/* The library's own error codes in KelvaronSDK_Result.errorCode. The
 * service's error types are 0 to 13. */
#define KELVARON_SDK_ASYNC_RESULT 3584
// The codes from here to 3846 lie far above the service's 0 to 13, so one errorCode field can
// carry either kind without a clash. New library codes must stay out of the service's range for
// the same reason.
#define KELVARON_SDK_ERROR 3840
// A time-out says only that no answer came within the wait. The service may still have carried out
// the request, so read the state or settings again before assuming that nothing changed.
#define KELVARON_SDK_TIMEOUT 3841
// Refused arguments, for example a null array with a count above 0, a null adapter, the connect
// method "last" given to KelvaronSDK_setConnectMethod, or the transport mode "proxy" given to
// KelvaronSDK_setConnectionTransportMode.
#define KELVARON_SDK_INVALID_ARGUMENT 3842
// Some calls deliver a series of records, such as one per moment of the connection history. A
// single record returned by value cannot hold a series, so those calls need a callback.
#define KELVARON_SDK_CALLBACK_REQUIRED 3843
// A fixed answer of this platform and not a passing failure: the DSCP calls and the two network
// sharing host setters give it, so retrying them does not help.
#define KELVARON_SDK_NOT_SUPPORTED 3844
#define KELVARON_SDK_UNABLE_TO_CONNECT 3845
// Callbacks run on the library's own thread. Code inside a callback should give its further calls
// a callback too instead of waiting there for an answer.
#define KELVARON_SDK_SYNC_IN_CALLBACK 3846

// Must stay the first member of each result record. C guarantees that a pointer to a struct also
// points to its first member, so shared code can look at the head of any record without knowing
// which kind it is.
typedef struct KelvaronSDK_Result {
  // The one field that tells success. An asynchronous call that was accepted has error false
  // together with errorCode 3584, so a test such as errorCode != 0 would take it for a failure.
  bool error;
  int32_t errorCode;
  // Holds up to 199 bytes of text plus the NUL; a longer message is cut, so do not parse it or
  // compare it in full. Branch on errorCode instead.
  char errorMessage[200];
  /* The call's listener, for KelvaronSDK_removeListener; never 0 for a
   * call that registered one (0 names no listener). */
  uint64_t listenerId;
} KelvaronSDK_Result;

// Passed by value to KelvaronSDK_create with its texts inside, so the caller may change or drop
// its own copy afterwards without touching the handle.
typedef struct KelvaronSDK_Options {
  char appName[32];
  // 46 bytes hold the longest IPv6 address in text form, 45 characters, plus the NUL. The other
  // address texts of this size in the header follow the same rule.
  char ip[46];
  uint16_t port;
} KelvaronSDK_Options;

/* Session states of KelvaronSDK_StateResult.state; 8 stands for a value the
 * service sent outside 0 to 7. */
typedef enum KelvaronSDK_State {
  // Records carry these values in an int32_t, which keeps the field's width independent of the
  // size a compiler picks for an enum. Keep the numbers as they are, because the service sends
  // them; the value 8 is the library's own and covers whatever falls outside 0 to 7.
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

// Not each value fits each call. KelvaronSDK_setConnectMethod takes 0, 1, 2, 4 and 8 only;
// "country" and "exact" need names or numbers that its parameters cannot carry, so they have calls
// of their own.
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

// Describes one server wherever one appears: as the answer to a connect call and as an entry of
// the directory. Everything is stored inline, so a plain struct copy is complete and needs no
// release.
typedef struct KelvaronSDK_Server {
  char country[10];
  char city[20];
  int32_t num;
  bool isPrivate;
  bool isPremium;
  bool isSelfHosted;
  bool torrentAllowed;
  bool residentialProxy;
  // Says how many rows of publicIP are in use, at most 12. Read rows 0 to publicIPCount-1; with a
  // count of 2 that is rows 0 and 1, and the rows after them carry no address.
  uint16_t publicIPCount;
  char publicIP[12][46];
  // Counts the rows of dnsIP in the same way, with room for 3.
  uint16_t dnsIPCount;
  char dnsIP[3][46];
  char dataCenter[20];
  // The server's own name, if it has one. When this is empty, KelvaronSDK_serverDisplayName builds
  // a text from country, city and number, so show the result of that function and not this field
  // directly.
  char displayName[65];
} KelvaronSDK_Server;

typedef struct KelvaronSDK_StateResult {
  KelvaronSDK_Result result;
  // A KelvaronSDK_State value, 0 to 8; KelvaronSDK_stateName gives its word. It means something
  // only when result.error is false.
  int32_t state;
} KelvaronSDK_StateResult;

// Compare versions field by field in the order maj, min, bug, build, and as numbers: 2.10 is newer
// than 2.9 because 10 > 9, while a comparison of texts would say the opposite.
typedef struct KelvaronSDK_VersionResult {
  KelvaronSDK_Result result;
  uint16_t maj;
  uint16_t min;
  uint16_t bug;
  uint16_t build;
} KelvaronSDK_VersionResult;

// Shared by the connect calls and KelvaronSDK_getConnectedServer, so one callback can serve both.
// Look at result.error before server, since a failed call has no server to describe.
typedef struct KelvaronSDK_ConnectResult {
  KelvaronSDK_Result result;
  KelvaronSDK_Server server;
} KelvaronSDK_ConnectResult;

typedef struct KelvaronSDK_ActivationCodeResult {
  KelvaronSDK_Result result;
  // Room for six characters and the NUL.
  char activationCode[7];
  char activationUrl[256];
} KelvaronSDK_ActivationCodeResult;

/* Dates: only tm_year (since 1900), tm_mon (0-11) and tm_mday are filled. */
typedef struct KelvaronSDK_AccountingResult {
  // Amounts of data are int64_t because a few gigabytes already exceed 32 bits: 3,000,000,000
  // bytes is more than the 2,147,483,647 an int32_t can hold.
  KelvaronSDK_Result result;
  char email[250];
  bool isAutoAccount;
  int64_t bytesAvailable;
  int64_t bytesUsed;
  bool isTeam;
  int32_t minutesAvailable;
  int32_t minutesUsed;
  int32_t paymentType; /* 0 free, 1 monthly, 2 yearly */
  // Example: 9 March 2025 arrives as tm_year 125, tm_mon 2, tm_mday 9, so add 1900 and 1 before
  // showing it. The hour, minute, weekday and daylight fields carry nothing, so do not use them in
  // a calculation or pass them on to strftime formats that print them.
  struct tm dataPeriodEnd;
  struct tm subscriptionEndDate;
  int32_t action; /* 0 none, 1 retry login, 2 connect and retry, 3 activate, 4 activate or purchase */
} KelvaronSDK_AccountingResult;

// Returned by the readers and setters of this family alike, so the answer to a setter shows the
// whole state of the family and no second read is needed.
typedef struct KelvaronSDK_DirectorySettingsResult {
  KelvaronSDK_Result result;
  // At most 99 bytes. A longer domain or gateway text is cut in the record, so writing a value
  // read from here back to the service could store the shortened form.
  char domain[100];
  bool enableEsni;
  char gatewayUri[100];
} KelvaronSDK_DirectorySettingsResult;

// The answer to the privacy readers and setters, and also to
// KelvaronSDK_setResidentialProxyEnabled, which is declared among the connection settings. Two
// flags, doNotStoreCredentials and apiProtection, can be read here but have no setter in this
// header.
typedef struct KelvaronSDK_PrivacySettingsResult {
  KelvaronSDK_Result result;
  bool killswitch;
  bool dnsleak;
  bool ipleak;
  uint16_t dnsAddressCount;
  // The rows are 100 bytes wide, the same shape KelvaronSDK_setDNSServers takes, and 3 is also the
  // number of servers that call sends. A list read here therefore fits back into the setter
  // unchanged.
  char dnsAddresses[3][100];
  bool doNotStoreCredentials;
  bool requestToDisableDoH;
  bool apiProtection;
  bool advancedIspStats;
  bool appAnalytics;
  bool residentialProxyEnabled;
} KelvaronSDK_PrivacySettingsResult;

// Carries its full 275 rows of 100 bytes, 27,500 bytes of text, whether networkCount is 0 or 275.
// Copying the record costs the same in both cases.
typedef struct KelvaronSDK_CaptivePortalCheckResult {
  KelvaronSDK_Result result;
  uint32_t networkCount;
  char networks[275][100];
} KelvaronSDK_CaptivePortalCheckResult;

// adapterID matters while enabled is true. Switching the mode off needs no adapter, which is why
// the setter accepts null there and only there.
typedef struct KelvaronSDK_CaptivePortalLoginResult {
  KelvaronSDK_Result result;
  bool enabled;
  char adapterID[100];
} KelvaronSDK_CaptivePortalLoginResult;

// disconnectReason is the value for programs and KelvaronSDK_disconnectReasonName gives its word;
// extendedDisconnectReason is free text and may be cut at 255 bytes.
typedef struct KelvaronSDK_DisconnectEventResult {
  KelvaronSDK_Result result;
  int32_t disconnectReason; /* 0 to 17 */
  int64_t sessionEnd;
  int64_t sessionLength;
  char extendedDisconnectReason[256];
} KelvaronSDK_DisconnectEventResult;

// Used both to report and to set. KelvaronSDK_setDaemonLogSettings takes the whole block, so start
// from the values of KelvaronSDK_getLogSettings and change the field you want; a block built from
// scratch would carry whatever the other three fields happen to hold.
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
  // A UUID in its usual text form takes 36 characters, 32 hexadecimal digits and 4 hyphens, so 37
  // bytes hold it exactly with the NUL. The network sharing records use the same size.
  char uuid[37];
  char vendor[100];
  char model[100];
  // Not the role of the network sharing records: 1 means router here and host there. Do not pass
  // one to code written for the other.
  int32_t role; /* 0 client, 1 router, 2 tallwick */
} KelvaronSDK_SystemDataResult;

/* Callbacks: the record by value and the caller's context; true keeps a
 * subscription alive (ignored by one-shot calls). */
typedef bool (*KelvaronSDK_StateCallback)(KelvaronSDK_StateResult result, void* context);
// The context pointer is handed back untouched, on a thread other than the caller's. What it
// points to must stay valid until the last callback has run, so do not aim it at a local variable
// of a function that returns first, and guard data that both threads use.
typedef bool (*KelvaronSDK_VersionCallback)(KelvaronSDK_VersionResult result, void* context);
typedef bool (*KelvaronSDK_ConnectCallback)(KelvaronSDK_ConnectResult result, void* context);
typedef bool (*KelvaronSDK_ActivationCodeCallback)(KelvaronSDK_ActivationCodeResult result, void* context);
typedef bool (*KelvaronSDK_AccountingCallback)(KelvaronSDK_AccountingResult result, void* context);

/* The handle: an SDK object owned by the caller from create to destroy. */
typedef struct KelvaronSDK_Handle_* KelvaronSDK_Handle;

// Call it on a fresh options record before setting fields of your own. A local struct starts with
// undefined content in C, and KelvaronSDK_create takes the record as a whole.
KELVARON_SDK_EXPORT void KelvaronSDK_initOptions(KelvaronSDK_Options* options);
/* Returns at once; the connection is made in the background. Null only when
 * the library's threads cannot be started. */
KELVARON_SDK_EXPORT KelvaronSDK_Handle KelvaronSDK_create(KelvaronSDK_Options options);
/* Ends the connection in order: what was sent before (a last request such as
 * KelvaronSDK_daemonExit) still reaches the service, which is given up to a
 * second to close its end. */
KELVARON_SDK_EXPORT void KelvaronSDK_destroy(KelvaronSDK_Handle sdk);
// Takes the listenerId from the record the registering call returned. Keep that number for as long
// as a subscription may have to be ended from outside; a callback can also end its own
// subscription by returning false.
KELVARON_SDK_EXPORT void KelvaronSDK_removeListener(KelvaronSDK_Handle sdk, uint64_t listenerId);
// Meant for the texts the library allocated: those of the JSON writers and the trafficRules text.
// The name functions return constant texts and the location functions return texts kept per
// thread, and neither kind may be passed here.
KELVARON_SDK_EXPORT void KelvaronSDK_freeString(char* text);

// The pattern of the calls below: with a null callback the returned record is the answer; with a
// callback the returned record only confirms the start and carries the listenerId, and the data
// arrives in the callback's copy. Code that passes a callback must not read state from the
// returned record.
KELVARON_SDK_EXPORT KelvaronSDK_StateResult KelvaronSDK_getState(KelvaronSDK_Handle sdk, KelvaronSDK_StateCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_StateResult KelvaronSDK_disconnect(KelvaronSDK_Handle sdk, KelvaronSDK_StateCallback callback, void* context);
// Works like KelvaronSDK_disconnect, with a text that says why.
KELVARON_SDK_EXPORT KelvaronSDK_StateResult KelvaronSDK_disconnectWithReason(KelvaronSDK_Handle sdk, const char* reason, KelvaronSDK_StateCallback callback, void* context);
// The login calls answer with a session state and not with account details. Ask
// KelvaronSDK_getAccountingData for those once the state shows the login has gone through.
KELVARON_SDK_EXPORT KelvaronSDK_StateResult KelvaronSDK_login(KelvaronSDK_Handle sdk, const char* username, const char* password, KelvaronSDK_StateCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_StateResult KelvaronSDK_loginOAuth(KelvaronSDK_Handle sdk, const char* token, KelvaronSDK_StateCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_StateResult KelvaronSDK_refreshOAuthToken(KelvaronSDK_Handle sdk, const char* token, KelvaronSDK_StateCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_StateResult KelvaronSDK_loginAutoAccount(KelvaronSDK_Handle sdk, KelvaronSDK_StateCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_StateResult KelvaronSDK_logout(KelvaronSDK_Handle sdk, KelvaronSDK_StateCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_VersionResult KelvaronSDK_getVersion(KelvaronSDK_Handle sdk, KelvaronSDK_VersionCallback callback, void* context);
// Connects now and answers with the server reached, whereas KelvaronSDK_setConnectMethod answers
// with the stored server settings. It has no country, city or number parameter, so a particular
// place is chosen with the calls that follow.
KELVARON_SDK_EXPORT KelvaronSDK_ConnectResult KelvaronSDK_connectWithMethod(KelvaronSDK_Handle sdk, KelvaronSDK_ConnectMethod method, KelvaronSDK_ConnectCallback callback, void* context);
// The next calls narrow the choice step by step: a country, then a city in it, then a numbered
// server in that city.
KELVARON_SDK_EXPORT KelvaronSDK_ConnectResult KelvaronSDK_connectToCountry(KelvaronSDK_Handle sdk, const char* country, KelvaronSDK_ConnectCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_ConnectResult KelvaronSDK_connectToCity(KelvaronSDK_Handle sdk, const char* country, const char* city, KelvaronSDK_ConnectCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_ConnectResult KelvaronSDK_connectToServer(KelvaronSDK_Handle sdk, const char* country, const char* city, int num, KelvaronSDK_ConnectCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_ConnectResult KelvaronSDK_connectToExactServer(KelvaronSDK_Handle sdk, const char* country, const char* city, int num, KelvaronSDK_ConnectCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_ConnectResult KelvaronSDK_connectToProxy(KelvaronSDK_Handle sdk, KelvaronSDK_ConnectCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_ConnectResult KelvaronSDK_connectIgnoreLast(KelvaronSDK_Handle sdk, KelvaronSDK_ConnectCallback callback, void* context);
// Answers in the record type of the connect calls, so a program can use one routine to show the
// server after connecting and when it starts up beside a running connection.
KELVARON_SDK_EXPORT KelvaronSDK_ConnectResult KelvaronSDK_getConnectedServer(KelvaronSDK_Handle sdk, KelvaronSDK_ConnectCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_ActivationCodeResult KelvaronSDK_getActivationCode(KelvaronSDK_Handle sdk, KelvaronSDK_ActivationCodeCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_AccountingResult KelvaronSDK_getAccountingData(KelvaronSDK_Handle sdk, KelvaronSDK_AccountingCallback callback, void* context);

/* Words of codes and enumerations; constant texts. */
KELVARON_SDK_EXPORT const char* KelvaronSDK_errorTypeName(int32_t code);
// These functions take int32_t because that is how records store enumerated values, so a field can
// be passed in directly. Do not release or change the texts they return. Pick the function that
// belongs to the field: the same number has different words in different enumerations.
KELVARON_SDK_EXPORT const char* KelvaronSDK_stateName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_connectMethodName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_adapterStateName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_driverName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_adapterTypeName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_connectionPriorityName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_bondingModeName(int32_t value);
// Fits both KelvaronSDK_SettingsResult.transportMode and the protocol field of a connection
// statistics entry, since the two share one numbering from 0 tcp to 6 share.
KELVARON_SDK_EXPORT const char* KelvaronSDK_transportModeName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_tcpCcaName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_protocolName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_firewallModeName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_paymentTypeName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_accountActionName(int32_t value);
KELVARON_SDK_EXPORT const char* KelvaronSDK_disconnectReasonName(int32_t value);
// The two log level functions are not interchangeable. Level 2 is "warn" for the daemon but
// "error" for safe browsing.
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
// The writers take the record by value and leave the caller's copy as it was. Each call makes a
// new text, so a loop that prints records has to release one text per pass.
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

// The numbers are identifiers and not a scale: "automatic" is 4 but does not rank below "never",
// which is 3. Test for equality instead of comparing with < or >.
typedef enum KelvaronSDK_ConnectionPriority {
  KelvaronSDK_ConnectionPriority_always = 0,
  KelvaronSDK_ConnectionPriority_secondary = 1,
  KelvaronSDK_ConnectionPriority_backup = 2,
  KelvaronSDK_ConnectionPriority_never = 3,
  KelvaronSDK_ConnectionPriority_automatic = 4
} KelvaronSDK_ConnectionPriority;

// Chosen separately for upload and download, so an adapter can be on in one direction and off in
// the other.
typedef enum KelvaronSDK_ConnectionDirectionalMode {
  KelvaronSDK_ConnectionDirectionalMode_on = 0,
  KelvaronSDK_ConnectionDirectionalMode_strict_off = 1,
  KelvaronSDK_ConnectionDirectionalMode_backup_off = 2
} KelvaronSDK_ConnectionDirectionalMode;

// The streaming statistics report the mode with the same three numbers, so these constants serve
// there as well.
typedef enum KelvaronSDK_BondingMode {
  KelvaronSDK_BondingMode_speed = 0,
  KelvaronSDK_BondingMode_redundant = 1,
  KelvaronSDK_BondingMode_streaming = 2
} KelvaronSDK_BondingMode;

// Wider than what can be chosen: proxy and share may appear in reports but are refused by
// KelvaronSDK_setConnectionTransportMode. A user interface should offer the values 0 to 4 only.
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

/* The virtual adapter's kind; any other value means the service chooses. */
typedef enum KelvaronSDK_Driver {
  KelvaronSDK_Driver_auto = 0,
  KelvaronSDK_Driver_tun = 1,
  KelvaronSDK_Driver_tap = 2
} KelvaronSDK_Driver;

// Applies to the firewall record only. The local proxy's matchMode swaps the meaning: 1 is
// allowlist here and denylist there.
typedef enum KelvaronSDK_FirewallMode {
  KelvaronSDK_FirewallMode_off = 0,
  KelvaronSDK_FirewallMode_allowlist = 1,
  KelvaronSDK_FirewallMode_denylist = 2
} KelvaronSDK_FirewallMode;

/* One port or port range; protocol 0 tcp, 1 udp, 2 icmp (the reports only
 * ever give tcp or udp). portRangeEnd is 0 for a single port. */
typedef struct KelvaronSDK_ProtocolPortPair {
  // Its own numbering, apart from the transport modes: 2 is icmp here, while 2 in a transport mode
  // is auto.
  int32_t protocol;
  uint16_t port;
  // Port 443 alone is port 443 with portRangeEnd 0; the range 8000 to 8010 is port 8000 with
  // portRangeEnd 8010. Set this field to 0 for a single port, because a leftover value turns the
  // pair into a range.
  uint16_t portRangeEnd;
} KelvaronSDK_ProtocolPortPair;

// The address is text and the prefix a number of its own, so do not write a combined
// "address/prefix" form into address.
typedef struct KelvaronSDK_Subnet {
  char address[46];
  uint8_t prefixLength;
} KelvaronSDK_Subnet;

// By far the largest record. With the usual alignment a server entry takes 824 bytes, so 1024 of
// them and the head come to about 844 KB, whatever serverCount says. It is returned by value and
// passed to the callback by value, so a thread that handles it needs a stack with room for it and
// for each copy.
typedef struct KelvaronSDK_DirectoryResult {
  KelvaronSDK_Result result;
  int32_t serverCount;
  KelvaronSDK_Server servers[1024];
} KelvaronSDK_DirectoryResult;

typedef struct KelvaronSDK_ServerSettingsResult {
  KelvaronSDK_Result result;
  // Decides which of the fields below matter: the place is relevant for the methods that name a
  // country or a server, and not for one such as closest.
  int32_t connectMethod; /* a KelvaronSDK_ConnectMethod */
  char country[10];
  char city[20];
  int32_t num;
} KelvaronSDK_ServerSettingsResult;

// Declared by name only, so that an adapter can point to a cJSON document without this header
// pulling in the cJSON library. Programs that never look inside such a document need no cJSON
// header.
struct cJSON;

// adapterID is the key: the setters, the per-connection lists of the settings and the connection
// statistics name an adapter by it. name and description are texts for people and may be cut, so
// do not match on them.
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
  // Limits use -1 for "none", so treat a negative value as unlimited before dividing by it or
  // showing it. A value of 0 is a number like any other here and does not mean "no limit".
  int64_t downloadBps; /* -1 none */
  int64_t uploadBps; /* -1 none */
  int64_t usageMonthly;
  int64_t usageDaily;
  int64_t usageMonthlyLimit; /* -1 none */
  // Read together with usageMonthly: with 0 the usage covers a moving window of 30 days, with
  // another value it starts again on that day of the month.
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
  // The two directions are independent; read the one that matches the traffic in question.
  int32_t directionalModeUpload; /* a KelvaronSDK_ConnectionDirectionalMode */
  int32_t directionalModeDownload;
} KelvaronSDK_Adapter;

// Holds a full table of 275 adapters in each copy, roughly 213 KB with the usual alignment,
// however small adapterCount is. Pass a pointer to it inside your own code where you can.
typedef struct KelvaronSDK_AdaptersResult {
  KelvaronSDK_Result result;
  int32_t adapterCount;
  KelvaronSDK_Adapter adapters[275];
} KelvaronSDK_AdaptersResult;

// This list and the two like it have separate counts, and each entry names its adapter. Find an
// adapter's entry by adapterID; the same index in two of the lists, or in the adapter table, need
// not mean the same adapter.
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

// The answer to the settings reader and the setters that go with it, so each change hands back the
// full set of values. Several fields give no unit; the parameter names of the matching setters do.
typedef struct KelvaronSDK_SettingsResult {
  KelvaronSDK_Result result;
  bool jumboPackets;
  bool encrypted;
  bool allowChaChaEncryption;
  int32_t bondingMode; /* a KelvaronSDK_BondingMode */
  bool startupConnect;
  int32_t transportMode; /* a KelvaronSDK_TransportMode */
  int32_t tcpCca; /* a KelvaronSDK_TcpCca */
  // Counts two arrays at once: forwardedPorts and, at the end of the record, forwardedPortsDestIp.
  // Slot i of one belongs to slot i of the other, so code that sorts or drops ports must move
  // both.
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
  // In megabits per second, as the setter's parameter says, while adapter limits are in bits per
  // second. A threshold of 10 Mbit/s is 10.0 here, but a rate limit of the same size is
  // 10,000,000.
  double overflowThreshold;
  double priorityOverflowThreshold;
  bool packetAggregation;
  bool enableDefaultRoute;
  bool headerCompression;
  // Two letters and the NUL.
  char language[3];
  bool enableAutomaticPriority;
  uint32_t ulpReportIntervalSeconds;
  uint32_t maxRedundant;
  // In seconds, like maximumTransportRetry; transportRotationMinutes, as its name says, counts
  // minutes.
  uint32_t maximumConnectRetry;
  uint32_t maximumTransportRetry;
  uint32_t transportRotationMinutes;
  char packetPoolSize[20];
  int32_t targetConnectionsUpload;
  int32_t targetConnectionsDownload;
  bool pepEnabled;
  // In milliseconds, after the parameter of KelvaronSDK_setFixedDelay.
  uint32_t fixedDelay;
  // Unsigned, unlike the other enumerated fields. Values other than 0, 1 and 2 are possible and
  // leave the choice to the service, so a switch over it needs a default branch.
  uint32_t driver; /* 0 auto, 1 tun, 2 tap */
  char forwardedPortsDestIp[20][46]; /* beside forwardedPorts; empty: none */
} KelvaronSDK_SettingsResult;

// A named group of domains that is switched as a whole.
// KelvaronSDK_setLocalProxyDomainWatchlistEnable finds the group by its title, and title holds at
// most 29 bytes here.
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
  // Do not compare it with the KelvaronSDK_FirewallMode constants.
  // KelvaronSDK_FirewallMode_allowlist is 1, and 1 here means denylist, so such a test would turn
  // the rule around.
  int32_t matchMode; /* 1 denylist, 0 allowlist */
  uint16_t domainCount;
  char domains[100][50];
  // Counts entries as the service sent them, including any that could not be read as an address.
  // An all-zero slot may therefore stand for an unreadable entry, so check for it before showing
  // the list or sending it back.
  uint16_t ipv4Count;
  struct in_addr ipv4[100];
  uint16_t ipv6Count;
  struct in6_addr ipv6[100];
  uint16_t portCount;
  KelvaronSDK_ProtocolPortPair ports[100];
  uint16_t serviceCount;
  KelvaronSDK_WatchlistService services[100];
} KelvaronSDK_LocalProxySettingsResult;

// mode gives the four lists their meaning: the same domains are the ones let through under
// allowlist and the ones stopped under denylist. Look at mode before describing a list to a user.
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

// Has the same four lists as the firewall record but no mode, because there is no allow or deny
// choice to report.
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

// One callback type per record type, as each gets its record by value. Casting a callback to
// another of these types would make the two sides disagree about the size of the argument, so
// write one function per record.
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
// Answers in the same record as KelvaronSDK_getDirectory, so either can fill the same list in a
// program. Both return the full table by value; see the size given at the record.
KELVARON_SDK_EXPORT KelvaronSDK_DirectoryResult KelvaronSDK_updateDirectory(KelvaronSDK_Handle sdk, KelvaronSDK_DirectoryCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_DirectorySettingsResult KelvaronSDK_getDirectorySettings(KelvaronSDK_Handle sdk, KelvaronSDK_DirectorySettingsCallback callback, void* context);
// The set and reset calls of the directory answer with the resulting settings, so after a reset
// the record shows the value now in force.
KELVARON_SDK_EXPORT KelvaronSDK_DirectorySettingsResult KelvaronSDK_setDirectoryDomain(KelvaronSDK_Handle sdk, const char* domain, KelvaronSDK_DirectorySettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_DirectorySettingsResult KelvaronSDK_resetDirectoryDomain(KelvaronSDK_Handle sdk, KelvaronSDK_DirectorySettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_DirectorySettingsResult KelvaronSDK_setDirectoryGatewayURI(KelvaronSDK_Handle sdk, const char* uri, KelvaronSDK_DirectorySettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_DirectorySettingsResult KelvaronSDK_resetDirectoryGatewayURI(KelvaronSDK_Handle sdk, KelvaronSDK_DirectorySettingsCallback callback, void* context);
/* Reads the directory settings; the flag itself is not sent. */
KELVARON_SDK_EXPORT KelvaronSDK_DirectorySettingsResult KelvaronSDK_setEnableEsni(KelvaronSDK_Handle sdk, bool enable, KelvaronSDK_DirectorySettingsCallback callback, void* context);

// Reads the stored choice of server. For the server in use at this moment, ask
// KelvaronSDK_getConnectedServer.
KELVARON_SDK_EXPORT KelvaronSDK_ServerSettingsResult KelvaronSDK_getServerSettings(KelvaronSDK_Handle sdk, KelvaronSDK_ServerSettingsCallback callback, void* context);
/* closest, private, public, p2p and proxy; any other method gives 3842. */
KELVARON_SDK_EXPORT KelvaronSDK_ServerSettingsResult KelvaronSDK_setConnectMethod(KelvaronSDK_Handle sdk, KelvaronSDK_ConnectMethod method, KelvaronSDK_ServerSettingsCallback callback, void* context);
// These calls store a choice together with the place it needs, which KelvaronSDK_setConnectMethod
// has no parameters for.
KELVARON_SDK_EXPORT KelvaronSDK_ServerSettingsResult KelvaronSDK_setConnectMethodCountry(KelvaronSDK_Handle sdk, const char* country, KelvaronSDK_ServerSettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_ServerSettingsResult KelvaronSDK_setConnectMethodCity(KelvaronSDK_Handle sdk, const char* country, const char* city, KelvaronSDK_ServerSettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_ServerSettingsResult KelvaronSDK_setConnectMethodServer(KelvaronSDK_Handle sdk, const char* country, const char* city, int num, KelvaronSDK_ServerSettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_ServerSettingsResult KelvaronSDK_setConnectMethodExactServer(KelvaronSDK_Handle sdk, const char* country, const char* city, int num, KelvaronSDK_ServerSettingsCallback callback, void* context);

// The calls from here down to the driver setter change one aspect each and return the whole
// settings record. Take the returned values as the truth instead of the ones you sent, since the
// service has the last word.
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_getSettings(KelvaronSDK_Handle sdk, KelvaronSDK_SettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setEnableDefaultRoute(KelvaronSDK_Handle sdk, bool enable, KelvaronSDK_SettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setJumboPackets(KelvaronSDK_Handle sdk, bool enable, KelvaronSDK_SettingsCallback callback, void* context);
// Acts on the tunnel as a whole; KelvaronSDK_setConnectionEncryption works on a single adapter.
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setTunnelEncrypted(KelvaronSDK_Handle sdk, bool enable, KelvaronSDK_SettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setPacketAggregation(KelvaronSDK_Handle sdk, bool enable, KelvaronSDK_SettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setHeaderCompression(KelvaronSDK_Handle sdk, bool enable, KelvaronSDK_SettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setMode(KelvaronSDK_Handle sdk, KelvaronSDK_BondingMode mode, KelvaronSDK_SettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setStartupConnect(KelvaronSDK_Handle sdk, bool connect, KelvaronSDK_SettingsCallback callback, void* context);
/* proxy and share cannot be chosen: 3842. */
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setConnectionTransportMode(KelvaronSDK_Handle sdk, KelvaronSDK_TransportMode mode, KelvaronSDK_SettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setTcpCca(KelvaronSDK_Handle sdk, KelvaronSDK_TcpCca cca, KelvaronSDK_SettingsCallback callback, void* context);
// Upload comes first, as in KelvaronSDK_setConnectionDirectionalMode but not as in
// KelvaronSDK_setConnectionRateLimit. Both parameters have the same type, so the compiler does not
// notice a swap.
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setTargetNumberOfConnections(KelvaronSDK_Handle sdk, int upload, int download, KelvaronSDK_SettingsCallback callback, void* context);
/* Single ports only (port 0 and ranges are left out); destinations, when
 * given, beside the ports (slot i for port i; empty: none). */
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setForwardPortsWithDestination(KelvaronSDK_Handle sdk, uint16_t count, const KelvaronSDK_ProtocolPortPair* ports, const char (*destinations)[46], KelvaronSDK_SettingsCallback callback, void* context);
// Sends at most 20 subnets, as many as the settings record can report back. With 25 given, 5 are
// left out and error stays false, so compare downstreamSubnetsCount with your own count if the
// full list matters.
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setDownstreamSubnets(KelvaronSDK_Handle sdk, uint16_t count, const KelvaronSDK_Subnet* subnets, KelvaronSDK_SettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setConnectionEncryption(KelvaronSDK_Handle sdk, const char* adapter, bool enable, KelvaronSDK_SettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setFixedDelay(KelvaronSDK_Handle sdk, uint32_t delayMs, KelvaronSDK_SettingsCallback callback, void* context);
// Takes megabits per second as a fraction, so 2.5 is a valid amount. Passing a number meant as
// bits per second would be a million times too large.
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setOverflowThreshold(KelvaronSDK_Handle sdk, double mbps, KelvaronSDK_SettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setPriorityOverflowThreshold(KelvaronSDK_Handle sdk, double mbps, KelvaronSDK_SettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setMaxRedundantSends(KelvaronSDK_Handle sdk, uint32_t connections, KelvaronSDK_SettingsCallback callback, void* context);
// Seconds here and in the next call, minutes in the one after that; convert before passing a
// shared setting to all three.
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setMaximumConnectRetry(KelvaronSDK_Handle sdk, uint32_t seconds, KelvaronSDK_SettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setMaximumTransportRetry(KelvaronSDK_Handle sdk, uint32_t seconds, KelvaronSDK_SettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setTransportRotationMinutes(KelvaronSDK_Handle sdk, uint32_t minutes, KelvaronSDK_SettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SettingsResult KelvaronSDK_setDriver(KelvaronSDK_Handle sdk, KelvaronSDK_Driver driver, KelvaronSDK_SettingsCallback callback, void* context);
// Answers with the privacy record and takes a privacy callback, although it stands among the
// settings calls.
KELVARON_SDK_EXPORT KelvaronSDK_PrivacySettingsResult KelvaronSDK_setResidentialProxyEnabled(KelvaronSDK_Handle sdk, bool enable, KelvaronSDK_PrivacySettingsCallback callback, void* context);

// Reads the flags that the setters below change one at a time. There is no call that writes the
// whole record, so restoring a saved set takes one call per flag.
KELVARON_SDK_EXPORT KelvaronSDK_PrivacySettingsResult KelvaronSDK_getPrivacySettings(KelvaronSDK_Handle sdk, KelvaronSDK_PrivacySettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_PrivacySettingsResult KelvaronSDK_setKillswitch(KelvaronSDK_Handle sdk, bool enable, KelvaronSDK_PrivacySettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_PrivacySettingsResult KelvaronSDK_setDNSLeakProtection(KelvaronSDK_Handle sdk, bool enable, KelvaronSDK_PrivacySettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_PrivacySettingsResult KelvaronSDK_setIPLeakProtection(KelvaronSDK_Handle sdk, bool enable, KelvaronSDK_PrivacySettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_PrivacySettingsResult KelvaronSDK_setRequestToDisableDoH(KelvaronSDK_Handle sdk, bool enable, KelvaronSDK_PrivacySettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_PrivacySettingsResult KelvaronSDK_setAdvancedIspStats(KelvaronSDK_Handle sdk, bool enable, KelvaronSDK_PrivacySettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_PrivacySettingsResult KelvaronSDK_setAppAnalytics(KelvaronSDK_Handle sdk, bool enable, KelvaronSDK_PrivacySettingsCallback callback, void* context);
// Each row must be a NUL-terminated text in a 100-byte slot; an array of pointers to strings does
// not fit the parameter. The call sends the first 3 rows at most.
KELVARON_SDK_EXPORT KelvaronSDK_PrivacySettingsResult KelvaronSDK_setDNSServers(KelvaronSDK_Handle sdk, uint16_t count, const char (*addresses)[100], KelvaronSDK_PrivacySettingsCallback callback, void* context);

// The setters that follow answer with the table of all adapters and not just the one named. Search
// the returned table for the adapterID to see the effect.
KELVARON_SDK_EXPORT KelvaronSDK_AdaptersResult KelvaronSDK_getAdapters(KelvaronSDK_Handle sdk, KelvaronSDK_AdaptersCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_AdaptersResult KelvaronSDK_setConnectionPriorities(KelvaronSDK_Handle sdk, const char* adapter, KelvaronSDK_ConnectionPriority priority, KelvaronSDK_AdaptersCallback callback, void* context);
// Upload comes before download here, and the next call has them the other way round.
KELVARON_SDK_EXPORT KelvaronSDK_AdaptersResult KelvaronSDK_setConnectionDirectionalMode(KelvaronSDK_Handle sdk, const char* adapter, KelvaronSDK_ConnectionDirectionalMode upload, KelvaronSDK_ConnectionDirectionalMode download, KelvaronSDK_AdaptersCallback callback, void* context);
// Download comes before upload, against the order of the directional mode call above. To limit
// only uploads to 5 Mbit/s, pass -1 as downloadBps, the value records use for "none", and
// 5,000,000 as uploadBps.
KELVARON_SDK_EXPORT KelvaronSDK_AdaptersResult KelvaronSDK_setConnectionRateLimit(KelvaronSDK_Handle sdk, const char* adapter, int64_t downloadBps, int64_t uploadBps, KelvaronSDK_AdaptersCallback callback, void* context);
// limit and resetDay are set together, so pass the current usageMonthlyResetDay again when only
// the limit is to change. A resetDay of 0 is reported as the moving 30-day window.
KELVARON_SDK_EXPORT KelvaronSDK_AdaptersResult KelvaronSDK_setAdapterMonthlyDataLimit(KelvaronSDK_Handle sdk, const char* adapter, int64_t limit, int64_t resetDay, KelvaronSDK_AdaptersCallback callback, void* context);
/* The callback of the two "Unlimited" calls gets a null context. */
KELVARON_SDK_EXPORT KelvaronSDK_AdaptersResult KelvaronSDK_setAdapterMonthlyDataLimitUnlimited(KelvaronSDK_Handle sdk, const char* adapter, KelvaronSDK_AdaptersCallback callback);
// Has no reset day, unlike the monthly limit, since a daily count starts again by itself.
KELVARON_SDK_EXPORT KelvaronSDK_AdaptersResult KelvaronSDK_setAdapterDailyDataLimit(KelvaronSDK_Handle sdk, const char* adapter, int64_t limit, KelvaronSDK_AdaptersCallback callback, void* context);
// Has no context parameter, so a callback that needs data of its own cannot get it through the
// pointer; use KelvaronSDK_setAdapterDailyDataLimit when it does.
KELVARON_SDK_EXPORT KelvaronSDK_AdaptersResult KelvaronSDK_setAdapterDailyDataLimitUnlimited(KelvaronSDK_Handle sdk, const char* adapter, KelvaronSDK_AdaptersCallback callback);
KELVARON_SDK_EXPORT KelvaronSDK_AdaptersResult KelvaronSDK_addAdapterDailyDataLimitBoost(KelvaronSDK_Handle sdk, const char* adapter, int64_t bytes, KelvaronSDK_AdaptersCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_AdaptersResult KelvaronSDK_setAdapterOverlimitRatelimit(KelvaronSDK_Handle sdk, const char* adapter, int64_t bps, KelvaronSDK_AdaptersCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_AdaptersResult KelvaronSDK_resetAdapterUsage(KelvaronSDK_Handle sdk, const char* adapter, KelvaronSDK_AdaptersCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_AdaptersResult KelvaronSDK_removeAdapter(KelvaronSDK_Handle sdk, const char* adapter, KelvaronSDK_AdaptersCallback callback, void* context);

/* Asks the service to quit; does not wait. */
KELVARON_SDK_EXPORT KelvaronSDK_Result KelvaronSDK_daemonExit(KelvaronSDK_Handle sdk);
// Lists the networks found in a record with room for 275. An empty list with error false means the
// check ran and found none; with error true the list says nothing.
KELVARON_SDK_EXPORT KelvaronSDK_CaptivePortalCheckResult KelvaronSDK_checkForCaptivePortals(KelvaronSDK_Handle sdk, KelvaronSDK_CaptivePortalCheckCallback callback, void* context);
/* The adapter may be null only when disabling. */
KELVARON_SDK_EXPORT KelvaronSDK_CaptivePortalLoginResult KelvaronSDK_setCaptivePortalLoginMode(KelvaronSDK_Handle sdk, bool enable, const char* adapter, KelvaronSDK_CaptivePortalLoginCallback callback, void* context);

// Reader of the local proxy family; the setters below return the same record. Each list is
// replaced through its own call, so a change of domains leaves the address and port lists to their
// setters.
KELVARON_SDK_EXPORT KelvaronSDK_LocalProxySettingsResult KelvaronSDK_getLocalProxySettings(KelvaronSDK_Handle sdk, KelvaronSDK_LocalProxySettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_LocalProxySettingsResult KelvaronSDK_setLocalProxyEnabled(KelvaronSDK_Handle sdk, bool enable, KelvaronSDK_LocalProxySettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_LocalProxySettingsResult KelvaronSDK_setLocalProxyGlobalDomainWatchlistEnable(KelvaronSDK_Handle sdk, bool enable, KelvaronSDK_LocalProxySettingsCallback callback, void* context);
// Each domain sits in a 50-byte row, so a name may have 49 characters. Of 130 domains the first
// 100 are sent and 30 are left out without an error.
KELVARON_SDK_EXPORT KelvaronSDK_LocalProxySettingsResult KelvaronSDK_setLocalProxyDomains(KelvaronSDK_Handle sdk, uint16_t count, const char (*domains)[50], KelvaronSDK_LocalProxySettingsCallback callback, void* context);
// Takes binary addresses in network byte order, the form inet_pton writes. An address put together
// as an ordinary integer on a little-endian machine must go through htonl first, or its bytes
// arrive reversed.
KELVARON_SDK_EXPORT KelvaronSDK_LocalProxySettingsResult KelvaronSDK_setLocalProxyIPv4(KelvaronSDK_Handle sdk, uint16_t count, const struct in_addr* addresses, KelvaronSDK_LocalProxySettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_LocalProxySettingsResult KelvaronSDK_setLocalProxyIPv6(KelvaronSDK_Handle sdk, uint16_t count, const struct in6_addr* addresses, KelvaronSDK_LocalProxySettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_LocalProxySettingsResult KelvaronSDK_setLocalProxyPorts(KelvaronSDK_Handle sdk, uint16_t count, const KelvaronSDK_ProtocolPortPair* ports, KelvaronSDK_LocalProxySettingsCallback callback, void* context);
// Changes one titled group, while KelvaronSDK_setLocalProxyGlobalDomainWatchlistEnable changes the
// flag above all groups, reported as domainWatchlistEnabled.
KELVARON_SDK_EXPORT KelvaronSDK_LocalProxySettingsResult KelvaronSDK_setLocalProxyDomainWatchlistEnable(KelvaronSDK_Handle sdk, const char* title, bool enable, KelvaronSDK_LocalProxySettingsCallback callback, void* context);

KELVARON_SDK_EXPORT KelvaronSDK_FirewallSettingsResult KelvaronSDK_getFirewallSettings(KelvaronSDK_Handle sdk, KelvaronSDK_FirewallSettingsCallback callback, void* context);
// The lists keep their place when the mode changes, but their meaning turns round. When moving
// from denylist to allowlist, look through the lists as well, since entries that were stopped
// become the ones let through.
KELVARON_SDK_EXPORT KelvaronSDK_FirewallSettingsResult KelvaronSDK_setFirewallMode(KelvaronSDK_Handle sdk, KelvaronSDK_FirewallMode mode, KelvaronSDK_FirewallSettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_FirewallSettingsResult KelvaronSDK_setFirewallDomains(KelvaronSDK_Handle sdk, uint16_t count, const char (*domains)[50], KelvaronSDK_FirewallSettingsCallback callback, void* context);
// IPv4 and IPv6 entries have separate lists and separate calls because the two address types
// differ in size, 4 bytes against 16. A mixed list has to be split by the caller.
KELVARON_SDK_EXPORT KelvaronSDK_FirewallSettingsResult KelvaronSDK_setFirewallIPv4(KelvaronSDK_Handle sdk, uint16_t count, const struct in_addr* addresses, KelvaronSDK_FirewallSettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_FirewallSettingsResult KelvaronSDK_setFirewallIPv6(KelvaronSDK_Handle sdk, uint16_t count, const struct in6_addr* addresses, KelvaronSDK_FirewallSettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_FirewallSettingsResult KelvaronSDK_setFirewallPorts(KelvaronSDK_Handle sdk, uint16_t count, const KelvaronSDK_ProtocolPortPair* ports, KelvaronSDK_FirewallSettingsCallback callback, void* context);

// Same calls and limits as the firewall family, without a mode.
KELVARON_SDK_EXPORT KelvaronSDK_StreamingSettingsResult KelvaronSDK_getStreamingSettings(KelvaronSDK_Handle sdk, KelvaronSDK_StreamingSettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_StreamingSettingsResult KelvaronSDK_setStreamingDomains(KelvaronSDK_Handle sdk, uint16_t count, const char (*domains)[50], KelvaronSDK_StreamingSettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_StreamingSettingsResult KelvaronSDK_setStreamingIPv4(KelvaronSDK_Handle sdk, uint16_t count, const struct in_addr* addresses, KelvaronSDK_StreamingSettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_StreamingSettingsResult KelvaronSDK_setStreamingIPv6(KelvaronSDK_Handle sdk, uint16_t count, const struct in6_addr* addresses, KelvaronSDK_StreamingSettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_StreamingSettingsResult KelvaronSDK_setStreamingPorts(KelvaronSDK_Handle sdk, uint16_t count, const KelvaronSDK_ProtocolPortPair* ports, KelvaronSDK_StreamingSettingsCallback callback, void* context);

// Builds its text from a record of about 844 KB passed by value, so the calling thread needs stack
// space for the argument on top of the caller's own copy.
KELVARON_SDK_EXPORT char* KelvaronSDK_directoryResultToJson(KelvaronSDK_DirectoryResult result);
KELVARON_SDK_EXPORT char* KelvaronSDK_serverSettingsResultToJson(KelvaronSDK_ServerSettingsResult result);
// Call it before KelvaronSDK_destroy. The adapters' ispStats pointers lead into memory kept by the
// handle, so unlike the other records this one cannot be written out in full after the handle has
// gone.
KELVARON_SDK_EXPORT char* KelvaronSDK_adaptersResultToJson(KelvaronSDK_AdaptersResult result);
KELVARON_SDK_EXPORT char* KelvaronSDK_settingsResultToJson(KelvaronSDK_SettingsResult result);
KELVARON_SDK_EXPORT char* KelvaronSDK_localProxySettingsResultToJson(KelvaronSDK_LocalProxySettingsResult result);
KELVARON_SDK_EXPORT char* KelvaronSDK_firewallSettingsResultToJson(KelvaronSDK_FirewallSettingsResult result);
KELVARON_SDK_EXPORT char* KelvaronSDK_streamingSettingsResultToJson(KelvaronSDK_StreamingSettingsResult result);

/* ---- Statistics, diagnostics and network sharing: records, calls and
 * writers (statistics subscription, connection and session statistics,
 * streaming statistics, safe browsing, logs, speed tests and log report,
 * traffic rules, DSCP, system data, network sharing, location names). ---- */

typedef struct KelvaronSDK_ConnectionStatsEntry {
  // One entry describes one connection: connectionID names it and adapterID leads to the adapter
  // it runs over. Use connectionID as the key when following a connection from one record to the
  // next, because the position in the array is not a promise.
  int64_t inFlight;
  int64_t inFlightWindow;
  bool connected;
  bool sleeping;
  char adapterID[100];
  char connectionID[100];
  char localIp[46];
  double lossReceive;
  double lossSend;
  int64_t latencyMs;
  char privateIp[46];
  // Transport numbering, not that of KelvaronSDK_ProtocolPortPair: 2 is auto here and icmp there.
  int32_t protocol; /* 0 tcp, 1 udp, 2 auto, 3 https, 4 tcp-multi, 5 proxy, 6 share */
  int32_t numberOfSockets;
  char remoteIp[46];
  int64_t totalBps;
  int64_t sendBps;
  int64_t receiveBps;
  double sendEstimateMbps;
  double receiveEstimateMbps;
  // Test for -1 before using it in an average or a graph; 0 is a real reading and -1 is not.
  int32_t jitterMs; /* -1 when not reported */
  float mos;
  uint64_t sendBytes;
  uint64_t receiveBytes;
  bool congested;
  bool uploadCongested;
  bool downloadCongested;
  bool bondingFiltered;
  bool slowConnection;
  bool poorConnection;
} KelvaronSDK_ConnectionStatsEntry;

typedef struct KelvaronSDK_ConnectionStatsResult {
  KelvaronSDK_Result result;
  // Tells the records of the history apart: KelvaronSDK_getHistoricConnectionStats gives the
  // callback one record per moment, and this is the field that places each on a time axis.
  uint64_t time;
  uint16_t connectionCount;
  KelvaronSDK_ConnectionStatsEntry connections[275];
  /* Filled from the history: only the short set of fields is meaningful. */
  bool isHistoric;
} KelvaronSDK_ConnectionStatsResult;

// Traffic of one DSCP value, counted twice: the plain fields and the transport fields are separate
// measurements, so adding them would count the same traffic more than once.
typedef struct KelvaronSDK_DscpStats {
  uint8_t dscp;
  uint64_t bytesReceived;
  uint64_t bytesSent;
  double sendBps;
  double receiveBps;
  uint64_t transportBytesReceived;
  uint64_t transportBytesSent;
  double transportSendBps;
  double transportReceiveBps;
} KelvaronSDK_DscpStats;

typedef struct KelvaronSDK_TunStats {
  int64_t packetsIn;
  int64_t packetsOut;
  int64_t bytesIn;
  int64_t bytesOut;
  int64_t bufferWaits;
  int64_t packetWaits;
  int64_t readQueue;
  int64_t droppedIncoming;
} KelvaronSDK_TunStats;

typedef struct KelvaronSDK_PacketHandlerStats {
  int64_t packetsIn;
  int64_t packetsOut;
  int64_t bytesIn;
  int64_t bytesOut;
  int64_t retries;
} KelvaronSDK_PacketHandlerStats;

typedef struct KelvaronSDK_CaptivePortalStats {
  int64_t detections;
  int64_t successes;
} KelvaronSDK_CaptivePortalStats;

typedef struct KelvaronSDK_StreamingCounters {
  uint64_t totalFailoverSaves;
  uint64_t totalSpeedModeSaves;
  uint64_t totalRedundantModeSaves;
  uint64_t totalStreams;
  uint64_t uniqueSaves;
} KelvaronSDK_StreamingCounters;

// One block of totals for one length of time. A week is 7 x 24 = 168 hours and a month is counted
// as 30 x 24 = 720; "all time" is the largest value a uint32_t can hold, so keep the field
// unsigned when copying it.
typedef struct KelvaronSDK_SessionStatsPeriod {
  /* Hours: 0 current session, 24 day, 168 week, 720 month, 4294967295 all time. */
  uint32_t period;
  int64_t bytesReceived;
  int64_t bytesSent;
  int64_t encryptedBytesReceived;
  int64_t encryptedBytesSent;
  double maxDownloadSpeed;
  double maxUploadSpeed;
  int32_t daysSinceFirst;
  int64_t numFailovers;
  int64_t numSessions;
  int64_t retransBytes;
  int64_t periodStartTime;
  int64_t totalConnectedMinutes;
  double mbpsDownBenefit;
  double mbpsUpBenefit;
  KelvaronSDK_TunStats tun;
  KelvaronSDK_PacketHandlerStats packetHandler;
  KelvaronSDK_CaptivePortalStats captivePortal;
  KelvaronSDK_StreamingCounters streaming;
  // Rows in use in the table below. A DSCP value has six bits, which gives 64 possible values, so
  // one row for each is the most that can be needed. Find a value by its dscp field and not by its
  // index.
  uint16_t dscpCount;
  KelvaronSDK_DscpStats dscp[64];
} KelvaronSDK_SessionStatsPeriod;

// Room for 5 periods, the number KelvaronSDK_subscribeStats sends at most. Pick a block by its
// period value: code that wants the last day looks for 24 and does not rely on a position.
typedef struct KelvaronSDK_SessionStatsResult {
  KelvaronSDK_Result result;
  uint8_t periodCount;
  KelvaronSDK_SessionStatsPeriod periods[5];
} KelvaronSDK_SessionStatsResult;

// The return value matters here: true asks for the next record and false ends a subscription. A
// callback that forgets to return true gets no further reports.
typedef bool (*KelvaronSDK_ConnectionStatsCallback)(KelvaronSDK_ConnectionStatsResult result, void* context);
typedef bool (*KelvaronSDK_SessionStatsCallback)(KelvaronSDK_SessionStatsResult result, void* context);

/* Switches the service's periodic statistics reports on or off; with
 * periods (at most 5 are sent) the session statistics cover those hours.
 * Renewed by the library every 45 s while on. Does not wait. */
KELVARON_SDK_EXPORT KelvaronSDK_Result KelvaronSDK_subscribeStats(KelvaronSDK_Handle sdk, bool enable, uint8_t periodCount, const uint32_t* periods);
// Without a callback it gives a single record; with one it can follow the reports as they come.
// Check isHistoric if the same callback also serves the history call.
KELVARON_SDK_EXPORT KelvaronSDK_ConnectionStatsResult KelvaronSDK_getConnectionStats(KelvaronSDK_Handle sdk, KelvaronSDK_ConnectionStatsCallback callback, void* context);
/* Needs a callback: it receives one record per moment of the history. */
KELVARON_SDK_EXPORT KelvaronSDK_ConnectionStatsResult KelvaronSDK_getHistoricConnectionStats(KelvaronSDK_Handle sdk, KelvaronSDK_ConnectionStatsCallback callback, void* context);
// The periods covered are those asked for through KelvaronSDK_subscribeStats, for example 0, 24
// and 168 for the current session, the last day and the last week.
KELVARON_SDK_EXPORT KelvaronSDK_SessionStatsResult KelvaronSDK_getSessionStats(KelvaronSDK_Handle sdk, KelvaronSDK_SessionStatsCallback callback, void* context);

KELVARON_SDK_EXPORT char* KelvaronSDK_connectionStatsResultToJson(KelvaronSDK_ConnectionStatsResult result);
KELVARON_SDK_EXPORT char* KelvaronSDK_sessionStatsResultToJson(KelvaronSDK_SessionStatsResult result);

// One stream of traffic. id identifies the stream and groupId ties related ones together, so count
// by id and summarise by groupId; name is a cut text and does not identify anything.
typedef struct KelvaronSDK_StreamStats {
  bool active;
  uint64_t duration;
  uint64_t id;
  uint64_t groupId;
  uint64_t startTime;
  double uploadSpeed;
  double downloadSpeed;
  double averageUploadSpeed;
  double averageDownloadSpeed;
  uint64_t redundantModeSaves;
  uint64_t speedModeSaves;
  uint64_t failoverSaves;
  char name[50];
  int32_t health; /* 0 stopped, 1 poor, 2 good */
  char remoteIp[46];
  uint16_t remotePort;
  char protocol[32];
  char domain[256];
  uint8_t dscp;
  bool userPriority;
} KelvaronSDK_StreamStats;

// Shows at most 10 streams, so it is a selection and not a full list when more are running. Take
// overall numbers from the counters in the session statistics. The four bad flags concern the
// whole connection and not a single stream.
typedef struct KelvaronSDK_StreamingStatsResult {
  KelvaronSDK_Result result;
  int32_t bondingMode; /* 0 speed, 1 redundant, 2 streaming */
  uint32_t streamCount;
  KelvaronSDK_StreamStats streams[10];
  bool badLoss;
  bool badLatency;
  bool badCpu;
  bool badMemory;
} KelvaronSDK_StreamingStatsResult;

typedef bool (*KelvaronSDK_StreamingStatsCallback)(KelvaronSDK_StreamingStatsResult result, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_StreamingStatsResult KelvaronSDK_getStreamingStats(KelvaronSDK_Handle sdk, KelvaronSDK_StreamingStatsCallback callback, void* context);
KELVARON_SDK_EXPORT char* KelvaronSDK_streamingStatsResultToJson(KelvaronSDK_StreamingStatsResult result);

/* Safe browsing (a filter kept by the service). */
typedef struct KelvaronSDK_SafeBrowsingConnectErrorResult {
  // No call in this header returns this record. A caller fills it, for instance from the fields of
  // the same names in KelvaronSDK_SafeBrowsingResult, in order to hand it to
  // KelvaronSDK_safeBrowsingConnectErrorToJson.
  KelvaronSDK_Result result;
  bool connectError;
  int32_t code;
  char msg[200];
} KelvaronSDK_SafeBrowsingConnectErrorResult;

// Two levels of failure: result.error says whether the call itself worked, while connectError,
// code and msg describe the filter's own connection. A call can succeed and still report
// connectError true, so check both.
typedef struct KelvaronSDK_SafeBrowsingResult {
  KelvaronSDK_Result result;
  bool connectError;
  int32_t code;
  char msg[200];
  bool initialized;
  bool config_set;
  bool enabled;
  // The numbers do not follow severity: error is 2, yet trace is 3 and warning is 4. A test such
  // as log_level >= 2 would mix the quietest and the most talkative settings, so compare with
  // single values.
  int32_t log_level;        /* 0 debug, 1 info, 2 error, 3 trace, 4 warning */
  int32_t network_override; /* 0 none, 1 unsafe, 2 safe */
  bool autoreport;
  // In seconds, and of use only while autoreport is true; both are set by one call,
  // KelvaronSDK_setSafeBrowsingAutoReport.
  uint32_t autoreport_interval_seconds;
  char last_report[32];
} KelvaronSDK_SafeBrowsingResult;

// Read the counts together: num_errors and num_blocks are events of different kinds, so an error
// is not a blocked request. The 64-bit fields count the far more frequent lookups and packets.
typedef struct KelvaronSDK_SafeBrowsingStatsResult {
  KelvaronSDK_Result result;
  uint32_t min;
  uint32_t max;
  uint32_t average;
  uint32_t num_errors;
  uint32_t num_blocks;
  double failure_rate;
  uint32_t num_block_responses;
  uint64_t num_lookups;
  uint64_t num_packets_filtered;
} KelvaronSDK_SafeBrowsingStatsResult;

// Describes one error event with the host it concerned. Here too result.error is about the
// delivery of the record, and code and msg are about the event.
typedef struct KelvaronSDK_SafeBrowsingErrorResult {
  KelvaronSDK_Result result;
  int32_t code;
  char msg[200];
  char host[253];
} KelvaronSDK_SafeBrowsingErrorResult;

// One blocked host; redirected tells the two outcomes of a block apart.
typedef struct KelvaronSDK_SafeBrowsingBlockResult {
  KelvaronSDK_Result result;
  bool redirected;
  char host[253];
} KelvaronSDK_SafeBrowsingBlockResult;

typedef bool (*KelvaronSDK_SafeBrowsingCallback)(KelvaronSDK_SafeBrowsingResult result, void* context);
typedef bool (*KelvaronSDK_SafeBrowsingStatsCallback)(KelvaronSDK_SafeBrowsingStatsResult result, void* context);
typedef bool (*KelvaronSDK_SafeBrowsingErrorCallback)(KelvaronSDK_SafeBrowsingErrorResult result, void* context);
typedef bool (*KelvaronSDK_SafeBrowsingBlockCallback)(KelvaronSDK_SafeBrowsingBlockResult result, void* context);

// The calls of this group down to KelvaronSDK_getSafeBrowsing answer with the filter's whole
// state, so initialized, config_set and enabled in the answer show how far the setup has come.
KELVARON_SDK_EXPORT KelvaronSDK_SafeBrowsingResult KelvaronSDK_initSafeBrowsing(KelvaronSDK_Handle sdk, const char* config, KelvaronSDK_SafeBrowsingCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SafeBrowsingResult KelvaronSDK_setSafeBrowsingConfig(KelvaronSDK_Handle sdk, const char* config, KelvaronSDK_SafeBrowsingCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SafeBrowsingResult KelvaronSDK_setSafeBrowsingEnabled(KelvaronSDK_Handle sdk, bool enabled, KelvaronSDK_SafeBrowsingCallback callback, void* context);
// Takes the safe browsing numbering, 0 debug to 4 warning. A daemon log level passed here would
// choose something else: 3 is error for the daemon but trace for the filter.
KELVARON_SDK_EXPORT KelvaronSDK_SafeBrowsingResult KelvaronSDK_setSafeBrowsingLogLevel(KelvaronSDK_Handle sdk, int32_t level, KelvaronSDK_SafeBrowsingCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SafeBrowsingResult KelvaronSDK_setSafeBrowsingSafeNetworkOverride(KelvaronSDK_Handle sdk, int32_t networkOverride, KelvaronSDK_SafeBrowsingCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SafeBrowsingResult KelvaronSDK_refreshSafeBrowsingToken(KelvaronSDK_Handle sdk, const char* token, KelvaronSDK_SafeBrowsingCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SafeBrowsingResult KelvaronSDK_reportSafeBrowsingHomeNetwork(KelvaronSDK_Handle sdk, uint32_t retries, uint64_t delay, uint64_t timeout, KelvaronSDK_SafeBrowsingCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SafeBrowsingResult KelvaronSDK_sendSafeBrowsingReport(KelvaronSDK_Handle sdk, uint32_t retries, uint64_t delay, uint64_t timeout, KelvaronSDK_SafeBrowsingCallback callback, void* context);
// Sets flag and interval together, so pass an interval along with true; the answer reports both
// back.
KELVARON_SDK_EXPORT KelvaronSDK_SafeBrowsingResult KelvaronSDK_setSafeBrowsingAutoReport(KelvaronSDK_Handle sdk, bool enabled, uint32_t intervalSeconds, KelvaronSDK_SafeBrowsingCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SafeBrowsingResult KelvaronSDK_getSafeBrowsing(KelvaronSDK_Handle sdk, KelvaronSDK_SafeBrowsingCallback callback, void* context);
/* Switch on and start with |token|; switch off and stop. Each makes two
 * calls and answers the second's result. */
KELVARON_SDK_EXPORT KelvaronSDK_SafeBrowsingResult KelvaronSDK_startSafeBrowsing(KelvaronSDK_Handle sdk, const char* token, KelvaronSDK_SafeBrowsingCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SafeBrowsingResult KelvaronSDK_stopSafeBrowsing(KelvaronSDK_Handle sdk, KelvaronSDK_SafeBrowsingCallback callback, void* context);
// Has a record and callback type of its own, because the counters are not part of the state that
// the other calls return.
KELVARON_SDK_EXPORT KelvaronSDK_SafeBrowsingStatsResult KelvaronSDK_getSafeBrowsingStats(KelvaronSDK_Handle sdk, KelvaronSDK_SafeBrowsingStatsCallback callback, void* context);
// For events and not for a state: each record tells of something that has just happened. Give it a
// callback that returns true to go on receiving them, and note the listenerId to stop later.
KELVARON_SDK_EXPORT KelvaronSDK_SafeBrowsingErrorResult KelvaronSDK_listenForSafeBrowsingError(KelvaronSDK_Handle sdk, KelvaronSDK_SafeBrowsingErrorCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_SafeBrowsingBlockResult KelvaronSDK_listenForSafeBrowsingBlock(KelvaronSDK_Handle sdk, KelvaronSDK_SafeBrowsingBlockCallback callback, void* context);
KELVARON_SDK_EXPORT char* KelvaronSDK_safeBrowsingResultToJson(KelvaronSDK_SafeBrowsingResult result);
KELVARON_SDK_EXPORT char* KelvaronSDK_safeBrowsingConnectErrorToJson(KelvaronSDK_SafeBrowsingConnectErrorResult result);
KELVARON_SDK_EXPORT char* KelvaronSDK_safeBrowsingStatsResultToJson(KelvaronSDK_SafeBrowsingStatsResult result);
KELVARON_SDK_EXPORT char* KelvaronSDK_safeBrowsingErrorResultToJson(KelvaronSDK_SafeBrowsingErrorResult result);
KELVARON_SDK_EXPORT char* KelvaronSDK_safeBrowsingBlockResultToJson(KelvaronSDK_SafeBrowsingBlockResult result);

/* Logs, speed tests and the log report. */
typedef struct KelvaronSDK_SpeedTestEntry {
  // Check for 0 before formatting it, or an unknown time is shown as the first of January 1970.
  int64_t time; /* seconds since 1970, 0 when unknown */
  char country[10];
  char city[20];
  uint16_t numConnections;
  double downloadSpeed;
  double uploadSpeed;
  // Belongs to this one test, while result.error belongs to the call that fetched the list. A list
  // can arrive without error and contain failed tests, whose speeds should then not be shown as
  // measurements.
  bool isError;
  char errorMessage[200];
  // Tells which figures to show. Check it first, since both kinds of test share one entry layout
  // and one list.
  int32_t type; /* 0 speed test, 1 streaming test */
  // Five characters and the NUL, just enough for a text such as "1080p".
  char resolution[6];
  uint16_t fps;
  uint16_t jitter;
  uint16_t latency;
  double loss;
} KelvaronSDK_SpeedTestEntry;

typedef struct KelvaronSDK_SpeedTestResult {
  KelvaronSDK_Result result;
  // At most 5, so this is a short list of results and not a full history; a program that wants
  // more must store the entries itself.
  uint16_t resultCount;
  KelvaronSDK_SpeedTestEntry results[5];
} KelvaronSDK_SpeedTestResult;

typedef bool (*KelvaronSDK_LogSettingsCallback)(KelvaronSDK_LogSettingsResult result, void* context);
typedef bool (*KelvaronSDK_SpeedTestCallback)(KelvaronSDK_SpeedTestResult result, void* context);
typedef bool (*KelvaronSDK_LogReportCallback)(KelvaronSDK_LogReportResult result, void* context);

// Use its answer as the starting point for KelvaronSDK_setDaemonLogSettings, which replaces all
// four values at once.
KELVARON_SDK_EXPORT KelvaronSDK_LogSettingsResult KelvaronSDK_getLogSettings(KelvaronSDK_Handle sdk, KelvaronSDK_LogSettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_LogSettingsResult KelvaronSDK_setDaemonLogSettings(KelvaronSDK_Handle sdk, KelvaronSDK_DaemonLogSettings settings, KelvaronSDK_LogSettingsCallback callback, void* context);
/* Does not wait. */
KELVARON_SDK_EXPORT KelvaronSDK_Result KelvaronSDK_eraseAllLogFiles(KelvaronSDK_Handle sdk);
// Answers from results already there and starts nothing. To run a new test, use the two calls
// below, which can hold the calling thread for a minute or more when no callback is given.
KELVARON_SDK_EXPORT KelvaronSDK_SpeedTestResult KelvaronSDK_getSpeedTestResults(KelvaronSDK_Handle sdk, KelvaronSDK_SpeedTestCallback callback, void* context);
/* adapterId may be null (the service chooses); waits up to 60 s (speed)
 * or 200 s (stream) and answers the newest result. */
KELVARON_SDK_EXPORT KelvaronSDK_SpeedTestResult KelvaronSDK_startSpeedTest(KelvaronSDK_Handle sdk, const char* adapterId, KelvaronSDK_SpeedTestCallback callback, void* context);
// Without a callback this may hold the caller for up to 200 s, so a program with a user interface
// should pass one.
KELVARON_SDK_EXPORT KelvaronSDK_SpeedTestResult KelvaronSDK_startStreamTest(KelvaronSDK_Handle sdk, const char* adapterId, KelvaronSDK_SpeedTestCallback callback, void* context);
/* fileName must name an existing regular file; the service is given its
 * absolute canonical path. */
KELVARON_SDK_EXPORT KelvaronSDK_LogReportResult KelvaronSDK_sendLogReport(KelvaronSDK_Handle sdk, const char* email, const char* message, const char* fileName, KelvaronSDK_LogReportCallback callback, void* context);
KELVARON_SDK_EXPORT char* KelvaronSDK_speedTestResultToJson(KelvaronSDK_SpeedTestResult result);

// Covers this device's side of network sharing; what other devices offer is in
// KelvaronSDK_NetworkSharingAvailableSharesResult.
typedef struct KelvaronSDK_NetworkSharingSettingsResult {
  KelvaronSDK_Result result;
  bool clientEnabled;
  // Reported for completeness of the state, though its setter answers 3844 on this platform. The
  // same goes for hostTunnelRateLimit below.
  bool hostEnabled;
  uint64_t hostTunnelRateLimit; /* bits per second */
  char hostConnectCode[143];
  char displayName[33];
  // What happens when a peer asks to pair. With 0 the program has to answer itself: listen with
  // KelvaronSDK_listenForNetworkSharePairRequest and reply through
  // KelvaronSDK_allowNetworkSharingPair.
  int32_t pairRequestBehavior; /* 0 ask, 1 accept, 2 reject */
  bool sameUserAutoPair;
  bool alwaysOnDiscovery;
  int32_t autoPairBehavior; /* 0 manual, 1 auto_user, 2 auto_user_team */
} KelvaronSDK_NetworkSharingSettingsResult;

typedef struct KelvaronSDK_NetworkSharingUsage {
  uint64_t today;
  uint64_t week;
  uint64_t month;
  uint64_t total;
} KelvaronSDK_NetworkSharingUsage;

// One of two halves of a peer. A peer can be related to this device in both roles, so status,
// permission and usage are kept once for each, and the halves may differ.
typedef struct KelvaronSDK_NetworkSharingPeerDirection {
  int32_t peerStatus;
  int32_t tunnelStatus;
  bool allowed;
  KelvaronSDK_NetworkSharingUsage usage;
} KelvaronSDK_NetworkSharingPeerDirection;

// uuid is the value the peer calls take; displayName is for people and two peers may share one.
typedef struct KelvaronSDK_NetworkSharingPeer {
  char uuid[37];
  bool autoReconnect;
  bool haveAuthToken;
  bool supportsHost;
  char displayName[33];
  char appName[33];
  // The half that KelvaronSDK_setNetworkSharingPeerAllowAsClient concerns, where the peer has the
  // client's role. Be careful to read it from the peer's side and not from this device's.
  KelvaronSDK_NetworkSharingPeerDirection peerAsClient;
  KelvaronSDK_NetworkSharingPeerDirection peerAsHost;
} KelvaronSDK_NetworkSharingPeer;

// Holds at most 32 peers in each answer; look one up by uuid, as its place in the list can change
// between calls.
typedef struct KelvaronSDK_NetworkSharingAvailableSharesResult {
  KelvaronSDK_Result result;
  uint16_t peerCount;
  KelvaronSDK_NetworkSharingPeer peers[32];
} KelvaronSDK_NetworkSharingAvailableSharesResult;

typedef bool (*KelvaronSDK_NetworkSharingSettingsCallback)(KelvaronSDK_NetworkSharingSettingsResult result, void* context);
typedef bool (*KelvaronSDK_NetworkSharingAvailableSharesCallback)(KelvaronSDK_NetworkSharingAvailableSharesResult result, void* context);

// Reader of the settings; the setters that follow return the same record, including the two that
// this platform does not support, whose answer has an error in its head.
KELVARON_SDK_EXPORT KelvaronSDK_NetworkSharingSettingsResult KelvaronSDK_getNetworkSharingSettings(KelvaronSDK_Handle sdk, KelvaronSDK_NetworkSharingSettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_NetworkSharingSettingsResult KelvaronSDK_setNetworkSharingClientEnabled(KelvaronSDK_Handle sdk, bool enabled, KelvaronSDK_NetworkSharingSettingsCallback callback, void* context);
/* This platform does not share its own connections: both answer 3844. */
KELVARON_SDK_EXPORT KelvaronSDK_NetworkSharingSettingsResult KelvaronSDK_setNetworkSharingHostEnabled(KelvaronSDK_Handle sdk, bool enabled, KelvaronSDK_NetworkSharingSettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_NetworkSharingSettingsResult KelvaronSDK_setNetworkSharingHostTunnelRateLimit(KelvaronSDK_Handle sdk, uint64_t bitsPerSecond, KelvaronSDK_NetworkSharingSettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_NetworkSharingSettingsResult KelvaronSDK_setNetworkSharingDisplayName(KelvaronSDK_Handle sdk, const char* name, KelvaronSDK_NetworkSharingSettingsCallback callback, void* context);
// behavior is a plain int32_t, so the compiler does not check it: 0 asks, 1 accepts and 2 rejects.
// The next call takes another numbering, 0 manual, 1 auto_user, 2 auto_user_team, and 2 is strict
// in one and most open in the other.
KELVARON_SDK_EXPORT KelvaronSDK_NetworkSharingSettingsResult KelvaronSDK_setNetworkSharingPairRequestBehavior(KelvaronSDK_Handle sdk, int32_t behavior, KelvaronSDK_NetworkSharingSettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_NetworkSharingSettingsResult KelvaronSDK_setNetworkSharingAutoPairBehavior(KelvaronSDK_Handle sdk, int32_t behavior, KelvaronSDK_NetworkSharingSettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_NetworkSharingSettingsResult KelvaronSDK_setNetworkSharingAlwaysOnDiscovery(KelvaronSDK_Handle sdk, bool enabled, KelvaronSDK_NetworkSharingSettingsCallback callback, void* context);
// From here on the answer is the list of peers and not the settings. The three peer setters below
// return the whole list too, so search it for the uuid to see the change.
KELVARON_SDK_EXPORT KelvaronSDK_NetworkSharingAvailableSharesResult KelvaronSDK_getNetworkSharesAvailable(KelvaronSDK_Handle sdk, KelvaronSDK_NetworkSharingAvailableSharesCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_NetworkSharingAvailableSharesResult KelvaronSDK_setNetworkSharingPeerAutoReconnect(KelvaronSDK_Handle sdk, const char* uuid, bool allow, KelvaronSDK_NetworkSharingAvailableSharesCallback callback, void* context);
// Allows or forbids the peer in the host's role; the next call does so for the client's role.
// Forbidding a peer altogether takes both calls.
KELVARON_SDK_EXPORT KelvaronSDK_NetworkSharingAvailableSharesResult KelvaronSDK_setNetworkSharingPeerAllowAsHost(KelvaronSDK_Handle sdk, const char* uuid, bool allow, KelvaronSDK_NetworkSharingAvailableSharesCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_NetworkSharingAvailableSharesResult KelvaronSDK_setNetworkSharingPeerAllowAsClient(KelvaronSDK_Handle sdk, const char* uuid, bool allow, KelvaronSDK_NetworkSharingAvailableSharesCallback callback, void* context);
KELVARON_SDK_EXPORT char* KelvaronSDK_networkSharingSettingsResultToJson(KelvaronSDK_NetworkSharingSettingsResult result);
KELVARON_SDK_EXPORT char* KelvaronSDK_networkSharingAvailableSharesResultToJson(KelvaronSDK_NetworkSharingAvailableSharesResult result);

// Names the peer concerned, which matters most in the listening calls, where one callback may hear
// of several peers in turn. haveAuthToken tells whether a credential for that peer is held.
typedef struct KelvaronSDK_NetworkSharingPairResult {
  KelvaronSDK_Result result;
  char uuid[37];
  char displayName[33];
  bool haveAuthToken;
} KelvaronSDK_NetworkSharingPairResult;

typedef bool (*KelvaronSDK_NetworkSharingPairCallback)(KelvaronSDK_NetworkSharingPairResult result, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_NetworkSharingPairResult KelvaronSDK_requestNetworkSharingPair(KelvaronSDK_Handle sdk, const char* uuid, KelvaronSDK_NetworkSharingPairCallback callback, void* context);
// The reply to a pairing request: pass on the uuid from the record that the request listener
// received, with allow false to turn the peer down. Inside that listener, give this call a
// callback so that the library's thread does not wait.
KELVARON_SDK_EXPORT KelvaronSDK_NetworkSharingPairResult KelvaronSDK_allowNetworkSharingPair(KelvaronSDK_Handle sdk, const char* uuid, bool allow, KelvaronSDK_NetworkSharingPairCallback callback, void* context);
// Ends the pairing itself, whereas forbidding a peer with the allow calls leaves the pairing in
// place.
KELVARON_SDK_EXPORT KelvaronSDK_NetworkSharingPairResult KelvaronSDK_unpairNetworkSharingPeer(KelvaronSDK_Handle sdk, const char* uuid, KelvaronSDK_NetworkSharingPairCallback callback, void* context);
/* Need a callback; every request or new peer until it returns false. */
KELVARON_SDK_EXPORT KelvaronSDK_NetworkSharingPairResult KelvaronSDK_listenForNetworkSharePairRequest(KelvaronSDK_Handle sdk, KelvaronSDK_NetworkSharingPairCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_NetworkSharingPairResult KelvaronSDK_listenForNetworkShareNewPeerAvailable(KelvaronSDK_Handle sdk, KelvaronSDK_NetworkSharingPairCallback callback, void* context);
KELVARON_SDK_EXPORT char* KelvaronSDK_networkSharingPairResultToJson(KelvaronSDK_NetworkSharingPairResult result);

/* Network sharing: connecting to a peer's share, its status, discovery. */
typedef struct KelvaronSDK_NetworkSharingConnectionResult {
  KelvaronSDK_Result result;
  int32_t role; /* 0 client, 1 host */
  char uuid[37];
  // Separate from tunnelStatus: a peer can be authenticated while its tunnel is not up yet, so
  // wait for the tunnel before counting on its traffic. The fields of these names in
  // KelvaronSDK_NetworkSharingPeerDirection use the same numbers.
  int32_t peerStatus;   /* 0 disconnected, 1 unauthenticated, 2 authenticated */
  int32_t tunnelStatus; /* 0 to 9, KelvaronSDK_tunnelStatusName */
} KelvaronSDK_NetworkSharingConnectionResult;

// Tells only whether a search for peers is going on. The peers it finds come through
// KelvaronSDK_getNetworkSharesAvailable or the new peer listener.
typedef struct KelvaronSDK_NetworkSharingDiscoveryResult {
  KelvaronSDK_Result result;
  bool discoveryActive;
} KelvaronSDK_NetworkSharingDiscoveryResult;

typedef bool (*KelvaronSDK_NetworkSharingConnectionCallback)(KelvaronSDK_NetworkSharingConnectionResult result, void* context);
typedef bool (*KelvaronSDK_NetworkSharingDiscoveryCallback)(KelvaronSDK_NetworkSharingDiscoveryResult result, void* context);

/* connectCode: the Base64 code a sharing peer shows; refused (3842) unless
 * it decodes to a JSON object naming the peer. */
KELVARON_SDK_EXPORT KelvaronSDK_NetworkSharingConnectionResult KelvaronSDK_connectToNetworkShareViaConnectCode(KelvaronSDK_Handle sdk, const char* connectCode, KelvaronSDK_NetworkSharingConnectionCallback callback, void* context);
// For a peer already known by its uuid, so no connect code is needed again.
KELVARON_SDK_EXPORT KelvaronSDK_NetworkSharingConnectionResult KelvaronSDK_reconnectToNetworkShare(KelvaronSDK_Handle sdk, const char* uuid, KelvaronSDK_NetworkSharingConnectionCallback callback, void* context);
/* Needs a callback; every peer's status change until it returns false. */
KELVARON_SDK_EXPORT KelvaronSDK_NetworkSharingConnectionResult KelvaronSDK_listenForNetworkSharePeerStatusChange(KelvaronSDK_Handle sdk, KelvaronSDK_NetworkSharingConnectionCallback callback, void* context);
// Register the new peer listener before starting the search, so that peers found right away are
// not missed.
KELVARON_SDK_EXPORT KelvaronSDK_NetworkSharingDiscoveryResult KelvaronSDK_startNetworkSharingDiscovery(KelvaronSDK_Handle sdk, KelvaronSDK_NetworkSharingDiscoveryCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_NetworkSharingDiscoveryResult KelvaronSDK_getNetworkSharingDiscovery(KelvaronSDK_Handle sdk, KelvaronSDK_NetworkSharingDiscoveryCallback callback, void* context);
KELVARON_SDK_EXPORT char* KelvaronSDK_networkSharingConnectionResultToJson(KelvaronSDK_NetworkSharingConnectionResult result);
KELVARON_SDK_EXPORT char* KelvaronSDK_networkSharingDiscoveryResultToJson(KelvaronSDK_NetworkSharingDiscoveryResult result);

/* Localized names of a server's country and city, and its display name
 * (its own, else "[Self-Hosted: ]country[ - city][ #num]"). Each text stays
 * valid on the calling thread until that thread calls the same function
 * again; KelvaronSDK_serverDisplayName also refills the other two. */
KELVARON_SDK_EXPORT const char* KelvaronSDK_countryName(KelvaronSDK_Server server);
// Copy a text before asking for a second one: comparing the city names of two servers directly
// would compare one buffer with itself, as the second call overwrites the first text. Do not hand
// the pointer to another thread either.
KELVARON_SDK_EXPORT const char* KelvaronSDK_cityName(KelvaronSDK_Server server);
// Example: a self-hosted server without a name of its own, in Germany, Berlin, with number 5,
// reads "Self-Hosted: Germany - Berlin #5". Since it refills the country and city texts, fetch
// this one first when all three are needed, then the other two.
KELVARON_SDK_EXPORT const char* KelvaronSDK_serverDisplayName(KelvaronSDK_Server server);

/* Traffic rules, DSCP (not supported on this platform), system data and
 * the last disconnect event. */
typedef struct KelvaronSDK_TrafficRulesResult {
  // The one record in this header whose receiver has something to release. Copying the struct
  // copies the pointer and not the text, so decide which copy is responsible for it.
  KelvaronSDK_Result result;
  /* The rules as indented JSON from malloc, or null. Each record handed out
   * carries its own text: its receiver frees it with
   * KelvaronSDK_freeString, once, whatever copies it made. */
  char* trafficRules;
} KelvaronSDK_TrafficRulesResult;

// priority and replication share one numbering, in which 1 is on and 2 is off, with 0 leaving it
// to the service. They are not booleans: if (priority) would also be true for "off".
typedef struct KelvaronSDK_DscpQueueSetting {
  uint8_t dscp;
  int32_t priority;    /* 0 auto, 1 on, 2 off */
  int32_t replication; /* 0 auto, 1 on, 2 off */
  uint8_t retransmissionAttempts;
} KelvaronSDK_DscpQueueSetting;

typedef struct KelvaronSDK_DscpSettingsResult {
  KelvaronSDK_Result result;
  // Two counts for two separate lists: queueCount for dscpQueues and tagCount for monitoringTags.
  // Each has 64 slots, one for each possible DSCP value from 0 to 63.
  uint8_t queueCount;
  uint8_t tagCount;
  KelvaronSDK_DscpQueueSetting dscpQueues[64];
  uint8_t monitoringTags[64];
} KelvaronSDK_DscpSettingsResult;

/* Rule changes: 0 add, 1 set, 2 remove. */
typedef bool (*KelvaronSDK_TrafficRulesCallback)(KelvaronSDK_TrafficRulesResult result, void* context);
// Fits the signature of the three DSCP calls, which fail at once on this platform, so test the
// returned record's error even when a callback is given.
typedef bool (*KelvaronSDK_DscpSettingsCallback)(KelvaronSDK_DscpSettingsResult result, void* context);
typedef bool (*KelvaronSDK_SystemDataCallback)(KelvaronSDK_SystemDataResult result, void* context);
typedef bool (*KelvaronSDK_DisconnectEventCallback)(KelvaronSDK_DisconnectEventResult result, void* context);

KELVARON_SDK_EXPORT KelvaronSDK_TrafficRulesResult KelvaronSDK_getTrafficRules(KelvaronSDK_Handle sdk, KelvaronSDK_TrafficRulesCallback callback, void* context);
// Suppose the rules hold domains a and b. Sending c with change 0 gives a, b and c; with change 1
// only c is left; sending b with change 2 leaves a. Mixing up 0 and 1 therefore drops the earlier
// entries.
KELVARON_SDK_EXPORT KelvaronSDK_TrafficRulesResult KelvaronSDK_setFixedDelayDomains(KelvaronSDK_Handle sdk, uint16_t count, const char (*domains)[50], int32_t change, KelvaronSDK_TrafficRulesCallback callback, void* context);
// Takes addresses as text in 46-byte rows, unlike the firewall and streaming setters, which take
// binary ones. The rows are wide enough for IPv6 texts.
KELVARON_SDK_EXPORT KelvaronSDK_TrafficRulesResult KelvaronSDK_setFixedDelayIPs(KelvaronSDK_Handle sdk, uint16_t count, const char (*addresses)[46], int32_t change, KelvaronSDK_TrafficRulesCallback callback, void* context);
/* Every item is sent (no cap); change: 0 add, 1 set, 2 remove. */
KELVARON_SDK_EXPORT KelvaronSDK_TrafficRulesResult KelvaronSDK_setFixedDelayPorts(KelvaronSDK_Handle sdk, uint16_t count, const KelvaronSDK_ProtocolPortPair* ports, int32_t change, KelvaronSDK_TrafficRulesCallback callback, void* context);
// Uses the same pairs and change values as the call above, for another rule. The answer is again
// the full set of rules, as a new text that the receiver has to free.
KELVARON_SDK_EXPORT KelvaronSDK_TrafficRulesResult KelvaronSDK_setResidentialProxyPorts(KelvaronSDK_Handle sdk, uint16_t count, const KelvaronSDK_ProtocolPortPair* ports, int32_t change, KelvaronSDK_TrafficRulesCallback callback, void* context);
/* This platform has no DSCP queues: all three answer 3844 at once. */
KELVARON_SDK_EXPORT KelvaronSDK_DscpSettingsResult KelvaronSDK_getDscpSettings(KelvaronSDK_Handle sdk, KelvaronSDK_DscpSettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_DscpSettingsResult KelvaronSDK_setDscpQueues(KelvaronSDK_Handle sdk, uint16_t count, const KelvaronSDK_DscpQueueSetting* queues, KelvaronSDK_DscpSettingsCallback callback, void* context);
KELVARON_SDK_EXPORT KelvaronSDK_DscpSettingsResult KelvaronSDK_setDscpMonitoringTags(KelvaronSDK_Handle sdk, uint16_t count, const uint8_t* tags, KelvaronSDK_DscpSettingsCallback callback, void* context);
// Reports on the device the service runs on; the uuid here is in the same text form as the one
// peers are named by.
KELVARON_SDK_EXPORT KelvaronSDK_SystemDataResult KelvaronSDK_getSystemData(KelvaronSDK_Handle sdk, KelvaronSDK_SystemDataCallback callback, void* context);
// Reads one past event, the most recent, and starts no subscription. Show the code's word from
// KelvaronSDK_disconnectReasonName and add the extended text where there is one.
KELVARON_SDK_EXPORT KelvaronSDK_DisconnectEventResult KelvaronSDK_getLastDisconnectEvent(KelvaronSDK_Handle sdk, KelvaronSDK_DisconnectEventCallback callback, void* context);
// The text returned comes on top of the record's own trafficRules, so there are two texts to
// release afterwards, each once, with KelvaronSDK_freeString. Free trafficRules only after this
// call, since the writer needs it.
KELVARON_SDK_EXPORT char* KelvaronSDK_trafficRulesResultToJson(KelvaronSDK_TrafficRulesResult result);
KELVARON_SDK_EXPORT char* KelvaronSDK_dscpSettingsResultToJson(KelvaronSDK_DscpSettingsResult result);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  /* KELVARON_SDK_H_ */
