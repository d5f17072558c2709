// The C entry points: each forwards to the SDK object's call of the same
// name and returns its record unchanged.
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "sdk/kelvaron_sdk.h"
#include "sdk/kelvaronsdk.h"
#include "sdk/localization.h"
#include "sdk/records/jsonconvert.h"

namespace {

// The entry points that take a handle all go through this cast, which undoes the one in
// KelvaronSDK_create. A pointer cast to another type and back gives the same address as long as
// both casts name the same class, so if create ever handed out a pointer to a base or a wrapper,
// this line would have to change with it. Nothing is checked: a null handle stays null, and a
// handle that was already destroyed is not noticed.
kelvaronsdk::KelvaronSDK* Sdk(KelvaronSDK_Handle handle) { return reinterpret_cast<kelvaronsdk::KelvaronSDK*>(handle); }

}  // namespace

extern "C" {

// Gives the caller an options record with known contents in every byte. A struct fresh from the
// stack would otherwise carry indeterminate values into KelvaronSDK_create, which takes the whole
// record by value. A null pointer is ignored without any sign to the caller. Settings of the
// caller's own go in after this call, because calling it again wipes them.
void KelvaronSDK_initOptions(KelvaronSDK_Options* options) {
  if (!options) return;
  // The clearing comes first because it covers the whole struct; an address or port written before
  // it would be lost. The size is the one this library was built with, so caller and library have
  // to agree on the struct's layout, or the clearing would reach past the caller's record or stop
  // short of its end.
  std::memset(options, 0, sizeof(*options));
  // This is the loopback address, so by default the connection goes to the caller's own machine.
  // The copy writes ten bytes, nine characters and the terminator, and does not look at the size
  // of the field; a longer default needs a check against the field first.
  std::strcpy(options->ip, "127.0.0.1");
  options->port = 9330;
}

// The caller owns the object behind the returned handle and gives it back through
// KelvaronSDK_destroy. The options come in by value, so the struct the caller filled may be
// changed or go out of scope as soon as the call returns.
KelvaronSDK_Handle KelvaronSDK_create(KelvaronSDK_Options options) {
  // No exception may cross into a C caller: a thread that cannot start
  // gives a null handle.
  try {
    // Allocation and constructor both run inside the try block, so a std::bad_alloc and an
    // exception derived from std::exception thrown while the object is built end the same way.
    // When a constructor throws, the language releases the storage of the new expression before
    // the handler runs, so the handler has nothing to delete.
    return reinterpret_cast<KelvaronSDK_Handle>(new kelvaronsdk::KelvaronSDK(options));
  } catch (const std::exception&) {
    // The reason for the failure is dropped here; the caller learns only that there is no object.
    // It has to test for null before using the handle, since the calls below go through it at
    // once. KelvaronSDK_destroy is the exception and accepts null.
    return nullptr;
  }
}

// Deleting a null pointer does nothing, so the result of a failed create may be passed in. Any
// other handle must come from KelvaronSDK_create and be given back once; from then on every copy
// of it dangles.
void KelvaronSDK_destroy(KelvaronSDK_Handle sdk) { delete Sdk(sdk); }

// The id is the listenerId in the head of a record. wsWrapper stores it there before it registers
// the listener, so both the first callback and the record returned at once by an asynchronous call
// already carry it, and either can be used to end a subscription. Nothing is returned, so the
// caller cannot tell an unknown id from one that was removed.
void KelvaronSDK_removeListener(KelvaronSDK_Handle sdk, uint64_t listenerId) { Sdk(sdk)->removeListener(listenerId); }

// callback and context go on as a pair; the context is not looked at here and has to stay valid
// for as long as the callback may run. For calls made through RunCall, the returned record is
// copied after the listener is registered, so a quick report may already have changed it. An
// asynchronous caller should therefore take its answer from the callback and use the returned
// record for the listener id.
KelvaronSDK_StateResult KelvaronSDK_getState(KelvaronSDK_Handle sdk, KelvaronSDK_StateCallback callback, void* context) {
  return Sdk(sdk)->getState(callback, context);
}
// A call that goes through wsWrapper without a callback is refused when it is made on the thread
// that delivers callbacks, since waiting there would hold up the very answer it waits for. Code
// that wants to disconnect from inside a callback has to pass a callback here as well.
KelvaronSDK_StateResult KelvaronSDK_disconnect(KelvaronSDK_Handle sdk, KelvaronSDK_StateCallback callback, void* context) {
  return Sdk(sdk)->disconnect(callback, context);
}
// The reason goes on as a bare pointer with no length and no null test at this level. Its type is
// that of any other C string, so nothing but the position tells it from other text.
KelvaronSDK_StateResult KelvaronSDK_disconnectWithReason(KelvaronSDK_Handle sdk, const char* reason,
                                                         KelvaronSDK_StateCallback callback, void* context) {
  return Sdk(sdk)->disconnectWithReason(reason, callback, context);
}
// Both credentials are plain C strings next to each other, so a swapped pair compiles without a
// word. The order, user name and then password, has to stay the same here, in the public header
// and in the method.
KelvaronSDK_StateResult KelvaronSDK_login(KelvaronSDK_Handle sdk, const char* username, const char* password,
                                          KelvaronSDK_StateCallback callback, void* context) {
  return Sdk(sdk)->login(username, password, callback, context);
}
KelvaronSDK_StateResult KelvaronSDK_loginOAuth(KelvaronSDK_Handle sdk, const char* token,
                                               KelvaronSDK_StateCallback callback, void* context) {
  return Sdk(sdk)->loginOAuth(token, callback, context);
}
// Takes the same arguments and returns the same record type as KelvaronSDK_loginOAuth; only the
// method called tells a refresh from a login. A copy of one wrapper that keeps the other's call
// would compile and go unnoticed.
KelvaronSDK_StateResult KelvaronSDK_refreshOAuthToken(KelvaronSDK_Handle sdk, const char* token,
                                                      KelvaronSDK_StateCallback callback, void* context) {
  return Sdk(sdk)->refreshOAuthToken(token, callback, context);
}
KelvaronSDK_StateResult KelvaronSDK_loginAutoAccount(KelvaronSDK_Handle sdk, KelvaronSDK_StateCallback callback,
                                                     void* context) {
  return Sdk(sdk)->loginAutoAccount(callback, context);
}
KelvaronSDK_StateResult KelvaronSDK_logout(KelvaronSDK_Handle sdk, KelvaronSDK_StateCallback callback, void* context) {
  return Sdk(sdk)->logout(callback, context);
}
KelvaronSDK_VersionResult KelvaronSDK_getVersion(KelvaronSDK_Handle sdk, KelvaronSDK_VersionCallback callback,
                                                 void* context) {
  return Sdk(sdk)->getVersion(callback, context);
}
// The connect calls share one record and one callback type, however the target is chosen. One
// callback can thus serve several of them, with the context telling it which request an answer
// belongs to.
KelvaronSDK_ConnectResult KelvaronSDK_connectWithMethod(KelvaronSDK_Handle sdk, KelvaronSDK_ConnectMethod method,
                                                        KelvaronSDK_ConnectCallback callback, void* context) {
  return Sdk(sdk)->connectWithMethod(method, callback, context);
}
KelvaronSDK_ConnectResult KelvaronSDK_connectToCountry(KelvaronSDK_Handle sdk, const char* country,
                                                       KelvaronSDK_ConnectCallback callback, void* context) {
  return Sdk(sdk)->connectToCountry(country, callback, context);
}
KelvaronSDK_ConnectResult KelvaronSDK_connectToCity(KelvaronSDK_Handle sdk, const char* country, const char* city,
                                                    KelvaronSDK_ConnectCallback callback, void* context) {
  return Sdk(sdk)->connectToCity(country, city, callback, context);
}
// The server is named by three separate parts, and num is a signed int that is passed on without a
// range check. KelvaronSDK_serverDisplayName below shows a number only when it is above zero, so a
// server with number 0 appears there without one.
KelvaronSDK_ConnectResult KelvaronSDK_connectToServer(KelvaronSDK_Handle sdk, const char* country, const char* city,
                                                      int num, KelvaronSDK_ConnectCallback callback, void* context) {
  return Sdk(sdk)->connectToServer(country, city, num, callback, context);
}
// The parameter list is the same as that of KelvaronSDK_connectToServer, so the compiler cannot
// tell the two apart if their calls are mixed up. The whole difference lies in which method the
// arguments reach.
KelvaronSDK_ConnectResult KelvaronSDK_connectToExactServer(KelvaronSDK_Handle sdk, const char* country,
                                                           const char* city, int num,
                                                           KelvaronSDK_ConnectCallback callback, void* context) {
  return Sdk(sdk)->connectToExactServer(country, city, num, callback, context);
}
KelvaronSDK_ConnectResult KelvaronSDK_connectToProxy(KelvaronSDK_Handle sdk, KelvaronSDK_ConnectCallback callback,
                                                     void* context) {
  return Sdk(sdk)->connectToProxy(callback, context);
}
KelvaronSDK_ConnectResult KelvaronSDK_connectIgnoreLast(KelvaronSDK_Handle sdk, KelvaronSDK_ConnectCallback callback,
                                                        void* context) {
  return Sdk(sdk)->connectIgnoreLast(callback, context);
}
// This query answers with the record type of the connect calls above, so code that handles the
// outcome of a connect can read the current server with the same callback.
KelvaronSDK_ConnectResult KelvaronSDK_getConnectedServer(KelvaronSDK_Handle sdk, KelvaronSDK_ConnectCallback callback,
                                                         void* context) {
  return Sdk(sdk)->getConnectedServer(callback, context);
}
KelvaronSDK_ActivationCodeResult KelvaronSDK_getActivationCode(KelvaronSDK_Handle sdk,
                                                               KelvaronSDK_ActivationCodeCallback callback,
                                                               void* context) {
  return Sdk(sdk)->getActivationCode(callback, context);
}
KelvaronSDK_AccountingResult KelvaronSDK_getAccountingData(KelvaronSDK_Handle sdk,
                                                           KelvaronSDK_AccountingCallback callback, void* context) {
  return Sdk(sdk)->getAccountingData(callback, context);
}

// ---- Settings families: directory, adapters, connect method, connection
// settings and tuning, privacy, adapter settings, server settings, captive
// portal and exit, local proxy, firewall and streaming lists. ----

KelvaronSDK_DirectoryResult KelvaronSDK_getDirectory(KelvaronSDK_Handle sdk, KelvaronSDK_DirectoryCallback callback,
                                                     void* context) {
  // The directory itself has a record type of its own; the settings that say how it is reached
  // come in another one, through KelvaronSDK_getDirectorySettings. A callback written for one of
  // them does not fit the other.
  return Sdk(sdk)->getDirectory(callback, context);
}
// Returns the same record type as KelvaronSDK_getDirectory, so a caller can switch from reading to
// updating by changing the function name alone. The two still reach different methods.
KelvaronSDK_DirectoryResult KelvaronSDK_updateDirectory(KelvaronSDK_Handle sdk, KelvaronSDK_DirectoryCallback callback,
                                                        void* context) {
  return Sdk(sdk)->updateDirectory(callback, context);
}
KelvaronSDK_DirectorySettingsResult KelvaronSDK_getDirectorySettings(KelvaronSDK_Handle sdk,
                                                                     KelvaronSDK_DirectorySettingsCallback callback,
                                                                     void* context) {
  return Sdk(sdk)->getDirectorySettings(callback, context);
}
// The setters and resets of this family return the same record type as
// KelvaronSDK_getDirectorySettings, not a bare success code. A user interface can therefore feed
// the answers of all of them to one update routine.
KelvaronSDK_DirectorySettingsResult KelvaronSDK_setDirectoryDomain(KelvaronSDK_Handle sdk, const char* domain,
                                                                   KelvaronSDK_DirectorySettingsCallback callback,
                                                                   void* context) {
  return Sdk(sdk)->setDirectoryDomain(domain, callback, context);
}
// The reset has its own entry point and takes no value, so the caller need not know the default or
// pass a special string to ask for it. The gateway address has a matching pair.
KelvaronSDK_DirectorySettingsResult KelvaronSDK_resetDirectoryDomain(KelvaronSDK_Handle sdk,
                                                                     KelvaronSDK_DirectorySettingsCallback callback,
                                                                     void* context) {
  return Sdk(sdk)->resetDirectoryDomain(callback, context);
}
KelvaronSDK_DirectorySettingsResult KelvaronSDK_setDirectoryGatewayURI(KelvaronSDK_Handle sdk, const char* uri,
                                                                       KelvaronSDK_DirectorySettingsCallback callback,
                                                                       void* context) {
  return Sdk(sdk)->setDirectoryGatewayURI(uri, callback, context);
}
KelvaronSDK_DirectorySettingsResult KelvaronSDK_resetDirectoryGatewayURI(KelvaronSDK_Handle sdk,
                                                                         KelvaronSDK_DirectorySettingsCallback callback,
                                                                         void* context) {
  return Sdk(sdk)->resetDirectoryGatewayURI(callback, context);
}
KelvaronSDK_DirectorySettingsResult KelvaronSDK_setEnableEsni(KelvaronSDK_Handle sdk, bool enable,
                                                              KelvaronSDK_DirectorySettingsCallback callback,
                                                              void* context) {
  return Sdk(sdk)->setEnableEsni(enable, callback, context);
}
KelvaronSDK_ServerSettingsResult KelvaronSDK_getServerSettings(KelvaronSDK_Handle sdk,
                                                               KelvaronSDK_ServerSettingsCallback callback,
                                                               void* context) {
  return Sdk(sdk)->getServerSettings(callback, context);
}
// Uses the same enum as KelvaronSDK_connectWithMethod but reaches a settings call, and it answers
// with server settings, not with a connect result. The differing callback types keep the two from
// being confused by a caller.
KelvaronSDK_ServerSettingsResult KelvaronSDK_setConnectMethod(KelvaronSDK_Handle sdk, KelvaronSDK_ConnectMethod method,
                                                              KelvaronSDK_ServerSettingsCallback callback,
                                                              void* context) {
  return Sdk(sdk)->setConnectMethod(method, callback, context);
}
KelvaronSDK_ServerSettingsResult KelvaronSDK_setConnectMethodCountry(KelvaronSDK_Handle sdk, const char* country,
                                                                     KelvaronSDK_ServerSettingsCallback callback,
                                                                     void* context) {
  return Sdk(sdk)->setConnectMethodCountry(country, callback, context);
}
KelvaronSDK_ServerSettingsResult KelvaronSDK_setConnectMethodCity(KelvaronSDK_Handle sdk, const char* country,
                                                                  const char* city,
                                                                  KelvaronSDK_ServerSettingsCallback callback,
                                                                  void* context) {
  return Sdk(sdk)->setConnectMethodCity(country, city, callback, context);
}
KelvaronSDK_ServerSettingsResult KelvaronSDK_setConnectMethodServer(KelvaronSDK_Handle sdk, const char* country,
                                                                    const char* city, int num,
                                                                    KelvaronSDK_ServerSettingsCallback callback,
                                                                    void* context) {
  return Sdk(sdk)->setConnectMethodServer(country, city, num, callback, context);
}
// Matches KelvaronSDK_setConnectMethodServer parameter for parameter, just as the two connect
// calls for a server match each other. When one of the four changes its parameters, the others are
// worth checking with it.
KelvaronSDK_ServerSettingsResult KelvaronSDK_setConnectMethodExactServer(KelvaronSDK_Handle sdk, const char* country,
                                                                         const char* city, int num,
                                                                         KelvaronSDK_ServerSettingsCallback callback,
                                                                         void* context) {
  return Sdk(sdk)->setConnectMethodExactServer(country, city, num, callback, context);
}
KelvaronSDK_SettingsResult KelvaronSDK_getSettings(KelvaronSDK_Handle sdk, KelvaronSDK_SettingsCallback callback,
                                                   void* context) {
  return Sdk(sdk)->getSettings(callback, context);
}
// The on and off switches of this family have identical signatures apart from their names, and
// each passes its flag on as it came, without turning it round. A new switch made by copying one
// of them has to have both the entry point and the called method renamed.
KelvaronSDK_SettingsResult KelvaronSDK_setEnableDefaultRoute(KelvaronSDK_Handle sdk, bool enable,
                                                             KelvaronSDK_SettingsCallback callback, void* context) {
  return Sdk(sdk)->setEnableDefaultRoute(enable, callback, context);
}
KelvaronSDK_SettingsResult KelvaronSDK_setJumboPackets(KelvaronSDK_Handle sdk, bool enable,
                                                       KelvaronSDK_SettingsCallback callback, void* context) {
  return Sdk(sdk)->setJumboPackets(enable, callback, context);
}
KelvaronSDK_SettingsResult KelvaronSDK_setTunnelEncrypted(KelvaronSDK_Handle sdk, bool enable,
                                                          KelvaronSDK_SettingsCallback callback, void* context) {
  return Sdk(sdk)->setTunnelEncrypted(enable, callback, context);
}
KelvaronSDK_SettingsResult KelvaronSDK_setPacketAggregation(KelvaronSDK_Handle sdk, bool enable,
                                                            KelvaronSDK_SettingsCallback callback, void* context) {
  return Sdk(sdk)->setPacketAggregation(enable, callback, context);
}
KelvaronSDK_SettingsResult KelvaronSDK_setHeaderCompression(KelvaronSDK_Handle sdk, bool enable,
                                                            KelvaronSDK_SettingsCallback callback, void* context) {
  return Sdk(sdk)->setHeaderCompression(enable, callback, context);
}
KelvaronSDK_SettingsResult KelvaronSDK_setMode(KelvaronSDK_Handle sdk, KelvaronSDK_BondingMode mode,
                                               KelvaronSDK_SettingsCallback callback, void* context) {
  return Sdk(sdk)->setMode(mode, callback, context);
}
KelvaronSDK_SettingsResult KelvaronSDK_setStartupConnect(KelvaronSDK_Handle sdk, bool connect,
                                                         KelvaronSDK_SettingsCallback callback, void* context) {
  return Sdk(sdk)->setStartupConnect(connect, callback, context);
}
// The enum values in this family are forwarded without a range check. C lets a caller pass any
// integer where an enum is expected, so a value outside the named constants reaches the method as
// it is.
KelvaronSDK_SettingsResult KelvaronSDK_setConnectionTransportMode(KelvaronSDK_Handle sdk,
                                                                  KelvaronSDK_TransportMode mode,
                                                                  KelvaronSDK_SettingsCallback callback,
                                                                  void* context) {
  return Sdk(sdk)->setConnectionTransportMode(mode, callback, context);
}
KelvaronSDK_SettingsResult KelvaronSDK_setTcpCca(KelvaronSDK_Handle sdk, KelvaronSDK_TcpCca cca,
                                                 KelvaronSDK_SettingsCallback callback, void* context) {
  return Sdk(sdk)->setTcpCca(cca, callback, context);
}
// Upload comes before download here, as it does in KelvaronSDK_setConnectionDirectionalMode, but
// KelvaronSDK_setConnectionRateLimit has them the other way round. Both are plain ints, so a swap
// compiles and asks for the wrong number in each direction.
KelvaronSDK_SettingsResult KelvaronSDK_setTargetNumberOfConnections(KelvaronSDK_Handle sdk, int upload, int download,
                                                                    KelvaronSDK_SettingsCallback callback,
                                                                    void* context) {
  return Sdk(sdk)->setTargetNumberOfConnections(upload, download, callback, context);
}
// One count covers both arrays, so each of them needs at least that many entries. destinations
// points to rows of 46 characters laid end to end: row 2 starts at byte 92. An array of char
// pointers has another layout and does not fit. The count has 16 bits, so a caller's 65536 would
// arrive as 0.
KelvaronSDK_SettingsResult KelvaronSDK_setForwardPortsWithDestination(KelvaronSDK_Handle sdk, uint16_t count,
                                                                      const KelvaronSDK_ProtocolPortPair* ports,
                                                                      const char (*destinations)[46],
                                                                      KelvaronSDK_SettingsCallback callback,
                                                                      void* context) {
  return Sdk(sdk)->setForwardPortsWithDestination(count, ports, destinations, callback, context);
}
// Count first, then the array, as with the other list setters. The pointer carries no length, so a
// count larger than the array makes the reader run past its end.
KelvaronSDK_SettingsResult KelvaronSDK_setDownstreamSubnets(KelvaronSDK_Handle sdk, uint16_t count,
                                                            const KelvaronSDK_Subnet* subnets,
                                                            KelvaronSDK_SettingsCallback callback, void* context) {
  return Sdk(sdk)->setDownstreamSubnets(count, subnets, callback, context);
}
// The adapter is named before the flag here, while KelvaronSDK_setCaptivePortalLoginMode takes the
// flag first. The answer is the general settings record although the call concerns a single
// adapter; most of the other adapter calls return the adapters record.
KelvaronSDK_SettingsResult KelvaronSDK_setConnectionEncryption(KelvaronSDK_Handle sdk, const char* adapter, bool enable,
                                                               KelvaronSDK_SettingsCallback callback, void* context) {
  return Sdk(sdk)->setConnectionEncryption(adapter, enable, callback, context);
}
// The delay is one value for the connection settings; the domains, addresses and ports that go
// with fixed delay are set by the traffic rule calls further down, which return a different
// record.
KelvaronSDK_SettingsResult KelvaronSDK_setFixedDelay(KelvaronSDK_Handle sdk, uint32_t delayMs,
                                                     KelvaronSDK_SettingsCallback callback, void* context) {
  return Sdk(sdk)->setFixedDelay(delayMs, callback, context);
}
// The threshold is a double, so fractions such as 1.5 survive, and it goes on without scaling. The
// adapter rate limits further down are whole int64_t values named in bps. No conversion between
// the two takes place at this level.
KelvaronSDK_SettingsResult KelvaronSDK_setOverflowThreshold(KelvaronSDK_Handle sdk, double mbps,
                                                            KelvaronSDK_SettingsCallback callback, void* context) {
  return Sdk(sdk)->setOverflowThreshold(mbps, callback, context);
}
KelvaronSDK_SettingsResult KelvaronSDK_setPriorityOverflowThreshold(KelvaronSDK_Handle sdk, double mbps,
                                                                    KelvaronSDK_SettingsCallback callback,
                                                                    void* context) {
  return Sdk(sdk)->setPriorityOverflowThreshold(mbps, callback, context);
}
KelvaronSDK_SettingsResult KelvaronSDK_setMaxRedundantSends(KelvaronSDK_Handle sdk, uint32_t connections,
                                                            KelvaronSDK_SettingsCallback callback, void* context) {
  return Sdk(sdk)->setMaxRedundantSends(connections, callback, context);
}
// The unit is part of the parameter name and nothing is converted: seconds for the two retry
// limits, minutes for the rotation below, milliseconds for the fixed delay above. One hour is 3600
// here and 60 there. The type is unsigned, so a caller's -1 arrives as 4294967295.
KelvaronSDK_SettingsResult KelvaronSDK_setMaximumConnectRetry(KelvaronSDK_Handle sdk, uint32_t seconds,
                                                              KelvaronSDK_SettingsCallback callback, void* context) {
  return Sdk(sdk)->setMaximumConnectRetry(seconds, callback, context);
}
KelvaronSDK_SettingsResult KelvaronSDK_setMaximumTransportRetry(KelvaronSDK_Handle sdk, uint32_t seconds,
                                                                KelvaronSDK_SettingsCallback callback, void* context) {
  return Sdk(sdk)->setMaximumTransportRetry(seconds, callback, context);
}
KelvaronSDK_SettingsResult KelvaronSDK_setTransportRotationMinutes(KelvaronSDK_Handle sdk, uint32_t minutes,
                                                                   KelvaronSDK_SettingsCallback callback,
                                                                   void* context) {
  return Sdk(sdk)->setTransportRotationMinutes(minutes, callback, context);
}
KelvaronSDK_SettingsResult KelvaronSDK_setDriver(KelvaronSDK_Handle sdk, KelvaronSDK_Driver driver,
                                                 KelvaronSDK_SettingsCallback callback, void* context) {
  return Sdk(sdk)->setDriver(driver, callback, context);
}
// This switch answers with the privacy settings, but the ports that belong to the residential
// proxy are set through KelvaronSDK_setResidentialProxyPorts, which answers with the traffic
// rules. A caller that shows both has to handle two record types.
KelvaronSDK_PrivacySettingsResult KelvaronSDK_setResidentialProxyEnabled(KelvaronSDK_Handle sdk, bool enable,
                                                                         KelvaronSDK_PrivacySettingsCallback callback,
                                                                         void* context) {
  return Sdk(sdk)->setResidentialProxyEnabled(enable, callback, context);
}
KelvaronSDK_PrivacySettingsResult KelvaronSDK_getPrivacySettings(KelvaronSDK_Handle sdk,
                                                                 KelvaronSDK_PrivacySettingsCallback callback,
                                                                 void* context) {
  return Sdk(sdk)->getPrivacySettings(callback, context);
}
// The privacy switches return the record type of KelvaronSDK_getPrivacySettings, so the callback
// that fills a settings page from the getter can also take the answer to each change.
KelvaronSDK_PrivacySettingsResult KelvaronSDK_setKillswitch(KelvaronSDK_Handle sdk, bool enable,
                                                            KelvaronSDK_PrivacySettingsCallback callback,
                                                            void* context) {
  return Sdk(sdk)->setKillswitch(enable, callback, context);
}
KelvaronSDK_PrivacySettingsResult KelvaronSDK_setDNSLeakProtection(KelvaronSDK_Handle sdk, bool enable,
                                                                   KelvaronSDK_PrivacySettingsCallback callback,
                                                                   void* context) {
  return Sdk(sdk)->setDNSLeakProtection(enable, callback, context);
}
KelvaronSDK_PrivacySettingsResult KelvaronSDK_setIPLeakProtection(KelvaronSDK_Handle sdk, bool enable,
                                                                  KelvaronSDK_PrivacySettingsCallback callback,
                                                                  void* context) {
  return Sdk(sdk)->setIPLeakProtection(enable, callback, context);
}
KelvaronSDK_PrivacySettingsResult KelvaronSDK_setRequestToDisableDoH(KelvaronSDK_Handle sdk, bool enable,
                                                                     KelvaronSDK_PrivacySettingsCallback callback,
                                                                     void* context) {
  return Sdk(sdk)->setRequestToDisableDoH(enable, callback, context);
}
KelvaronSDK_PrivacySettingsResult KelvaronSDK_setAdvancedIspStats(KelvaronSDK_Handle sdk, bool enable,
                                                                  KelvaronSDK_PrivacySettingsCallback callback,
                                                                  void* context) {
  return Sdk(sdk)->setAdvancedIspStats(enable, callback, context);
}
KelvaronSDK_PrivacySettingsResult KelvaronSDK_setAppAnalytics(KelvaronSDK_Handle sdk, bool enable,
                                                              KelvaronSDK_PrivacySettingsCallback callback,
                                                              void* context) {
  return Sdk(sdk)->setAppAnalytics(enable, callback, context);
}
// The rows are 100 characters wide here, against 50 for domain lists and 46 for the other textual
// address lists. The width is part of the pointer type: the second address is read from byte 100
// and the third from byte 200. Forcing a narrower table through a cast would make the second row
// start in the middle of another entry.
KelvaronSDK_PrivacySettingsResult KelvaronSDK_setDNSServers(KelvaronSDK_Handle sdk, uint16_t count,
                                                            const char (*addresses)[100],
                                                            KelvaronSDK_PrivacySettingsCallback callback,
                                                            void* context) {
  return Sdk(sdk)->setDNSServers(count, addresses, callback, context);
}
KelvaronSDK_AdaptersResult KelvaronSDK_getAdapters(KelvaronSDK_Handle sdk, KelvaronSDK_AdaptersCallback callback,
                                                   void* context) {
  return Sdk(sdk)->getAdapters(callback, context);
}
// The calls for a single adapter name it by a string, which goes on as a bare pointer. Their
// answer is the same record type as that of KelvaronSDK_getAdapters, so one callback can serve the
// query and the changes.
KelvaronSDK_AdaptersResult KelvaronSDK_setConnectionPriorities(KelvaronSDK_Handle sdk, const char* adapter,
                                                               KelvaronSDK_ConnectionPriority priority,
                                                               KelvaronSDK_AdaptersCallback callback, void* context) {
  return Sdk(sdk)->setConnectionPriorities(adapter, priority, callback, context);
}
// Two parameters of the same enum type stand side by side, upload and then download. The compiler
// cannot notice a swap, so the order has to be kept the same along the whole way to the method.
KelvaronSDK_AdaptersResult KelvaronSDK_setConnectionDirectionalMode(KelvaronSDK_Handle sdk, const char* adapter,
                                                                    KelvaronSDK_ConnectionDirectionalMode upload,
                                                                    KelvaronSDK_ConnectionDirectionalMode download,
                                                                    KelvaronSDK_AdaptersCallback callback,
                                                                    void* context) {
  return Sdk(sdk)->setConnectionDirectionalMode(adapter, upload, download, callback, context);
}
// Download comes first here, the reverse of the directional mode call above. Both are int64_t, so
// a call written from memory with the other order compiles and limits the wrong direction.
KelvaronSDK_AdaptersResult KelvaronSDK_setConnectionRateLimit(KelvaronSDK_Handle sdk, const char* adapter,
                                                              int64_t downloadBps, int64_t uploadBps,
                                                              KelvaronSDK_AdaptersCallback callback, void* context) {
  return Sdk(sdk)->setConnectionRateLimit(adapter, downloadBps, uploadBps, callback, context);
}
// limit and resetDay have the same type, so their order is not checked by the compiler either:
// with 5 and 1000 swapped, the 1000 would go on as the reset day. The daily limit below has no
// such day.
KelvaronSDK_AdaptersResult KelvaronSDK_setAdapterMonthlyDataLimit(KelvaronSDK_Handle sdk, const char* adapter,
                                                                  int64_t limit, int64_t resetDay,
                                                                  KelvaronSDK_AdaptersCallback callback,
                                                                  void* context) {
  return Sdk(sdk)->setAdapterMonthlyDataLimit(adapter, limit, resetDay, callback, context);
}
// There is no context parameter, unlike in the calls around it, so this entry point cannot hand
// state of the caller's to the callback. A callback shared with the other adapter calls must not
// count on finding its usual context here.
KelvaronSDK_AdaptersResult KelvaronSDK_setAdapterMonthlyDataLimitUnlimited(KelvaronSDK_Handle sdk, const char* adapter,
                                                                           KelvaronSDK_AdaptersCallback callback) {
  return Sdk(sdk)->setAdapterMonthlyDataLimitUnlimited(adapter, callback);
}
KelvaronSDK_AdaptersResult KelvaronSDK_setAdapterDailyDataLimit(KelvaronSDK_Handle sdk, const char* adapter,
                                                                int64_t limit, KelvaronSDK_AdaptersCallback callback,
                                                                void* context) {
  return Sdk(sdk)->setAdapterDailyDataLimit(adapter, limit, callback, context);
}
// Like the monthly variant, this takes a callback but no context. Adding one would change the
// exported signature, so callers would have to be rebuilt along with the library.
KelvaronSDK_AdaptersResult KelvaronSDK_setAdapterDailyDataLimitUnlimited(KelvaronSDK_Handle sdk, const char* adapter,
                                                                         KelvaronSDK_AdaptersCallback callback) {
  return Sdk(sdk)->setAdapterDailyDataLimitUnlimited(adapter, callback);
}
// Takes an amount to add, where KelvaronSDK_setAdapterDailyDataLimit above takes the limit itself.
// The two have the same parameter types, so only the name guards against using one for the other.
KelvaronSDK_AdaptersResult KelvaronSDK_addAdapterDailyDataLimitBoost(KelvaronSDK_Handle sdk, const char* adapter,
                                                                     int64_t bytes,
                                                                     KelvaronSDK_AdaptersCallback callback,
                                                                     void* context) {
  return Sdk(sdk)->addAdapterDailyDataLimitBoost(adapter, bytes, callback, context);
}
KelvaronSDK_AdaptersResult KelvaronSDK_setAdapterOverlimitRatelimit(KelvaronSDK_Handle sdk, const char* adapter,
                                                                    int64_t bps, KelvaronSDK_AdaptersCallback callback,
                                                                    void* context) {
  return Sdk(sdk)->setAdapterOverlimitRatelimit(adapter, bps, callback, context);
}
KelvaronSDK_AdaptersResult KelvaronSDK_resetAdapterUsage(KelvaronSDK_Handle sdk, const char* adapter,
                                                         KelvaronSDK_AdaptersCallback callback, void* context) {
  return Sdk(sdk)->resetAdapterUsage(adapter, callback, context);
}
KelvaronSDK_AdaptersResult KelvaronSDK_removeAdapter(KelvaronSDK_Handle sdk, const char* adapter,
                                                     KelvaronSDK_AdaptersCallback callback, void* context) {
  return Sdk(sdk)->removeAdapter(adapter, callback, context);
}
// Takes no callback, so there is no later answer: the returned record is all the caller gets. It
// is the bare head that the larger records carry in front of their data, so error and code are
// read directly from it.
KelvaronSDK_Result KelvaronSDK_daemonExit(KelvaronSDK_Handle sdk) { return Sdk(sdk)->daemonExit(); }
KelvaronSDK_CaptivePortalCheckResult KelvaronSDK_checkForCaptivePortals(KelvaronSDK_Handle sdk,
                                                                        KelvaronSDK_CaptivePortalCheckCallback callback,
                                                                        void* context) {
  return Sdk(sdk)->checkForCaptivePortals(callback, context);
}
// The flag comes before the adapter, the opposite of KelvaronSDK_setConnectionEncryption. The
// answer has its own record type, different from that of the portal check above, so the two need
// separate callbacks.
KelvaronSDK_CaptivePortalLoginResult KelvaronSDK_setCaptivePortalLoginMode(
    KelvaronSDK_Handle sdk, bool enable, const char* adapter, KelvaronSDK_CaptivePortalLoginCallback callback,
    void* context) {
  return Sdk(sdk)->setCaptivePortalLoginMode(enable, adapter, callback, context);
}
KelvaronSDK_LocalProxySettingsResult KelvaronSDK_getLocalProxySettings(KelvaronSDK_Handle sdk,
                                                                       KelvaronSDK_LocalProxySettingsCallback callback,
                                                                       void* context) {
  return Sdk(sdk)->getLocalProxySettings(callback, context);
}
KelvaronSDK_LocalProxySettingsResult KelvaronSDK_setLocalProxyEnabled(KelvaronSDK_Handle sdk, bool enable,
                                                                      KelvaronSDK_LocalProxySettingsCallback callback,
                                                                      void* context) {
  return Sdk(sdk)->setLocalProxyEnabled(enable, callback, context);
}
// This switch takes no title and so is not tied to one watchlist;
// KelvaronSDK_setLocalProxyDomainWatchlistEnable below picks a single list by its title. Both
// answer with the same local proxy record type.
KelvaronSDK_LocalProxySettingsResult KelvaronSDK_setLocalProxyGlobalDomainWatchlistEnable(
    KelvaronSDK_Handle sdk, bool enable, KelvaronSDK_LocalProxySettingsCallback callback, void* context) {
  return Sdk(sdk)->setLocalProxyGlobalDomainWatchlistEnable(enable, callback, context);
}
// The domains come as a table of rows 50 characters wide, so a row has room for 49 characters and
// the terminator, and row 3 starts at byte 150. The firewall, streaming and fixed delay domain
// lists use the same layout, which lets a caller pass one table to any of them.
KelvaronSDK_LocalProxySettingsResult KelvaronSDK_setLocalProxyDomains(KelvaronSDK_Handle sdk, uint16_t count,
                                                                      const char (*domains)[50],
                                                                      KelvaronSDK_LocalProxySettingsCallback callback,
                                                                      void* context) {
  return Sdk(sdk)->setLocalProxyDomains(count, domains, callback, context);
}
// The addresses are binary in_addr values, four bytes each and by convention in network byte
// order, not text. Text has to be converted first, with inet_pton for instance.
KelvaronSDK_LocalProxySettingsResult KelvaronSDK_setLocalProxyIPv4(KelvaronSDK_Handle sdk, uint16_t count,
                                                                   const struct in_addr* addresses,
                                                                   KelvaronSDK_LocalProxySettingsCallback callback,
                                                                   void* context) {
  return Sdk(sdk)->setLocalProxyIPv4(count, addresses, callback, context);
}
// in6_addr entries are sixteen bytes, four times the size of the IPv4 ones, so the two families
// cannot share an array. A mixed list has to be split by the caller and sent with two calls, each
// with its own count.
KelvaronSDK_LocalProxySettingsResult KelvaronSDK_setLocalProxyIPv6(KelvaronSDK_Handle sdk, uint16_t count,
                                                                   const struct in6_addr* addresses,
                                                                   KelvaronSDK_LocalProxySettingsCallback callback,
                                                                   void* context) {
  return Sdk(sdk)->setLocalProxyIPv6(count, addresses, callback, context);
}
// The same port pair type serves port forwarding, the firewall, streaming, fixed delay and the
// residential proxy, so one array can be reused. Which list it ends up in depends only on the
// function called.
KelvaronSDK_LocalProxySettingsResult KelvaronSDK_setLocalProxyPorts(KelvaronSDK_Handle sdk, uint16_t count,
                                                                    const KelvaronSDK_ProtocolPortPair* ports,
                                                                    KelvaronSDK_LocalProxySettingsCallback callback,
                                                                    void* context) {
  return Sdk(sdk)->setLocalProxyPorts(count, ports, callback, context);
}
KelvaronSDK_LocalProxySettingsResult KelvaronSDK_setLocalProxyDomainWatchlistEnable(
    KelvaronSDK_Handle sdk, const char* title, bool enable, KelvaronSDK_LocalProxySettingsCallback callback,
    void* context) {
  return Sdk(sdk)->setLocalProxyDomainWatchlistEnable(title, enable, callback, context);
}
KelvaronSDK_FirewallSettingsResult KelvaronSDK_getFirewallSettings(KelvaronSDK_Handle sdk,
                                                                   KelvaronSDK_FirewallSettingsCallback callback,
                                                                   void* context) {
  return Sdk(sdk)->getFirewallSettings(callback, context);
}
// Mode and lists are set by separate calls, so a change of both is not one step. If the second
// call fails, nothing here takes the first one back; the caller has to look at each record and
// decide.
KelvaronSDK_FirewallSettingsResult KelvaronSDK_setFirewallMode(KelvaronSDK_Handle sdk, KelvaronSDK_FirewallMode mode,
                                                               KelvaronSDK_FirewallSettingsCallback callback,
                                                               void* context) {
  return Sdk(sdk)->setFirewallMode(mode, callback, context);
}
// Has the shape of the local proxy's domain setter, but the firewall callback type differs. A
// callback for the wrong family is therefore caught when the caller is compiled, while a wrong
// table of the right width is not.
KelvaronSDK_FirewallSettingsResult KelvaronSDK_setFirewallDomains(KelvaronSDK_Handle sdk, uint16_t count,
                                                                  const char (*domains)[50],
                                                                  KelvaronSDK_FirewallSettingsCallback callback,
                                                                  void* context) {
  return Sdk(sdk)->setFirewallDomains(count, domains, callback, context);
}
KelvaronSDK_FirewallSettingsResult KelvaronSDK_setFirewallIPv4(KelvaronSDK_Handle sdk, uint16_t count,
                                                               const struct in_addr* addresses,
                                                               KelvaronSDK_FirewallSettingsCallback callback,
                                                               void* context) {
  return Sdk(sdk)->setFirewallIPv4(count, addresses, callback, context);
}
KelvaronSDK_FirewallSettingsResult KelvaronSDK_setFirewallIPv6(KelvaronSDK_Handle sdk, uint16_t count,
                                                               const struct in6_addr* addresses,
                                                               KelvaronSDK_FirewallSettingsCallback callback,
                                                               void* context) {
  return Sdk(sdk)->setFirewallIPv6(count, addresses, callback, context);
}
// The four firewall lists have a setter each, and this one passes on nothing but ports. A caller
// that replaces the whole set makes four calls and gets four records.
KelvaronSDK_FirewallSettingsResult KelvaronSDK_setFirewallPorts(KelvaronSDK_Handle sdk, uint16_t count,
                                                                const KelvaronSDK_ProtocolPortPair* ports,
                                                                KelvaronSDK_FirewallSettingsCallback callback,
                                                                void* context) {
  return Sdk(sdk)->setFirewallPorts(count, ports, callback, context);
}
KelvaronSDK_StreamingSettingsResult KelvaronSDK_getStreamingSettings(KelvaronSDK_Handle sdk,
                                                                     KelvaronSDK_StreamingSettingsCallback callback,
                                                                     void* context) {
  return Sdk(sdk)->getStreamingSettings(callback, context);
}
// The streaming setters repeat the pattern of domains, IPv4, IPv6 and ports once more, with the
// streaming settings as their answer. The traffic figures for streaming have another record,
// returned by KelvaronSDK_getStreamingStats.
KelvaronSDK_StreamingSettingsResult KelvaronSDK_setStreamingDomains(KelvaronSDK_Handle sdk, uint16_t count,
                                                                    const char (*domains)[50],
                                                                    KelvaronSDK_StreamingSettingsCallback callback,
                                                                    void* context) {
  return Sdk(sdk)->setStreamingDomains(count, domains, callback, context);
}
KelvaronSDK_StreamingSettingsResult KelvaronSDK_setStreamingIPv4(KelvaronSDK_Handle sdk, uint16_t count,
                                                                 const struct in_addr* addresses,
                                                                 KelvaronSDK_StreamingSettingsCallback callback,
                                                                 void* context) {
  return Sdk(sdk)->setStreamingIPv4(count, addresses, callback, context);
}
KelvaronSDK_StreamingSettingsResult KelvaronSDK_setStreamingIPv6(KelvaronSDK_Handle sdk, uint16_t count,
                                                                 const struct in6_addr* addresses,
                                                                 KelvaronSDK_StreamingSettingsCallback callback,
                                                                 void* context) {
  return Sdk(sdk)->setStreamingIPv6(count, addresses, callback, context);
}
KelvaronSDK_StreamingSettingsResult KelvaronSDK_setStreamingPorts(KelvaronSDK_Handle sdk, uint16_t count,
                                                                  const KelvaronSDK_ProtocolPortPair* ports,
                                                                  KelvaronSDK_StreamingSettingsCallback callback,
                                                                  void* context) {
  return Sdk(sdk)->setStreamingPorts(count, ports, callback, context);
}

// ---- Statistics, diagnostics and network sharing ----
KelvaronSDK_Result KelvaronSDK_subscribeStats(KelvaronSDK_Handle sdk, bool enable, uint8_t periodCount,
                                              const uint32_t* periods) {
  // There is no callback, so no statistics arrive through this call; it returns only a bare
  // result, and figures are read with the calls below. periods has to hold periodCount entries of
  // 32 bits each. The count itself has only eight bits: 255 is the most it can say, and 256 would
  // arrive as 0.
  return Sdk(sdk)->subscribeStats(enable, periodCount, periods);
}
KelvaronSDK_ConnectionStatsResult KelvaronSDK_getConnectionStats(KelvaronSDK_Handle sdk,
                                                                 KelvaronSDK_ConnectionStatsCallback callback,
                                                                 void* context) {
  return Sdk(sdk)->getConnectionStats(callback, context);
}
// The record and callback types are those of KelvaronSDK_getConnectionStats. If one callback
// serves both, nothing in its signature tells historic figures from current ones, so the context
// should.
KelvaronSDK_ConnectionStatsResult KelvaronSDK_getHistoricConnectionStats(KelvaronSDK_Handle sdk,
                                                                         KelvaronSDK_ConnectionStatsCallback callback,
                                                                         void* context) {
  return Sdk(sdk)->getHistoricConnectionStats(callback, context);
}
KelvaronSDK_SessionStatsResult KelvaronSDK_getSessionStats(KelvaronSDK_Handle sdk,
                                                           KelvaronSDK_SessionStatsCallback callback, void* context) {
  return Sdk(sdk)->getSessionStats(callback, context);
}
// The config is a C string passed on unread. KelvaronSDK_setSafeBrowsingConfig has the same
// signature and reaches a different method; KelvaronSDK_startSafeBrowsing and
// KelvaronSDK_stopSafeBrowsing also end in the init call made here.
KelvaronSDK_SafeBrowsingResult KelvaronSDK_initSafeBrowsing(KelvaronSDK_Handle sdk, const char* config,
                                                             KelvaronSDK_SafeBrowsingCallback callback, void* context) {
  return Sdk(sdk)->initSafeBrowsing(config, callback, context);
}
KelvaronSDK_SafeBrowsingResult KelvaronSDK_setSafeBrowsingConfig(KelvaronSDK_Handle sdk, const char* config,
                                                                 KelvaronSDK_SafeBrowsingCallback callback,
                                                                 void* context) {
  return Sdk(sdk)->setSafeBrowsingConfig(config, callback, context);
}
KelvaronSDK_SafeBrowsingResult KelvaronSDK_setSafeBrowsingEnabled(KelvaronSDK_Handle sdk, bool enabled,
                                                                  KelvaronSDK_SafeBrowsingCallback callback,
                                                                  void* context) {
  return Sdk(sdk)->setSafeBrowsingEnabled(enabled, callback, context);
}
KelvaronSDK_SafeBrowsingResult KelvaronSDK_setSafeBrowsingLogLevel(KelvaronSDK_Handle sdk, int32_t level,
                                                                   KelvaronSDK_SafeBrowsingCallback callback,
                                                                   void* context) {
  return Sdk(sdk)->setSafeBrowsingLogLevel(level, callback, context);
}
KelvaronSDK_SafeBrowsingResult KelvaronSDK_setSafeBrowsingSafeNetworkOverride(KelvaronSDK_Handle sdk,
                                                                              int32_t networkOverride,
                                                                              KelvaronSDK_SafeBrowsingCallback callback,
                                                                              void* context) {
  return Sdk(sdk)->setSafeBrowsingSafeNetworkOverride(networkOverride, callback, context);
}
KelvaronSDK_SafeBrowsingResult KelvaronSDK_refreshSafeBrowsingToken(KelvaronSDK_Handle sdk, const char* token,
                                                                    KelvaronSDK_SafeBrowsingCallback callback,
                                                                    void* context) {
  return Sdk(sdk)->refreshSafeBrowsingToken(token, callback, context);
}
// These two take the callback last, as every entry point does; the calls
// take it first.
KelvaronSDK_SafeBrowsingResult KelvaronSDK_reportSafeBrowsingHomeNetwork(KelvaronSDK_Handle sdk, uint32_t retries,
                                                                         uint64_t delay, uint64_t timeout,
                                                                         KelvaronSDK_SafeBrowsingCallback callback,
                                                                         void* context) {
  // The arguments change places by hand at this point. retries is 32 bits wide, but delay and
  // timeout are both 64 bits and adjacent, so exchanging those two would compile without a
  // warning; they have to be named in the order the method declares.
  return Sdk(sdk)->reportSafeBrowsingHomeNetwork(callback, context, retries, delay, timeout);
}
KelvaronSDK_SafeBrowsingResult KelvaronSDK_sendSafeBrowsingReport(KelvaronSDK_Handle sdk, uint32_t retries,
                                                                  uint64_t delay, uint64_t timeout,
                                                                  KelvaronSDK_SafeBrowsingCallback callback,
                                                                  void* context) {
  // Same reordering as in the home network report. The two methods take identical arguments, so
  // the method name is the only thing that decides which report goes out.
  return Sdk(sdk)->sendSafeBrowsingReport(callback, context, retries, delay, timeout);
}
KelvaronSDK_SafeBrowsingResult KelvaronSDK_setSafeBrowsingAutoReport(KelvaronSDK_Handle sdk, bool enabled,
                                                                     uint32_t intervalSeconds,
                                                                     KelvaronSDK_SafeBrowsingCallback callback,
                                                                     void* context) {
  return Sdk(sdk)->setSafeBrowsingAutoReport(enabled, intervalSeconds, callback, context);
}
KelvaronSDK_SafeBrowsingResult KelvaronSDK_getSafeBrowsing(KelvaronSDK_Handle sdk,
                                                           KelvaronSDK_SafeBrowsingCallback callback, void* context) {
  return Sdk(sdk)->getSafeBrowsing(callback, context);
}
// Start and stop: the switch's own result is dropped; a callback gets both.
KelvaronSDK_SafeBrowsingResult KelvaronSDK_startSafeBrowsing(KelvaronSDK_Handle sdk, const char* token,
                                                             KelvaronSDK_SafeBrowsingCallback callback, void* context) {
  // The switch is thrown before the init call. Both calls are given the same callback and the same
  // context, so a callback must not free its context at the first answer: the other one still uses
  // it. Without a callback the caller sees nothing of how this first step went.
  Sdk(sdk)->setSafeBrowsingEnabled(true, callback, context);
  // The record returned belongs to this second call, and so does the listener id in it; the id of
  // the switch call is not handed out. The token takes the place where
  // KelvaronSDK_initSafeBrowsing passes its config.
  return Sdk(sdk)->initSafeBrowsing(token, callback, context);
}
// Runs the same two steps in the same order as the start: the switch and then the init call. Here
// too one context serves two answers, and the returned record speaks for the init call alone.
KelvaronSDK_SafeBrowsingResult KelvaronSDK_stopSafeBrowsing(KelvaronSDK_Handle sdk,
                                                            KelvaronSDK_SafeBrowsingCallback callback, void* context) {
  Sdk(sdk)->setSafeBrowsingEnabled(false, callback, context);
  return Sdk(sdk)->initSafeBrowsing("", callback, context);
}
KelvaronSDK_SafeBrowsingStatsResult KelvaronSDK_getSafeBrowsingStats(KelvaronSDK_Handle sdk,
                                                                     KelvaronSDK_SafeBrowsingStatsCallback callback,
                                                                     void* context) {
  return Sdk(sdk)->getSafeBrowsingStats(callback, context);
}
// Where a call runs as a subscription, wsWrapper keeps the listener only while the callback
// returns true. A callback that returns false after its first event hears no second one, and one
// that always returns true stays until its listener is removed.
KelvaronSDK_SafeBrowsingErrorResult KelvaronSDK_listenForSafeBrowsingError(
    KelvaronSDK_Handle sdk, KelvaronSDK_SafeBrowsingErrorCallback callback, void* context) {
  return Sdk(sdk)->listenForSafeBrowsingError(callback, context);
}
KelvaronSDK_SafeBrowsingBlockResult KelvaronSDK_listenForSafeBrowsingBlock(
    KelvaronSDK_Handle sdk, KelvaronSDK_SafeBrowsingBlockCallback callback, void* context) {
  return Sdk(sdk)->listenForSafeBrowsingBlock(callback, context);
}
KelvaronSDK_StreamingStatsResult KelvaronSDK_getStreamingStats(KelvaronSDK_Handle sdk,
                                                               KelvaronSDK_StreamingStatsCallback callback,
                                                               void* context) {
  return Sdk(sdk)->getStreamingStats(callback, context);
}
KelvaronSDK_LogSettingsResult KelvaronSDK_getLogSettings(KelvaronSDK_Handle sdk, KelvaronSDK_LogSettingsCallback callback,
                                                         void* context) {
  return Sdk(sdk)->getLogSettings(callback, context);
}
// The settings arrive by value, so the caller's struct is not needed after the call. They replace
// one another as a block: a caller that wants to change one field should start from current
// values, not from a struct with the rest left unset.
KelvaronSDK_LogSettingsResult KelvaronSDK_setDaemonLogSettings(KelvaronSDK_Handle sdk,
                                                               KelvaronSDK_DaemonLogSettings settings,
                                                               KelvaronSDK_LogSettingsCallback callback,
                                                               void* context) {
  return Sdk(sdk)->setDaemonLogSettings(settings, callback, context);
}
// Like the daemon exit, this has no callback and returns the bare head, so success or failure has
// to be read from the returned record.
KelvaronSDK_Result KelvaronSDK_eraseAllLogFiles(KelvaronSDK_Handle sdk) { return Sdk(sdk)->eraseAllLogFiles(); }
KelvaronSDK_SpeedTestResult KelvaronSDK_getSpeedTestResults(KelvaronSDK_Handle sdk,
                                                            KelvaronSDK_SpeedTestCallback callback, void* context) {
  return Sdk(sdk)->getSpeedTestResults(callback, context);
}
// Both tests and the query for results share one record and one callback type. A caller that runs
// more than one of them with the same callback can tell the answers apart by context.
KelvaronSDK_SpeedTestResult KelvaronSDK_startSpeedTest(KelvaronSDK_Handle sdk, const char* adapterId,
                                                       KelvaronSDK_SpeedTestCallback callback, void* context) {
  return Sdk(sdk)->startSpeedTest(adapterId, callback, context);
}
KelvaronSDK_SpeedTestResult KelvaronSDK_startStreamTest(KelvaronSDK_Handle sdk, const char* adapterId,
                                                        KelvaronSDK_SpeedTestCallback callback, void* context) {
  return Sdk(sdk)->startStreamTest(adapterId, callback, context);
}
// Three C strings follow one another, email, message and file name, and the compiler accepts them
// in any order. The strings are forwarded as pointers, without a copy at this level.
KelvaronSDK_LogReportResult KelvaronSDK_sendLogReport(KelvaronSDK_Handle sdk, const char* email, const char* message,
                                                      const char* fileName, KelvaronSDK_LogReportCallback callback,
                                                      void* context) {
  return Sdk(sdk)->sendLogReport(email, message, fileName, callback, context);
}
KelvaronSDK_NetworkSharingSettingsResult KelvaronSDK_getNetworkSharingSettings(
    KelvaronSDK_Handle sdk, KelvaronSDK_NetworkSharingSettingsCallback callback, void* context) {
  return Sdk(sdk)->getNetworkSharingSettings(callback, context);
}
KelvaronSDK_NetworkSharingSettingsResult KelvaronSDK_setNetworkSharingClientEnabled(
    KelvaronSDK_Handle sdk, bool enabled, KelvaronSDK_NetworkSharingSettingsCallback callback, void* context) {
  return Sdk(sdk)->setNetworkSharingClientEnabled(enabled, callback, context);
}
// The flag is unnamed because it is not used, and callback and context are not passed on either.
// The callback therefore never runs for this call: the returned record is the whole answer, and
// code that waits for its callback after this would wait for ever.
KelvaronSDK_NetworkSharingSettingsResult KelvaronSDK_setNetworkSharingHostEnabled(
    KelvaronSDK_Handle sdk, bool, KelvaronSDK_NetworkSharingSettingsCallback, void*) {
  return Sdk(sdk)->setNetworkSharingHostUnsupported();
}
// Ends in the same method as the host switch above, whatever the limit. The parameters stay in the
// signature so that callers can use it like the rest of the family, but here too only the returned
// record says anything.
KelvaronSDK_NetworkSharingSettingsResult KelvaronSDK_setNetworkSharingHostTunnelRateLimit(
    KelvaronSDK_Handle sdk, uint64_t, KelvaronSDK_NetworkSharingSettingsCallback, void*) {
  return Sdk(sdk)->setNetworkSharingHostUnsupported();
}
KelvaronSDK_NetworkSharingSettingsResult KelvaronSDK_setNetworkSharingDisplayName(
    KelvaronSDK_Handle sdk, const char* name, KelvaronSDK_NetworkSharingSettingsCallback callback, void* context) {
  return Sdk(sdk)->setNetworkSharingDisplayName(name, callback, context);
}
// The behaviour is a plain int32_t, as in the auto pair call below, not an enum as with the
// connection settings. The value is forwarded unchecked, and since both calls have the same
// signature, only the function name says which behaviour is meant.
KelvaronSDK_NetworkSharingSettingsResult KelvaronSDK_setNetworkSharingPairRequestBehavior(
    KelvaronSDK_Handle sdk, int32_t behavior, KelvaronSDK_NetworkSharingSettingsCallback callback, void* context) {
  return Sdk(sdk)->setNetworkSharingPairRequestBehavior(behavior, callback, context);
}
KelvaronSDK_NetworkSharingSettingsResult KelvaronSDK_setNetworkSharingAutoPairBehavior(
    KelvaronSDK_Handle sdk, int32_t behavior, KelvaronSDK_NetworkSharingSettingsCallback callback, void* context) {
  return Sdk(sdk)->setNetworkSharingAutoPairBehavior(behavior, callback, context);
}
KelvaronSDK_NetworkSharingSettingsResult KelvaronSDK_setNetworkSharingAlwaysOnDiscovery(
    KelvaronSDK_Handle sdk, bool enabled, KelvaronSDK_NetworkSharingSettingsCallback callback, void* context) {
  return Sdk(sdk)->setNetworkSharingAlwaysOnDiscovery(enabled, callback, context);
}
KelvaronSDK_NetworkSharingAvailableSharesResult KelvaronSDK_getNetworkSharesAvailable(
    KelvaronSDK_Handle sdk, KelvaronSDK_NetworkSharingAvailableSharesCallback callback, void* context) {
  return Sdk(sdk)->getNetworkSharesAvailable(callback, context);
}
KelvaronSDK_NetworkSharingAvailableSharesResult KelvaronSDK_setNetworkSharingPeerAutoReconnect(
    KelvaronSDK_Handle sdk, const char* uuid, bool allow, KelvaronSDK_NetworkSharingAvailableSharesCallback callback,
    void* context) {
  // The three peer permissions share one method and differ only in the request name given to it.
  // The name is an ordinary string, so a misspelling compiles and shows up only when the call is
  // made. Answers come as the available shares, the same record type as the query above.
  return Sdk(sdk)->setNetworkSharingPeerPermission("set_networksharing_peer_auto_reconnect", uuid, allow, callback,
                                                   context);
}
KelvaronSDK_NetworkSharingAvailableSharesResult KelvaronSDK_setNetworkSharingPeerAllowAsHost(
    KelvaronSDK_Handle sdk, const char* uuid, bool allow, KelvaronSDK_NetworkSharingAvailableSharesCallback callback,
    void* context) {
  // Ends in "host" where the next call ends in "client"; everything else in the two is alike.
  // Mixing them up would give the peer the opposite role, with no error from the compiler.
  return Sdk(sdk)->setNetworkSharingPeerPermission("set_networksharing_peer_allow_as_host", uuid, allow, callback,
                                                   context);
}
KelvaronSDK_NetworkSharingAvailableSharesResult KelvaronSDK_setNetworkSharingPeerAllowAsClient(
    KelvaronSDK_Handle sdk, const char* uuid, bool allow, KelvaronSDK_NetworkSharingAvailableSharesCallback callback,
    void* context) {
  return Sdk(sdk)->setNetworkSharingPeerPermission("set_networksharing_peer_allow_as_client", uuid, allow, callback,
                                                   context);
}
KelvaronSDK_NetworkSharingPairResult KelvaronSDK_requestNetworkSharingPair(
    KelvaronSDK_Handle sdk, const char* uuid, KelvaronSDK_NetworkSharingPairCallback callback, void* context) {
  return Sdk(sdk)->requestNetworkSharingPair(uuid, callback, context);
}
// One call carries both decisions: true accepts and false refuses. A refusal is thus a request of
// its own, and not the same thing as leaving the pair request unanswered. The peer is identified
// by its uuid, as in the calls for requesting and undoing a pair.
KelvaronSDK_NetworkSharingPairResult KelvaronSDK_allowNetworkSharingPair(
    KelvaronSDK_Handle sdk, const char* uuid, bool allow, KelvaronSDK_NetworkSharingPairCallback callback,
    void* context) {
  return Sdk(sdk)->allowNetworkSharingPair(uuid, allow, callback, context);
}
KelvaronSDK_NetworkSharingPairResult KelvaronSDK_unpairNetworkSharingPeer(
    KelvaronSDK_Handle sdk, const char* uuid, KelvaronSDK_NetworkSharingPairCallback callback, void* context) {
  return Sdk(sdk)->unpairNetworkSharingPeer(uuid, callback, context);
}
KelvaronSDK_NetworkSharingPairResult KelvaronSDK_listenForNetworkSharePairRequest(
    KelvaronSDK_Handle sdk, KelvaronSDK_NetworkSharingPairCallback callback, void* context) {
  // The report name picks the event that the shared listener method is to wait for. This one
  // concerns requests for pairing, and the same uuid-based calls above can then be used to answer.
  return Sdk(sdk)->listenForPairReport("report_networkshare_auth_request", callback, context);
}
KelvaronSDK_NetworkSharingPairResult KelvaronSDK_listenForNetworkShareNewPeerAvailable(
    KelvaronSDK_Handle sdk, KelvaronSDK_NetworkSharingPairCallback callback, void* context) {
  // Reuses the listener method with another report name. This name is spelled with
  // "networksharing" while the one above has "networkshare", so neither can be derived from the
  // other; both have to be kept letter for letter.
  return Sdk(sdk)->listenForPairReport("report_networksharing_new_peer_available", callback, context);
}
KelvaronSDK_NetworkSharingConnectionResult KelvaronSDK_connectToNetworkShareViaConnectCode(
    KelvaronSDK_Handle sdk, const char* connectCode, KelvaronSDK_NetworkSharingConnectionCallback callback,
    void* context) {
  return Sdk(sdk)->connectToNetworkShareViaConnectCode(connectCode, callback, context);
}
// Takes the uuid of a peer where the call above takes a connect code. Both are C strings and both
// calls return the same record type, so passing one kind of text to the other function is not
// caught at compile time.
KelvaronSDK_NetworkSharingConnectionResult KelvaronSDK_reconnectToNetworkShare(
    KelvaronSDK_Handle sdk, const char* uuid, KelvaronSDK_NetworkSharingConnectionCallback callback, void* context) {
  return Sdk(sdk)->reconnectToNetworkShare(uuid, callback, context);
}
// Shares its record type with the two connect calls above, so a single callback can follow a
// connection from the request through later status changes. The calls still register separately,
// each with its own context.
KelvaronSDK_NetworkSharingConnectionResult KelvaronSDK_listenForNetworkSharePeerStatusChange(
    KelvaronSDK_Handle sdk, KelvaronSDK_NetworkSharingConnectionCallback callback, void* context) {
  return Sdk(sdk)->listenForNetworkSharePeerStatusChange(callback, context);
}
KelvaronSDK_NetworkSharingDiscoveryResult KelvaronSDK_startNetworkSharingDiscovery(
    KelvaronSDK_Handle sdk, KelvaronSDK_NetworkSharingDiscoveryCallback callback, void* context) {
  return Sdk(sdk)->startNetworkSharingDiscovery(callback, context);
}
// Returns the record type of KelvaronSDK_startNetworkSharingDiscovery, but reaches a separate
// method for reading. A caller can thus poll with the callback it used for the start.
KelvaronSDK_NetworkSharingDiscoveryResult KelvaronSDK_getNetworkSharingDiscovery(
    KelvaronSDK_Handle sdk, KelvaronSDK_NetworkSharingDiscoveryCallback callback, void* context) {
  return Sdk(sdk)->getNetworkSharingDiscovery(callback, context);
}KelvaronSDK_TrafficRulesResult KelvaronSDK_getTrafficRules(KelvaronSDK_Handle sdk,
                                                           KelvaronSDK_TrafficRulesCallback callback, void* context) {
  // The traffic rules record answers this query and the four setters below, so their results can
  // all go to one callback.
  return Sdk(sdk)->getTrafficRules(callback, context);
}
// change sits between the list and the callback and is forwarded as it is; it applies to the list
// as a whole, as there is only one value for all rows. The rows have the 50 character layout used
// for domains elsewhere.
KelvaronSDK_TrafficRulesResult KelvaronSDK_setFixedDelayDomains(KelvaronSDK_Handle sdk, uint16_t count,
                                                                const char (*domains)[50], int32_t change,
                                                                KelvaronSDK_TrafficRulesCallback callback,
                                                                void* context) {
  return Sdk(sdk)->setFixedDelayDomains(count, domains, change, callback, context);
}
// Unlike the firewall and streaming lists, the addresses are characters in rows of 46, not binary
// in_addr values, and there is one list instead of one per address family. Row 1 starts at byte
// 46.
KelvaronSDK_TrafficRulesResult KelvaronSDK_setFixedDelayIPs(KelvaronSDK_Handle sdk, uint16_t count,
                                                            const char (*addresses)[46], int32_t change,
                                                            KelvaronSDK_TrafficRulesCallback callback, void* context) {
  return Sdk(sdk)->setFixedDelayIPs(count, addresses, change, callback, context);
}
KelvaronSDK_TrafficRulesResult KelvaronSDK_setFixedDelayPorts(KelvaronSDK_Handle sdk, uint16_t count,
                                                              const KelvaronSDK_ProtocolPortPair* ports,
                                                              int32_t change, KelvaronSDK_TrafficRulesCallback callback,
                                                              void* context) {
  return Sdk(sdk)->setFixedDelayPorts(count, ports, change, callback, context);
}
// Same parameters and same record type as the port list for fixed delay. The two lists are kept
// apart only by the method each wrapper calls.
KelvaronSDK_TrafficRulesResult KelvaronSDK_setResidentialProxyPorts(KelvaronSDK_Handle sdk, uint16_t count,
                                                                    const KelvaronSDK_ProtocolPortPair* ports,
                                                                    int32_t change,
                                                                    KelvaronSDK_TrafficRulesCallback callback,
                                                                    void* context) {
  return Sdk(sdk)->setResidentialProxyPorts(count, ports, change, callback, context);
}
KelvaronSDK_DscpSettingsResult KelvaronSDK_getDscpSettings(KelvaronSDK_Handle sdk,
                                                           KelvaronSDK_DscpSettingsCallback callback, void* context) {
  return Sdk(sdk)->getDscpSettings(callback, context);
}
// Neither list is read: the platform has no DSCP queues.
KelvaronSDK_DscpSettingsResult KelvaronSDK_setDscpQueues(KelvaronSDK_Handle sdk, uint16_t,
                                                         const KelvaronSDK_DscpQueueSetting*,
                                                         KelvaronSDK_DscpSettingsCallback callback, void* context) {
  // Callback and context are still passed on, so the callback does run, unlike with the network
  // sharing host calls above. What it receives is the outcome of a read, the same as from
  // KelvaronSDK_getDscpSettings.
  return Sdk(sdk)->getDscpSettings(callback, context);
}
KelvaronSDK_DscpSettingsResult KelvaronSDK_setDscpMonitoringTags(KelvaronSDK_Handle sdk, uint16_t, const uint8_t*,
                                                                 KelvaronSDK_DscpSettingsCallback callback,
                                                                 void* context) {
  // Treated like the queues: the tag array is never dereferenced, so its pointer and count have no
  // effect on the answer.
  return Sdk(sdk)->getDscpSettings(callback, context);
}
KelvaronSDK_SystemDataResult KelvaronSDK_getSystemData(KelvaronSDK_Handle sdk, KelvaronSDK_SystemDataCallback callback,
                                                       void* context) {
  return Sdk(sdk)->getSystemData(callback, context);
}
KelvaronSDK_DisconnectEventResult KelvaronSDK_getLastDisconnectEvent(KelvaronSDK_Handle sdk,
                                                                     KelvaronSDK_DisconnectEventCallback callback,
                                                                     void* context) {
  return Sdk(sdk)->getLastDisconnectEvent(callback, context);
}

// Per-thread buffers: callbacks on the library's thread and the caller's
// threads may ask for names at the same time.
const char* KelvaronSDK_countryName(KelvaronSDK_Server server) {
  // The array lives as long as its thread, and the returned pointer refers to it. The text holds
  // until the same thread asks for another country name, directly or through
  // KelvaronSDK_serverDisplayName; a caller that keeps names has to copy them, and must not free
  // them.
  static thread_local char buffer[100];
  // strnlen stops at the end of the field, so a country that fills it completely and leaves no
  // terminator is still read within bounds. A plain conversion to std::string would run on into
  // the fields behind it.
  kelvaronsdk::CopyText(buffer, kelvaronsdk::localizedCountryName(std::string(
                                    server.country, strnlen(server.country, sizeof(server.country)))));
  return buffer;
}
const char* KelvaronSDK_cityName(KelvaronSDK_Server server) {
  // A different array from the country's, so one country name and one city name can be used in the
  // same expression. Two city names cannot: the second call overwrites the first, and both
  // pointers then show the same text.
  static thread_local char buffer[100];
  kelvaronsdk::CopyText(buffer, kelvaronsdk::localizedCityName(std::string(
                                    server.city, strnlen(server.city, sizeof(server.city)))));
  return buffer;
}
// Uses the display name the server carries, if there is one, and otherwise builds a label out of
// self-hosted mark, country, city and number. If country and city come out as Germany and Berlin
// and num is 5, the result is "Germany - Berlin #5".
const char* KelvaronSDK_serverDisplayName(KelvaronSDK_Server server) {
  static thread_local char buffer[100];
  const std::string own(server.displayName, strnlen(server.displayName, sizeof(server.displayName)));
  // A name of its own wins as it stands: no mark, city or number is added to it. This path returns
  // before the country and city functions are called, so their buffers keep what they held.
  if (!own.empty()) {
    kelvaronsdk::CopyText(buffer, own);
    return buffer;
  }
  // The label grows in a std::string, so its parts can be of any length while it is put together.
  // The fixed buffer comes into play only with the final copy.
  std::string text;
  // Only the mark is looked up for translation; the colon and the space are added here and stay
  // the same in every language.
  if (server.isSelfHosted) text = kelvaronsdk::localizeString("{{SERVERFUNCTIONS.SELF_HOSTED}}") + ": ";
  // The name is copied into the text at once, so later calls cannot disturb it. The call does
  // reuse this thread's country buffer, though: a pointer the caller got earlier from
  // KelvaronSDK_countryName now shows this server's country.
  text += KelvaronSDK_countryName(server);
  const std::string city = KelvaronSDK_cityName(server);
  // The separator goes in together with the city, so a server without one gives "Germany #5" and
  // not a dash with nothing behind it.
  if (!city.empty()) text += " - " + city;
  // Zero and negative numbers count as no number and are left out: with num 0 the example above
  // ends as "Germany - Berlin".
  if (server.num > 0) text += " #" + std::to_string(server.num);
  // The buffer is written once, after all parts are in place. It replaces the label of the
  // previous call on this thread, so two display names shown side by side need a copy of the
  // first.
  kelvaronsdk::CopyText(buffer, text);
  return buffer;
}
// ---- end of statistics, diagnostics and network sharing ----

}  // extern "C"
