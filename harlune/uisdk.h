#ifndef HARLUNE_UISDK_H_
#define HARLUNE_UISDK_H_

#include <cstdint>
#include <string>

#include "sdk/kelvaron_sdk.h"

// The client SDK calls only the desktop UI makes: an SDK object for a given
// port, the service's local and remote vendor settings, and messages of
// any name sent and heard as raw text. They run on the SDK's own machinery
// (connection thread, listeners, time-outs) unchanged.

// Both vendor-settings calls. |settings| is the payload of the last report
// written as styled JSON; empty until a report has been read. The record
// owns its text, so a copy stays valid whatever the SDK reads later.
struct KelvaronSDK_VendorSettingsResult {
  KelvaronSDK_Result result;
  std::string settings;
};

// A message heard by name: |name| and the whole text as it arrived
// (["name", payload] included), not parsed.
struct KelvaronSDK_RawMessageResult {
  KelvaronSDK_Result result;
  std::string name;
  std::string message;
};

typedef bool (*KelvaronSDK_VendorSettingsCallback)(KelvaronSDK_VendorSettingsResult result, void* context);
// Gets the record itself, under its lock, on the SDK's connection thread.
typedef bool (*KelvaronSDK_RawMessageCallback)(KelvaronSDK_RawMessageResult& result, void* context);

// An SDK object for "127.0.0.1" and |port|, without an application name
// (so no "set_app_name" is sent). Released with KelvaronSDK_destroy.
KelvaronSDK_Handle KelvaronSDK_createWithPort(uint16_t port);

// "request_vendor_local_settings" / "report_vendor_local_settings" (and the
// remote pair): with a callback, a subscription to every report; without
// one, the first report or 3841 after 5000 ms.
KelvaronSDK_VendorSettingsResult KelvaronSDK_getLocalVendorSettings(KelvaronSDK_Handle sdk,
                                                                    KelvaronSDK_VendorSettingsCallback callback,
                                                                    void* context);
KelvaronSDK_VendorSettingsResult KelvaronSDK_getRemoteVendorSettings(KelvaronSDK_Handle sdk,
                                                                     KelvaronSDK_VendorSettingsCallback callback,
                                                                     void* context);

// Queues [name, payload or null, "kelvaron_sdk"] and returns; a payload that
// is not JSON gives 3842 and nothing is sent.
KelvaronSDK_Result KelvaronSDK_sendRawMessage(KelvaronSDK_Handle sdk, const char* name, const char* payload);

// Every later message named |name|, until the callback returns false or the
// listener is removed.
KelvaronSDK_RawMessageResult KelvaronSDK_listenForRawMessage(KelvaronSDK_Handle sdk, const char* name,
                                                             KelvaronSDK_RawMessageCallback callback, void* context);

#endif  // HARLUNE_UISDK_H_
