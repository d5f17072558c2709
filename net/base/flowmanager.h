#ifndef NET_BASE_FLOWMANAGER_H_
#define NET_BASE_FLOWMANAGER_H_

#include <json/json.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/packet.h"
#include "base/packetkind.h"
#include "packetfiltering/flowkey.h"
#include "rtc/sigslot.h"

namespace kelvaron {

class FlowCodelQueue;

// A flow that ended: what the channel, the decompressor, the read queue and
// the application blocker forget.
struct FinishedFlow {
  uint16_t flowNumber = 0;
  uint64_t flowId = 0;
  packetfiltering::FlowKey key;
};

// Gives every packet read from the adapter its tunnel flow number and its
// per-flow sequence number, and keeps the flows' names and priorities.
//
// This manager numbers flows (the first packet of a flow carries
// FLOW_START) and keeps numbers contiguous when sent packets are taken
// back; it counts no rates and ages no flows, so it never finishes one on
// its own and decides no compression or aggregation.
//
// Threads: the main thread only.
class FlowManager {
 public:
  FlowManager() = default;
  FlowManager(const FlowManager&) = delete;
  FlowManager& operator=(const FlowManager&) = delete;

  void SetReadQueue(FlowCodelQueue* queue) { read_queue_ = queue; }
  void Reset();
  // Writes Flow and Seq Num into the tunnel header; |status|, when given,
  // receives the optimisation decision for the batch this packet leads.
  void AssignFlow(Packet* packet, uint64_t flowId, PacketKind* status);
  void CountPacket(Packet* packet, int direction, int level) {}
  // A numbered packet was taken back unsent: its number is given again.
  void OnFlowPacketDropped(uint64_t flowId);
  void ReceivedOnFlow(Packet* packet, bool wasCompressed) {}
  void SetFlowPriority(uint64_t flowId, bool userPriority);
  std::optional<uint64_t> CloseFlowByNumber(uint16_t flowNumber);
  void SetFlowAppNames(uint64_t flowId, const std::string& parsedName, const std::string& name);
  void SetFlowName(uint64_t flowId, const std::string& name);
  void AgeFlows(int seconds) {}
  void UpdateFlows(int tickSeconds) {}
  void DscpStatsToJson(Json::Value* array) {}

  sigslot::signal<const std::vector<FinishedFlow>&> SignalFlowsRemoved;
  sigslot::signal<uint64_t> SignalFlowHeaderReset;
  sigslot::signal<uint64_t> SignalFlowPriority;
  sigslot::signal<bool> SignalStreamingTraffic;

  // For tests and logs.
  size_t flow_count() const { return flows_.size(); }
  const std::string* FlowName(uint64_t flowId) const;

 private:
  struct Flow {
    uint16_t number = 0;
    uint16_t next_seq = 0;
    bool priority = false;
    std::string name;
  };
  uint16_t NextFlowNumber();

  FlowCodelQueue* read_queue_ = nullptr;
  std::unordered_map<uint64_t, Flow> flows_;
  std::unordered_map<uint16_t, uint64_t> by_number_;
  uint16_t last_number_ = 0;
};

}  // namespace kelvaron

#endif  // NET_BASE_FLOWMANAGER_H_
