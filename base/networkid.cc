/*
 * Builds network id strings and takes them apart again. Both splitting functions cut at the first
 * separator through one helper, and the two classifying checks compare one half of that cut with a
 * fixed word. BaseNetworkId looks for either separator at once, so whichever comes first ends the
 * base.
 */
#include "base/networkid.h"

namespace kelvaron {

namespace {

constexpr char kSuffixSeparator = '/';
constexpr char kCombinedSeparator = '\\';
constexpr char kProxySuffix[] = "proxy";
constexpr char kCombinedId[] = "combined";

// The outputs are written once the separator is found, so a failed split leaves them as they were.
bool SplitAt(const std::string& id, char separator, std::string* head, std::string* tail) {
  const size_t pos = id.find(separator);
  if (pos == std::string::npos) return false;
  if (head) *head = id.substr(0, pos);
  if (tail) *tail = id.substr(pos + 1);
  return true;
}

}  // namespace

std::string MakeNetworkId(const std::string& base, const std::string& suffix) {
  return base + kSuffixSeparator + suffix;
}

std::string MakeProxyNetworkId(const std::string& base) {
  return MakeNetworkId(base, kProxySuffix);
}

bool SplitNetworkId(const std::string& id, std::string* head, std::string* tail) {
  return SplitAt(id, kSuffixSeparator, head, tail);
}

bool SplitAtBackslash(const std::string& id, std::string* head, std::string* tail) {
  return SplitAt(id, kCombinedSeparator, head, tail);
}

bool IsCombinedId(const std::string& id, std::string* tail) {
  std::string head;
  std::string rest;
  if (!SplitAtBackslash(id, &head, &rest) || head != kCombinedId) return false;
  if (tail) *tail = std::move(rest);
  return true;
}

// Cutting at the first "/" turns "a/proxy/b" into the suffix "proxy/b", which is refused, while
// "/proxy" passes with an empty head.
bool IsProxyNetworkId(const std::string& id, std::string* head) {
  std::string base;
  std::string suffix;
  if (!SplitNetworkId(id, &base, &suffix) || suffix != kProxySuffix) return false;
  if (head) *head = std::move(base);
  return true;
}

std::string BaseNetworkId(const std::string& id) {
  const size_t pos = id.find_first_of("/\\");
  if (pos == std::string::npos || pos == 0) return std::string();
  std::string base = id.substr(0, pos);
  return base == kCombinedId ? std::string() : base;
}

}  // namespace kelvaron
