/*
 * Converts protocols to names and back through one table, so both directions agree.
 */
#include "rtc/p2p_constants.h"

#include <iterator>

namespace cricket {

namespace {
// Indexed by ProtocolType; "https" is this system's addition after "tls".
constexpr const char* kProtocolNames[] = {UDP_PROTOCOL_NAME, TCP_PROTOCOL_NAME, SSLTCP_PROTOCOL_NAME,
                                          TLS_PROTOCOL_NAME, HTTPS_PROTOCOL_NAME};
// Adding a protocol without its name, or the reverse, stops the build here.
static_assert(std::size(kProtocolNames) == PROTO_LAST + 1);
}  // namespace

const char* ProtoToString(ProtocolType proto) {
  if (proto < PROTO_UDP || proto > PROTO_LAST) return nullptr;
  return kProtocolNames[proto];
}

bool StringToProto(const std::string& name, ProtocolType* proto) {
  // PROTO_LAST is itself a valid index, hence the inclusive bound. On a miss, the output is left
  // untouched.
  for (int i = 0; i <= PROTO_LAST; ++i) {
    if (name == kProtocolNames[i]) {
      *proto = static_cast<ProtocolType>(i);
      return true;
    }
  }
  return false;
}

}  // namespace cricket
