#include "app/api/apireportcatalogue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "app/api/kelvaron_api_handlers.h"

namespace kelvaron {
namespace {

namespace fs = std::filesystem;

bool IsReportName(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return text.rfind("report_", 0) == 0 || text.rfind("pellmore_report_", 0) == 0 || text == "notify_killswitch" ||
         text == "default_kelvaron_settings_done";
}

// Every quoted report-like name in the folders that send reports, tests
// left out (they send made-up names).
std::set<std::string> NamesInSources() {
  std::set<std::string> names;
  for (const char* folder : {"../../app", "../../networksharing", "../../proxyproto"}) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      const std::string path = entry.path().string();
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".cc" && ext != ".h") ||
          path.find("_unittest") != std::string::npos || path.find("_fuzzer") != std::string::npos) {
        continue;
      }
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      const std::string code = text.str();
      for (size_t open = code.find('"'); open != std::string::npos;) {
        const size_t close = code.find('"', open + 1);
        if (close == std::string::npos) break;
        const std::string quoted = code.substr(open + 1, close - open - 1);
        if (IsReportName(quoted)) names.insert(quoted);
        open = code.find('"', close + 1);
      }
    }
  }
  return names;
}

// The catalogue cannot drift from what the service sends: a report sent
// without an entry, or an entry nothing sends, fails here. Requests whose
// names begin with "report_" (a client reporting to the service) are not
// reports. The tests run in this folder.
TEST(ApiReportCatalogueTest, NamesEveryReportTheSourcesSendAndNoOther) {
  std::set<std::string> requests;
  for (const std::string& name : ApiRequestNames()) requests.insert(name);
  const std::set<std::string> sent = NamesInSources();
  ASSERT_FALSE(sent.empty());
  for (const std::string& name : sent) {
    if (requests.count(name) || (name.size() > 3 && name.compare(name.size() - 3, 3, "_cb") == 0)) continue;
    EXPECT_NE(FindApiReport(name), nullptr) << name << " is sent but not in the report catalogue";
  }
  std::set<std::string> seen;
  for (const ApiReport& report : ApiReportCatalogue()) {
    EXPECT_TRUE(sent.count(report.name)) << report.name << " is catalogued but nothing sends it";
    EXPECT_TRUE(seen.insert(report.name).second) << report.name << " is catalogued twice";
    EXPECT_FALSE(requests.count(report.name)) << report.name << " is a request";
    EXPECT_STRNE(report.carries, "");
    EXPECT_STRNE(report.sent, "");
  }
}

}  // namespace
}  // namespace kelvaron
