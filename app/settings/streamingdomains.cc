/*
 * Keeps a JSON array of streaming services in step with two sources: a table built into the
 * program and a category list that comes from outside. Both find or create their entries through
 * one lookup, by id or, for an entry that has none yet, by title. The built-in pass rewrites an
 * entry's lists only when its stored version is behind or a required list is empty. The remote
 * pass first marks the entries of earlier remote lists as old, clears the mark on those it meets
 * again, then retires the ones still marked and runs the built-in pass last. All lasting state is
 * in the array the caller passes in, and no lock is taken here.
 */
#include "app/settings/streamingdomains.h"

#include <optional>
#include <utility>

#include "base/stringhelpers.h"
#include "rtc/json.h"
#include "rtc/logging.h"

namespace kelvaron {

namespace {

using List = std::optional<std::vector<const char*>>;  // nullopt: not written

// One built-in service, or (without an id) titles to remove. A list that is
// given is replaced by exactly these values when the builder runs.
struct BuiltinService {
  // Null makes the row a removal: only removed_titles is read then, and the row is never given to
  // RunBuilder.
  const char* id;
  const char* title;
  // For a new entry this sets both the enabled and the default member; for one already stored
  // under this id only the default follows it.
  bool default_enabled;
  // Raise this when a row's lists change. An entry stored with the same or a higher number keeps
  // its old lists as long as the checked ones are filled.
  int version;
  // Name only lists that the row fills. Netflix leaves out the watched domains because its row
  // writes them empty; naming them would rebuild the entry on every run.
  std::vector<std::string> checked;  // lists whose emptiness forces a rebuild
  List watched;
  List proxied;
  List applications;
  List preferred_isps;
  // Set together with the address below; the pair is written as an object with one member, host
  // name to address.
  const char* ip_cache_host = nullptr;
  const char* ip_cache_address = nullptr;
  std::vector<const char*> removed_titles = {};
};

// The satellite dish answers on a fixed local address under this name.
constexpr char kDishHostName[] = "dishy.starlink.com";
constexpr char kDishAddress[] = "192.168.100.1";

const std::vector<BuiltinService>& BuiltinServices() {
  // An empty list and nullopt differ: Ubisoft's empty applications overwrite whatever the entry
  // holds with [], while Ring's nullopt leaves that member as it is.
  const std::vector<const char*> none;
  const std::vector<const char*> apple_update_domains = {
      "mesu.apple.com", "swscan.apple.com", "swcdn.apple.com", "swdist.apple.com", "swdownload.apple.com",
      "updates.cdn-apple.com", "updates-http.cdn-apple.com", "gdmf.apple.com", "xp.apple.com",
      "appldnld.apple.com", "oscdn.apple.com", "osrecovery.apple.com", "itunes.apple.com", "apps.apple.com",
      "mzstatic.com", "ppq.apple.com", "gg.apple.com", "gs.apple.com", "gsa.apple.com", "ig.apple.com",
      "skl.apple.com", "ocsp.apple.com", "valid.apple.com", "configuration.apple.com",
      "deviceservices-external.apple.com", "humb.apple.com", "tbsc.apple.com"};
  const std::vector<const char*> tesla_sign_in_domains = {"auth.tesla.com", "owner-api.teslamotors.com"};
  // Built once, on the first call, and never deleted, so the returned reference stays valid until
  // the process ends. Services missing from the caller's array are appended in the order of these
  // rows.
  static const std::vector<BuiltinService>* const services = new std::vector<BuiltinService>{
      {"netflix", "Netflix", true, 4, {kProxiedDomains, kProxiedApplications}, none,
       std::vector<const char*>{"netflix.com", "netflix.net", "nflxvideo.net", "nflximg.net", "nflximg.com",
                                "nflxext.com", "nflxso.net", "fast.com"},
       std::vector<const char*>{"com.netflix.mediaclient", "com.netflix.ninja", "com.netflix.NGP.Poinpy"}},
      {"hbo", "HBO", true, 3, {kWatchedDomains, kProxiedDomains, kProxiedApplications},
       std::vector<const char*>{"max.com", "hbomax.com", "hbo.com"},
       std::vector<const char*>{"max.com", "hbomax.com", "hbo.com", "hbomaxcdn.com"},
       std::vector<const char*>{"com.wbd.stream", "com.hbo.hbonow", "com.hbo.go"}},
      {"hulu", "Hulu", true, 3, {kWatchedDomains, kProxiedDomains, kProxiedApplications},
       std::vector<const char*>{"hulu.com", "hulustream.com", "huluim.com"},
       std::vector<const char*>{"hulu.com", "hulustream.com"}, std::vector<const char*>{"com.hulu.plus"}},
      {"peacock", "Peacock", true, 3, {kWatchedDomains, kProxiedDomains, kProxiedApplications},
       std::vector<const char*>{"peacocktv.com", "peacock.tv"}, std::vector<const char*>{"peacocktv.com"},
       std::vector<const char*>{"com.peacocktv.peacockandroid"}},
      {nullptr, nullptr, false, 0, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, nullptr, nullptr,
       {"Amazon Prime", "Amazon"}},
      {"youtubetv", "Youtube TV", true, 2, {kWatchedDomains, kProxiedDomains, kProxiedApplications},
       std::vector<const char*>{"tv.youtube.com"}, std::vector<const char*>{"tv.youtube.com", "youtubetv.com"},
       std::vector<const char*>{"com.google.android.apps.youtube.unplugged",
                                "com.google.android.youtube.tvunplugged"}},
      {"ring", "Ring", true, 1, {kWatchedDomains, kProxiedDomains}, std::vector<const char*>{"ring.com"},
       std::vector<const char*>{"ring.com"}, std::nullopt},
      {"volte", "VoLTE", true, 1, {kProxiedApplications}, none, none,
       std::vector<const char*>{"com.android.phone"}},
      {"reliancejio", "Reliance Jio", true, 1, {kProxiedApplications}, none, none,
       std::vector<const char*>{"com.jio.myjio", "com.jio.join", "com.jio.jioplay.tv", "com.jio.media.jiobeats",
                                "com.jio.media.ondemand", "com.jio.jiocall"}},
      {"microsoftyourphone", "Microsoft Your Phone", true, 1, {kProxiedApplications}, none, none,
       std::vector<const char*>{"com.microsoft.appmanager"}},
      {"spectrumtvmobile", "Spectrum TV & Mobile", true, 1, {kProxiedApplications}, none, none,
       std::vector<const char*>{"com.TWCableTV", "com.charter.spectrummobile"}},
      {"showtime", "Showtime", true, 1, {kProxiedApplications}, none, none,
       std::vector<const char*>{"com.showtime.standalone", "com.showtime.showtimeanytime"}},
      {"visualvoicemail", "Visual Voice Mail", true, 1, {kProxiedApplications}, none, none,
       std::vector<const char*>{"com.vzw.vvm.androidclient", "com.att.mobile.android.vvm"}},
      {"androidauto", "Android Auto", true, 1, {kProxiedApplications}, none, none,
       std::vector<const char*>{"com.google.android.projection.gearhead",
                                "com.google.android.apps.automotive.templates.host"}},
      {"tubi", "Tubi", true, 1, {kWatchedDomains, kProxiedDomains, kProxiedApplications},
       std::vector<const char*>{"tubitv.com"}, std::vector<const char*>{"tubitv.com", "tubi.video"},
       std::vector<const char*>{"com.tubitv"}},
      {"hotstar", "Hotstar", true, 1, {kWatchedDomains, kProxiedDomains, kProxiedApplications},
       std::vector<const char*>{"hotstar.com"}, std::vector<const char*>{"hotstar.com", "hotstarext.com"},
       std::vector<const char*>{"in.startv.hotstar"}},
      {"rcs", "RCS Messaging", true, 3, {kProxiedApplications}, none, none,
       std::vector<const char*>{"com.google.android.apps.messaging", "com.samsung.android.messaging",
                                "com.google.android.ims", "com.android.mms"}},
      {"ubisoft", "Ubisoft Connect", true, 1, {kWatchedDomains, kProxiedDomains}, std::vector<const char*>{"ubi.com"},
       std::vector<const char*>{"ubi.com"}, none},
      {"appleupdates", "Apple Updates", true, 4, {kWatchedDomains, kProxiedDomains}, apple_update_domains,
       apple_update_domains, std::nullopt},
      {"tesla", "Tesla Updates", false, 1, {kWatchedDomains, kProxiedDomains}, tesla_sign_in_domains,
       tesla_sign_in_domains, std::nullopt},
      {"starlink", "Starlink", true, 1, {kWatchedDomains, kProxiedDomains, kPreferredIsps, kIpCache},
       std::vector<const char*>{kDishHostName}, std::vector<const char*>{kDishHostName}, std::nullopt,
       std::vector<const char*>{"Starlink"}, kDishHostName, kDishAddress},
      {"coxcontour", "Cox Contour TV", true, 1, {kProxiedApplications}, none, none,
       std::vector<const char*>{"com.cox.contour"}},
  };
  return *services;
}

// No values give an empty array, not null, so the member is present in the entry either way.
Json::Value ArrayOf(const std::vector<const char*>& values) {
  Json::Value array(Json::arrayValue);
  for (const char* value : values) array.append(value);
  return array;
}

// Only the strings of a list that should hold nothing else.
Json::Value StringsOf(const Json::Value& list) {
  Json::Value strings(Json::arrayValue);
  for (const Json::Value& element : list) {
    if (element.isString()) strings.append(element);
  }
  return strings;
}

// Taking the object as const matters: jsoncpp's const lookup gives null for a missing member,
// while the non-const one would insert it. The kind is tested first because a lookup by name is
// not valid on a number, text or array.
bool IsTrue(const Json::Value& object, const char* member) {
  return object.isObject() && object[member].isBool() && object[member].asBool();
}

bool TextEquals(const Json::Value& object, const char* member, const std::string& text) {
  return object.isObject() && object[member].isString() && object[member].asString() == text;
}

// The lookup may already have corrected the title or the default before the version check returns.
// The lists are another matter: a Netflix entry stored at version 4 with both checked lists filled
// keeps them, even if they differ from the table.
void RunBuilder(const BuiltinService& service, Json::Value& list) {
  Json::Value* entry = FindOrAddStreamingService(service.title, service.id, list, service.default_enabled);
  if (!entry || !NeedsBuiltinStreamingUpdate(*entry, service.version, service.checked)) return;
  (*entry)[kStreamingVersion] = service.version;
  if (service.watched) (*entry)[kWatchedDomains] = ArrayOf(*service.watched);
  if (service.proxied) (*entry)[kProxiedDomains] = ArrayOf(*service.proxied);
  if (service.applications) (*entry)[kProxiedApplications] = ArrayOf(*service.applications);
  if (service.preferred_isps) (*entry)[kPreferredIsps] = ArrayOf(*service.preferred_isps);
  if (service.ip_cache_host) {
    Json::Value cache(Json::objectValue);
    cache[service.ip_cache_host] = service.ip_cache_address;
    (*entry)[kIpCache] = cache;
  }
}

// Each rejection returns before the array is touched. An entry that an earlier remote list had
// given for this application therefore keeps its old mark and is retired at the end of the pass.
void ApplyRemoteApplication(const Json::Value& category, const Json::Value& application, Json::Value& list) {
  if (!application.isObject()) {
    RTC_LOG(LS_ERROR) << "Unable to parse application entry in category, not an object: "
                      << application.toStyledString();
    return;
  }
  if (!application.isMember("id")) {
    RTC_LOG(LS_ERROR) << "Application missing id field, skipping";
    return;
  }
  if (!application.isMember("displayName")) {
    RTC_LOG(LS_ERROR) << "Application missing displayName field, skipping";
    return;
  }
  if (!application.isMember("domains")) {
    RTC_LOG(LS_ERROR) << "Application missing domains field, skipping";
    return;
  }
  // The list comes from outside: members of the wrong kind skip the
  // application instead of being read as something they are not.
  const Json::Value& id = application["id"];
  const Json::Value& display_name = application["displayName"];
  const Json::Value& domains = application["domains"];
  if (!id.isString() || !display_name.isString() || !domains.isArray()) {
    RTC_LOG(LS_ERROR) << "Application with an id, displayName or domains field of the wrong type, skipping: "
                      << application.toStyledString();
    return;
  }

  // The application's own setting beats the category's, but only if it is a boolean. With true in
  // the category, false in the application gives false, while the text "false" or no member leaves
  // it at true.
  bool bypass = category["bypassByDefault"].isBool() && category["bypassByDefault"].asBool();
  if (application["bypassByDefault"].isBool()) bypass = application["bypassByDefault"].asBool();

  Json::Value* entry = FindOrAddStreamingService(display_name.asString(), id.asString(), list, bypass);
  if (!entry) return;
  (*entry)[kStreamingRemote] = true;
  // Clearing the mark is what keeps the entry from being retired when the pass ends.
  entry->removeMember(kStreamingOld);
  // These three are copied as they come, whatever their kind; when the source lacks one, the entry
  // keeps the value it had.
  if (application.isMember("website")) (*entry)["website"] = application["website"];
  if (category.isMember("id")) (*entry)["categoryId"] = category["id"];
  if (category.isMember("displayName")) (*entry)["categoryName"] = category["displayName"];
  (*entry)[kWatchedDomains] = StringsOf(domains);
  (*entry)[kProxiedDomains] = StringsOf(domains);
  (*entry)[kProxiedApplications] =
      application["applications"].isArray() ? StringsOf(application["applications"]) : Json::Value(Json::arrayValue);
  // Absent exclusions leave the stored ones alone, whereas absent applications have just been
  // written as an empty array.
  if (application["excludedDomains"].isArray()) (*entry)[kExcludedDomains] = StringsOf(application["excludedDomains"]);
}

}  // namespace

bool IsTrustedStreamingListUrl(const std::string& url) { return ToLowerAscii(url).rfind("https://", 0) == 0; }

// Returns the first entry that fits, else appends one; null only if the list is neither null nor
// an array. An entry whose id differs does not fit even when its title is the same, so two entries
// may share a title. The pointer leads into the list and must not be used after the list is
// replaced or the entry removed.
Json::Value* FindOrAddStreamingService(const std::string& title, const std::string& id, Json::Value& list,
                                       bool default_enabled) {
  if (list.isNull()) list = Json::Value(Json::arrayValue);
  if (!list.isArray()) return nullptr;
  for (Json::Value& entry : list) {
    if (!entry.isObject()) continue;
    // Reading through a const reference keeps the lookups from adding null members to entries that
    // lack them.
    const Json::Value& read = entry;
    if (read[kStreamingId].isNull()) {
      if (TextEquals(entry, kStreamingTitle, title)) {
        // An entry without an id is adopted by its title. Its default is not compared in this
        // call; that happens from the next lookup on, when the id matches.
        entry[kStreamingId] = id;
        return &entry;
      }
      continue;
    }
    if (!TextEquals(entry, kStreamingId, id)) continue;
    if (!TextEquals(entry, kStreamingTitle, title)) entry[kStreamingTitle] = title;
    const Json::Value& current_default = read[kStreamingDefault];
    // The enabled member is deliberately left out here, so a change of default does not switch an
    // existing service on or off; ResetStreamingService is what carries the default over.
    if (!current_default.isBool() || current_default.asBool() != default_enabled) {
      entry[kStreamingDefault] = default_enabled;
    }
    return &entry;
  }
  Json::Value entry(Json::objectValue);
  entry[kStreamingId] = id;
  entry[kStreamingTitle] = title;
  entry[kStreamingEnabled] = default_enabled;
  entry[kStreamingDefault] = default_enabled;
  return &list.append(std::move(entry));
}

void RemoveStreamingServiceByTitle(const std::string& title, Json::Value& list, bool keep_remote) {
  if (!list.isArray()) return;
  Json::Value kept(Json::arrayValue);
  for (Json::Value& entry : list) {
    // The title has to match exactly, letter case included. With keep_remote, an entry flagged as
    // remote survives even under a title to be removed.
    if (TextEquals(entry, kStreamingTitle, title) && !(keep_remote && IsTrue(entry, kStreamingRemote))) continue;
    kept.append(std::move(entry));
  }
  list = std::move(kept);
}

// For version 4, a stored 3 or a version that cannot be read as an integer asks for a rewrite at
// once; a stored 4 or 5 goes on to the list check, where one missing or empty list is enough.
bool NeedsBuiltinStreamingUpdate(const Json::Value& entry, int version, const std::vector<std::string>& lists) {
  if (!entry.isObject()) return true;
  int32_t stored = 0;
  if (entry[kStreamingVersion].isNull() || !rtc::GetIntFromJson(entry[kStreamingVersion], &stored) ||
      stored < version) {
    return true;
  }
  for (const std::string& name : lists) {
    // A member that is not a list or object has no elements either.
    if (!entry.isMember(name) || entry[name].empty() || !(entry[name].isArray() || entry[name].isObject())) {
      return true;
    }
  }
  return false;
}

void AddBuiltinStreamingServices(Json::Value& list) {
  if (list.isNull()) list = Json::Value(Json::arrayValue);
  if (!list.isArray()) {
    RTC_LOG(LS_ERROR) << "Streaming service list is not an array, built-in services not added";
    return;
  }
  for (const BuiltinService& service : BuiltinServices()) {
    if (!service.id) {
      // Entries that the remote list supplied under these titles are kept; the row clears out only
      // the others.
      for (const char* title : service.removed_titles) RemoveStreamingServiceByTitle(title, list, true);
      continue;
    }
    RunBuilder(service, list);
  }
}

void ApplyRemoteStreamingCategories(Json::Value& list, const Json::Value& remote) {
  if (!remote.isObject()) {
    RTC_LOG(LS_ERROR) << "Remote list is not an object";
    return;
  }
  const std::string url = remote["url"].isString() ? remote["url"].asString() : std::string();
  // A remote object whose url is absent or not text is turned away here too. Nothing has been
  // marked yet, so the entries stay as they were.
  if (!IsTrustedStreamingListUrl(url)) {
    RTC_LOG(LS_ERROR) << "Remote list did not come over https, ignoring it: " << url;
    return;
  }
  if (!remote.isMember("categories")) {
    RTC_LOG(LS_ERROR) << "Unable to parse remote domain list, missing categories field";
    return;
  }
  if (!list.isArray() && !list.isNull()) {
    RTC_LOG(LS_ERROR) << "Streaming service list is not an array, remote list not applied";
    return;
  }
  // Has to come before the loop: each application applied below clears the mark on its entry, and
  // what is still marked afterwards is what this list no longer carries.
  MarkRemoteStreamingServicesOld(list);
  const Json::Value& categories = remote["categories"];
  if (!categories.isArray()) {
    RTC_LOG(LS_ERROR) << "Unable to parse remote domain list, categories field is not an array";
    return;
  }
  for (const Json::Value& category : categories) {
    if (!category.isObject()) {
      RTC_LOG(LS_ERROR) << "Unable to parse category entry in remote domain list, not an object "
                        << category.toStyledString();
      continue;
    }
    // A missing id or name is only logged. The category's applications are still applied, without
    // a new category id or name for their entries.
    if (!category.isMember("id")) RTC_LOG(LS_ERROR) << "Category missing id field";
    if (!category.isMember("displayName")) RTC_LOG(LS_ERROR) << "Category missing displayName field";
    if (!category.isMember("applications")) {
      RTC_LOG(LS_ERROR) << "Unable to parse category " << category["displayName"].toStyledString()
                        << ", missing applications field";
      continue;
    }
    if (!category["applications"].isArray()) {
      RTC_LOG(LS_ERROR) << "Unable to parse applications, is not an array: " << category.toStyledString();
      continue;
    }
    for (const Json::Value& application : category["applications"]) {
      ApplyRemoteApplication(category, application, list);
    }
  }
  // If the previous list gave X and Y and this one gives only X, Y is still marked and is retired
  // here. The built-in pass that follows also puts back the title and default of any built-in
  // service whose id the remote list used.
  UpdateStreamingServices(list, true);
}

// With only_old just the marked remote entries are retired, without it all remote ones. The
// built-in pass runs in both cases.
void UpdateStreamingServices(Json::Value& list, bool only_old) {
  if (list.isArray()) {
    Json::Value kept(Json::arrayValue);
    for (Json::Value& entry : list) {
      // The order of the tests matters: IsTrue is false for anything but an object, so isMember is
      // not reached for such an element.
      const bool retired = IsTrue(entry, kStreamingRemote) && (!only_old || entry.isMember(kStreamingOld));
      // A stored version shows that the built-in builder has written the entry too. Such an entry
      // stays, along with its enabled setting, but loses its lists; one without a version is left
      // out of the new array.
      if (retired) {
        // Only the remote list knew it.
        if (static_cast<const Json::Value&>(entry)[kStreamingVersion].isNull()) continue;
        for (const char* name : {kWatchedDomains, kProxiedDomains, kProxiedApplications, kExcludedDomains}) {
          entry[name] = Json::Value(Json::arrayValue);
        }
        // Every row of the table has version 1 or higher, so 0 makes the builder below fill the
        // lists again. An entry whose id is not in the table keeps its empty lists.
        entry[kStreamingVersion] = 0;
      }
      kept.append(std::move(entry));
    }
    list = std::move(kept);
  }
  // Also reached when the list is not an array: null becomes an array with the built-in services,
  // any other kind is logged and left alone.
  AddBuiltinStreamingServices(list);
}

// UpdateStreamingServices tests for the presence of this mark, not its value, so it has to be
// removed, not set to false, to spare an entry.
void MarkRemoteStreamingServicesOld(Json::Value& list) {
  if (!list.isArray()) return;
  for (Json::Value& entry : list) {
    if (IsTrue(entry, kStreamingRemote)) entry[kStreamingOld] = true;
  }
}

// Goes through the whole array, not one service. Only the enabled member changes; the lists and
// version stay, and an entry without a boolean default is logged and skipped.
void ResetStreamingService(Json::Value& list) {
  if (!list.isArray()) return;
  for (Json::Value& entry : list) {
    const Json::Value& read = entry;
    if (read.isObject() && read[kStreamingDefault].isBool()) {
      RTC_LOG(LS_INFO) << "Resetting entry: " << entry.toStyledString();
      entry[kStreamingEnabled] = read[kStreamingDefault].asBool();
    } else {
      RTC_LOG(LS_INFO) << "NOT Resetting entry: " << entry.toStyledString();
    }
  }
}

}  // namespace kelvaron
