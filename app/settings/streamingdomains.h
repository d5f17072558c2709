#ifndef APP_SETTINGS_STREAMINGDOMAINS_H_
#define APP_SETTINGS_STREAMINGDOMAINS_H_

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

// The streaming-service list ("domain_watchlist" of the local-proxy
// settings): outside services whose traffic the local proxy treats by
// service, each an object with "id", "title", "enabled", "default", the
// domain and application lists, and marks of where its data came from.
// It is filled from a built-in set of services, each with a data version,
// and from a remote list that can add services and override built-in ones.
//
// Free operations on the list; callers hold the settings store's lock (the
// list lives in the settings document) and save afterwards.
namespace kelvaron {

// Entry members.
inline constexpr char kStreamingId[] = "id";
inline constexpr char kStreamingTitle[] = "title";
inline constexpr char kStreamingEnabled[] = "enabled";
inline constexpr char kStreamingDefault[] = "default";
inline constexpr char kStreamingRemote[] = "remote";
inline constexpr char kStreamingOld[] = "old";
inline constexpr char kStreamingVersion[] = "version";
inline constexpr char kWatchedDomains[] = "watchedDomains";
inline constexpr char kProxiedDomains[] = "proxiedDomains";
inline constexpr char kProxiedApplications[] = "proxiedApplications";
inline constexpr char kExcludedDomains[] = "excludedDomains";
inline constexpr char kPreferredIsps[] = "preferredIsps";
inline constexpr char kIpCache[] = "ipCache";

// The path under the service's base address where the remote list is
// published, and the least time between two downloads of one address.
inline constexpr char kRemoteStreamingListPath[] = "/api/v3/applications";
inline constexpr int64_t kRemoteStreamingListRefreshSeconds = 86400;

// The entry with |id|; an entry without "id" titled |title| is adopted
// (given the id). A matched entry gets the title and default given, never
// a new "enabled". Without a match a new entry is appended. Null when
// |list| is not an array (a null list becomes an empty one).
Json::Value* FindOrAddStreamingService(const std::string& title, const std::string& id, Json::Value& list,
                                       bool default_enabled);
// Removes the entries titled |title|; with |keep_remote| those the remote
// list made stay.
void RemoveStreamingServiceByTitle(const std::string& title, Json::Value& list, bool keep_remote);
// Whether the built-in data of |entry| must be written again: its version
// is missing or below |version|, or one of |lists| is missing or empty.
bool NeedsBuiltinStreamingUpdate(const Json::Value& entry, int version, const std::vector<std::string>& lists);
// Brings every built-in service into |list|, adding, renaming, upgrading or
// rebuilding entries as their data versions require.
void AddBuiltinStreamingServices(Json::Value& list);
// Merges a downloaded remote list: its applications become (or update)
// remote entries; remote entries it no longer names are retired. A list
// that did not come over HTTPS, or is not shaped as a list, changes nothing;
// categories and applications of the wrong shape are skipped one by one.
void ApplyRemoteStreamingCategories(Json::Value& list, const Json::Value& remote);
// Retires remote entries (only those marked old, with |only_old|): entries
// only the remote list knew are removed, built-in ones fall back to their
// built-in data.
void UpdateStreamingServices(Json::Value& list, bool only_old);
void MarkRemoteStreamingServicesOld(Json::Value& list);
// Every entry's "enabled" back to its "default".
void ResetStreamingService(Json::Value& list);

// Whether a remote list downloaded from |url| may be applied: only lists
// that came over HTTPS decide which traffic leaves the tunnel.
bool IsTrustedStreamingListUrl(const std::string& url);

}  // namespace kelvaron

#endif  // APP_SETTINGS_STREAMINGDOMAINS_H_
