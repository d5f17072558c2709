#ifndef QUORVEL_RECORDFIELDS_H_
#define QUORVEL_RECORDFIELDS_H_

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "quorvel/call.h"
#include "quorvel/parsers.h"
#include "sdk/kelvaron_sdk.h"

// The checked values of a Call in the layouts the client library's calls
// take, and the lists of its settings records as the values the list
// edits compare.
//
// Plain functions; the program's main thread.
namespace quorvel {

// Texts as an array of fixed fields of |Width| bytes, each cut to fit and
// terminated.
template <size_t Width>
class TextFields {
 public:
  explicit TextFields(const std::vector<std::string>& texts) : bytes_(texts.size() * Width, '\0') {
    for (size_t i = 0; i < texts.size(); ++i) {
      const std::string cut = cutToField(texts[i], Width);
      std::memcpy(&bytes_[i * Width], cut.data(), cut.size());
    }
  }
  uint16_t count() const { return static_cast<uint16_t>(bytes_.size() / Width); }
  const char (*data() const)[Width] {
    return bytes_.empty() ? nullptr : reinterpret_cast<const char(*)[Width]>(bytes_.data());
  }

 private:
  std::vector<char> bytes_;
};

inline std::vector<KelvaronSDK_ProtocolPortPair> toSdkPorts(const std::vector<PortEntry>& ports) {
  std::vector<KelvaronSDK_ProtocolPortPair> out;
  for (const PortEntry& p : ports) out.push_back({p.protocol, p.port, p.portRangeEnd});
  return out;
}

inline std::vector<KelvaronSDK_Subnet> toSdkSubnets(const std::vector<SubnetEntry>& subnets) {
  std::vector<KelvaronSDK_Subnet> out;
  for (const SubnetEntry& s : subnets) {
    KelvaronSDK_Subnet subnet{};
    const std::string address = cutToField(s.address, sizeof(subnet.address));
    std::memcpy(subnet.address, address.data(), address.size());
    subnet.prefixLength = s.prefixLength;
    out.push_back(subnet);
  }
  return out;
}

inline KelvaronSDK_DaemonLogSettings toSdk(const DaemonLogSettings& s) {
  return {s.fileSize, s.filesPerDaemon, s.totalFiles, s.logLevel};
}

inline std::vector<KelvaronSDK_DscpQueueSetting> toSdkQueues(const std::vector<DscpQueue>& queues) {
  std::vector<KelvaronSDK_DscpQueueSetting> out;
  for (const DscpQueue& q : queues) out.push_back({q.dscp, q.priority, q.replication, q.retransmissions});
  return out;
}

// The lists of a firewall, streaming or local-proxy settings record (the
// three share the members' names): domains as texts, addresses as their
// canonical texts, ports as entries.
template <typename Settings>
std::vector<std::string> recordDomains(const Settings& s) {
  std::vector<std::string> out;
  for (uint16_t i = 0; i < s.domainCount && i < std::size(s.domains); ++i) {
    out.emplace_back(s.domains[i], strnlen(s.domains[i], sizeof(s.domains[i])));
  }
  return out;
}

template <typename Address>
std::vector<std::string> addressTexts(const Address* addresses, size_t count, int family) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(family, &addresses[i], text, sizeof(text));
    out.emplace_back(text);
  }
  return out;
}

template <typename Settings>
std::vector<std::string> recordIPv4(const Settings& s) {
  return addressTexts(s.ipv4, std::min<size_t>(s.ipv4Count, std::size(s.ipv4)), AF_INET);
}

template <typename Settings>
std::vector<std::string> recordIPv6(const Settings& s) {
  return addressTexts(s.ipv6, std::min<size_t>(s.ipv6Count, std::size(s.ipv6)), AF_INET6);
}

template <typename Settings>
std::vector<PortEntry> recordPorts(const Settings& s) {
  std::vector<PortEntry> out;
  for (uint16_t i = 0; i < s.portCount && i < std::size(s.ports); ++i) {
    out.push_back({s.ports[i].protocol, s.ports[i].port, s.ports[i].portRangeEnd});
  }
  return out;
}

// Address texts (already checked) in the bytes the set calls take.
template <typename Address>
std::vector<Address> addressBytes(const std::vector<std::string>& texts, int family) {
  std::vector<Address> out(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) inet_pton(family, texts[i].c_str(), &out[i]);
  return out;
}

}  // namespace quorvel

#endif  // QUORVEL_RECORDFIELDS_H_
