#include "harlune/managers/sessioncontrol.h"

namespace {

class SdkSessionControl : public SessionControl {
 public:
  explicit SdkSessionControl(KelvaronSDK_Handle sdk) : sdk_(sdk) {}

  void connect(KelvaronSDK_ConnectCallback callback) override {
    KelvaronSDK_connectWithMethod(sdk_, KelvaronSDK_ConnectMethod_auto, callback, nullptr);
  }
  void disconnect(KelvaronSDK_StateCallback callback) override { KelvaronSDK_disconnect(sdk_, callback, nullptr); }
  void disconnectAndWait() override { KelvaronSDK_disconnect(sdk_, nullptr, nullptr); }

 private:
  KelvaronSDK_Handle const sdk_;
};

}  // namespace

std::shared_ptr<SessionControl> makeSdkSessionControl(KelvaronSDK_Handle sdk) {
  return std::make_shared<SdkSessionControl>(sdk);
}
