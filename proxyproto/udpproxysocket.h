#ifndef PROXYPROTO_UDPPROXYSOCKET_H_
#define PROXYPROTO_UDPPROXYSOCKET_H_

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

#include "proxyproto/proxysocket.h"

struct udp_pcb;

namespace proxyproto {

// One UDP flow carried outside the tunnel: a stack endpoint (bound to the
// destination's address and port, so it answers in its name) joined to an
// outside socket. A DNS socket serves many application queries to one
// server: answers are matched to queries by the DNS message id, oldest
// query first, and go back from the address the application asked.
//
// Threads: the proxy thread.
class UdpProxySocket : public ProxySocket {
 public:
  struct DnsQueryRecord {
    uint16_t client_port = 0;
    rtc::IPAddress server;
    rtc::IPAddress client;
  };

  explicit UdpProxySocket(struct udp_pcb* pcb);
  ~UdpProxySocket() override;

  bool Connect() override;
  void Close(bool closeStackSide) override;
  int Send(const uint8_t* data, size_t length) override;
  std::string ToString() const override;

  // The endpoint while both it and the outside socket exist.
  struct udp_pcb* GetPcb() const;
  bool IsDns() const { return dns_; }
  void AddDnsQuery(uint16_t id, uint16_t clientPort, const rtc::IPAddress& server, const rtc::IPAddress& client);

 protected:
  void OnReadEvent(rtc::Socket* socket) override;

 private:
  struct udp_pcb* pcb_ = nullptr;
  bool dns_ = false;
  std::unordered_map<uint16_t, std::deque<DnsQueryRecord>> queries_;
};

}  // namespace proxyproto

#endif  // PROXYPROTO_UDPPROXYSOCKET_H_
