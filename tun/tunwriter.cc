#include "tun/tunwriter.h"

#include <algorithm>
#include <cstring>

#include "base/packetinspection.h"
#include "rtc/logging.h"
#include "rtc/socket_errors.h"
#include "rtc/thread.h"
#include "rtc/time_utils.h"

namespace kelvaron {

namespace {
// An entry's due time once it has been through the hold: written as it comes.
constexpr int64_t kPassed = -1;
}  // namespace

TunWriter::~TunWriter() = default;

void TunWriter::WakeLocked() {
  signalled_ = true;
  if (event_) event_->Set();
}

bool TunWriter::QueuePacket(Packet* packet, int* error) {
  rtc::CritScope lock(&lock_);
  const bool was_empty = queue_.empty();
  WriteEntry entry;
  entry.packet = PacketRef(packet);
  entry.length = packet->GetPayloadLength();
  queue_.push_back(std::move(entry));
  ++packets_queued_;
  bytes_queued_ += packet->GetPayloadLength();
  if (was_empty || (packets_queued_ % kWakeEveryPackets == 0 && queue_.size() >= kWakeEveryPackets)) WakeLocked();
  if (error) *error = 0;
  return true;
}

bool TunWriter::QueueBuffer(void* context, const uint8_t* bytes, size_t length, int* error) {
  rtc::CritScope lock(&lock_);
  const bool was_empty = queue_.empty();
  WriteEntry entry;
  entry.bytes.reset(new uint8_t[length ? length : 1]);
  if (length) std::memcpy(entry.bytes.get(), bytes, length);
  entry.length = length;
  entry.context = context;
  queue_.push_back(std::move(entry));
  ++packets_queued_;
  bytes_queued_ += length;
  if (was_empty || (packets_queued_ % kWakeEveryPackets == 0 && queue_.size() >= kWakeEveryPackets)) WakeLocked();
  if (error) *error = 0;
  return true;
}

void TunWriter::Start() {
  auto* ss = static_cast<rtc::PhysicalSocketServer*>(rtc::Thread::Current()->socketserver());
  auto event = std::make_unique<rtc::EventDispatcher>(ss, [this] {
    {
      rtc::CritScope lock(&lock_);
      signalled_ = false;
    }
    Run();
  });
  std::unique_ptr<rtc::EventDispatcher> earlier;
  {
    rtc::CritScope lock(&lock_);
    last_write_time_ = 0;
    bytes_queued_ = packets_queued_ = bytes_written_ = packets_written_ = 0;
    earlier = std::move(event_);
    event_ = std::move(event);
    held_token_ = std::make_shared<int>(0);
    // Entries queued before the writer ran are written now.
    if (!queue_.empty()) WakeLocked();
  }
  RTC_LOG(LS_INFO) << "TunWriter started";
}

void TunWriter::Stop() {
  std::unique_ptr<rtc::EventDispatcher> event;
  {
    rtc::CritScope lock(&lock_);
    if (!event_) return;
    event = std::move(event_);
    last_write_time_ = 0;
    bytes_queued_ = packets_queued_ = bytes_written_ = packets_written_ = 0;
  }
  // The adapter is going: what was held goes with it.
  held_token_.reset();
  held_.clear();
  held_flows_.clear();
  held_wake_posted_ = false;
  RTC_LOG(LS_INFO) << "TunWriter stopped";
  // Removing it from the loop waits for a callback still running.
  event.reset();
}

void TunWriter::Run() {
  // The whole queue in one lock: the callers that queue packets meanwhile
  // are not held up once per packet written.
  std::deque<WriteEntry> batch;
  {
    rtc::CritScope lock(&lock_);
    batch.swap(queue_);
  }
  if (!held_.empty() || ack_delay_ms() > 0) HoldAcknowledgements(&batch, rtc::TimeMillis());
  uint64_t packets = 0, bytes = 0, drops = 0;
  bool ring_full = false;
  auto entry = batch.begin();
  for (; entry != batch.end(); ++entry) {
    int error = 0;
    bool written = true;
    size_t taken = 1;
    if (entry->packet) {
      written = WritePacketRun(entry, batch.end(), &taken, &error);
    } else if (entry->bytes && entry->length > 0) {
      written = WriteBuffer(entry->context, entry->bytes.get(), entry->length, &error);
    }
    if (written) {
      packets += taken;
      for (size_t i = 0; i < taken; ++i) bytes += entry[static_cast<ptrdiff_t>(i)].length;
      entry += static_cast<ptrdiff_t>(taken - 1);
      ring_full = false;
      continue;
    }
    // The adapter takes no more now: the rest goes back, in order, ahead of
    // what was queued meanwhile, for the next turn.
    if (rtc::IsBlockingError(error)) break;
    if (error == kErrorBufferOverflow) {
      drops += taken;
      entry += static_cast<ptrdiff_t>(taken - 1);
      ring_full = true;
      continue;
    }
    RTC_LOG(LS_ERROR) << "Failed to write packet to TUN, error = " << rtc::SocketErrorText(error) << "(" << error
                      << ")";
    entry += static_cast<ptrdiff_t>(taken - 1);
  }
  rtc::CritScope lock(&lock_);
  packets_written_ += packets;
  bytes_written_ += bytes;
  if (drops) {
    ring_full_drops_ += drops;
    // Once per episode, so a long stall does not flood the log.
    if (!ring_full_reported_) {
      RTC_LOG(LS_WARNING) << "TUN send ring full, dropping packets (" << ring_full_drops_ << " dropped so far)";
    }
  }
  if (packets || drops) ring_full_reported_ = ring_full;
  queue_.insert(queue_.begin(), std::make_move_iterator(entry), std::make_move_iterator(batch.end()));
  last_write_time_ = rtc::TimeMillis();
  if (!queue_.empty()) WakeLocked();
}

int64_t TunWriter::DueTime(const WriteEntry& entry, int delay_ms, int64_t now_ms) const {
  if (!entry.packet || entry.due_ms == kPassed) return kPassed;
  // An acknowledgement waits its delay, never going before one held earlier
  // (the delay may have shrunk); another packet of a flow with
  // acknowledgements held goes behind them, due with the last.
  if (delay_ms > 0 && IsTcpAcknowledgementOnlyHeader(entry.packet->GetPayload(), entry.packet->GetPayloadLength())) {
    return std::max(now_ms + delay_ms, last_due_ms_);
  }
  return held_flows_.count(entry.packet->GetCachedFlowId()) != 0 ? last_due_ms_ : kPassed;
}

void TunWriter::HoldAcknowledgements(std::deque<WriteEntry>* batch, int64_t now_ms) {
  const int delay = ack_delay_ms();
  // The common turn, a download's data with nothing held or due: the batch
  // is written as it is, without being copied.
  if (held_.empty() || held_.front().due_ms > now_ms) {
    auto first = std::find_if(batch->begin(), batch->end(),
                              [&](const WriteEntry& entry) { return DueTime(entry, delay, now_ms) != kPassed; });
    for (auto entry = batch->begin(); entry != first; ++entry) entry->due_ms = kPassed;
    if (first == batch->end()) {
      WakeForHeld(now_ms);
      return;
    }
  }
  std::deque<WriteEntry> ready;
  auto release_front = [&] {
    WriteEntry& entry = held_.front();
    const uint64_t flow = entry.packet->GetCachedFlowId();
    if (--held_flows_[flow] == 0) held_flows_.erase(flow);
    entry.due_ms = kPassed;
    ready.push_back(std::move(entry));
    held_.pop_front();
  };
  while (!held_.empty() && held_.front().due_ms <= now_ms) release_front();
  for (WriteEntry& entry : *batch) {
    const int64_t due = DueTime(entry, delay, now_ms);
    if (due != kPassed) {
      entry.due_ms = last_due_ms_ = due;
      ++held_flows_[entry.packet->GetCachedFlowId()];
      held_.push_back(std::move(entry));
      if (held_.size() > kMaxHeldEntries) release_front();
      continue;
    }
    // Back in the queue when the adapter takes no more, it is not held again.
    entry.due_ms = kPassed;
    ready.push_back(std::move(entry));
  }
  batch->swap(ready);
  WakeForHeld(now_ms);
}

void TunWriter::WakeForHeld(int64_t now_ms) {
  if (held_.empty() || held_wake_posted_ || !held_token_) return;
  rtc::Thread* thread = rtc::Thread::Current();
  if (!thread) return;
  held_wake_posted_ = true;
  std::weak_ptr<int> token = held_token_;
  thread->PostDelayedTask(
      [this, token] {
        if (token.expired()) return;
        held_wake_posted_ = false;
        Run();
      },
      static_cast<int>(std::max<int64_t>(1, held_.front().due_ms - now_ms)));
}

void TunWriter::LogStats() {
  rtc::CritScope lock(&lock_);
  RTC_LOG(LS_INFO) << "-----Tun Writer-----";
  RTC_LOG(LS_INFO) << "Packets queued: " << packets_queued_ << ", Bytes queued: " << bytes_queued_;
  RTC_LOG(LS_INFO) << "Packets written: " << packets_written_ << ", Bytes written: " << bytes_written_;
  RTC_LOG(LS_INFO) << "Write queue size: " << queue_.size()
                   << ", Last write time: " << (rtc::TimeMillis() - last_write_time_) << " ms ago";
  if (ring_full_drops_) RTC_LOG(LS_INFO) << "Send ring full drops: " << ring_full_drops_;
}

uint64_t TunWriter::packets_written() const {
  rtc::CritScope lock(&lock_);
  return packets_written_;
}

uint64_t TunWriter::ring_full_drops() const {
  rtc::CritScope lock(&lock_);
  return ring_full_drops_;
}

size_t TunWriter::queue_size() const {
  rtc::CritScope lock(&lock_);
  return queue_.size();
}

}  // namespace kelvaron
