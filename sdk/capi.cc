// The C entry points: each forwards to the SDK object's call of the same
// name and returns its record unchanged.
#include <cstring>
#include <exception>
#include <new>

#include "sdk/kelvaron_sdk.h"
#include "sdk/kelvaronsdk.h"

namespace {

kelvaronsdk::KelvaronSDK* Sdk(KelvaronSDK_Handle handle) { return reinterpret_cast<kelvaronsdk::KelvaronSDK*>(handle); }

}  // namespace

extern "C" {

void KelvaronSDK_initOptions(KelvaronSDK_Options* options) {
  if (!options) return;
  std::memset(options, 0, sizeof(*options));
  std::strcpy(options->ip, "127.0.0.1");
  options->port = 9330;
}

KelvaronSDK_Handle KelvaronSDK_create(KelvaronSDK_Options options) {
  // No exception may cross into a C caller: a thread that cannot start
  // gives a null handle.
  try {
    return reinterpret_cast<KelvaronSDK_Handle>(new kelvaronsdk::KelvaronSDK(options));
  } catch (const std::exception&) {
    return nullptr;
  }
}

void KelvaronSDK_destroy(KelvaronSDK_Handle sdk) { delete Sdk(sdk); }

void KelvaronSDK_removeListener(KelvaronSDK_Handle sdk, uint64_t listenerId) { Sdk(sdk)->removeListener(listenerId); }

KelvaronSDK_StateResult KelvaronSDK_getState(KelvaronSDK_Handle sdk, KelvaronSDK_StateCallback callback, void* context) {
  return Sdk(sdk)->getState(callback, context);
}
KelvaronSDK_StateResult KelvaronSDK_disconnect(KelvaronSDK_Handle sdk, KelvaronSDK_StateCallback callback, void* context) {
  return Sdk(sdk)->disconnect(callback, context);
}
KelvaronSDK_StateResult KelvaronSDK_disconnectWithReason(KelvaronSDK_Handle sdk, const char* reason,
                                                         KelvaronSDK_StateCallback callback, void* context) {
  return Sdk(sdk)->disconnectWithReason(reason, callback, context);
}
KelvaronSDK_StateResult KelvaronSDK_login(KelvaronSDK_Handle sdk, const char* username, const char* password,
                                          KelvaronSDK_StateCallback callback, void* context) {
  return Sdk(sdk)->login(username, password, callback, context);
}
KelvaronSDK_StateResult KelvaronSDK_loginOAuth(KelvaronSDK_Handle sdk, const char* token,
                                               KelvaronSDK_StateCallback callback, void* context) {
  return Sdk(sdk)->loginOAuth(token, callback, context);
}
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
KelvaronSDK_ConnectResult KelvaronSDK_connectToServer(KelvaronSDK_Handle sdk, const char* country, const char* city,
                                                      int num, KelvaronSDK_ConnectCallback callback, void* context) {
  return Sdk(sdk)->connectToServer(country, city, num, callback, context);
}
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

}  // extern "C"
