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
    buffer_full_ = false;
  }
  nap_.Set();
}

void DeviceReader::Interrupt() {
  nap_.Set();
  if (device_) device_->Wake();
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
      Nap();
    } else {
      int error = 0;
      const ssize_t n = device_->Read(buffer_.data(), buffer_.size(), &error);
      if (n > 0) {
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
            uint8_t status[4] = {0, 0, 0, 0};
            owner_->BufferReadPacket(packet.get(), status);
            rtc::CritScope lock(&full_lock_);
            buffer_full_ = status[2] != 0;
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
        RTC_LOG(LS_ERROR) << "TunReceivePacket unexpected err=" << error;
        Nap();
      }
    }
    if (IsStopped()) return;
  }
  if (IsStopped()) return;
  owner_->RequestResetTun();
  SetStopped();
}

}  // namespace kelvaron
