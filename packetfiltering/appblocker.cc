#include "packetfiltering/appblocker.h"

#include <atomic>

namespace kelvaron::packetfiltering {

namespace {
std::atomic<AppBlocker*> installed{nullptr};
}

AppBlocker& AppBlocker::Get() {
  static AppBlocker* built_in = new AppBlocker();
  AppBlocker* blocker = installed.load(std::memory_order_acquire);
  return blocker ? *blocker : *built_in;
}

void AppBlocker::SetForTesting(AppBlocker* blocker) { installed.store(blocker, std::memory_order_release); }

}  // namespace kelvaron::packetfiltering
