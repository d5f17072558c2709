#ifndef APP_CONTROLLER_NETWORKREQUESTRULES_H_
#define APP_CONTROLLER_NETWORKREQUESTRULES_H_

#include <cstdint>
#include <string>

// What the controller's per-network requests must know of the network
// monitor's tables. Kept apart from the controller's header, whose error
// codes the monitor's type table repeats under the same names.
namespace kelvaron {

// A network-share client or host device.
bool IsNetworkShareDevice(int type_bits);

// The refusal text of per-network request |id| for a network of
// |type_bits| (|priority| for a priority request), or null when the
// request applies to that network. A share client may only be BACKUP,
// NEVER or AUTOMATIC, a share host only NEVER or AUTOMATIC, and neither
// takes rate limits or an encryption choice of its own.
const char* ShareDeviceRefusal(uint32_t id, int type_bits, int priority);

// A directional mode by the name the local API sends.
int DirectionalModeOfName(const std::string& name);

}  // namespace kelvaron

#endif  // APP_CONTROLLER_NETWORKREQUESTRULES_H_
