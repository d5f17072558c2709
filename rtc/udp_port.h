#ifndef RTC_UDP_PORT_H_
#define RTC_UDP_PORT_H_

#include <memory>

#include "rtc/port.h"

namespace cricket {

// A port with one UDP socket bound to its network's best address; every
// connection of the port shares that socket.
// Thread: as Port.
class UDPPort : public Port {
 public:
  // A port whose socket is ready, or nullptr when it cannot be made.
  static std::unique_ptr<UDPPort> Create(rtc::Thread* thread, rtc::PacketSocketFactory* factory,
                                         const rtc::Network* network, uint16_t min_port, uint16_t max_port,
                                         const std::string& username, const std::string& password);

  UDPPort(rtc::Thread* thread, rtc::PacketSocketFactory* factory, const rtc::Network* network, uint16_t min_port,
          uint16_t max_port, const std::string& username, const std::string& password);
  ~UDPPort() override;

  // Makes the socket; false when that fails.
  bool Init();

  bool SupportsProtocol(const std::string& protocol) const override;
  void PrepareAddress() override;
  Connection* CreateConnection(const Candidate& remote_candidate, CandidateOrigin origin) override;
  int SetOption(rtc::Socket::Option option, int value) override;
  int GetOption(rtc::Socket::Option option, int* value) override;
  int GetError() override { return error_; }
  ProtocolType GetProtocol() const override { return PROTO_UDP; }
  int SendTo(const void* data, size_t size, const rtc::SocketAddress& address, const rtc::PacketOptions& options,
             bool payload) override;
  int GetNetworkSocket() const override;

  rtc::AsyncPacketSocket* socket() const { return socket_.get(); }

 private:
  void OnReadPacket(rtc::AsyncPacketSocket* socket, const char* data, size_t size,
                    const rtc::SocketAddress& remote_address, const int64_t& packet_time_us);

  std::unique_ptr<rtc::AsyncPacketSocket> socket_;
  int error_ = 0;
};

}  // namespace cricket

#endif  // RTC_UDP_PORT_H_
