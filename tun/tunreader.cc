#include "tun/tunreader.h"

namespace kelvaron {

bool TunReader::SetOwner(TunManager* owner) {
  owner_ = owner;
  return owner != nullptr;
}

void TunReader::SetStopped() {
  rtc::CritScope lock(&lock_);
  stopped_ = true;
}

bool TunReader::IsStopped() const {
  rtc::CritScope lock(&lock_);
  return stopped_;
}

uint64_t TunReader::GetBufferFullWaits() const {
  rtc::CritScope lock(&lock_);
  return buffer_full_waits_;
}

uint64_t TunReader::GetPoolWaits() const {
  rtc::CritScope lock(&lock_);
  return pool_waits_;
}

void TunReader::CountBufferFullWait() {
  rtc::CritScope lock(&lock_);
  ++buffer_full_waits_;
}

void TunReader::CountPoolWait() {
  rtc::CritScope lock(&lock_);
  ++pool_waits_;
}

}  // namespace kelvaron
