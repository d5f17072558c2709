#ifndef WEBRTC_KELVARONTRANSPORTCHANNEL_H_
#define WEBRTC_KELVARONTRANSPORTCHANNEL_H_

#include <cstddef>
#include <cstdint>
#include <set>

#include "rtc/sigslot.h"
#include "webrtc/connectionchooser.h"

namespace kelvaron {

class FlowManager;
class Packet;
class PacketOptimizer;
struct StreamingSaveCounters;

// The bonded tunnel as the packet handler uses it: the send path takes the
// packets read from the adapter, SignalIncomingPacket delivers the packets
// that came through the tunnel, and the other signals steer the adapter
// path. An inactive channel (this class as it stands) refuses nothing
// because nothing is sent to it.
//
// Threads: the main thread only.
class KelvaronTransportChannel : public sigslot::has_slots<> {
 public:
  // SendPacket results.
  static constexpr int kSent = 0;
  static constexpr int kFailed = -1;
  static constexpr int kFlowMustWait = -2;
  static constexpr int kNoConnection = -3;

  KelvaronTransportChannel() = default;
  ~KelvaronTransportChannel() override = default;
  KelvaronTransportChannel(const KelvaronTransportChannel&) = delete;
  KelvaronTransportChannel& operator=(const KelvaronTransportChannel&) = delete;

  // A session was started with Connect and not Reset since.
  virtual bool IsActive() const { return active_; }
  // At least one connection is usable.
  bool connected() const { return connected_; }
  // The largest tunnel packet payload the channel sends now.
  virtual size_t GetMaxPacketSize() const { return quantum_size_; }
  virtual int SendPacket(Packet* packet) { return kNoConnection; }
  // All connections are over their data limits.
  virtual bool IsOverlimit() const { return false; }
  // The socket error of the last refused send (Windows numbering).
  virtual int GetError() const { return 0; }
  virtual void RemoveFlow(uint16_t flowNumber) {}
  // In-band message type 45: the peer's compressor starts the flow over.
  virtual void SendHeaderCompressionResetMessage(uint16_t flowNumber) {}
  virtual void SetFlowManager(FlowManager* flowManager) { flow_manager_ = flowManager; }
  virtual void SetPacketOptimizer(PacketOptimizer* optimizer) { packet_optimizer_ = optimizer; }

  // What the streaming mode reads once a second.
  virtual ConnectionChooser* GetConnectionChooser() { return nullptr; }
  // The largest loss (percent) over the usable connections.
  virtual double GetMaxLoss() const { return 0; }
  // An "always" connection has a round trip above 300 ms.
  virtual bool HasHighLatency() const { return false; }
  // The largest send bandwidth estimate of a connection, Mbps.
  virtual double GetMaxSendBandwidthEstimate() const { return 0; }
  // In speed mode with two or more connections that all have estimates,
  // whether their sum reaches |mbps|.
  virtual bool HasCombinedSendBandwidth(double mbps) const { return false; }
  virtual int GetNumConnections() const { return 0; }
  virtual uint32_t GetConnectionFailovers() const { return 0; }
  // Copies the streaming mode's five save counters into the current
  // session's tunnel statistics.
  virtual void SetStreamingStats(const StreamingSaveCounters& counters) {}

  sigslot::signal<Packet*, int*> SignalIncomingPacket;
  sigslot::signal<bool> SignalTransportUnblocked;
  sigslot::signal<const std::set<uint64_t>&> SignalFlowsResumed;
  sigslot::signal<bool, uint16_t> SignalAggregationChanged;
  sigslot::signal<bool> SignalCompressionChanged;
  sigslot::signal<uint16_t> SignalCompressionReset;
  sigslot::signal<uint16_t> SignalFlowClosed;
  sigslot::signal<uint64_t, int> SignalQuantumChanged;
  sigslot::signal<int> SignalCodelTarget;
  // On each connection-state update: the idle level (0 while user traffic
  // flows, rising while the tunnel stays idle) when the streaming chooser is
  // in use, else the stop signal.
  sigslot::signal<int> SignalStreamingIdleLevel;
  sigslot::signal<> SignalStreamingStopped;

 protected:
  bool active_ = false;
  bool connected_ = false;
  // The tunnel MTU until the connections report theirs.
  size_t quantum_size_ = 1280;
  FlowManager* flow_manager_ = nullptr;
  PacketOptimizer* packet_optimizer_ = nullptr;
};

}  // namespace kelvaron

#endif  // WEBRTC_KELVARONTRANSPORTCHANNEL_H_
