#ifndef TESTS_SUPPORT_LOOPBACKCHANNEL_H_
#define TESTS_SUPPORT_LOOPBACKCHANNEL_H_

#include <cstring>
#include <utility>

#include "base/ipchecksum.h"
#include "base/packet.h"
#include "base/packetpoolmanager.h"
#include "rtc/thread.h"
#include "webrtc/channel/kelvarontransportchannel.h"

namespace kelvaron::testing {

// A stand-in for the bonded tunnel whose far end answers everything at once:
// an ICMP or ICMPv6 echo request comes back as the echo reply, any other
// packet with its addresses and ports swapped. Delivery is posted to the
// sending thread, as the real receive path delivers on a later turn.
//
// Threads: the main thread, like the channel.
class LoopbackChannel : public KelvaronTransportChannel {
 public:
  explicit LoopbackChannel(size_t maxPacketSize = 1500) {
    active_ = true;
    connected_ = true;
    quantum_size_ = maxPacketSize;
  }

  int SendPacket(Packet* packet) override {
    if (refuse_with != kSent) return refuse_with;
    ++sent;
    const size_t length = packet->GetPayloadLength();
    PacketRef reply(PacketPoolManager::Instance().GetPacket(length));
    if (!reply) return kFailed;
    std::memcpy(reply->GetPayload(), packet->GetPayload(), length);
    reply->SetPayloadLength(length);
    Reflect(reply->GetPayload(), length);
    rtc::Thread::Current()->PostTask([this, reply = std::move(reply)] {
      int error = 0;
      SignalIncomingPacket(reply.get(), &error);
    });
    return kSent;
  }
  int GetError() const override { return refuse_with == kSent ? 0 : error; }

  void SetConnected(bool connected) { connected_ = connected; }
  void SetActive(bool active) { active_ = active; }

  int refuse_with = kSent;
  int error = 10035;
  size_t sent = 0;

  // Turns an IP packet into the far end's answer to it.
  static void Reflect(uint8_t* ip, size_t length) {
    if (length < 20) return;
    const bool v6 = (ip[0] >> 4) == 6;
    const size_t header = v6 ? 40 : static_cast<size_t>(ip[0] & 0x0F) * 4;
    if (length < header + 8) return;
    const size_t address = v6 ? 16 : 4;
    uint8_t* src = ip + (v6 ? 8 : 12);
    uint8_t* dst = src + address;
    std::swap_ranges(src, src + address, dst);
    const uint8_t protocol = v6 ? ip[6] : ip[9];
    uint8_t* transport = ip + header;
    if ((protocol == 1 && transport[0] == 8) || (protocol == 58 && transport[0] == 128)) {
      transport[0] = protocol == 1 ? 0 : 129;
      if (v6) {
        UpdateIcmpv6Checksum(ip, transport, length);
      } else {
        UpdateIcmpChecksum(ip, transport, length);
      }
    } else if ((protocol == 6 || protocol == 17) && (v6 || ((ip[6] & 0x1F) == 0 && ip[7] == 0))) {
      // Ports only in a packet that starts its datagram.
      std::swap_ranges(transport, transport + 2, transport + 2);
    }
  }
};

}  // namespace kelvaron::testing

#endif  // TESTS_SUPPORT_LOOPBACKCHANNEL_H_
