#include "app/servicesharing.h"

#include <unistd.h>

#include <algorithm>

#include "app/controller/kelvaron.h"
#include "app/settings/messagekeytemplates.h"
#include "app/settings/settings.h"
#include "app/settings/settingskeys.h"
#include "app/stats/kelvarondb.h"
#include "firewall/firewallcontrol.h"
#include "networksharing/mdns/mdnsdiscoverer.h"
#include "rtc/json.h"
#include "rtc/thread.h"

namespace kelvaron {

class ServiceNetworkSharing::Storage : public networksharing::ShareSecureStorage {
 public:
  std::string GetValue(const std::string& key) override { return storage ? storage->GetValue(key) : std::string(); }
  bool SetValue(const std::string& key, const std::string& value) override {
    return storage && storage->SetValue(key, value);
  }
  SecureStorage* storage = nullptr;
};

class ServiceNetworkSharing::Reports : public networksharing::ShareReportWriter {
 public:
  void SendReport(const std::string& name, const Json::Value& payload) override {
    if (writer) writer->QueueEvent(name, payload);
  }
  ApiEventWriter* writer = nullptr;
};

class ServiceNetworkSharing::Settings : public networksharing::ShareSettings {
 public:
  rtc::RecursiveCriticalSection& GetLock() override { return store()->GetLock(); }
  Json::Value& Peers() override {
    Json::Value& peers = (*store())[settings_keys::kNetworkSharingPeers];
    if (!peers.isArray()) peers = Json::Value(Json::arrayValue);
    return peers;
  }
  void RequestSave() override { store()->Save(false); }
  void RemovePeerUsageData(const std::string& uuid) override {
    if (KelvaronDb* db = KelvaronDb::GetInstance()) db->removePeerUsageData(uuid);
  }
  Json::Value GetPeerUsage(const std::string& uuid, bool as_host) override {
    KelvaronDb* db = KelvaronDb::GetInstance();
    if (!db) return Json::Value(Json::objectValue);
    const Json::Value usage = db->getPeerUsageJson(uuid);
    const Json::Value& role = rtc::JsonMember(usage, as_host ? "peer_as_host" : "peer_as_client");
    return role.isObject() ? role : Json::Value(Json::objectValue);
  }
  std::string HostName() override {
    char host[256] = {};
    if (gethostname(host, sizeof(host) - 1) != 0) return std::string();
    return host;
  }
  std::string Localize(const std::string& key) override { return localizeString(key); }

 private:
  static SettingsStore* store() { return SettingsStore::GetInstance(); }
};

ServiceNetworkSharing::ServiceNetworkSharing()
    : storage_(std::make_unique<Storage>()),
      reports_(std::make_unique<Reports>()),
      settings_(std::make_unique<Settings>()) {
  rtc::Thread* thread = rtc::Thread::Current();
  // Discovery keeps the host firewall open for its queries while it runs.
  auto discoverer = networksharing::createMdnsDiscoverer(thread, [] {
    return std::shared_ptr<void>(std::make_shared<FirewallControl>(FirewallControl::kNetworkSharingGroup, 1, 17,
                                                                    std::vector<uint16_t>{5353}, true));
  });
  controller_ = std::make_unique<networksharing::ShareController>(thread, std::move(discoverer), settings_.get());
  controller_->setSecureStorage(storage_.get());
  controller_->setApi(reports_.get());
  controller_->SignalTunnelAdded.connect(this, &ServiceNetworkSharing::OnTunnelAdded);
  controller_->SignalTunnelRemoved.connect(this, &ServiceNetworkSharing::OnTunnelRemoved);
}

ServiceNetworkSharing::~ServiceNetworkSharing() { controller_.reset(); }

void ServiceNetworkSharing::SetSecureStorage(SecureStorage* storage) { storage_->storage = storage; }

void ServiceNetworkSharing::SetReportWriter(ApiEventWriter* writer) { reports_->writer = writer; }

rtc::SocketAddress ServiceNetworkSharing::ParseTunnelAddress(const std::string& text) {
  std::string host = text;
  int port = 0;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return rtc::SocketAddress();
    host = text.substr(1, close - 1);
    if (close + 1 < text.size() && text[close + 1] == ':') port = atoi(text.c_str() + close + 2);
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    const size_t colon = text.find(':');
    host = text.substr(0, colon);
    port = atoi(text.c_str() + colon + 1);
  }
  rtc::IPAddress ip;
  if (!rtc::IPFromString(host, &ip)) return rtc::SocketAddress();
  return rtc::SocketAddress(ip, port);
}

void ServiceNetworkSharing::SetTunnelAddress(const std::string& address) {
  controller_->setTunnelAddress(ParseTunnelAddress(address));
}

void ServiceNetworkSharing::OnNetworkShareAvailable(const networksharing::NetworkShareData& share, int source,
                                                    const NetworkData& network) {
  controller_->OnNetworkShareAvailable(share, static_cast<networksharing::NetworkShareSource>(source), network);
}

networksharing::ShareTunnelInfo ServiceNetworkSharing::ToTunnelInfo(const networksharing::ShareTunnel& tunnel) {
  networksharing::ShareTunnelInfo info;
  info.network_id = tunnel.id;
  info.tunnel_address = tunnel.endpoint;
  info.network = tunnel.network;
  info.value = tunnel.rateValue;
  // The share network is made after the local network the host is reached
  // through.
  info.base_network_id = tunnel.localInterface;
  info.flag = tunnel.paused;
  return info;
}

std::vector<networksharing::ShareTunnelInfo> ServiceNetworkSharing::GetActiveShareTunnels() {
  std::vector<networksharing::ShareTunnelInfo> list;
  for (const auto& tunnel : controller_->getActiveShareTunnels()) list.push_back(ToTunnelInfo(tunnel));
  return list;
}

}  // namespace kelvaron
