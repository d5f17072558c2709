#include "app/controller/networkrequestrules.h"

#include "app/controller/controllermessages.h"
#include "webrtc/netmon/networkpriority.h"
#include "webrtc/netmon/networktypes.h"

namespace kelvaron {

bool IsNetworkShareDevice(int type_bits) {
  return type_bits == kAdapterTypeNetworkShareClient || type_bits == kAdapterTypeNetworkShareHost;
}

const char* ShareDeviceRefusal(uint32_t id, int type_bits, int priority) {
  if (id == MSG_SET_NETWORK_PRIORITY) {
    // A client shares another device's connection: it is never the one to
    // prefer. A host carrying tunnel traffic over the connection it shares
    // would compete with its own clients.
    if (type_bits == kAdapterTypeNetworkShareClient && priority != BACKUP && priority != NEVER &&
        priority != AUTOMATIC) {
      return "{{SETTINGERROR.NETWORK_SHARE_CLIENT_PRIORITY}}";
    }
    if (type_bits == kAdapterTypeNetworkShareHost && priority != NEVER && priority != AUTOMATIC) {
      return "{{SETTINGERROR.NETWORK_SHARE_HOST_PRIORITY}}";
    }
    return nullptr;
  }
  if ((id == MSG_SET_NETWORK_RATELIMIT || id == MSG_SET_NETWORK_OVERLIMIT_RATE ||
       id == MSG_SET_NETWORK_ENCRYPTION_ENABLED) &&
      IsNetworkShareDevice(type_bits)) {
    return "{{SETTINGERROR.NETWORK_SHARE_SETTING_UNAVAILABLE}}";
  }
  return nullptr;
}

int DirectionalModeOfName(const std::string& name) { return DirectionalModeFromName(name); }

}  // namespace kelvaron
