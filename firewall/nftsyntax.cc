/*
 * Builds nft command text for the filter sets and sweeps whole tables. The text builders touch no
 * session, so their pieces can be joined into one transaction. NftSweepTable runs NftDropTable's
 * text and takes its count from a listing made beforehand.
 */
#include "firewall/nftsyntax.h"

#include <atomic>
#include <cstdio>
#include <sstream>

#include "platform/socketmark.h"
#include "rtc/logging.h"

namespace kelvaron {

namespace {

// The name lands between quotes in rule text, where a quote or newline would change the rule.
// Linux interface names have at most 15 characters.
bool IsQuotableName(const std::string& name) {
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-' || c == '@';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string NftOutputInterface(const std::string& name, int index) {
  // "wg0" gives oifname "wg0"; a name with a space and index 7 gives oif 7.
  if (IsQuotableName(name)) return "oifname \"" + name + "\"";
  return "oif " + std::to_string(index);
}

std::string NftOwnMark() {
  char text[32];
  snprintf(text, sizeof(text), "meta mark 0x%08x", platform::kOwnSocketMark);
  return text;
}

bool NftUseOwnerFlag(platform::NftSession& session) {
  if (session.SupportsOwnerTables()) return true;
  static std::atomic<bool> logged{false};
  // exchange returns the old value, so a single caller logs even when several threads arrive
  // together.
  if (!logged.exchange(true)) {
    RTC_LOG(LS_WARNING) << "This kernel cannot tie packet filter tables to their owner: the service's filter "
                           "tables stay until it removes them, or until the next start removes them";
  }
  return false;
}

std::string NftAddHookChain(const std::string& table, const std::string& hook) {
  return "add chain inet " + table + " " + hook + " { type filter hook " + hook + " priority filter; policy accept; }\n";
}

std::string NftDropTable(const std::string& table) {
  // A lone delete of a missing table is an error and would fail the transaction.
  return "add table inet " + table + "\ndelete table inet " + table + "\n";
}

namespace {

// Rules of a listed table: the lines that end in a verdict.
int CountRules(const std::string& listing) {
  std::istringstream in(listing);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    // A chain's header line ends in "policy accept;", so the semicolon keeps it out of the count,
    // while "oif 7 accept" is counted.
    auto ends_with = [&line](const std::string& tail) {
      return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    };
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    line.erase(0, start);
    // A bare verdict is a rule too (the IP leak filter's final drop).
    if (line == "accept" || line == "drop" || ends_with(" accept") || ends_with(" drop")) ++count;
  }
  return count;
}

}  // namespace

int NftSweepTable(platform::NftSession& session, const std::string& table) {
  std::string listing;
  // The listing has to precede the delete, which destroys the rules. When it fails, the delete
  // still runs and the count is 0.
  const bool listed = session.Run("list table inet " + table + "\n", &listing, nullptr);
  if (!session.Run(NftDropTable(table), nullptr, nullptr)) return -1;
  return listed ? CountRules(listing) : 0;
}

}  // namespace kelvaron
