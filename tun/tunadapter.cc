/*
 * Holds the TUN device and the atomic flag that lets other threads use it; the device is opened
 * before a session starts and freed after it ends.
 */
#include "tun/tunadapter.h"

#include <cstring>

#include "rtc/logging.h"

namespace kelvaron {

TunAdapter::TunAdapter(OpenFunction open) : open_(std::move(open)) {}

TunAdapter::~TunAdapter() { Close(); }

bool TunAdapter::OpenOrCreate(const std::string& name) {
  // An open device is kept, even when the name differs.
  if (device_) return true;
  int error = 0;
  device_ = open_(platform::TunKind::kTun, name, &error);
  if (!device_) {
    RTC_LOG(LS_ERROR) << "Opening TUN adapter " << name << " failed err=" << error << " (" << strerror(error) << ")";
    return false;
  }
  RTC_LOG(LS_INFO) << "TUN adapter opened: " << device_->name();
  return true;
}

bool TunAdapter::StartSession() {
  if (!device_) return false;
  session_.store(true, std::memory_order_release);
  return true;
}

void TunAdapter::EndSession() {
  // The flag drops before the wake, so a woken reader sees the session ended; a repeated call does
  // nothing.
  if (!session_.exchange(false, std::memory_order_acq_rel)) return;
  if (device_) device_->Wake();
}

void TunAdapter::Close() {
  EndSession();
  device_.reset();
}

}  // namespace kelvaron
