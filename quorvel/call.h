#ifndef QUORVEL_CALL_H_
#define QUORVEL_CALL_H_

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "quorvel/parsers.h"

// One checked action, as the router hands it to the code that talks to the
// service: the SDK entry to call (or one of the program's own runs:
// statistics stream, historic statistics, safe-browsing listener), its
// argument values in the entry's order, the title its result prints under,
// and for list edits how the new list is made.
namespace quorvel {

struct DaemonLogSettings {
  int32_t fileSize = 0;
  int32_t filesPerDaemon = 0;
  int32_t totalFiles = 0;
  int32_t logLevel = 0;  // 0 verbose, 1 info, 2 warn, 3 error
};

using Arg = std::variant<bool, int64_t, uint64_t, double, std::string, std::vector<std::string>,
                         std::vector<PortEntry>, std::vector<SubnetEntry>, std::vector<DscpQueue>,
                         std::vector<int32_t>, std::vector<uint8_t>, DaemonLogSettings>;

// How a list call's list is made: sent as given, or computed from the
// current list that |readFunction| returns.
enum class ListEdit { kNone, kAdd, kRemove };

// The kinds the service's rule changes carry.
inline constexpr int64_t kRuleAdd = 0;
inline constexpr int64_t kRuleSet = 1;
inline constexpr int64_t kRuleRemove = 2;

// The program's own runs that are not one SDK entry.
inline constexpr char kRunStatsStream[] = "runStatsStream";
inline constexpr char kRunHistoricStats[] = "runHistoricStats";
inline constexpr char kRunSafeBrowsingListener[] = "runSafeBrowsingListener";
inline constexpr char kRunSessionStats[] = "runSessionStats";

struct Call {
  std::string function;
  std::string title;
  std::vector<Arg> args;
  ListEdit edit = ListEdit::kNone;
  std::string readFunction;

  bool boolArg(size_t i) const { return std::get<bool>(args.at(i)); }
  int64_t intArg(size_t i) const { return std::get<int64_t>(args.at(i)); }
  uint64_t uintArg(size_t i) const { return std::get<uint64_t>(args.at(i)); }
  double doubleArg(size_t i) const { return std::get<double>(args.at(i)); }
  const std::string& textArg(size_t i) const { return std::get<std::string>(args.at(i)); }
  template <typename T>
  const T& arg(size_t i) const {
    return std::get<T>(args.at(i));
  }
};

// "function(arg, ...) -> title", for tests and diagnostics; list edits are
// prefixed with "add from <read>: " or "rem from <read>: ".
std::string describeCall(const Call& call);

}  // namespace quorvel

#endif  // QUORVEL_CALL_H_
