// Base64 and address texts arrive from peers and users; whatever they hold,
// parsing must stay in bounds and what parses must print back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rtc/base64.h"
#include "rtc/ip_address.h"
#include "rtc/socket_address.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void FuzzBase64(std::string_view text) {
  const int modes[] = {
      rtc::Base64::DO_STRICT,
      rtc::Base64::DO_LAX,
      rtc::Base64::DO_PARSE_WHITE | rtc::Base64::DO_PAD_YES | rtc::Base64::DO_TERM_BUFFER,
      rtc::Base64::DO_PARSE_STRICT | rtc::Base64::DO_PAD_ANY | rtc::Base64::DO_TERM_CHAR,
      rtc::Base64::DO_PARSE_STRICT | rtc::Base64::DO_PAD_NO | rtc::Base64::DO_TERM_BUFFER,
  };
  for (int flags : modes) {
    std::string decoded;
    size_t used = 0;
    const bool ok = rtc::Base64::Decode(text, flags, &decoded, &used);
    Check(used <= text.size());
    Check(decoded.size() <= text.size() * 3 / 4 + 2);
    // Strict text is the canonical encoding, up to the unused low bits of a
    // padded final group.
    if (ok && flags == rtc::Base64::DO_STRICT) Check(rtc::Base64::Encode(decoded).size() == text.size());
  }
  std::string back;
  Check(rtc::Base64::Decode(rtc::Base64::Encode(text), rtc::Base64::DO_STRICT, &back, nullptr));
  Check(back == text);
}

void FuzzAddresses(std::string_view text) {
  rtc::IPAddress ip;
  if (rtc::IPFromString(text, &ip)) {
    rtc::IPAddress again;
    Check(rtc::IPFromString(ip.ToString(), &again) && again == ip);
  }
  rtc::SocketAddress addr;
  if (addr.FromString(text)) {
    rtc::SocketAddress again;
    Check(again.FromString(addr.ToString()) && again == addr);
    Check(!(addr < again) && !(again < addr));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  FuzzBase64(text);
  FuzzAddresses(text);
  return 0;
}
