#ifndef HARLUNE_MANAGERS_SHARINGNOTIFICATIONS_H_
#define HARLUNE_MANAGERS_SHARINGNOTIFICATIONS_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "harlune/managers/pagemessagehandler.h"
#include "harlune/uisdk.h"
#include "sdk/kelvaron_sdk.h"

// Answers a peer's pair request to the service. Thread: any; the callback
// runs on the SDK's connection thread with |context|.
class PairAnswerer {
 public:
  virtual ~PairAnswerer() = default;
  virtual void answerPair(const std::string& uuid, bool allow, KelvaronSDK_NetworkSharingPairCallback callback,
                          void* context) = 0;
};

// Over the UI's SDK object, which must outlive it.
std::shared_ptr<PairAnswerer> makeSdkPairAnswerer(KelvaronSDK_Handle sdk);

// Desktop notifications of network sharing: new peers are available, and
// a peer asks to pair (with Accept and Decline answering the service
// directly). Each kind is off until the local vendor settings turn it on.
//
// Threads: the subscriptions' callbacks on the SDK's connection thread; the
// buttons' and bodies' callbacks on the thread that delivers the desktop's
// events. |mutex_| (recursive) guards the flags.
class SharingManager {
 public:
  // Subscribes at once. |sdk| must outlive this object; the buttons hold
  // |answerer| weakly and do nothing once it is gone.
  SharingManager(KelvaronSDK_Handle sdk, std::shared_ptr<PairAnswerer> answerer);
  ~SharingManager();
  SharingManager(const SharingManager&) = delete;
  SharingManager& operator=(const SharingManager&) = delete;

  void setUiMessageSender(UiMessageSender sender);
  // Hides the peer's pair-request notification, and with |with_result| its
  // pair-result notification too.
  static void clearPeerNotifications(const std::string& uuid, bool with_result);

  // The subscriptions' work, public for tests.
  void onLocalVendorSettings(const KelvaronSDK_VendorSettingsResult& result);
  void onNewPeer(const KelvaronSDK_NetworkSharingPairResult& result);
  void onPairRequest(const KelvaronSDK_NetworkSharingPairResult& result);
  void onPeerStatusChange(const KelvaronSDK_NetworkSharingConnectionResult& result);

 private:
  KelvaronSDK_Handle const sdk_;
  std::shared_ptr<PairAnswerer> answerer_;
  std::recursive_mutex mutex_;
  bool incomingPairingRequestsAlerts_ = false;
  bool peerDiscoveredAlerts_ = false;
  const std::shared_ptr<UiMessageSlot> sender_ = std::make_shared<UiMessageSlot>();
  uint64_t listeners_[4] = {0, 0, 0, 0};
};

#endif  // HARLUNE_MANAGERS_SHARINGNOTIFICATIONS_H_
