#include "datapath/packethandler.h"

#include "base/packetpoolmanager.h"
#include "base/statskeynames.h"
#include "base/timeutils.h"
#include "net/base/multiflowcodelqueue.h"
#include "packetfiltering/appblocker.h"
#include "packetfiltering/dnscache.h"
#include "proxyproto/proxycontroller.h"
#include "rtc/logging.h"
#include "rtc/physical_socket_server.h"
#include "rtc/socket_errors.h"
#include "rtc/time_utils.h"
#include "tun/tunmanager.h"
#include "webrtc/channel/kelvarontransportchannel.h"
#include "webrtc/connection/kelvaronconnection.h"
#include "webrtc/connection/ratecounter.h"

namespace kelvaron {

namespace {

bool HasNoTunnelNumbers(const Packet* packet) { return packet->GetFlow() == 0 && packet->GetSeqNum() == 0; }

}  // namespace

namespace {

// New flows are named from the DNS answers the packet filters saw.
class DnsCacheNames : public HostNameLookup {
 public:
  std::string HostNameOf(const rtc::IPAddress& address) override {
    return address.family() == AF_INET ? DnsCache::Instance().LookupV4(address)
                                       : DnsCache::Instance().LookupV6(address);
  }
};

}  // namespace

PacketHandler::PacketHandler() {
  static DnsCacheNames* const names = new DnsCacheNames();
  flow_manager_.SetHostNameLookup(names);
}

PacketHandler::~PacketHandler() {
  // The reader thread must not reach a half-destroyed handler.
  disconnect_all();
  if (channel_) KelvaronConnection::SetUncompressedLengthReader(nullptr);
  DropReadEvent();
  if (main_thread_) main_thread_->Clear(this);
}

void PacketHandler::SetMainThread(rtc::Thread* mainThread) {
  main_thread_ = mainThread;
  main_thread_->PostDelayed(rtc::Location("SetMainThread", __FILE__, __LINE__), 1000, this, MSG_PH_TICK);
  auto* ss = static_cast<rtc::PhysicalSocketServer*>(mainThread->socketserver());
  auto event = std::make_unique<rtc::EventDispatcher>(ss, [this] {
    {
      rtc::CritScope lock(&lock_);
      read_event_flag_ = false;
    }
    OnTunReadable();
  });
  std::unique_ptr<rtc::EventDispatcher> earlier;
  rtc::CritScope lock(&lock_);
  earlier = std::move(read_event_);
  read_event_ = std::move(event);
}

void PacketHandler::DropReadEvent() {
  std::unique_ptr<rtc::EventDispatcher> event;
  {
    rtc::CritScope lock(&lock_);
    event = std::move(read_event_);
  }
  // Destroyed outside the lock: it waits for a running callback, which takes
  // the lock.
  event.reset();
}

void PacketHandler::SignalReadEvent() {
  rtc::CritScope lock(&lock_);
  read_event_flag_ = true;
  if (read_event_) read_event_->Set();
}

FlowCodelQueue& PacketHandler::SetTunManager(std::shared_ptr<TunManager> tunManager) {
  tun_manager_ = std::move(tunManager);
  FlowCodelQueue& queue = tun_manager_->GetReadQueue();
  tun_manager_->SignalPacketsAvailable.connect(this, &PacketHandler::OnPacketsAvailable);
  queue.SignalPacketsAvailable.connect(this, &PacketHandler::OnPacketsAvailable);
  tun_manager_->SignalFlowPriority.connect(this, &PacketHandler::OnTunFlowPriority);
  flow_manager_.SignalPeerPriorityFlow.connect(this, &PacketHandler::OnFlowPriorityFound);
  flow_manager_.SignalFlowsClosed.connect(this, &PacketHandler::OnFlowsClosed);
  flow_manager_.SignalFlowIdle.connect(this, &PacketHandler::OnFlowIdle);
  flow_manager_.SignalStreamingActive.connect(this, &PacketHandler::OnStreamingTraffic);
  flow_manager_.SetReadQueue(&queue);
  return queue;
}

void PacketHandler::SetTransportChannel(std::shared_ptr<KelvaronTransportChannel> channel) {
  channel_ = std::move(channel);
  channel_->SignalIncomingPacket.connect(this, &PacketHandler::OnOutgoingPacket);
  channel_->SignalTransportUnblocked.connect(this, &PacketHandler::OnTransportUnblocked);
  channel_->SignalFlowsResumed.connect(this, &PacketHandler::OnFlowsResumed);
  channel_->SignalAggregationChanged.connect(this, &PacketHandler::OnAggregationSettings);
  channel_->SignalCompressionChanged.connect(this, &PacketHandler::OnCompressionSetting);
  channel_->SignalCompressionReset.connect(this, &PacketHandler::OnCompressionResetRequest);
  channel_->SignalFlowClosed.connect(this, &PacketHandler::OnFlowClosedByPeer);
  channel_->SignalQuantumChanged.connect(this, &PacketHandler::OnQuantumSettings);
  channel_->SignalCodelTarget.connect(this, &PacketHandler::OnCodelTarget);
  channel_->SignalAckDelay.connect(this, &PacketHandler::OnAckDelay);
  channel_->SetFlowManager(&flow_manager_);
  channel_->SetPacketOptimizer(&optimizer_);
  // The connections count a compressed packet's user bytes as it was before
  // compression; the optimiser knows what its headers lost.
  KelvaronConnection::SetUncompressedLengthReader(
      [this](Packet* packet) { return optimizer_.GetUnoptimizedLength(packet); });
  streaming_mode_.reset();
  streaming_mode_ = std::make_unique<StreamingModeManager>(channel_, &flow_manager_);
  streaming_mode_->LoadStats();
}

void PacketHandler::Start() { dns_watchdog_.SignalDnsStuck.connect(this, &PacketHandler::OnDnsStuck); }

void PacketHandler::Stop() {
  flow_manager_.Reset();
  if (main_thread_) main_thread_->Clear(this, MSG_PH_READ);
  ResetCounters();
  DropReadEvent();
  if (tun_manager_) {
    tun_manager_->SignalPacketsAvailable.disconnect(this);
    tun_manager_->SignalFlowPriority.disconnect(this);
    tun_manager_->GetReadQueue().SignalPacketsAvailable.disconnect(this);
    tun_manager_->ClearReadQueue();
  }
  if (main_thread_) main_thread_->Clear(this);
}

void PacketHandler::ResetFlows() {
  flow_manager_.Reset();
  if (main_thread_) main_thread_->Clear(this, MSG_PH_READ);
}

void PacketHandler::ResetCounters() {
  {
    rtc::CritScope lock(&lock_);
    incoming_packets_ = outgoing_packets_ = incoming_bytes_ = outgoing_bytes_ = 0;
    incoming_retries_ = dropped_outgoing_ = max_read_rounds_ = read_notifications_ = 0;
  }
  ClearStreamingStats();
  optimizer_.ResetCounters();
  dns_watchdog_.Reset();
}

void PacketHandler::AgeFlows(int seconds) {
  flow_manager_.AgeFlows(seconds);
  dns_watchdog_.Reset();
}

void PacketHandler::OnTransportUnblocked(bool force) {
  rtc::CritScope lock(&lock_);
  if (!transport_blocked_ && !force) return;
  transport_blocked_ = false;
  read_event_flag_ = true;
  if (read_event_) read_event_->Set();
}

void PacketHandler::TriggerRead() {
  rtc::CritScope lock(&lock_);
  if (transport_blocked_) return;
  read_event_flag_ = true;
  if (read_event_) read_event_->Set();
}

bool PacketHandler::PollTransportBlocked() {
  rtc::CritScope lock(&lock_);
  const bool blocked = blocked_since_poll_;
  blocked_since_poll_ = transport_blocked_;
  return blocked;
}

bool PacketHandler::TakePeerBlockedMark() {
  rtc::CritScope lock(&lock_);
  return std::exchange(peer_blocked_, false);
}

void PacketHandler::OnPacketsAvailable() {
  rtc::CritScope lock(&lock_);
  ++read_notifications_;
  if (!transport_blocked_ || PacketPoolManager::Instance().IsAnyPoolLow()) {
    read_event_flag_ = true;
    if (read_event_) read_event_->Set();
  }
}

void PacketHandler::OnTunReadable() {
  const bool transport_down = channel_ && channel_->IsActive() && !channel_->connected();
  if (!tun_manager_ || tun_manager_->state() != 2) {
    RTC_LOG(LS_INFO) << "Tun stream not open";
    return;
  }
  read_batch_.clear();
  const size_t byte_budget = channel_ ? channel_->GetMaxPacketSize() : kJumboMaxPayload;
  bool more = true;
  for (int round = 0; round < kMaxReadRounds && more; ++round) {
    if (tun_manager_->ReadPackets(read_batch_, &more, byte_budget, kReadPacketBudget, transport_down) &&
        !read_batch_.empty() && !OnIncomingPackets(read_batch_)) {
      more = false;
    }
    if (round == kMaxReadRounds - 1 && more) {
      {
        rtc::CritScope lock(&lock_);
        ++max_read_rounds_;
      }
      // The rest is read on a later turn of the main loop.
      TriggerRead();
    }
    read_batch_.clear();
  }
  tun_manager_->GetReadQueue().SignalDrainedFlows();
}

bool PacketHandler::IsDnsToAdapterServer(Packet* packet) {
  if (packet->IsCompressedOrAggregated() || !packet->IsDns()) return false;
  const std::string destination = packet->DstIp().ToString();
  if (packet->IsIPv4Packet()) return destination == tun_manager_->GetDnsServerV4();
  if (packet->IsIPv6Packet()) {
    rtc::IPAddress server;
    return rtc::IPFromString(tun_manager_->GetDnsServerV6(), &server) && server == packet->DstIp();
  }
  return false;
}

bool PacketHandler::OnIncomingPackets(PacketQueue& batch) {
  auto proxy = proxyproto::ProxyController::getInstance(false);
  if (proxy && proxy->GetProxyMode() == proxyproto::ProxyController::kProxyAll) {
    for (auto& packet : batch) proxy->PacketIn(packet.get());
    batch.clear();
    OnTransportUnblocked(false);
    return true;
  }
  if (!channel_ || !channel_->IsActive()) {
    OnTransportUnblocked(false);
    return true;
  }
  bool optimized = false;
  bool dns = false;
  while (!batch.empty()) {
    Packet* packet = batch.front().get();
    if (HasNoTunnelNumbers(packet)) {
      dns = IsDnsToAdapterServer(packet);
      const bool first_of_batch = !optimized && !packet->IsCompressedOrAggregated();
      PacketKind status;
      flow_manager_.AssignFlow(packet, packet->GetCachedFlowId(), first_of_batch ? &status : nullptr);
      if (packet->GetPayloadLength() == 0) {
        batch.pop_front();
        continue;
      }
      if (first_of_batch) {
        optimizer_.ProcessOutgoing(batch, status);
        optimized = true;
        if (batch.empty()) return true;
        packet = batch.front().get();
      }
    }

    {
      rtc::CritScope lock(&lock_);
      if (transport_blocked_) packet->SetFlag(Packet::TRANSPORT_BLOCKED, true);
    }
    const int result = channel_->SendPacket(packet);
    if (result == KelvaronTransportChannel::kSent) {
      {
        rtc::CritScope lock(&lock_);
        ++incoming_packets_;
        incoming_bytes_ += packet->GetPayloadLength();
      }
      flow_manager_.CountPacket(packet, 0, 0);
      if (dns) dns_watchdog_.DnsPacketSent();
      batch.pop_front();
      continue;
    }

    // Over every data limit: the rest is dropped.
    if (channel_->IsOverlimit()) return true;
    const int error = channel_->GetError();
    if (error != rtc::kSocketErrorWouldBlock) {
      RTC_LOG(LS_ERROR) << "Error writing packet to KelvaronTransportChannel " << rtc::SocketErrorText(error) << "("
                        << error << ")";
    }
    for (auto& queued : batch) {
      if (HasNoTunnelNumbers(queued.get())) break;
      queued->SetFlow(0);
      queued->SetSeqNum(0);
      flow_manager_.OnFlowPacketDropped(queued->GetCachedFlowId());
    }
    const bool flow_must_wait = result == KelvaronTransportChannel::kFlowMustWait;
    if (!flow_must_wait) packet->SetFlag(Packet::TRANSPORT_BLOCKED, true);
    tun_manager_->GetReadQueue().RequeuePackets(batch, flow_must_wait);
    batch.clear();
    // The channel names the flow again through SignalFlowsResumed.
    if (flow_must_wait) return true;
    {
      rtc::CritScope lock(&lock_);
      transport_blocked_ = true;
      blocked_since_poll_ = true;
    }
    tun_manager_->GetReadQueue().SetTransportBlocked();
    return false;
  }
  return true;
}

void PacketHandler::OnOutgoingPacket(Packet* packet, int* error) {
  // The delivered packet may be replaced by its parts in the list.
  PacketRef delivered(packet);
  const bool compressed = packet->HasFlag(Packet::COMPRESSED_PACKET);
  receive_list_.clear();
  receive_list_.push_back(delivered);
  optimizer_.ProcessIncoming(receive_list_, [this](uint16_t flowNumber) {
    if (channel_) channel_->SendHeaderCompressionResetMessage(flowNumber);
  });
  for (auto& part : receive_list_) {
    if (!part || part->GetPayloadLength() == 0 || part->IsCompressedOrAggregated()) {
      rtc::CritScope lock(&lock_);
      ++dropped_outgoing_;
      continue;
    }
    if (part->IsDns()) dns_watchdog_.Reset();
    flow_manager_.ReceivedOnFlow(part.get(), compressed);
    // A part the blocker refuses is lost alone: its siblings are still
    // written.
    WriteToTun(part.get(), error);
  }
  {
    rtc::CritScope lock(&lock_);
    ++outgoing_packets_;
    outgoing_bytes_ += packet->GetPayloadLength();
    if (packet->HasFlag(Packet::TRANSPORT_BLOCKED)) peer_blocked_ = true;
  }
  flow_manager_.CountPacket(packet, 1, 0);
  receive_list_.clear();
}

bool PacketHandler::WriteToTun(Packet* packet, int* error) {
  if (packet->GetPayloadLength() == 0) return true;
  if (tun_manager_ && tun_manager_->state() == 2) return tun_manager_->WriteAllowedPacket(packet, error);
  RTC_LOG(LS_ERROR) << "Tun Manager not open, dropping packet";
  if (error) *error = rtc::kSocketErrorNotConnected;
  return true;
}

void PacketHandler::OnTunFlowPriority(uint64_t flowId, bool userPriority) {
  flow_manager_.SetFlowPriority(flowId, userPriority);
}

void PacketHandler::OnFlowPriorityFound(uint64_t flowId) {
  if (tun_manager_) tun_manager_->GetReadQueue().SetFlowPriority(flowId, true);
}

void PacketHandler::OnFlowsClosed(const std::vector<FlowSummary>& flows) {
  for (const auto& flow : flows) {
    if (channel_) channel_->RemoveFlow(flow.flowNumber);
    optimizer_.OnConnectionRemoved(flow.flowNumber, flow.flowId);
    if (tun_manager_) tun_manager_->GetReadQueue().RemoveFlow(flow.flowId);
  }
  packetfiltering::AppBlocker::Get().RemoveFlows(flows);
}

void PacketHandler::OnFlowIdle(uint16_t flowNumber, uint64_t flowId) {
  if (HeaderCompressor* compressor = optimizer_.header_compressor()) compressor->ResetFlow(flowId);
}

void PacketHandler::OnFlowsResumed(const std::vector<uint64_t>& flowIds) {
  if (tun_manager_) {
    for (uint64_t id : flowIds) tun_manager_->GetReadQueue().ResumeFlow(id);
  }
  SignalReadEvent();
}

void PacketHandler::OnAggregationSettings(bool enabled, uint16_t maxSize) {
  optimizer_.setGlobalAggregationEnabled(enabled, maxSize);
}

void PacketHandler::OnCompressionSetting(bool enabled) {
  optimizer_.setGlobalCompressionEnabled(enabled);
  if (!enabled) {
    flow_manager_.Reset();
    if (main_thread_) main_thread_->Clear(this, MSG_PH_READ);
  }
}

void PacketHandler::OnCompressionResetRequest(uint16_t flowNumber) {
  RTC_LOG(LS_INFO) << "Resetting compression state for flow num " << flowNumber;
  optimizer_.OnConnectionRemoved(flowNumber, 0);
}

void PacketHandler::OnFlowClosedByPeer(uint16_t flowNumber) {
  if (auto flow_id = flow_manager_.CloseFlowByNumber(flowNumber)) {
    if (tun_manager_) tun_manager_->GetReadQueue().RemoveFlow(*flow_id);
  }
}

void PacketHandler::OnQuantumSettings(uint64_t rate, int max) {
  if (tun_manager_) tun_manager_->SetQuantum(rate, max);
}

void PacketHandler::OnCodelTarget(int ms) {
  if (tun_manager_) tun_manager_->GetReadQueue().SetCodelTarget(ms);
}

void PacketHandler::OnAckDelay(int ms) {
  if (tun_manager_ && tun_manager_->ack_delay_ms() != ms) {
    RTC_LOG(LS_INFO) << "Acknowledgements held back " << ms << " ms for the links' spread of delays";
    tun_manager_->SetAckDelay(ms);
  }
}

void PacketHandler::OnMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_PH_READ:
      SignalReadEvent();
      break;
    case MSG_PH_TICK:
      main_thread_->PostDelayed(RTC_FROM_HERE, static_cast<int>(tick_interval_ * 1000), this, MSG_PH_TICK);
      // One tick for every global rate counter, so the rates read together
      // (connections, channel) cover the same second.
      GlobalRateCounter::TickAll(static_cast<uint32_t>(NowMonotonicMillis()));
      if (tun_manager_ && tun_manager_->state() == 2) {
        uint64_t in, out;
        {
          rtc::CritScope lock(&lock_);
          in = incoming_packets_;
          out = outgoing_packets_;
        }
        dns_watchdog_.UpdateTraffic(in, out);
        flow_manager_.UpdateFlows(static_cast<int>(tick_interval_));
        TriggerRead();
      }
      break;
    case MSG_PH_FLOW_APP_NAMES:
      if (auto* data = dynamic_cast<FlowNamesMessageData*>(msg->pdata))
        flow_manager_.SetFlowAppNames(data->flowId, data->parsedName, data->name);
      break;
    case MSG_PH_FLOW_NAME:
      if (auto* data = dynamic_cast<FlowNamesMessageData*>(msg->pdata)) flow_manager_.SetFlowName(data->flowId, data->name);
      break;
    default:
      RTC_LOG(LS_ERROR) << "PacketHandler unknown message id " << msg->message_id;
      break;
  }
}

void PacketHandler::LogStats() {
  RTC_LOG(LS_INFO) << "-----Packet Handler Stats-----";
  {
    rtc::CritScope lock(&lock_);
    RTC_LOG(LS_INFO) << "Incoming packets: " << incoming_packets_ << ", Outgoing packets: " << outgoing_packets_
                     << ", Incoming retries: " << incoming_retries_;
    RTC_LOG(LS_INFO) << "Incoming bytes: " << incoming_bytes_ << ", Outgoing bytes: " << outgoing_bytes_
                     << ", Dropped outgoing: " << dropped_outgoing_;
    RTC_LOG(LS_INFO) << "Transport blocked: " << transport_blocked_;
    RTC_LOG(LS_INFO) << "Count tun read: " << read_notifications_ << ", Count max seq read: " << max_read_rounds_;
  }
  PacketPoolManager::Instance().LogStats();
  optimizer_.LogPacketOptimizationStats();
  RTC_LOG(LS_INFO) << "--------------------";
}

void PacketHandler::StatsToJson(Json::Value& json) {
  Json::Value stats(Json::objectValue);
  {
    rtc::CritScope lock(&lock_);
    stats[kStatsKeys.packets_in] = Json::UInt64(incoming_packets_);
    stats[kStatsKeys.packets_out] = Json::UInt64(outgoing_packets_);
    stats[kStatsKeys.bytes_in] = Json::UInt64(incoming_bytes_);
    stats[kStatsKeys.bytes_out] = Json::UInt64(outgoing_bytes_);
    stats["retries"] = Json::UInt64(incoming_retries_);
    stats["dropped_out"] = Json::UInt64(dropped_outgoing_);
  }
  json["packet_handler"] = stats;
  json[kStatsKeys.dscp] = Json::Value(Json::arrayValue);
  flow_manager_.DscpStatsToJson(&json[kStatsKeys.dscp]);
}

void PacketHandler::GetStreamingStatsJson(Json::Value& json) {
  json = streaming_mode_ ? streaming_mode_->GetStatsJson() : DefaultStreamingStatsJson();
}

void PacketHandler::GetStreamsJson(Json::Value& json, int which) {
  json = streaming_mode_ ? streaming_mode_->GetStreamsJson(which != 0) : Json::Value();
}

}  // namespace kelvaron
