/*
 * Implements the three service interfaces in memory, with public members that a test can fill
 * beforehand and inspect afterwards. Calls are answered at once on the caller's thread, and the
 * classes take no lock themselves.
 */
#ifndef NETWORKSHARING_SHARETESTHELPERS_H_
#define NETWORKSHARING_SHARETESTHELPERS_H_

#include <map>
#include <string>
#include <vector>

#include "networksharing/shareservices.h"

// Stand-ins for the session controller's parts in the sharing tests.
namespace networksharing::testing {

class MemorySecureStorage : public ShareSecureStorage {
 public:
  std::string GetValue(const std::string& key) override {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  }
  // Overwrites an earlier value and reports success every time.
  bool SetValue(const std::string& key, const std::string& value) override {
    values[key] = value;
    return true;
  }
  std::map<std::string, std::string> values;
};

class RecordingReportWriter : public ShareReportWriter {
 public:
  void SendReport(const std::string& name, const Json::Value& payload) override {
    reports.push_back({name, payload});
  }
  // Returns copies in sending order, so a test can check both the number and the sequence of
  // reports with one name.
  std::vector<Json::Value> Named(const std::string& name) const {
    std::vector<Json::Value> found;
    for (const auto& [n, payload] : reports) {
      if (n == name) found.push_back(payload);
    }
    return found;
  }
  std::vector<std::pair<std::string, Json::Value>> reports;
};

class MemorySettings : public ShareSettings {
 public:
  rtc::RecursiveCriticalSection& GetLock() override { return lock; }
  // Hands out the member itself, so changes made through the reference stay visible in peers.
  Json::Value& Peers() override {
    if (!peers.isArray()) peers = Json::Value(Json::arrayValue);
    return peers;
  }
  // Counts the requests; nothing is written.
  void RequestSave() override { ++saves; }
  void RemovePeerUsageData(const std::string& uuid) override { removed_usage.push_back(uuid); }
  std::string HostName() override { return "testhost"; }
  // The prefix lets a test tell localized text from a raw key.
  std::string Localize(const std::string& key) override { return "text of " + key; }

  rtc::RecursiveCriticalSection lock;
  Json::Value peers = Json::Value(Json::arrayValue);
  int saves = 0;
  std::vector<std::string> removed_usage;
};

}  // namespace networksharing::testing

#endif  // NETWORKSHARING_SHARETESTHELPERS_H_
