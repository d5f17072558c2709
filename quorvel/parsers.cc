#include "quorvel/parsers.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace quorvel {

namespace {

// The standard conversion over the whole word: false when no digit was read
// or anything follows the number. |saturated| tells that the value was past
// the type's range and was clamped.
bool WholeSigned(const std::string& word, int64_t* value, bool* saturated) {
  const char* begin = word.c_str();
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(begin, &end, 10);
  if (end == begin || *end != '\0') return false;
  *saturated = errno == ERANGE;
  *value = v;
  return true;
}

template <typename T>
bool SignedInRange(const std::string& word, T* out) {
  int64_t value = 0;
  bool saturated = false;
  if (!WholeSigned(word, &value, &saturated) || saturated) return false;
  if (value < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      value > static_cast<int64_t>(std::numeric_limits<T>::max())) {
    return false;
  }
  *out = static_cast<T>(value);
  return true;
}

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool ParseDscpChoice(const std::string& word, int32_t* out) {
  if (word == "on") {
    *out = kDscpOn;
  } else if (word == "off") {
    *out = kDscpOff;
  } else if (word == "auto") {
    *out = kDscpAuto;
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool parseUInt8(const std::string& word, uint8_t* out) { return SignedInRange(word, out); }
bool parseUInt16(const std::string& word, uint16_t* out) { return SignedInRange(word, out); }
bool parseInt32(const std::string& word, int32_t* out) { return SignedInRange(word, out); }
bool parseUInt32(const std::string& word, uint32_t* out) { return SignedInRange(word, out); }

bool parseUInt64(const std::string& word, uint64_t* out) {
  const char* begin = word.c_str();
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(begin, &end, 10);
  if (end == begin || *end != '\0' || errno == ERANGE) return false;
  *out = v;
  return true;
}

bool parseInt64Saturating(const std::string& word, int64_t* out) {
  int64_t value = 0;
  bool saturated = false;
  if (!WholeSigned(word, &value, &saturated)) return false;
  *out = value;
  return true;
}

bool parseSpeedMbps(const std::string& word, double* out) {
  const char* begin = word.c_str();
  char* end = nullptr;
  const double v = std::strtod(begin, &end);
  if (end == begin || *end != '\0') return false;
  // Written so that "nan" fails both comparisons.
  if (!(v >= 0 && v <= 4294967295.0)) return false;
  *out = v;
  return true;
}

int64_t leadingNumber(const std::string& word) { return std::strtoll(word.c_str(), nullptr, 10); }

bool parseOnOff(const std::string& word, bool* out) {
  if (word == "on") {
    *out = true;
    return true;
  }
  if (word == "off") {
    *out = false;
    return true;
  }
  return false;
}

bool isAlphaWord(const std::string& word) {
  for (char c : word) {
    if (!IsLetter(c)) return false;
  }
  return true;
}

bool isCityWord(const std::string& word) {
  for (char c : word) {
    if (!IsLetter(c) && c != '_') return false;
  }
  return true;
}

bool isCountryCode(const std::string& word) { return word.size() == 2 && isAlphaWord(word); }

bool isPrivateCountryCode(const std::string& word) {
  return word.size() == 9 && word.compare(0, 7, "private") == 0 && isAlphaWord(word);
}

bool looksLikeServerTag(const std::string& word) {
  size_t dashes = 0;
  for (char c : word) dashes += c == '-';
  return word.size() >= 6 && dashes == 2;
}

bool parseServerTag(const std::string& word, ServerTag* out) {
  const bool exact = !word.empty() && word[0] == '#';
  const char* rest = word.c_str() + (exact ? 1 : 0);
  char country[10] = {};
  char city[20] = {};
  int number = 0;
  if (std::sscanf(rest, "%9[^-]-%19[^-]-%d", country, city, &number) != 3) return false;
  if (!isCountryCode(country) && !isPrivateCountryCode(country)) return false;
  if (!isCityWord(city)) return false;
  out->exact = exact;
  out->country = country;
  out->city = city;
  out->number = number;
  return true;
}

bool parseDirectionalMode(const std::string& word, int32_t* out) {
  if (word == "on") {
    *out = 0;
  } else if (word == "strict_off") {
    *out = 1;
  } else if (word == "backup_off") {
    *out = 2;
  } else {
    return false;
  }
  return true;
}

namespace {

// A period word's hours, or false for a word that names no period.
bool PeriodHours(const std::string& word, int32_t* hours) {
  if (word == "current") {
    *hours = 0;
  } else if (word == "day") {
    *hours = 24;
  } else if (word == "week") {
    *hours = 168;
  } else if (word == "month") {
    *hours = 720;
  } else if (word == "total") {
    *hours = -1;
  } else {
    uint32_t value = 0;
    if (!parseUInt32(word, &value) || value == 0) return false;
    *hours = static_cast<int32_t>(value);
  }
  return true;
}

}  // namespace

std::vector<int32_t> parsePeriodWords(const std::vector<std::string>& words) {
  std::vector<int32_t> periods;
  for (const std::string& word : words) {
    if (periods.size() >= kMaxPeriods) break;
    int32_t hours = 0;
    if (PeriodHours(word, &hours)) periods.push_back(hours);
  }
  return periods;
}

bool isPeriodWord(const std::string& word) {
  int32_t hours = 0;
  uint32_t number = 0;
  return PeriodHours(word, &hours) || parseUInt32(word, &number);
}

bool parsePortList(const std::vector<std::string>& words, std::vector<PortEntry>* out, bool allowZero,
                   bool allowRanges) {
  std::vector<PortEntry> entries;
  for (const std::string& word : words) {
    PortEntry entry;
    std::string port_text = word;
    const size_t slash = word.find('/');
    if (slash != std::string::npos) {
      const std::string protocol = word.substr(slash + 1);
      if (protocol.compare(0, 3, "tcp") == 0) {
        entry.protocol = kProtocolTcp;
      } else if (protocol.compare(0, 3, "udp") == 0) {
        entry.protocol = kProtocolUdp;
      } else if (protocol.compare(0, 4, "icmp") == 0) {
        entry.protocol = kProtocolIcmp;
      } else {
        return false;
      }
      port_text = word.substr(0, slash);
      const size_t dash = port_text.find('-');
      if (dash != std::string::npos) {
        if (!allowRanges) return false;
        if (!parseUInt16(port_text.substr(dash + 1), &entry.portRangeEnd)) return false;
        if (entry.portRangeEnd == 0 && !allowZero) return false;
        port_text = port_text.substr(0, dash);
      }
    }
    if (!parseUInt16(port_text, &entry.port)) return false;
    if (entry.port == 0 && !allowZero) return false;
    entries.push_back(entry);
  }
  *out = std::move(entries);
  return true;
}

bool parseSubnetList(const std::vector<std::string>& words, std::vector<SubnetEntry>* out) {
  std::vector<SubnetEntry> entries;
  for (const std::string& word : words) {
    const size_t slash = word.find('/');
    if (slash == std::string::npos) return false;
    SubnetEntry entry;
    entry.address = cutToField(word.substr(0, slash), kAddressWidth);
    if (!parseUInt8(word.substr(slash + 1), &entry.prefixLength)) return false;
    entries.push_back(std::move(entry));
  }
  *out = std::move(entries);
  return true;
}

bool parseForwardedPorts(const std::vector<std::string>& words, std::vector<PortEntry>* ports,
                         std::vector<std::string>* destinations) {
  std::vector<std::string> specs;
  std::vector<std::string> targets;
  for (const std::string& word : words) {
    const size_t colon = word.find(':');
    if (colon == std::string::npos) {
      targets.emplace_back();
      specs.push_back(word);
    } else {
      targets.push_back(cutToField(word.substr(0, colon), kAddressWidth));
      specs.push_back(word.substr(colon + 1));
    }
  }
  std::vector<PortEntry> entries;
  if (!parsePortList(specs, &entries, false, false)) return false;
  *ports = std::move(entries);
  *destinations = std::move(targets);
  return true;
}

bool parseDscpQueues(const std::vector<std::string>& words, std::vector<DscpQueue>* out, bool removal) {
  std::vector<DscpQueue> entries;
  size_t i = 0;
  // One required part: an optional keyword, then the value.
  auto part = [&](const char* keyword, auto&& read) {
    if (i < words.size() && words[i] == keyword) ++i;
    if (i >= words.size()) return false;
    return read(words[i++]);
  };
  while (i < words.size()) {
    DscpQueue entry;
    if (!parseUInt8(words[i++], &entry.dscp) || entry.dscp > 63) return false;
    if (!removal) {
      if (!part("priority", [&](const std::string& w) { return ParseDscpChoice(w, &entry.priority); }) ||
          !part("replication", [&](const std::string& w) { return ParseDscpChoice(w, &entry.replication); }) ||
          !part("retransmissions", [&](const std::string& w) { return parseUInt8(w, &entry.retransmissions); })) {
        return false;
      }
    }
    entries.push_back(entry);
  }
  *out = std::move(entries);
  return true;
}

bool parseDscpValues(const std::vector<std::string>& words, std::vector<uint8_t>* out) {
  std::vector<uint8_t> values;
  for (const std::string& word : words) {
    uint8_t value = 0;
    if (!parseUInt8(word, &value) || value >= 64) return false;
    values.push_back(value);
  }
  *out = std::move(values);
  return true;
}

std::string cutToField(const std::string& text, size_t width) {
  return text.size() < width ? text : text.substr(0, width - 1);
}

}  // namespace quorvel
