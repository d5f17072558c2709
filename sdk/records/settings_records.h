#ifndef SDK_RECORDS_SETTINGS_RECORDS_H_
#define SDK_RECORDS_SETTINGS_RECORDS_H_

#include <json/value.h>

#include <map>
#include <mutex>
#include <string>

#include "sdk/kelvaron_sdk.h"

// The readers of the settings families' reports: the directory, the server
// (connect-method) settings, the adapter list, the connection settings, the
// local proxy, firewall and streaming lists. They follow records.h's rules:
// each acts on its own report name only, clears just the head's `error`,
// and reads through the conversion layer, cutting texts and lists to their
// fields. Fields a report leaves unset keep their values, so a subscription
// sees the previous report's value there.
namespace kelvaronsdk {

inline constexpr int kMaxDirectoryServers = 1024;
inline constexpr int kMaxAdapters = 275;
inline constexpr int kMaxForwardedPorts = 20;
inline constexpr int kMaxDownstreamSubnets = 20;
inline constexpr int kMaxPerConnectionEntries = 275;
inline constexpr int kMaxListItems = 100;
inline constexpr int kMaxWatchlistDomains = 12;

// The newest provider statistics of each adapter, by adapter identifier,
// for the whole life of one SDK object: a record's `ispStats` points at its
// adapter's slot, so every record of that adapter reaches the newest
// document. Slots never move or go away while the store lives.
//
// Threads: the connection thread replaces documents; record writers on any
// thread read them. Both hold ispStatsLock() while they touch a document,
// which is process-wide because a writer only has the record.
class IspStatsStore {
 public:
  IspStatsStore() = default;
  ~IspStatsStore();
  IspStatsStore(const IspStatsStore&) = delete;
  IspStatsStore& operator=(const IspStatsStore&) = delete;

  // Parses |stats| again as a cJSON document (null when that fails), frees
  // the adapter's previous document and returns the adapter's slot.
  cJSON* const* Replace(const std::string& adapterId, const Json::Value& stats);

 private:
  std::map<std::string, cJSON*> documents_;
};
std::mutex& ispStatsLock();

// A display name that is a message template ("{{" ... "}}") is handed to
// this function before it is stored; null (the default) keeps names as
// they come. The SDK's catalogue lookup installs itself here.
using TextLocalizer = std::string (*)(const std::string& text);
void setTextLocalizer(TextLocalizer localizer);

bool readDirectoryReport(const std::string& name, const Json::Value& message, KelvaronSDK_DirectoryResult* record);
bool readServerSettingsReport(const std::string& name, const Json::Value& message,
                              KelvaronSDK_ServerSettingsResult* record);
// |store| may be null: statistics are then not kept and `ispStats` stays
// null.
bool readAdaptersReport(const std::string& name, const Json::Value& message, KelvaronSDK_AdaptersResult* record,
                        IspStatsStore* store);
bool readConnectionSettingsReport(const std::string& name, const Json::Value& message,
                                  KelvaronSDK_SettingsResult* record);
bool readLocalProxySettingsReport(const std::string& name, const Json::Value& message,
                                  KelvaronSDK_LocalProxySettingsResult* record);
bool readFirewallSettingsReport(const std::string& name, const Json::Value& message,
                                KelvaronSDK_FirewallSettingsResult* record);
bool readStreamingSettingsReport(const std::string& name, const Json::Value& message,
                                 KelvaronSDK_StreamingSettingsResult* record);

}  // namespace kelvaronsdk

#endif  // SDK_RECORDS_SETTINGS_RECORDS_H_
