// Every message a local client sends goes through the event protocol's
// parse and the request handlers' reads: whatever the text (not JSON,
// nested past any limit, wrong types, bytes that are not UTF-8, unknown
// names), they answer or refuse and never throw or read out of bounds.
// Without a controller the handlers' posts are dropped with their records.
#include <cstdint>
#include <string>

#include "app/api/eventprotocol.h"
#include "app/api/kelvaron_api_handlers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    kelvaron::CreateEventQueue();
    kelvaron::RegisterApiRequestHandlers();
    return true;
  }();
  (void)ready;
  const std::string text(reinterpret_cast<const char*>(data), size);
  kelvaron::HandleInboundEvent(text);
  // The same text as the payload of every request name.
  if (size > 0 && data[0] != '[') {
    for (const std::string& name : kelvaron::ApiRequestNames()) {
      if (name == "exit" || name == "dev_crash") continue;  // they end the process by design
      kelvaron::HandleInboundEvent("[\"" + name + "\"," + text + "]");
    }
  }
  return 0;
}
