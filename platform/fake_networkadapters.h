#ifndef PLATFORM_FAKE_NETWORKADAPTERS_H_
#define PLATFORM_FAKE_NETWORKADAPTERS_H_

#include <string>
#include <vector>

#include "platform/networkadapters.h"

namespace platform {

// Adapters a test lists; counts the scans. An empty list or |fail| answers
// false, as the system's list does.
class FakeNetworkAdapters : public NetworkAdapters {
 public:
  bool GetAdapters(std::vector<Adapter>* adapters) override {
    ++scans;
    *adapters = this->adapters;
    return !fail && !adapters->empty();
  }

  int GetAdapterIndex(const std::string& guid) override {
    for (const Adapter& adapter : adapters) {
      if (adapter.guid == guid) return adapter.index;
    }
    return -1;
  }

  std::vector<Adapter> adapters;
  bool fail = false;
  int scans = 0;
};

}  // namespace platform

#endif  // PLATFORM_FAKE_NETWORKADAPTERS_H_
