#include "proxyproto/icmpproxy.h"

#include <netinet/in.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/ipchecksum.h"
#include "proxyproto/icmpproxysocket.h"
#include "proxyproto/lwipstack.h"
#include "proxyproto/networkchoice.h"
#include "proxyproto/proxycontroller.h"
#include "proxyproto/proxymanager.h"
#include "rtc/logging.h"

namespace proxyproto {
namespace IcmpProxy {

sigslot::signal<const uint8_t*, size_t> SignalIcmpPacket;

namespace {

using SocketRef = std::shared_ptr<IcmpProxySocket>;

// A public resolver's address: reachable from nearly every network.
constexpr char kDefaultPingDestination[] = "1.1.1.1";
constexpr char kHealthPingSource[] = "10.202.0.2";

struct State {
  std::recursive_mutex lock;
  std::map<std::string, SocketRef> sockets;
  std::map<std::string, uint16_t> sequences;
  rtc::IPAddress destination;
};

State& S() {
  static State* state = new State();
  return *state;
}

std::string KeyOf(const kelvaron::NetworkData& network) {
  return network.guid + "_" + network.local_address.ToString();
}

void EmitReply(const uint8_t* data, size_t length) { SignalIcmpPacket(data, length); }

// The network's IPv4 socket, which the health pings use.
SocketRef PingSocket(const std::string& guid) {
  std::lock_guard<std::recursive_mutex> lock(S().lock);
  for (const auto& [key, socket] : S().sockets)
    if (socket->network().guid == guid && socket->family() == AF_INET) return socket;
  return nullptr;
}

std::string DestinationText() { return getPingDestinationAddress().ToString(); }

}  // namespace

int handlePacket(uint8_t* data, size_t length, const std::string& guid, bool doNotCount) {
  if (length < 20) return -6;
  const int version = data[0] >> 4;
  rtc::IPAddress source, destination;
  if (version == 4) {
    const size_t header = static_cast<size_t>(data[0] & 0x0F) * 4;
    if (header < 20 || length < header + 8) {
      RTC_LOG(LS_ERROR) << "Dropping malformed ICMPv4 flow check: ihl=" << (data[0] & 0x0F)
                        << " hdr_len=" << header << " packet_len=" << length;
      return -6;
    }
    if (data[9] != 1 || (data[header] != 0 && data[header] != 8)) return -6;
  } else if (version == 6) {
    size_t header = 0;
    uint8_t protocol = 0;
    if (!FindIPv6Transport(data, length, &header, &protocol) || protocol != 58 || length < header + 8) return -6;
    if (data[header] != 128 && data[header] != 129) return -6;
  } else {
    return -6;
  }
  ReadPacketAddresses(data, &source, &destination);
  kelvaron::NetworkData network;
  if (!guid.empty()) {
    bool found = false;
    for (const kelvaron::NetworkData& candidate : ProxyNetworks()) {
      if (candidate.guid == guid && candidate.local_address.family() == destination.family()) {
        network = candidate;
        found = true;
        break;
      }
    }
    if (!found) {
      RTC_LOG(LS_INFO) << "Failed to find requested interface " << guid << " for ICMP flow to "
                       << destination.ToString();
      return -6;
    }
  } else {
    network = getNetworkForDestination(rtc::SocketAddress(destination, 0), false);
  }
  const std::string key = KeyOf(network);
  SocketRef socket;
  {
    std::lock_guard<std::recursive_mutex> lock(S().lock);
    auto it = S().sockets.find(key);
    if (it != S().sockets.end() && (it->second->IsConnected() || it->second->Connect())) socket = it->second;
  }
  if (!socket) {
    RTC_LOG(LS_ERROR) << "No socket found for ICMP flow key " << key << " to " << destination.ToString();
    return -11;
  }
  if (!doNotCount) socket->SetLocalAddress(source);
  const int sent = socket->SendPacket(data, length, destination, doNotCount);
  if (sent > 0 && !doNotCount)
    if (auto controller = ProxyController::getInstance(false)) controller->countIcmpRequest(network.guid);
  return 0;
}

void configureSockets() {
  std::map<std::string, SocketRef> fresh;
  std::map<std::string, SocketRef> old;
  {
    std::lock_guard<std::recursive_mutex> lock(S().lock);
    old.swap(S().sockets);
  }
  for (const kelvaron::NetworkData& network : ProxyNetworks()) {
    const int family = network.local_address.family();
    if (family != AF_INET && family != AF_INET6) continue;
    const std::string key = KeyOf(network);
    auto it = old.find(key);
    SocketRef socket;
    if (it != old.end()) {
      socket = it->second;
      old.erase(it);
    } else {
      socket = std::make_shared<IcmpProxySocket>(family);
      socket->SetReplySink(&EmitReply);
      RTC_LOG(LS_INFO) << "Created new ICMP proxy socket for key " << key;
    }
    socket->SetNetwork(network);
    if (!socket->Connect()) {
      RTC_LOG(LS_ERROR) << "failed to connect icmp proxy socket " << key;
      continue;
    }
    fresh[key] = socket;
  }
  std::lock_guard<std::recursive_mutex> lock(S().lock);
  S().sockets.swap(fresh);
}

void closeSockets() {
  std::map<std::string, SocketRef> gone;
  std::lock_guard<std::recursive_mutex> lock(S().lock);
  gone.swap(S().sockets);
}

void closeSocketsForInterface(const std::string& guid) {
  std::vector<SocketRef> closing;
  {
    std::lock_guard<std::recursive_mutex> lock(S().lock);
    for (const auto& [key, socket] : S().sockets)
      if (socket->network().guid == guid) closing.push_back(socket);
  }
  for (const SocketRef& socket : closing) socket->Close(true);
}

bool sendHealthPing(const std::string& guid) {
  uint16_t sequence;
  {
    std::lock_guard<std::recursive_mutex> lock(S().lock);
    sequence = ++S().sequences[guid];
  }
  const rtc::IPAddress destination = getPingDestinationAddress();
  if (destination.family() != AF_INET) return false;
  uint8_t packet[28] = {};
  packet[0] = 0x45;
  packet[3] = sizeof(packet);
  packet[5] = static_cast<uint8_t>(sequence);
  packet[4] = static_cast<uint8_t>(sequence >> 8);
  packet[8] = 64;
  packet[9] = 1;
  rtc::IPAddress source;
  rtc::IPFromString(kHealthPingSource, &source);
  const in_addr from = source.ipv4_address(), to = destination.ipv4_address();
  memcpy(packet + 12, &from, 4);
  memcpy(packet + 16, &to, 4);
  kelvaron::UpdateIPv4HeaderChecksum(packet, sizeof(packet));
  uint8_t* icmp = packet + 20;
  icmp[0] = 8;
  icmp[4] = 0x34;
  icmp[5] = 0x12;
  icmp[6] = static_cast<uint8_t>(sequence >> 8);
  icmp[7] = static_cast<uint8_t>(sequence);
  kelvaron::UpdateIcmpChecksum(packet, icmp, sizeof(packet));
  return handlePacket(packet, sizeof(packet), guid, true) == 0;
}

uint16_t getAverageRtt(const std::string& guid) {
  SocketRef socket = PingSocket(guid);
  return socket ? socket->GetAverageRtt(DestinationText()) : 0;
}

bool isFailing(const std::string& guid) {
  SocketRef socket = PingSocket(guid);
  return socket && socket->IsFailing(DestinationText());
}

uint16_t getFailureCount(const std::string& guid) {
  SocketRef socket = PingSocket(guid);
  return socket ? socket->GetFailureCount(DestinationText()) : 0;
}

uint32_t getFailureTimeout(const std::string& guid) {
  SocketRef socket = PingSocket(guid);
  return socket ? socket->GetFailureTimeout() : 500;
}

void resetRtt(const std::string& guid) {
  if (SocketRef socket = PingSocket(guid)) socket->ResetRtt(DestinationText());
}

void setQuiet(const std::string& guid, bool quiet) {
  std::lock_guard<std::recursive_mutex> lock(S().lock);
  for (const auto& [key, socket] : S().sockets)
    if (socket->network().guid == guid) socket->SetQuiet(quiet);
}

void setMonitoringPingDestination(const std::string& host) {
  rtc::IPAddress address;
  if (!host.empty() && !rtc::IPFromString(host, &address)) {
    RTC_LOG(LS_WARNING) << "Ping destination " << host << " is not an IP address; keeping the default";
  }
  if (address.family() == AF_UNSPEC) rtc::IPFromString(kDefaultPingDestination, &address);
  std::lock_guard<std::recursive_mutex> lock(S().lock);
  S().destination = address;
}

rtc::IPAddress getPingDestinationAddress() {
  std::lock_guard<std::recursive_mutex> lock(S().lock);
  if (S().destination.family() == AF_UNSPEC) rtc::IPFromString(kDefaultPingDestination, &S().destination);
  return S().destination;
}

size_t socketCount() {
  std::lock_guard<std::recursive_mutex> lock(S().lock);
  return S().sockets.size();
}

}  // namespace IcmpProxy
}  // namespace proxyproto
