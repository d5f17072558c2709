#include "proxyproto/icmpproxysocket.h"

#include <netinet/in.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/ipchecksum.h"
#include "proxyproto/lwipstack.h"
#include "proxyproto/proxycontroller.h"
#include "proxyproto/proxymanager.h"
#include "rtc/logging.h"
#include "rtc/socket_errors.h"
#include "rtc/time_utils.h"

namespace proxyproto {

namespace {

constexpr uint32_t kPendingLifetimeMs = 30000;
constexpr uint16_t kOwnMark = 0x0080;

uint32_t Now32() { return static_cast<uint32_t>(rtc::TimeMillis()); }

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void Write16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The checksum of an ICMPv4 message by itself.
void IcmpChecksum(uint8_t* icmp, size_t length) {
  icmp[2] = icmp[3] = 0;
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) sum += Read16(icmp + i);
  if (length & 1) sum += static_cast<uint32_t>(icmp[length - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  Write16(icmp + 2, static_cast<uint16_t>(~sum));
}

}  // namespace

IcmpProxySocket::IcmpProxySocket(int family) : family_(family) {}

bool IcmpProxySocket::Connect() {
  if (socket_) return true;
  const int protocol = family_ == AF_INET6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
  if (!CreateLocalSocket(network_, family_, 3, protocol)) {
    RTC_LOG(LS_ERROR) << "Failed to create ICMP local proxy socket to " << ToString();
    return false;
  }
  return true;
}

std::string IcmpProxySocket::ToString() const {
  return "IcmpProxySocket " + std::to_string(family_) + " " + network_.guid;
}

void IcmpProxySocket::SetNetwork(const kelvaron::NetworkData& network) {
  const bool moved = !network_.guid.empty() && network.interface_index != network_.interface_index;
  network_ = network;
  if (moved) {
    Close(true);
    Connect();
  }
}

int IcmpProxySocket::SendPacket(uint8_t* data, size_t length, const rtc::IPAddress& destination, bool own) {
  if (!socket_ && !Connect()) return -1;
  if (socket_->GetState() == rtc::Socket::CS_CLOSED) return -2;
  if (socket_->GetState() != rtc::Socket::CS_CONNECTED) return -1;
  size_t header = 0;
  int ttl = 64;
  uint8_t protocol = 0;
  if (family_ == AF_INET) {
    header = static_cast<size_t>(data[0] & 0x0F) * 4;
    ttl = data[8];
    if (header < 20 || length < header + 8) {
      RTC_LOG(LS_ERROR) << "Dropping malformed outbound ICMPv4: ihl=" << (data[0] & 0x0F) << " hdr_len=" << header
                        << " packet_len=" << length;
      return -1;
    }
  } else {
    if (!FindIPv6Transport(data, length, &header, &protocol) || length < header + 8) return -1;
    ttl = data[7];
  }
  uint8_t* icmp = data + header;
  const size_t icmpLength = length - header;
  if (icmp[0] == (family_ == AF_INET ? 8 : 128)) {
    const std::string key = destination.ToString();
    CheckPendingEchoes(key);
    pending_[key].push_back(PendingEcho{Read16(icmp + 4), Read16(icmp + 6), Now32(), false, own});
    Write16(icmp + 4, Read16(icmp + 4) ^ kOwnMark);
    // The system fills in ICMPv6 checksums of raw sockets itself.
    if (family_ == AF_INET) IcmpChecksum(icmp, icmpLength);
  }
  const int fd = socket_->GetDescriptor();
  if (family_ == AF_INET) {
    setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl));
  } else {
    setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof(ttl));
  }
  const int sent = socket_->SendTo(icmp, icmpLength, rtc::SocketAddress(destination, 0));
  if (sent <= 0) {
    const int error = socket_->GetError();
    if (IsFatalSocketError(error)) {
      RTC_LOG(LS_ERROR) << "Error sending " << length << " on sock " << fd << ", " << SocketErrorText(error)
                        << "... Closing Proxy";
      ScheduleClose();
    } else {
      RTC_LOG(LS_ERROR) << "Error sending " << length << " on sock " << fd << ", " << SocketErrorText(error) << "...";
    }
    return -1;
  }
  CountSent(static_cast<size_t>(sent));
  return sent;
}

void IcmpProxySocket::CheckPendingEchoes(const std::string& destination) {
  auto it = pending_.find(destination);
  if (it == pending_.end()) return;
  const uint32_t now = Now32();
  const uint32_t timeout = GetFailureTimeout();
  auto& list = it->second;
  while (!list.empty() && now - list.front().sent >= kPendingLifetimeMs) list.pop_front();
  for (PendingEcho& echo : list) {
    const uint32_t age = now - echo.sent;
    if (age < timeout) break;
    if (echo.counted) continue;
    EchoStats& stats = stats_[destination];
    stats.failures.AddSample(3);
    ++stats.consecutive;
    if (!quiet_ && (stats.consecutive < 3 || stats.consecutive > 50 || stats.consecutive % 10 == 0)) {
      RTC_LOG(LS_INFO) << "Failing ping to " << destination << " after " << age << "ms (timeout=" << timeout
                       << "ms), on interface " << network_.guid << ", failures = " << stats.failures.GetAverage()
                       << "/" << stats.failures.GetWindow() << ", consecutive = " << stats.consecutive;
    }
    echo.counted = true;
  }
}

uint16_t IcmpProxySocket::GetAverageRtt(const std::string& destination) {
  auto it = stats_.find(destination);
  if (it == stats_.end() || it->second.rtt.GetSampleCount() < 1) return 0;
  return static_cast<uint16_t>(std::min<uint32_t>(it->second.rtt.GetAverage(), 0xFFFF));
}

uint32_t IcmpProxySocket::GetFailureTimeout() {
  const uint32_t baseline = baseline_.GetBest();
  if (baseline == 0) return 500;
  const uint32_t jitter = jitter_.GetBest();
  const uint32_t steps = (2 * (baseline + jitter) + 499) / 500;
  const uint32_t timeout = std::min<uint32_t>(steps * 500, 5000);
  const uint32_t moved = timeout > failure_timeout_ ? timeout - failure_timeout_ : failure_timeout_ - timeout;
  if (moved >= 500) {
    RTC_LOG(LS_INFO) << "ICMP failure timeout on interface " << network_.guid << " moved " << failure_timeout_
                     << "ms -> " << timeout << "ms (baseline=" << baseline << "ms, jitter=" << jitter << "ms)";
    failure_timeout_ = timeout;
  }
  return timeout;
}

bool IcmpProxySocket::IsFailing(const std::string& destination) {
  CheckPendingEchoes(destination);
  auto it = stats_.find(destination);
  return it != stats_.end() && it->second.failures.HasEnoughSamples() && it->second.failures.GetAverage() > 1;
}

uint16_t IcmpProxySocket::GetFailureCount(const std::string& destination) {
  auto it = stats_.find(destination);
  if (it == stats_.end() || !it->second.failures.HasEnoughSamples()) return 0;
  return static_cast<uint16_t>(it->second.failures.GetAverage());
}

void IcmpProxySocket::ResetRtt(const std::string& destination) {
  EchoStats& stats = stats_[destination];
  stats.rtt.Reset();
  if (baseline_.GetBest() != 0) stats.rtt.AddSample(baseline_.GetBest());
}

void IcmpProxySocket::OnReadEvent(rtc::Socket*) {
  if (!socket_) return;
  uint8_t* buffer = GetScratchBuffer();
  if (!buffer) {
    RTC_LOG(LS_ERROR) << "Failed to allocate read buffer";
    return;
  }
  const size_t room = family_ == AF_INET ? 20 : 40;
  rtc::SocketAddress from;
  const size_t mtu = static_cast<size_t>(std::max(maxPacketSize.load(), 1280));
  const int received = socket_->RecvFrom(buffer + room, mtu - room, &from, nullptr);
  if (received < 0) {
    const int error = socket_->GetError();
    if (error == rtc::kSocketErrorWouldBlock) return;
    if (IsFatalSocketError(error)) {
      RTC_LOG(LS_ERROR) << "Error during recv on sock " << GetDescriptor() << ", " << SocketErrorText(error)
                        << "... Closing Proxy";
      ScheduleClose();
    } else {
      RTC_LOG(LS_ERROR) << "Recv() returned error: " << error;
    }
    return;
  }
  if (received == 0) {
    ScheduleClose();
    return;
  }
  uint8_t* icmp = buffer + room;
  size_t icmpLength = static_cast<size_t>(received);
  size_t headerLength = room;
  if (family_ == AF_INET && (icmp[0] >> 4) == 4) {
    // Raw IPv4 sockets give the IP header; ours replaces it.
    const size_t header = static_cast<size_t>(icmp[0] & 0x0F) * 4;
    if (header < 20 || icmpLength < header + 8) {
      RTC_LOG(LS_ERROR) << "Dropping malformed inbound ICMPv4: ihl=" << (icmp[0] & 0x0F) << " hdr_len=" << header
                        << " packet_len=" << icmpLength;
      return;
    }
    headerLength = header;
    icmp += header;
    icmpLength -= header;
  }
  if (icmpLength < 8) {
    RTC_LOG(LS_ERROR) << "Null ICMP header" << " bytes read: " << received;
    return;
  }
  CountReceived(icmpLength);
  const rtc::IPAddress sender = from.ipaddr();
  if (icmp[0] == (family_ == AF_INET ? 0 : 129)) {
    const std::string key = sender.ToString();
    auto list = pending_.find(key);
    if (list == pending_.end()) return;
    const uint16_t id = Read16(icmp + 4) ^ kOwnMark;
    const uint16_t sequence = Read16(icmp + 6);
    auto echo = std::find_if(list->second.begin(), list->second.end(),
                             [&](const PendingEcho& e) { return e.id == id && e.sequence == sequence; });
    if (echo == list->second.end()) return;
    const uint32_t now = Now32();
    const uint16_t rtt = static_cast<uint16_t>(std::min<uint32_t>(now - echo->sent, 65535));
    EchoStats& stats = stats_[key];
    stats.rtt.AddSample(rtt);
    stats.failures.AddSample(0);
    if (!quiet_) {
      baseline_.Update(rtt, now);
      const uint16_t base = baseline_.GetBest();
      jitter_.Update(static_cast<uint16_t>(rtt > base ? rtt - base : base - rtt), now);
    }
    if (echo->counted) {
      stats.failures.AddSample(0);
      if (stats.consecutive > 0) --stats.consecutive;
    }
    if (stats.consecutive > 0) {
      RTC_LOG(LS_INFO) << "Ping recovered to " << key << " on interface " << network_.guid << " after "
                       << stats.consecutive << " consecutive failures";
      stats.consecutive = 0;
    }
    const bool own = echo->own;
    Write16(icmp + 4, id);
    list->second.erase(echo);
    if (auto controller = ProxyController::getInstance(false)) controller->countIcmpReply(network_.guid);
    // The answer to one of our own health pings stays here.
    if (own) return;
    if (family_ == AF_INET) IcmpChecksum(icmp, icmpLength);
  }
  if (!sink_ || local_address_.family() != family_) return;
  // The IP header in front of the message, addressed to the application.
  uint8_t* ip = icmp - (family_ == AF_INET ? headerLength : 40);
  if (family_ == AF_INET) {
    const size_t total = headerLength + icmpLength;
    memset(ip, 0, headerLength);
    ip[0] = static_cast<uint8_t>(0x40 | (headerLength / 4));
    Write16(ip + 2, static_cast<uint16_t>(total));
    ip[8] = 64;
    ip[9] = 1;
    const in_addr source = sender.ipv4_address(), destination = local_address_.ipv4_address();
    memcpy(ip + 12, &source, 4);
    memcpy(ip + 16, &destination, 4);
    kelvaron::UpdateIPv4HeaderChecksum(ip, total);
    sink_(ip, total);
  } else {
    memset(ip, 0, 40);
    ip[0] = 0x60;
    Write16(ip + 4, static_cast<uint16_t>(icmpLength));
    ip[6] = 58;
    ip[7] = 64;
    const in6_addr source = sender.ipv6_address(), destination = local_address_.ipv6_address();
    memcpy(ip + 8, &source, 16);
    memcpy(ip + 24, &destination, 16);
    kelvaron::UpdateIcmpv6Checksum(ip, icmp, 40 + icmpLength);
    sink_(ip, 40 + icmpLength);
  }
}

}  // namespace proxyproto
