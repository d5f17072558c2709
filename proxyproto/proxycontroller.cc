#include "proxyproto/proxycontroller.h"

#include <mutex>

#include "rtc/logging.h"

namespace proxyproto {

namespace {

std::mutex& InstanceLock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}

std::shared_ptr<ProxyController>& Instance() {
  static auto* instance = new std::shared_ptr<ProxyController>();
  return *instance;
}

}  // namespace

std::shared_ptr<ProxyController> ProxyController::getInstance(bool create) {
  std::lock_guard<std::mutex> lock(InstanceLock());
  if (!Instance() && create) Instance() = std::make_shared<ProxyController>();
  return Instance();
}

void ProxyController::SetInstanceForTesting(std::shared_ptr<ProxyController> controller) {
  std::lock_guard<std::mutex> lock(InstanceLock());
  Instance() = std::move(controller);
}

int ProxyController::PacketIn(kelvaron::Packet* packet) {
  RTC_LOG(LS_ERROR) << "netif input failed";
  return kRefused;
}

void ProxyController::setCaptiveInterface(const std::string& guid) {
  std::lock_guard<std::mutex> lock(captive_lock_);
  captive_interface_ = guid;
}

std::string ProxyController::getCaptiveInterface() const {
  std::lock_guard<std::mutex> lock(captive_lock_);
  return captive_interface_;
}

}  // namespace proxyproto
