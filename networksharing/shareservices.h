#ifndef NETWORKSHARING_SHARESERVICES_H_
#define NETWORKSHARING_SHARESERVICES_H_

#include <json/json.h>

#include <string>

#include "rtc/critical_section.h"

// What network sharing is handed by its owner, the session controller: the
// secure storage for pairing tokens, the local API's report writer, and the
// settings document with the statistics it keeps about peers. Each is an
// interface here so that this layer never reaches into the controller.
namespace networksharing {

// Main thread.
class ShareSecureStorage {
 public:
  virtual ~ShareSecureStorage() = default;
  // The stored text, empty when there is none.
  virtual std::string GetValue(const std::string& key) = 0;
  virtual bool SetValue(const std::string& key, const std::string& value) = 0;
};

// Main thread.
class ShareReportWriter {
 public:
  virtual ~ShareReportWriter() = default;
  // Sends [name, payload] to every client of the local API.
  virtual void SendReport(const std::string& name, const Json::Value& payload) = 0;
};

// The settings document and the peers' usage. The document is read and
// changed only with the lock held.
class ShareSettings {
 public:
  virtual ~ShareSettings() = default;
  virtual rtc::RecursiveCriticalSection& GetLock() = 0;
  // The array "network_sharing_peers", made an empty array when it is
  // missing or of another type. Lock held.
  virtual Json::Value& Peers() = 0;
  // A deferred write of the document.
  virtual void RequestSave() = 0;
  // Removes the statistics database's usage records of a peer.
  virtual void RemovePeerUsageData(const std::string& uuid) {}
  // The peer's usage in one role, as the statistics database gives it.
  virtual Json::Value GetPeerUsage(const std::string& uuid, bool as_host) { return Json::Value(Json::objectValue); }
  // The computer's host name.
  virtual std::string HostName() { return std::string(); }
  // The text of a "{{KEY}}" message key; other texts unchanged.
  virtual std::string Localize(const std::string& key) { return key; }
};

}  // namespace networksharing

#endif  // NETWORKSHARING_SHARESERVICES_H_
