#include "harlune/managers/sharingnotifications.h"

#include <json/value.h>
#include <json/writer.h>

#include <cstring>

#include "app/settings/messagekeytemplates.h"
#include "harlune/notification/notificationmanager.h"
#include "rtc/json.h"
#include "rtc/logging.h"

namespace {

constexpr char kNewPeerId[] = "networkshare_newpeer_";
constexpr char kPairRequestPrefix[] = "networkshare_pairrequest_";
constexpr char kPairResultPrefix[] = "networkshare_pairresult_";
// Errors the SDK makes itself (time-outs, no service) start here.
constexpr int32_t kFirstSdkError = 3584;

template <size_t N>
std::string Text(const char (&text)[N]) {
  return std::string(text, strnlen(text, N));
}

class SdkPairAnswerer : public PairAnswerer {
 public:
  explicit SdkPairAnswerer(KelvaronSDK_Handle sdk) : sdk_(sdk) {}
  void answerPair(const std::string& uuid, bool allow, KelvaronSDK_NetworkSharingPairCallback callback,
                  void* context) override {
    KelvaronSDK_allowNetworkSharingPair(sdk_, uuid.c_str(), allow, callback, context);
  }

 private:
  KelvaronSDK_Handle const sdk_;
};

// The answers' callbacks get the peer's uuid as their context and free it.
bool OnAllowResult(KelvaronSDK_NetworkSharingPairResult result, void* context) {
  std::unique_ptr<std::string> uuid(static_cast<std::string*>(context));
  if (result.result.error) {
    RTC_LOG(LS_ERROR) << "accept failed: " << *uuid << " " << result.result.errorMessage;
  } else {
    RTC_LOG(LS_INFO) << "accept succeeded: " << *uuid;
  }
  SharingManager::clearPeerNotifications(*uuid, true);
  return false;
}

bool OnDeclineResult(KelvaronSDK_NetworkSharingPairResult result, void* context) {
  std::unique_ptr<std::string> uuid(static_cast<std::string*>(context));
  if (result.result.error) {
    RTC_LOG(LS_ERROR) << "rejection failed: " << *uuid << " " << result.result.errorMessage;
  } else {
    RTC_LOG(LS_INFO) << "rejection succeeded: " << *uuid;
  }
  return false;
}

template <typename Record, void (SharingManager::*Method)(const Record&)>
bool Forward(Record result, void* context) {
  if (!result.result.error) (static_cast<SharingManager*>(context)->*Method)(result);
  return true;
}

// Peer status reports carry the service's own errors too; only the SDK's
// are dropped.
bool ForwardPeerStatus(KelvaronSDK_NetworkSharingConnectionResult result, void* context) {
  static_cast<SharingManager*>(context)->onPeerStatusChange(result);
  return true;
}

uint64_t ListenerOf(const KelvaronSDK_Result& result) { return result.error ? 0 : result.listenerId; }

}  // namespace

std::shared_ptr<PairAnswerer> makeSdkPairAnswerer(KelvaronSDK_Handle sdk) {
  return std::make_shared<SdkPairAnswerer>(sdk);
}

SharingManager::SharingManager(KelvaronSDK_Handle sdk, std::shared_ptr<PairAnswerer> answerer)
    : sdk_(sdk), answerer_(std::move(answerer)) {
  // Not under |mutex_|: the SDK's callbacks hold its listener lock while
  // they wait for ours, and subscribing takes the listener lock.
  listeners_[0] = ListenerOf(KelvaronSDK_listenForNetworkShareNewPeerAvailable(
                                 sdk_, &Forward<KelvaronSDK_NetworkSharingPairResult, &SharingManager::onNewPeer>, this)
                                 .result);
  listeners_[1] =
      ListenerOf(KelvaronSDK_listenForNetworkSharePairRequest(
                     sdk_, &Forward<KelvaronSDK_NetworkSharingPairResult, &SharingManager::onPairRequest>, this)
                     .result);
  listeners_[2] = ListenerOf(KelvaronSDK_listenForNetworkSharePeerStatusChange(sdk_, &ForwardPeerStatus, this).result);
  listeners_[3] =
      ListenerOf(KelvaronSDK_getLocalVendorSettings(
                     sdk_, &Forward<KelvaronSDK_VendorSettingsResult, &SharingManager::onLocalVendorSettings>, this)
                     .result);
}

SharingManager::~SharingManager() {
  for (uint64_t id : listeners_) {
    if (id) KelvaronSDK_removeListener(sdk_, id);
  }
}

void SharingManager::setUiMessageSender(UiMessageSender sender) { sender_->set(std::move(sender)); }

void SharingManager::clearPeerNotifications(const std::string& uuid, bool with_result) {
  std::shared_ptr<NotificationManager> notifications = NotificationManager::getInstance();
  notifications->hide(kPairRequestPrefix + uuid);
  if (with_result) notifications->hide(kPairResultPrefix + uuid);
}

void SharingManager::onLocalVendorSettings(const KelvaronSDK_VendorSettingsResult& result) {
  Json::Value settings;
  if (!rtc::ParseJson(result.settings, &settings) || !settings.isObject()) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  rtc::GetBoolFromJsonObject(settings, "rukIncomingPairingRequests_alerts", &incomingPairingRequestsAlerts_);
  rtc::GetBoolFromJsonObject(settings, "rukPeerDiscovered_alerts", &peerDiscoveredAlerts_);
}

void SharingManager::onNewPeer(const KelvaronSDK_NetworkSharingPairResult&) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!peerDiscoveredAlerts_) return;
  }
  auto notification = std::make_shared<Notification>(kNewPeerId);
  notification->title = kelvaron::localizeString("{{NETWORK_SHARING.NEW_PEERS.TITLE}}");
  notification->caption = kelvaron::localizeString("{{NETWORK_SHARING.NEW_PEERS.CAPTION}}");
  notification->replaceCurrent = true;
  std::shared_ptr<UiMessageSlot> sender = sender_;
  notification->onActivated = [sender] {
    sender->send(deepLinkMessage(std::string(kInAppLinkPrefix) + "rukSettings"), true);
  };
  NotificationManager::getInstance()->show(notification);
}

void SharingManager::onPairRequest(const KelvaronSDK_NetworkSharingPairResult& result) {
  const std::string uuid = Text(result.uuid);
  const std::string name = Text(result.displayName);
  RTC_LOG(LS_INFO) << "pair request: " << uuid << " " << name;
  const std::string id = kPairRequestPrefix + uuid;
  std::shared_ptr<NotificationManager> notifications = NotificationManager::getInstance();
  if (notifications->isShown(id)) {
    RTC_LOG(LS_INFO) << "pair request already shown: " << uuid << " " << name;
    return;
  }
  clearPeerNotifications(uuid, true);
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!incomingPairingRequestsAlerts_) return;
  }
  auto notification = std::make_shared<Notification>(id);
  notification->title = kelvaron::localizeString("{{NETWORK_SHARING.PAIR_REQUEST.TITLE}}");
  Json::Value peer(Json::objectValue);
  peer["peerName"] = name;
  notification->caption =
      kelvaron::localizeString("{{NETWORK_SHARING.PAIR_REQUEST.CAPTION}}|" + Json::StyledWriter().write(peer));
  notification->replaceCurrent = true;
  std::weak_ptr<PairAnswerer> answerer = answerer_;
  notification->actions.emplace_back(kelvaron::localizeString("{{NETWORK_SHARING.PAIR_REQUEST.ACCEPT}}"),
                                     [answerer, uuid] {
                                       std::shared_ptr<PairAnswerer> sdk = answerer.lock();
                                       if (!sdk) return;
                                       RTC_LOG(LS_INFO) << "accepting: " << uuid;
                                       sdk->answerPair(uuid, true, &OnAllowResult, new std::string(uuid));
                                     });
  notification->actions.emplace_back(kelvaron::localizeString("{{NETWORK_SHARING.PAIR_REQUEST.DECLINE}}"),
                                     [answerer, uuid] {
                                       std::shared_ptr<PairAnswerer> sdk = answerer.lock();
                                       if (!sdk) return;
                                       RTC_LOG(LS_INFO) << "rejecting: " << uuid;
                                       sdk->answerPair(uuid, false, &OnDeclineResult, new std::string(uuid));
                                     });
  Json::Value request(Json::objectValue);
  request["uuid"] = uuid;
  request["displayName"] = name;
  const std::string message = pageMessage("networkShareAuthRequest", request);
  std::shared_ptr<UiMessageSlot> sender = sender_;
  notification->onActivated = [sender, message] { sender->send(message, true); };
  notifications->show(notification);
}

void SharingManager::onPeerStatusChange(const KelvaronSDK_NetworkSharingConnectionResult& result) {
  if (result.result.error && result.result.errorCode >= kFirstSdkError) return;
  // Disconnected or authenticated: the pending request needs no answer.
  if (result.peerStatus == 0 || result.peerStatus == 2) clearPeerNotifications(Text(result.uuid), false);
}
