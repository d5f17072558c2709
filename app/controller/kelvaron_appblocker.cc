// The application blocker's place in the session: wired to the packet
// handler and the main thread at start, given the service's application
// list and the user's settings, started for each allocated server (blocking
// only where the server does not allow peer-to-peer traffic), stopped at
// disconnect, and its blocked applications reported to the local API.

#include "app/controller/controllermessages.h"
#include "app/controller/kelvaron.h"
#include "app/settings/settingskeys.h"
#include "datapath/packethandler.h"
#include "packetfiltering/appblocker.h"
#include "proxyproto/networkchoice.h"
#include "proxyproto/proxycontroller.h"
#include "rtc/json.h"
#include "rtc/logging.h"

namespace kelvaron {

namespace keys = settings_keys;

namespace {

// A forced disconnect after a blocked application comes this much later.
constexpr int kTorrentDisconnectDelayMs = 120000;

int CurrentProxyMode() {
  std::shared_ptr<proxyproto::ProxyController> proxy = proxyproto::ProxyController::getInstance(false);
  return proxy ? proxy->GetProxyMode() : proxyproto::ProxyController::kProxyOff;
}

}  // namespace

void Kelvaron::ConnectAppBlocker() {
  packetfiltering::AppBlocker& blocker = packetfiltering::AppBlocker::Get();
  blocker.SetMainThread(main_thread_);
  blocker.SetPacketHandler(packet_handler_);
  // Which destinations lie on the proxy's own networks, and the providers
  // the watch list prefers, are the proxy's network choice's to answer.
  static proxyproto::NetworkChoiceLocalNetworks proxy_networks;
  blocker.localProxyFilter().SetLocalNetworks(&proxy_networks);
  blocker.SignalAppBlocked.connect(this, &Kelvaron::OnAppBlocked);
  blocker.SignalWatchedListHit.connect(this, &Kelvaron::OnDomainWatchlistHit);
  server_request_->SignalAppList.connect(this, &Kelvaron::OnAppList);
  ApplyAppBlockerSettings();
  blocker.Start(false, CurrentProxyMode());
}

void Kelvaron::ApplyAppBlockerSettings() {
  bool lookup = true;
  bool disable_doh = true;
  {
    rtc::CritScope lock(&store_->GetLock());
    rtc::GetBoolFromJson((*store_)[keys::kAppLookupEnabled], &lookup);
    const Json::Value& privacy = (*store_)[keys::kPrivacySettings];
    rtc::GetBoolFromJsonObject(privacy, keys::privacy::kRequestDisableDoh, &disable_doh);
  }
  packetfiltering::AppBlocker& blocker = packetfiltering::AppBlocker::Get();
  blocker.SetAppLookupEnabled(lookup);
  blocker.SetRequestDisableDoH(disable_doh);
}

void Kelvaron::StartAppBlockerForServer() {
  const bool torrent = server_request_->IsTorrentAllowed();
  RTC_LOG(LS_INFO) << (torrent ? "Server has support for bittorrent" : "Server does not have support for bittorrent");
  packetfiltering::AppBlocker::Get().Start(!torrent, CurrentProxyMode());
}

void Kelvaron::OnAppList(const Json::Value& list) { packetfiltering::AppBlocker::Get().SetAppList(list); }

// On the thread that decided (the main thread or "pkt-filt"): the report
// and the delayed disconnect are the main thread's.
void Kelvaron::OnAppBlocked(const Json::Value& report, bool wasDynamic, bool forceDisconnect) {
  Json::Value details = report;
  main_thread_->PostTask([details, wasDynamic, forceDisconnect] {
    Kelvaron* controller = Kelvaron::Current();
    if (!controller) return;
    if (controller->api_) controller->api_->ReportTorrentUse(details, wasDynamic, forceDisconnect);
    if (forceDisconnect)
      PostToMainThread(rtc::Location("OnAppBlocked", __FILE__, __LINE__), nullptr, MSG_TORRENT_DISCONNECT, nullptr,
                       kTorrentDisconnectDelayMs);
  });
}

// On the deciding thread, as OnAppBlocked.
void Kelvaron::OnDomainWatchlistHit(const std::string& title) {
  main_thread_->PostTask([title] {
    Kelvaron* controller = Kelvaron::Current();
    if (controller && controller->api_) controller->api_->ReportLocalproxyDomainwatchlistHit(title);
  });
}

}  // namespace kelvaron
