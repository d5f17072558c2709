/*
 * Moves packets from a TUN device into the manager's read queue in one loop. Each turn of Run does
 * one thing: nap while the queue is full, hand over what is left of a burst, or read again.
 * Complete packets are copied straight into pool packets, while offloaded ones go through
 * segmenter_ and leave in later turns. Wake and Interrupt cut the waits short from outside; a lost
 * device or session ends the loop with a request to reset the adapter.
 */
#include "tun/devicereader.h"

#include <errno.h>

#include <cstring>

#include "base/packetpoolmanager.h"
#include "rtc/logging.h"
#include "tun/tunadapter.h"
#include "tun/tunmanager.h"

namespace kelvaron {

namespace {
// The largest IP packet an adapter hands over.
constexpr size_t kReadBufferSize = 65536;
}  // namespace

DeviceReader::DeviceReader(TunManager* owner, platform::TunDevice* device, TunAdapter* adapter)
    : device_(device), adapter_(adapter), buffer_(kReadBufferSize) {
  SetOwner(owner);
}

void DeviceReader::Nap() { nap_.Wait(kNapMs); }

void DeviceReader::Wake() {
  {
    rtc::CritScope lock(&full_lock_);
    // Cleared before the event is set, so that a woken loop finds the flag down instead of napping
    // again.
    buffer_full_ = false;
  }
  nap_.Set();
}

void DeviceReader::Interrupt() {
  // Run may be in a nap or waiting on the device, so both are woken.
  nap_.Set();
  if (device_) device_->Wake();
}

bool DeviceReader::HandOver(Packet* packet) {
  uint8_t status[4] = {0, 0, 0, 0};
  owner_->BufferReadPacket(packet, status);
  rtc::CritScope lock(&full_lock_);
  buffer_full_ = status[2] != 0;
  return !buffer_full_;
}

bool DeviceReader::HandOverSegments() {
  while (const size_t length = segmenter_.NextLength()) {
    Packet* raw = PacketPoolManager::Instance().GetPacket(length);
    if (!raw) return false;  // the rest waits in the read buffer
    PacketRef packet(raw);
    segmenter_.WriteNext(packet->GetPayload());
    packet->SetPayloadLength(length);
    // A full queue makes the loop nap before the rest of the burst.
    if (!HandOver(packet.get())) break;
  }
  // Also true after a stop on a full queue: only an empty pool counts as a pool wait, and
  // buffer_full_ brings the nap next turn.
  return true;
}

void DeviceReader::Run() {
  RTC_LOG(LS_INFO) << "TunReader is running";
  if (!device_) {
    RTC_LOG(LS_ERROR) << "TunReader: no device, aborting";
    return;
  }
  if (IsStopped()) return;
  for (;;) {
    if (adapter_ && !adapter_->IsSessionRunning()) {
      RTC_LOG(LS_INFO) << "TunReader: session ended";
      break;
    }
    bool full;
    {
      rtc::CritScope lock(&full_lock_);
      full = buffer_full_;
    }
    if (full) {
      // Packets stay in the kernel's queue of the adapter until woken.
      CountBufferFullWait();
      // Ends after 5 ms or on Wake. A timeout alone leaves the flag set and leads back here, after
      // a fresh look at the stop flag and the session.
      Nap();
    } else if (segmenter_.NextLength() > 0) {
      // Comes before a new read, which would overwrite the bytes in buffer_ that the segmenter
      // still has to cut.
      if (!HandOverSegments()) {
        CountPoolWait();
        Nap();
      }
    } else {
      int error = 0;
      platform::TunOffload offload;
      const ssize_t n = device_->ReadOffloaded(buffer_.data(), buffer_.size(), &offload, &error);
      if (n > 0 && !offload.complete()) {
        // A burst (or a packet without its checksum) from the kernel's
        // offloads: cut and finished here, handed over from the next turn.
        if (!segmenter_.Start(offload, buffer_.data(), static_cast<size_t>(n))) {
          RTC_LOG(LS_WARNING) << "TunReader: dropped an offloaded packet that cannot be cut (" << n << " bytes, type "
                              << static_cast<int>(offload.gso_type) << ")";
        }
      } else if (n > 0) {
        Packet* raw = PacketPoolManager::Instance().GetPacket(static_cast<size_t>(n));
        if (!raw) {
          CountPoolWait();
          Nap();
        } else {
          PacketRef packet(raw);
          if (static_cast<size_t>(n) > packet->GetMaxPayloadLength()) {
            RTC_LOG(LS_ERROR) << "TunReader: packet too large: " << n << " > max " << packet->GetMaxPayloadLength();
          } else {
            std::memcpy(packet->GetPayload(), buffer_.data(), static_cast<size_t>(n));
            packet->SetPayloadLength(static_cast<size_t>(n));
            HandOver(packet.get());
          }
        }
      } else if (n == 0) {
        if (device_->Wait(kIdleWaitMs) == platform::TunDevice::WaitResult::kError) {
          RTC_LOG(LS_ERROR) << "TunReader: adapter gone, requesting reset";
          break;
        }
      } else if (error == EBADFD || error == EIO || error == ENODEV || error == EBADF) {
        RTC_LOG(LS_ERROR) << "TunReader: adapter broken (err=" << error << "), requesting reset";
        break;
      } else {
        // Other errors do not end the loop; the nap keeps a repeated one from spinning.
        RTC_LOG(LS_ERROR) << "TunReceivePacket unexpected err=" << error;
        Nap();
      }
    }
    if (IsStopped()) return;
  }
  // A break means a lost session or device. One that comes with a shutdown must not ask for a
  // reset, so the stop flag is read again.
  if (IsStopped()) return;
  owner_->RequestResetTun();
  SetStopped();
}

}  // namespace kelvaron
