#ifndef PROXYPROTO_ICMPPROXYSOCKET_H_
#define PROXYPROTO_ICMPPROXYSOCKET_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "net/base/movingaverage.h"
#include "net/windowedfilter.h"
#include "proxyproto/proxysocket.h"

namespace proxyproto {

// The raw ICMP (or ICMPv6) socket of one network of the local proxy. Echo
// requests of the applications leave through it with a marked identifier
// (so that the replies to our requests are told from others the host
// receives), the replies are matched, given back their identifier and an IP
// header addressed to the application, and each request and reply feeds the
// destination's round-trip and failure figures.
//
// Threads: the proxy thread.
class IcmpProxySocket : public ProxySocket {
 public:
  // (IP packet, length): a rebuilt reply for the application.
  using ReplySink = std::function<void(const uint8_t*, size_t)>;

  explicit IcmpProxySocket(int family);

  bool Connect() override;
  int Send(const uint8_t*, size_t) override { return -1; }
  std::string ToString() const override;
  void SetNetwork(const kelvaron::NetworkData& network) override;

  // |data| is the whole IP packet; |own| marks the proxy's health pings,
  // whose replies are not passed on. Bytes sent, -1 when none could be,
  // -2 when the outside socket is closed.
  int SendPacket(uint8_t* data, size_t length, const rtc::IPAddress& destination, bool own);
  void SetLocalAddress(const rtc::IPAddress& address) { local_address_ = address; }
  void SetReplySink(ReplySink sink) { sink_ = std::move(sink); }

  void CheckPendingEchoes(const std::string& destination);
  uint16_t GetAverageRtt(const std::string& destination);
  uint32_t GetFailureTimeout();
  bool IsFailing(const std::string& destination);
  uint16_t GetFailureCount(const std::string& destination);
  void ResetRtt(const std::string& destination);
  void SetQuiet(bool quiet) { quiet_ = quiet; }
  int family() const { return family_; }

 protected:
  void OnReadEvent(rtc::Socket* socket) override;

 private:
  struct PendingEcho {
    uint16_t id = 0;
    uint16_t sequence = 0;
    uint32_t sent = 0;
    bool counted = false;
    bool own = false;
  };
  struct EchoStats {
    kelvaron::MovingAverage rtt{1, 3};
    kelvaron::MovingAverage failures{2, 3};
    uint32_t consecutive = 0;
  };
  struct Less {
    bool operator()(uint16_t a, uint16_t b) const { return a <= b; }
  };
  struct More {
    bool operator()(uint16_t a, uint16_t b) const { return a >= b; }
  };
  void HandleReply(uint8_t* icmp, size_t length, const rtc::IPAddress& from);

  const int family_;
  rtc::IPAddress local_address_;
  std::map<std::string, std::deque<PendingEcho>> pending_;
  std::map<std::string, EchoStats> stats_;
  bool quiet_ = false;
  kelvaron::WindowedFilter<uint16_t, uint32_t, Less> baseline_{60000};
  kelvaron::WindowedFilter<uint16_t, uint32_t, More> jitter_{60000};
  uint32_t failure_timeout_ = 500;
  ReplySink sink_;
};

}  // namespace proxyproto

#endif  // PROXYPROTO_ICMPPROXYSOCKET_H_
