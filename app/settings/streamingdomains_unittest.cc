#include "app/settings/streamingdomains.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/apptestutil.h"
#include "rtc/logging.h"

namespace kelvaron {
namespace {

using testing_util::ParseJsonText;

class ErrorLines : public rtc::LogSink {
 public:
  ErrorLines() { rtc::LogMessage::AddLogToStream(this, rtc::LS_ERROR); }
  ~ErrorLines() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& message) override { lines.push_back(message); }
  std::vector<std::string> lines;
};

const Json::Value* Find(const Json::Value& list, const std::string& id) {
  for (const Json::Value& entry : list) {
    if (entry["id"] == id) return &entry;
  }
  return nullptr;
}

std::vector<std::string> Ids(const Json::Value& list) {
  std::vector<std::string> ids;
  for (const Json::Value& entry : list) ids.push_back(entry["id"].asString());
  return ids;
}

Json::Value Builtin() {
  Json::Value list;
  AddBuiltinStreamingServices(list);
  return list;
}

TEST(StreamingDomainsTest, BuiltinServicesWithTheirListSizes) {
  const Json::Value list = Builtin();
  // id, default, version, and the sizes of watchedDomains, proxiedDomains
  // and proxiedApplications (-1: not written).
  struct Row {
    const char* id;
    bool enabled;
    int version, watched, proxied, apps;
  };
  const Row rows[] = {
      {"netflix", true, 4, 0, 8, 3},         {"hbo", true, 3, 3, 4, 3},
      {"hulu", true, 3, 3, 2, 1},            {"peacock", true, 3, 2, 1, 1},
      {"youtubetv", true, 2, 1, 2, 2},       {"ring", true, 1, 1, 1, -1},
      {"volte", true, 1, 0, 0, 1},           {"reliancejio", true, 1, 0, 0, 6},
      {"microsoftyourphone", true, 1, 0, 0, 1}, {"spectrumtvmobile", true, 1, 0, 0, 2},
      {"showtime", true, 1, 0, 0, 2},        {"visualvoicemail", true, 1, 0, 0, 2},
      {"androidauto", true, 1, 0, 0, 2},     {"tubi", true, 1, 1, 2, 1},
      {"hotstar", true, 1, 1, 2, 1},         {"rcs", true, 3, 0, 0, 4},
      {"ubisoft", true, 1, 1, 1, 0},         {"appleupdates", true, 4, 27, 27, -1},
      {"tesla", false, 1, 2, 2, -1},         {"starlink", true, 1, 1, 1, -1},
      {"coxcontour", true, 1, 0, 0, 1},
  };
  ASSERT_EQ(list.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    const Json::Value& entry = list[static_cast<int>(i)];
    SCOPED_TRACE(row.id);
    EXPECT_EQ(entry["id"], row.id);
    EXPECT_EQ(entry["enabled"], row.enabled);
    EXPECT_EQ(entry["default"], row.enabled);
    EXPECT_EQ(entry["version"], row.version);
    const int sizes[] = {row.watched, row.proxied, row.apps};
    const char* members[] = {kWatchedDomains, kProxiedDomains, kProxiedApplications};
    for (int m = 0; m < 3; ++m) {
      if (sizes[m] < 0) {
        EXPECT_FALSE(entry.isMember(members[m])) << members[m];
      } else {
        EXPECT_EQ(entry[members[m]].size(), static_cast<unsigned>(sizes[m])) << members[m];
      }
    }
  }
  const Json::Value& starlink = *Find(list, "starlink");
  EXPECT_EQ(starlink[kPreferredIsps], ParseJsonText("[\"Starlink\"]"));
  EXPECT_EQ(starlink[kIpCache].size(), 1u);
  EXPECT_EQ(starlink[kWatchedDomains], starlink[kProxiedDomains]);

  // A second run changes nothing.
  Json::Value again = list;
  AddBuiltinStreamingServices(again);
  EXPECT_EQ(again, list);
}

TEST(StreamingDomainsTest, StoredEntriesAreAdoptedUpgradedAndRemoved) {
  Json::Value list = ParseJsonText(R"([
    {"title": "Netflix", "enabled": false},
    {"id": "hbo", "title": "HBO Max", "enabled": false, "default": false, "version": 3,
     "watchedDomains": ["a"], "proxiedDomains": ["b"], "proxiedApplications": []},
    {"id": "hulu", "title": "Hulu", "enabled": true, "default": true, "version": 2,
     "watchedDomains": ["a"], "proxiedDomains": ["b"], "proxiedApplications": ["c"]},
    {"id": "peacock", "title": "Peacock", "enabled": true, "default": true, "version": "3",
     "watchedDomains": ["a"], "proxiedDomains": ["b"], "proxiedApplications": ["c"]},
    {"title": "Amazon Prime", "enabled": true},
    {"title": "Amazon", "enabled": true, "remote": true},
    {"id": {"odd": 1}, "title": "Ring"},
    "not an entry"
  ])");
  AddBuiltinStreamingServices(list);

  const Json::Value& netflix = list[0];
  EXPECT_EQ(netflix["id"], "netflix");
  EXPECT_EQ(netflix["enabled"], false);  // the user's switch stays
  EXPECT_EQ(netflix["version"], 4);
  EXPECT_EQ(netflix[kProxiedDomains].size(), 8u);

  // Renamed and given the built-in default, but not switched on; an empty
  // checked list forces the built-in data back.
  const Json::Value& hbo = *Find(list, "hbo");
  EXPECT_EQ(hbo["title"], "HBO");
  EXPECT_EQ(hbo["default"], true);
  EXPECT_EQ(hbo["enabled"], false);
  EXPECT_EQ(hbo[kProxiedApplications].size(), 3u);
  EXPECT_EQ(Find(list, "hulu")->get("version", 0), 3);  // older version: rebuilt
  EXPECT_EQ((*Find(list, "peacock"))[kWatchedDomains], ParseJsonText("[\"a\"]"));  // "3" reads as 3

  std::vector<std::string> titles;
  for (const Json::Value& entry : list) {
    if (entry.isObject()) titles.push_back(entry["title"].asString());
  }
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "Amazon Prime"), 0);
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "Amazon"), 1);
  // An entry whose id is not a text is neither matched nor adopted.
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "Ring"), 2);
}

const char kRemoteList[] = R"({
  "url": "https://lists.example.com/api/v3/applications",
  "categories": [
    {"id": 7, "displayName": "Video", "bypassByDefault": true, "applications": [
      {"id": "disney", "displayName": "Disney+", "domains": ["disneyplus.com", 5, "bamgrid.com"],
       "website": "https://disneyplus.com", "applications": ["com.disney.disneyplus"],
       "excludedDomains": ["ads.disneyplus.com"]},
      {"id": "quiet", "displayName": "Quiet TV", "domains": ["quiet.tv"], "bypassByDefault": false},
      {"id": "netflix", "displayName": "Netflix Remote", "domains": ["netflix.example"]},
      {"id": {"bad": true}, "displayName": "Bad id", "domains": ["x.example"]},
      {"id": "nodomains", "displayName": "No domains"}
    ]},
    {"id": 8, "displayName": "No apps"},
    {"id": 9, "displayName": "Games", "applications": [
      {"id": "hbo", "displayName": "HBO", "domains": ["hbo.example"], "applications": ["com.hbo.remote"]}
    ]}
  ]
})";

TEST(StreamingDomainsTest, RemoteListMergesWithTheBuiltinList) {
  Json::Value list = Builtin();
  ErrorLines errors;
  ApplyRemoteStreamingCategories(list, ParseJsonText(kRemoteList));
  EXPECT_EQ(errors.lines.size(), 3u);  // bad id, missing domains, category without applications

  const Json::Value& disney = *Find(list, "disney");
  EXPECT_EQ(disney["title"], "Disney+");
  EXPECT_EQ(disney["enabled"], true);
  EXPECT_EQ(disney["remote"], true);
  EXPECT_FALSE(disney.isMember("old"));
  EXPECT_FALSE(disney.isMember("version"));
  EXPECT_EQ(disney["categoryId"], 7);
  EXPECT_EQ(disney["categoryName"], "Video");
  EXPECT_EQ(disney["website"], "https://disneyplus.com");
  EXPECT_EQ(disney[kWatchedDomains], ParseJsonText("[\"disneyplus.com\", \"bamgrid.com\"]"));
  EXPECT_EQ(disney[kProxiedDomains], disney[kWatchedDomains]);
  EXPECT_EQ(disney[kProxiedApplications], ParseJsonText("[\"com.disney.disneyplus\"]"));
  EXPECT_EQ(disney[kExcludedDomains], ParseJsonText("[\"ads.disneyplus.com\"]"));
  const Json::Value& quiet = *Find(list, "quiet");
  EXPECT_EQ(quiet["enabled"], false);
  EXPECT_EQ(quiet["default"], false);
  EXPECT_EQ(Find(list, "nodomains"), nullptr);

  // Only domains for Netflix: its applications list is empty, so the
  // built-in data comes back in the same pass, title included.
  const Json::Value& netflix = *Find(list, "netflix");
  EXPECT_EQ(netflix["title"], "Netflix");
  EXPECT_EQ(netflix["remote"], true);
  EXPECT_EQ(netflix[kProxiedDomains].size(), 8u);
  // HBO with applications keeps the remote lists.
  const Json::Value& hbo = *Find(list, "hbo");
  EXPECT_EQ(hbo[kProxiedDomains], ParseJsonText("[\"hbo.example\"]"));
  EXPECT_EQ(hbo[kProxiedApplications], ParseJsonText("[\"com.hbo.remote\"]"));

  // The next list names none of them: Disney goes, HBO falls back to its
  // built-in data.
  ApplyRemoteStreamingCategories(
      list, ParseJsonText(R"({"url": "https://lists.example.com/x", "categories": []})"));
  EXPECT_EQ(Find(list, "disney"), nullptr);
  EXPECT_EQ(Find(list, "quiet"), nullptr);
  EXPECT_EQ((*Find(list, "hbo"))[kProxiedDomains].size(), 4u);
  EXPECT_EQ((*Find(list, "hbo"))["version"], 3);
}

TEST(StreamingDomainsTest, MalformedRemoteListsChangeNothingElse) {
  Json::Value list = Builtin();
  ApplyRemoteStreamingCategories(list, ParseJsonText(kRemoteList));
  const Json::Value before = list;

  struct Case {
    const char* remote;
    bool marks_old;
  };
  const Case cases[] = {
      {R"([1])", false},
      {R"({"url": "https://lists.example.com/x"})", false},
      // Downloaded without TLS: anyone on the path could have written it.
      {R"({"url": "http://lists.example.com/x", "categories": []})", false},
      {R"({"categories": []})", false},
      {R"({"url": "https://lists.example.com/x", "categories": "Video"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    Json::Value copy = before;
    ErrorLines errors;
    ApplyRemoteStreamingCategories(copy, ParseJsonText(c.remote));
    EXPECT_EQ(errors.lines.size(), 1u);
    Json::Value expected = before;
    if (c.marks_old) MarkRemoteStreamingServicesOld(expected);
    EXPECT_EQ(copy, expected);
  }
}

TEST(StreamingDomainsTest, RetireAndReset) {
  Json::Value list = Builtin();
  ApplyRemoteStreamingCategories(list, ParseJsonText(kRemoteList));
  // A changed download address: every remote entry goes at once.
  UpdateStreamingServices(list, false);
  EXPECT_EQ(Find(list, "disney"), nullptr);
  EXPECT_EQ((*Find(list, "hbo"))[kProxiedApplications].size(), 3u);
  EXPECT_EQ(Ids(list), Ids(Builtin()));

  list = ParseJsonText(R"([
    {"id": "a", "enabled": false, "default": true},
    {"id": "b", "enabled": true, "default": "yes"},
    {"id": "c", "enabled": true}
  ])");
  ResetStreamingService(list);
  EXPECT_EQ(list[0]["enabled"], true);
  EXPECT_EQ(list[1]["enabled"], true);
  EXPECT_EQ(list[2], ParseJsonText(R"({"id": "c", "enabled": true})"));
}

TEST(StreamingDomainsTest, FindOrAddAndNeedsUpdate) {
  Json::Value list;
  Json::Value* added = FindOrAddStreamingService("New", "new", list, false);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(*added, ParseJsonText(R"({"id": "new", "title": "New", "enabled": false, "default": false})"));
  Json::Value not_a_list(Json::objectValue);
  EXPECT_EQ(FindOrAddStreamingService("New", "new", not_a_list, false), nullptr);

  const Json::Value entry = ParseJsonText(R"({"version": 2, "watchedDomains": ["a"], "ipCache": {},
                                              "proxiedDomains": "x"})");
  EXPECT_FALSE(NeedsBuiltinStreamingUpdate(entry, 2, {kWatchedDomains}));
  EXPECT_TRUE(NeedsBuiltinStreamingUpdate(entry, 3, {kWatchedDomains}));
  EXPECT_TRUE(NeedsBuiltinStreamingUpdate(entry, 2, {kIpCache}));
  EXPECT_TRUE(NeedsBuiltinStreamingUpdate(entry, 2, {kProxiedDomains}));
  EXPECT_TRUE(NeedsBuiltinStreamingUpdate(entry, 2, {kProxiedApplications}));
  EXPECT_TRUE(NeedsBuiltinStreamingUpdate(ParseJsonText("{}"), 1, {}));
}

}  // namespace
}  // namespace kelvaron
