#ifndef PLATFORM_POWEREVENTMONITOR_LINUX_H_
#define PLATFORM_POWEREVENTMONITOR_LINUX_H_

#include <memory>

#include "platform/powereventmonitor.h"

struct sd_bus;

namespace kelvaron {

// A monitor on an already connected bus (it takes the reference). With
// |any_sender| the sender is not checked: only for direct peer connections
// in tests, which carry no sender names.
std::unique_ptr<PowerEventMonitor> CreateLogindPowerEventMonitor(sd_bus* bus, bool any_sender);

}  // namespace kelvaron

#endif  // PLATFORM_POWEREVENTMONITOR_LINUX_H_
