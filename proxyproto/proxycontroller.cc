#include "proxyproto/proxycontroller.h"

#include <atomic>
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

std::atomic<int> g_routing_mode{0};

}  // namespace

int routingModeFromString(const std::string& name) {
  if (name == "failover") return 1;
  if (name == "round_robin") return 2;
  return 0;
}

std::string routingModeToString(int mode) {
  switch (mode) {
    case 1:
      return "failover";
    case 2:
      return "round_robin";
    default:
      return "single";
  }
}

void setRoutingMode(int mode) { g_routing_mode = mode; }

int getRoutingMode() { return g_routing_mode; }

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

void ProxyController::setNetworks(const std::vector<kelvaron::NetworkData>& networks) {
  std::lock_guard<std::mutex> lock(networks_lock_);
  networks_ = networks;
}

std::vector<kelvaron::NetworkData> ProxyController::getNetworks() const {
  std::lock_guard<std::mutex> lock(networks_lock_);
  return networks_;
}

void ProxyController::setDefaultInterface(const std::string& guid) {
  std::lock_guard<std::mutex> lock(networks_lock_);
  if (guid == default_interface_) return;
  RTC_LOG(LS_INFO) << "default interface set to " << guid;
  default_interface_ = guid;
}

std::string ProxyController::getDefaultInterface() const {
  std::lock_guard<std::mutex> lock(networks_lock_);
  return default_interface_;
}

}  // namespace proxyproto
