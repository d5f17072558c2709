// Connectivity checks arrive from the network before anything about the
// sender is known: parsing and answering must stay in bounds for any bytes,
// and whatever answer goes out must itself be a well-formed message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rtc/ip_address.h"
#include "rtc/socket_address.h"
#include "rtc/stun.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const char* data = reinterpret_cast<const char*>(bytes);
  cricket::StunMessage message(0, std::string());
  if (message.Read(data, size)) {
    rtc::SocketAddress address;
    message.GetXorAddress(cricket::STUN_ATTR_XOR_MAPPED_ADDRESS, &address);
    int code = 0;
    std::string reason;
    message.GetErrorCode(&code, &reason);
    message.GetUInt32(cricket::STUN_ATTR_PRIORITY);
    message.GetUInt64(cricket::STUN_ATTR_ICE_CONTROLLING);
    // What parses re-encodes into something that parses to the same.
    const std::string again = message.Write("key");
    cricket::StunMessage reread(0, std::string());
    Check(reread.Read(again.data(), again.size()));
    Check(reread.type() == message.type() && reread.attributes().size() == message.attributes().size());
    Check(cricket::StunMessage::ValidateMessageIntegrity(again.data(), again.size(), "key"));
  }
  cricket::StunMessage::ValidateMessageIntegrity(data, size, "VOkJxbRl1RmTxUk/WvJxBt");
  std::string answer;
  if (cricket::AnswerBindingRequest(data, size, rtc::SocketAddress(rtc::IPAddress(0x7F000001u), 9), "evtj",
                                    "VOkJxbRl1RmTxUk/WvJxBt", &answer)) {
    Check(cricket::StunMessage::IsStunMessage(answer.data(), answer.size()));
  }
  return 0;
}
