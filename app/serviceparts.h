#ifndef APP_SERVICEPARTS_H_
#define APP_SERVICEPARTS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "app/controller/controllerparts.h"

namespace kelvaron {

// The components of the running service behind the controller's parts:
// the local API server on the service's address and port, the statistics
// database in the data folder, and the network monitor scanning this
// machine's adapters with its records kept in the database. Parts that
// have not been built yet keep their null implementations.
ControllerParts MakeServiceParts(const std::string& bind_address, uint16_t api_port);

// The service API client of the running service, reaching the controller
// through Kelvaron::pInstance, without the remote configuration's
// directory hosts.
std::unique_ptr<ServiceApiClient> MakeServiceApiClient();

// The statistics database of the running service: opened (and any older
// schema upgraded) when made, closed when destroyed, with the session
// records written to it in between.
class ServiceStatisticsDatabase : public StatisticsDatabase {
 public:
  ServiceStatisticsDatabase();
  ~ServiceStatisticsDatabase() override;
  uint64_t GetMostRecentSessionId() override;
  void SetDisconnectReason(const std::string& session_id, const std::string& reason,
                           const std::string& extended_reason) override;
  Json::Value GetDisconnectInfo(const std::string& session_id) override;
  Json::Value GetSpeedtestResults(uint16_t count) override;
  void AddSpeedtestResult(const Json::Value& result) override;
};

}  // namespace kelvaron

#endif  // APP_SERVICEPARTS_H_
