#include "app/serviceparts.h"

#include <memory>
#include <utility>

#include "app/controllerparts_real.h"
#include "app/kelvaronapi.h"
#include "app/kelvarondb.h"
#include "app/networkrecords.h"
#include "app/stats/sessionstats.h"
#include "webrtc/kelvaronnetworkmanager.h"
#include "webrtc/kelvarontransportchannel.h"

namespace kelvaron {
namespace {

// The channel's network manager, as the controller counts its networks.
class ServiceNetworkMonitor : public NetworkMonitor {
 public:
  explicit ServiceNetworkMonitor(KelvaronTransportChannel* channel) : channel_(channel) {}

  int CountActiveNetworks() override {
    KelvaronNetworkManager* manager = channel_ ? channel_->network_manager() : nullptr;
    if (!manager) return 0;
    NetworkList networks;
    manager->GetNetworks(&networks);
    return static_cast<int>(networks.size());
  }

  void StopUpdating() override {
    if (KelvaronNetworkManager* manager = channel_ ? channel_->network_manager() : nullptr) manager->StopUpdating();
  }

 private:
  KelvaronTransportChannel* const channel_;
};

}  // namespace

ServiceStatisticsDatabase::ServiceStatisticsDatabase() {
  KelvaronDb::CreateInstance(PathName(), PathName());
  InstallSessionRecorder();
}

ServiceStatisticsDatabase::~ServiceStatisticsDatabase() {
  UninstallSessionRecorder();
  KelvaronDb::DestroyInstance();
}

uint64_t ServiceStatisticsDatabase::GetMostRecentSessionId() {
  KelvaronDb* db = KelvaronDb::GetInstance();
  const int64_t id = db ? db->getMostRecentSessionId() : 0;
  return id > 0 ? static_cast<uint64_t>(id) : 0;
}

void ServiceStatisticsDatabase::SetDisconnectReason(const std::string& session_id, const std::string& reason,
                                                    const std::string& extended_reason) {
  if (KelvaronDb* db = KelvaronDb::GetInstance()) db->setDisconnectReason(session_id, reason, extended_reason);
}

ControllerParts MakeServiceParts(const std::string& bind_address, uint16_t api_port) {
  static DatabaseNetworkRecords records;
  ControllerParts parts;
  parts.api = std::make_unique<KelvaronApi>();
  parts.api_server = std::make_unique<WebsocketApiServer>(bind_address, api_port);
  parts.database = std::make_unique<ServiceStatisticsDatabase>();
  parts.auto_connect = std::make_unique<DirectoryAutoConnect>();
  parts.network_platform = NetworkMonitorPlatform::System();
  parts.network_platform.records = &records;
  parts.network_monitor = [](KelvaronTransportChannel* channel) {
    return std::make_unique<ServiceNetworkMonitor>(channel);
  };
  return parts;
}

}  // namespace kelvaron
