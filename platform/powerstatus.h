#ifndef PLATFORM_POWERSTATUS_H_
#define PLATFORM_POWERSTATUS_H_

#include <string>

namespace platform {

// Whether the computer runs on mains power, from the kernel's power-supply
// class under |root|: an online mains supply, or no battery at all (a
// desktop), says yes; a folder that cannot be read says no.
bool IsOnMainsPower(const std::string& root = "/sys/class/power_supply");

}  // namespace platform

#endif  // PLATFORM_POWERSTATUS_H_
