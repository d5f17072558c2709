/*
 * Looks up a Wi-Fi connection by interface index in a map the test fills.
 */
#ifndef PLATFORM_FAKE_WIFIINFO_H_
#define PLATFORM_FAKE_WIFIINFO_H_

#include <map>

#include "platform/wifiinfo.h"

namespace platform {

// Connections per interface index; counts the queries.
class FakeWifiInfo : public WifiInfo {
 public:
  bool QueryCurrentConnection(int interface_index, Connection* connection) override {
    // Counts failed lookups too.
    ++queries;
    auto it = connections.find(interface_index);
    // An index without an entry leaves the caller's connection unchanged.
    if (it == connections.end()) return false;
    *connection = it->second;
    return true;
  }

  std::map<int, Connection> connections;
  int queries = 0;
};

}  // namespace platform

#endif  // PLATFORM_FAKE_WIFIINFO_H_
