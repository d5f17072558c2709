#ifndef APP_SERVICEAPI_ULPREPORT_H_
#define APP_SERVICEAPI_ULPREPORT_H_

#include <json/json.h>

#include <cstdint>
#include <string>

#include "app/controller/connectreport.h"

namespace kelvaron {

// The "client-connects" report of one connect attempt, as the controller
// hands it to the service API client.
//
// A plain value: moved from the controller's main thread to the request
// thread, never shared.
struct UlpClientConnectsData {
  static constexpr int32_t kClientConnects = 0;

  int32_t verb = kClientConnects;
  ConnectReport report;
  std::string server;
  // Travels with the server name; not part of the report.
  uint8_t server_flag = 0;
};

// {"verb": "client-connects", "direct_object": {the report},
//  "indirect_object": {"server": name}}. Every absent optional is null,
// except a step's missing result, whose "kvr_err" is left out.
Json::Value BuildClientConnectsReport(const UlpClientConnectsData& data);

}  // namespace kelvaron

#endif  // APP_SERVICEAPI_ULPREPORT_H_
