/*
 * Keeps links, addresses, routes and rules in plain vectors that a test fills and inspects
 * directly, while the code under test goes through the overrides. A change is first written to the
 * log, then checked against the configured failures, and only then applied to its table. Failed
 * attempts therefore show up in the log although the tables stay as they were. Reads are not
 * logged, and they leave the caller's vector untouched when a failure is set. One mutex covers
 * each override, but direct access to the public fields bypasses it.
 */
#ifndef PLATFORM_FAKE_IPHELPER_H_
#define PLATFORM_FAKE_IPHELPER_H_

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/iphelper.h"

namespace platform {

// In-memory host tables that behave like the kernel's for what this program
// does with them (exclusive adds, deletes that must match, protocol-checked
// route deletes) and record every change in order, as text.
class FakeIpHelper : public IpHelper {
 public:
  std::vector<Link> links;
  std::vector<Address> addresses;
  std::vector<Route> routes;
  std::vector<Rule> rules;

  // Changes in call order, e.g. "AddRoute 0.0.0.0/1 via 10.202.0.1 dev 7 ...".
  std::vector<std::string> log;
  // An operation name ("AddRoute", "GetRoutes", ...) mapped to the error it
  // answers from now on.
  std::map<std::string, int> failures;

  // Swapping empties the log under the lock, so each call returns only what was logged since the
  // previous one.
  std::vector<std::string> TakeLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.swap(log);
    return out;
  }

  int GetLinks(std::vector<Link>* out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (int err = Failure("GetLinks")) return err;
    *out = links;
    return 0;
  }
  int SetLinkUp(int index, bool up) override {
    std::lock_guard<std::mutex> lock(mutex_);
    log.push_back("SetLinkUp " + std::to_string(index) + (up ? " up" : " down"));
    // Only the log shows the new state; the entry in links is not changed.
    return Failure("SetLinkUp");
  }
  int SetMtu(int index, int mtu) override {
    std::lock_guard<std::mutex> lock(mutex_);
    log.push_back("SetMtu " + std::to_string(index) + " " + std::to_string(mtu));
    if (int err = Failure("SetMtu")) return err;
    // An index that matches no link changes nothing and still answers 0.
    for (auto& link : links)
      if (link.index == index) link.mtu = mtu;
    return 0;
  }

  int GetAddresses(int family, std::vector<Address>* out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (int err = Failure("GetAddresses")) return err;
    out->clear();
    // AF_UNSPEC selects both families; any other value must equal the family of the address
    // itself.
    for (const auto& a : addresses)
      if (family == AF_UNSPEC || a.address.family() == family) out->push_back(a);
    return 0;
  }
  int AddAddress(const Address& address) override {
    std::lock_guard<std::mutex> lock(mutex_);
    log.push_back("AddAddress " + Text(address));
    if (int err = Failure("AddAddress")) return err;
    // A duplicate has the same index, address and prefix length. The same address on another
    // interface, or with another prefix length, is a separate entry.
    if (FindAddress(address) != addresses.end()) return kErrorObjectAlreadyExists;
    addresses.push_back(address);
    return 0;
  }
  int DeleteAddress(const Address& address) override {
    std::lock_guard<std::mutex> lock(mutex_);
    log.push_back("DeleteAddress " + Text(address));
    if (int err = Failure("DeleteAddress")) return err;
    auto it = FindAddress(address);
    if (it == addresses.end()) return kErrorNotFound;
    addresses.erase(it);
    return 0;
  }

  int GetRoutes(int family, std::vector<Route>* out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (int err = Failure("GetRoutes")) return err;
    out->clear();
    for (const auto& r : routes)
      if (family == AF_UNSPEC || r.destination.family() == family) out->push_back(r);
    return 0;
  }
  int AddRoute(const Route& route) override {
    std::lock_guard<std::mutex> lock(mutex_);
    log.push_back("AddRoute " + ToString(route));
    if (int err = Failure("AddRoute")) return err;
    // Like the kernel: one route per destination, metric and table.
    for (const auto& r : routes)
      if (r.destination == route.destination && r.prefix_length == route.prefix_length &&
          r.metric == route.metric && r.table == route.table)
        return kErrorObjectAlreadyExists;
    routes.push_back(route);
    return 0;
  }
  int DeleteRoute(const Route& route) override {
    std::lock_guard<std::mutex> lock(mutex_);
    log.push_back("DeleteRoute " + ToString(route));
    if (int err = Failure("DeleteRoute")) return err;
    // Index 0 and metric 0 in the request match any value, but the protocol must always be equal,
    // so a route added under another protocol stays and the answer is kErrorNotFound. Only the
    // first match goes: with metrics 5 and 10 stored in that order, a delete with metric 0 removes
    // the one with metric 5.
    auto it = std::find_if(routes.begin(), routes.end(), [&](const Route& r) {
      return r.destination == route.destination && r.prefix_length == route.prefix_length &&
             r.table == route.table && r.protocol == route.protocol &&
             (route.index == 0 || r.index == route.index) && (route.metric == 0 || r.metric == route.metric);
    });
    if (it == routes.end()) return kErrorNotFound;
    routes.erase(it);
    return 0;
  }

  int AddNeighbor(int index, const rtc::IPAddress& address, const std::array<uint8_t, 6>& mac) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The text needs 17 characters and a NUL, which fits in 32 bytes.
    char text[32];
    snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    log.push_back("AddNeighbor " + std::to_string(index) + " " + address.ToString() + " " + text);
    // Neighbors have no table here, so the log entry is their only trace and adding one twice
    // succeeds.
    return Failure("AddNeighbor");
  }

  int GetRules(int family, std::vector<Rule>* out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (int err = Failure("GetRules")) return err;
    out->clear();
    for (const auto& r : rules)
      if (family == AF_UNSPEC || r.family == family) out->push_back(r);
    return 0;
  }
  int AddRule(const Rule& rule) override {
    std::lock_guard<std::mutex> lock(mutex_);
    log.push_back("AddRule " + Text(rule));
    if (int err = Failure("AddRule")) return err;
    // Rules are equal only when all six compared fields agree, so the same rule with another
    // priority is added as a second one.
    if (FindRule(rule) != rules.end()) return kErrorObjectAlreadyExists;
    rules.push_back(rule);
    return 0;
  }
  int DeleteRule(const Rule& rule) override {
    std::lock_guard<std::mutex> lock(mutex_);
    log.push_back("DeleteRule " + Text(rule));
    if (int err = Failure("DeleteRule")) return err;
    auto it = FindRule(rule);
    if (it == rules.end()) return kErrorNotFound;
    rules.erase(it);
    return 0;
  }

  static std::string Text(const Address& a) {
    return a.address.ToString() + "/" + std::to_string(a.prefix_length) + " dev " + std::to_string(a.index);
  }
  static std::string Text(const Rule& r) {
    return "from " + r.source.ToString() + "/" + std::to_string(r.source_prefix) + " lookup " +
           std::to_string(r.table) + " pref " + std::to_string(r.priority) + " proto " + std::to_string(r.protocol);
  }

 private:
  // Runs with mutex_ already held by the caller; locking here would deadlock, as the mutex is not
  // recursive. An entry keeps answering its error until the test removes it.
  int Failure(const std::string& op) const {
    auto it = failures.find(op);
    return it == failures.end() ? 0 : it->second;
  }
  // Gives end() when nothing matches, which callers must check before erasing. The iterator holds
  // only while the lock is kept and the vector is unchanged.
  std::vector<Address>::iterator FindAddress(const Address& a) {
    return std::find_if(addresses.begin(), addresses.end(), [&](const Address& x) {
      return x.index == a.index && x.address == a.address && x.prefix_length == a.prefix_length;
    });
  }
  std::vector<Rule>::iterator FindRule(const Rule& rule) {
    return std::find_if(rules.begin(), rules.end(), [&](const Rule& x) {
      return x.family == rule.family && x.source == rule.source && x.source_prefix == rule.source_prefix &&
             x.table == rule.table && x.priority == rule.priority && x.protocol == rule.protocol;
    });
  }

  std::mutex mutex_;
};

}  // namespace platform

#endif  // PLATFORM_FAKE_IPHELPER_H_
