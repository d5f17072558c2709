#ifndef PROXYPROTO_TCPPROXYSOCKET_H_
#define PROXYPROTO_TCPPROXYSOCKET_H_

#include <cstdint>
#include <string>
#include <vector>

#include "proxyproto/proxysocket.h"

struct tcp_pcb;

namespace proxyproto {

// One application TCP connection carried outside the tunnel: the stack's
// endpoint (which plays the destination towards the application) joined to
// an outside connection to the real destination. The stack's SYN+ACK is
// held until the outside connection is up; bytes the outside cannot take
// yet wait in a pending buffer, and the stack's receive window reopens only
// by bytes that really left, so a slow destination slows the application.
//
// Threads: the proxy thread, like the stack.
class TcpProxySocket : public ProxySocket {
 public:
  // The pending buffer's limit for new blocks.
  static constexpr size_t kPendingLimit = 0xFFFF;
  // A hook the TCP proxy installs: the outside connection is up, |packet|
  // (the held SYN+ACK, may be empty) may go to the application.
  using ConnectedHook = void (*)(TcpProxySocket* socket, const std::vector<uint8_t>& packet);
  static void SetConnectedHook(ConnectedHook hook);

  TcpProxySocket(const rtc::IPAddress& destination, int destinationPort, uint16_t applicationPort, uint64_t key);
  ~TcpProxySocket() override;

  bool Connect() override;
  void Close(bool closeStackSide) override;
  // The length when the block is taken (sent or kept), 0 for an empty one,
  // -1 when it cannot be taken now and nothing of it left (the stack offers
  // it again), -2 when there is no stack endpoint or outside socket.
  int Send(const uint8_t* data, size_t length) override;
  std::string ToString() const override;
  // As Send, but on a connected flow the block only joins the pending
  // buffer; TryFlush sends it later.
  int Queue(const uint8_t* data, size_t length);

  void SetPcb(struct tcp_pcb* pcb);
  struct tcp_pcb* GetPcb() const { return pcb_; }
  void HoldPacket(std::vector<uint8_t> packet) { held_ = std::move(packet); }
  const rtc::IPAddress& GetDestination() const { return destination_; }
  bool IsEstablished() const;
  uint64_t GetExternalKey() const { return external_key_; }

  void TryFlush();
  int FlushPending();
  bool AppendPending(const uint8_t* data, size_t length);
  size_t pending() const { return pending_.size(); }
  // The stack sent bytes the application acknowledged: room for more.
  void OnStackSent();
  // The application closed its side: close now when nothing waits for the
  // destination (true), else once the waiting bytes have left.
  bool CloseWhenFlushed();

 protected:
  void OnReadEvent(rtc::Socket* socket) override;
  void OnWriteEvent(rtc::Socket* socket) override;
  void OnConnectEvent(rtc::Socket* socket) override;

 private:
  // Reopens the stack's receive window by bytes that left.
  void Recved(size_t bytes);
  // Writes what waits for the application into the stack; false when it
  // could not take all of it.
  bool FlushToStack();

  struct tcp_pcb* pcb_ = nullptr;
  std::vector<uint8_t> pending_;
  // Bytes read from the destination that the stack could not take yet.
  std::vector<uint8_t> to_stack_;
  rtc::IPAddress destination_;
  int destination_port_ = 0;
  uint64_t external_key_ = 0;
  std::vector<uint8_t> held_;
  bool reads_paused_ = false;
  bool close_when_flushed_ = false;
};

}  // namespace proxyproto

#endif  // PROXYPROTO_TCPPROXYSOCKET_H_
