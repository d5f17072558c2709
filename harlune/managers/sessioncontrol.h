#ifndef HARLUNE_MANAGERS_SESSIONCONTROL_H_
#define HARLUNE_MANAGERS_SESSIONCONTROL_H_

#include <memory>

#include "sdk/kelvaron_sdk.h"

// The service's connect and disconnect as the tray, the page and the
// start-up connection ask for them. Thread: any.
class SessionControl {
 public:
  virtual ~SessionControl() = default;
  // Start the call with the connect method auto and return at once;
  // |callback| gets the outcome on the SDK's connection thread.
  virtual void connect(KelvaronSDK_ConnectCallback callback) = 0;
  virtual void disconnect(KelvaronSDK_StateCallback callback) = 0;
  // Returns once the service has reported the new state or the SDK gave
  // up waiting.
  virtual void disconnectAndWait() = 0;
};

// Over the UI's SDK object, which must outlive it.
std::shared_ptr<SessionControl> makeSdkSessionControl(KelvaronSDK_Handle sdk);

#endif  // HARLUNE_MANAGERS_SESSIONCONTROL_H_
