#include "net/base/flowmanager.h"

namespace kelvaron {

void FlowManager::Reset() {
  flows_.clear();
  by_number_.clear();
}

uint16_t FlowManager::NextFlowNumber() {
  // Numbers 1..65535 in turn, skipping those in use (0 means "no flow").
  for (int tries = 0; tries < 65535; ++tries) {
    last_number_ = static_cast<uint16_t>(last_number_ == 65535 ? 1 : last_number_ + 1);
    if (!by_number_.count(last_number_)) return last_number_;
  }
  return 0;
}

void FlowManager::AssignFlow(Packet* packet, uint64_t flowId, PacketKind* status) {
  auto it = flows_.find(flowId);
  if (it == flows_.end()) {
    Flow flow;
    flow.number = NextFlowNumber();
    by_number_[flow.number] = flowId;
    it = flows_.emplace(flowId, flow).first;
  }
  Flow& flow = it->second;
  packet->SetFlag(Packet::FLOW_START, flow.next_seq == 0);
  packet->SetFlow(flow.number);
  packet->SetSeqNum(flow.next_seq++);
  if (status) *status = PacketKind();
}

void FlowManager::OnFlowPacketDropped(uint64_t flowId) {
  auto it = flows_.find(flowId);
  if (it != flows_.end() && it->second.next_seq > 0) --it->second.next_seq;
}

void FlowManager::SetFlowPriority(uint64_t flowId, bool userPriority) {
  auto it = flows_.find(flowId);
  if (it != flows_.end()) it->second.priority = true;
}

std::optional<uint64_t> FlowManager::CloseFlowByNumber(uint16_t flowNumber) {
  auto it = by_number_.find(flowNumber);
  if (it == by_number_.end()) return std::nullopt;
  const uint64_t id = it->second;
  by_number_.erase(it);
  flows_.erase(id);
  return id;
}

void FlowManager::SetFlowAppNames(uint64_t flowId, const std::string& parsedName, const std::string& name) {
  auto it = flows_.find(flowId);
  if (it != flows_.end()) it->second.name = parsedName.empty() ? name : parsedName;
}

void FlowManager::SetFlowName(uint64_t flowId, const std::string& name) {
  auto it = flows_.find(flowId);
  if (it != flows_.end()) it->second.name = name;
}

const std::string* FlowManager::FlowName(uint64_t flowId) const {
  auto it = flows_.find(flowId);
  return it == flows_.end() ? nullptr : &it->second.name;
}

}  // namespace kelvaron
