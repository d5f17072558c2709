#ifndef PACKETFILTERING_FLOWNAMES_H_
#define PACKETFILTERING_FLOWNAMES_H_

#include <cstdint>
#include <string>

#include "rtc/message_handler.h"

namespace kelvaron {

// What the application blocker learnt about a flow, posted to the packet
// handler on the main thread: 704 carries the application's name
// (|parsedName|) and friendly name (|name|), 705 the flow's host name
// (|name|).
struct FlowNamesMessageData : public rtc::MessageData {
  static constexpr uint32_t kAppNames = 704;
  static constexpr uint32_t kHostName = 705;

  uint64_t flowId = 0;
  std::string parsedName;
  std::string name;
};

}  // namespace kelvaron

#endif  // PACKETFILTERING_FLOWNAMES_H_
