#ifndef NET_BASE_FAKE_HOSTNAMELOOKUP_H_
#define NET_BASE_FAKE_HOSTNAMELOOKUP_H_

#include <map>
#include <string>

#include "net/base/hostnamelookup.h"

namespace kelvaron {

// Names set by the test.
class FakeHostNameLookup : public HostNameLookup {
 public:
  std::map<rtc::IPAddress, std::string> names;

  std::string HostNameOf(const rtc::IPAddress& address) override {
    auto it = names.find(address);
    return it == names.end() ? std::string() : it->second;
  }
};

}  // namespace kelvaron

#endif  // NET_BASE_FAKE_HOSTNAMELOOKUP_H_
