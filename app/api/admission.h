#ifndef APP_API_ADMISSION_H_
#define APP_API_ADMISSION_H_

#include <cstdint>
#include <string>
#include <vector>

struct lws;

namespace kelvaron {

// The value of request header |token| (the library's header index), or
// false when it is absent, longer than the 256-byte copy allows, or holds a
// control byte (a NUL among them).
bool CopyRequestHeader(lws* wsi, int token, std::string* value);

// Who may talk to the local API and read its files, decided from the Host
// and Origin headers of a request.
//
// Only exact values pass. A prefix rule ("127." or "http://127.") would let
// a page under a rebinding name such as 127.attacker.example through, and
// "null", "file://" or extension origins would admit any sandboxed frame,
// local HTML file or browser extension. What passes:
//  - Host: the server's own address with its port, "127.0.0.1:<port>" or
//    "localhost:<port>"; a request without a Host is refused;
//  - Origin: the pages that this server or the desktop UI's file server
//    serve ("http://" and one of those hosts, or the desktop UI's host on
//    port 9550), and the fixed origins that the client library and the
//    other non-browser clients send; a missing Origin is refused.
//
// Plain value object; the server keeps one per listening port.
class LocalAdmission {
 public:
  // The desktop UI serves its pages from this port on the loopback address.
  static constexpr int kDesktopUiPort = 9550;

  LocalAdmission() = default;
  LocalAdmission(const std::string& bind_address, int port);

  bool IsAllowedHost(const std::string& host) const;
  bool IsAllowedOrigin(const std::string& origin) const;

 private:
  std::vector<std::string> hosts_;
  std::vector<std::string> origins_;
};

}  // namespace kelvaron

#endif  // APP_API_ADMISSION_H_
