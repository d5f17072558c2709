/*
 * Turns each DNS change into one line of text and changes no real resolver settings.
 */
#ifndef PLATFORM_FAKE_RESOLVER_H_
#define PLATFORM_FAKE_RESOLVER_H_

#include <string>
#include <vector>

#include "platform/resolver.h"

namespace platform {

// Records each change as "<link>: <server> <server>" ("<link>: -" to clear).
class FakeResolver : public Resolver {
 public:
  std::vector<std::string> log;
  bool fail = false;
  int leftovers_removed = 0;

  bool SetLinkDns(const std::string& link_name, const std::vector<rtc::IPAddress>& servers) override {
    std::string entry = link_name + ":";
    for (const auto& server : servers) entry += " " + server.ToString();
    if (servers.empty()) entry += " -";
    log.push_back(entry);
    // With fail set the entry is already in the log, so tests can see refused attempts.
    return !fail;
  }
  void RemoveLeftovers() override { ++leftovers_removed; }
  const char* kind() const override { return "fake"; }
};

}  // namespace platform

#endif  // PLATFORM_FAKE_RESOLVER_H_
