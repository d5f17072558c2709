#ifndef NET_TCP_CCA_H_
#define NET_TCP_CCA_H_

#include <cstdint>
#include <string>
#include <utility>

#include <json/value.h>

namespace kelvaron {

// Which TCP congestion-control algorithm the tunnel's TCP transport sockets
// use: the program's choice, BBR, or the operating system's default.
enum TcpCca : uint32_t {
  TCP_CCA_AUTO = 0,
  TCP_CCA_BBR = 1,
  TCP_CCA_SYSTEM = 2,
};

struct TcpCcaResult {
  enum Status : uint32_t { NOTHING_APPLIED = 0, APPLIED = 1, FAILED = 2 };
  uint32_t status = NOTHING_APPLIED;
  uint32_t error = 0;  // errno of the failure
  std::string name;    // algorithm the socket was set to, or tried
};

// Exact, case-sensitive: "auto", "bbr" or "system"; second = false for
// anything else.
std::pair<TcpCca, bool> ParseTcpCca(const std::string& text);
// "system" for 2, "bbr" for 1, "auto" for anything else.
std::string TcpCcaName(uint32_t value);

// Applies |value| to |socket|. "bbr" sets the socket's algorithm to BBR.
// "auto" and "system" leave a new socket as the system made it; on a live
// change (|live_change|) a socket that runs another algorithm is returned to
// the system's default. Failures are logged and reported in the result.
//
// Thread: any.
TcpCcaResult ApplyTcpCca(int socket, bool live_change, uint32_t value);

// Applies the user's setting, "connection_settings"/"tcp_cca" of the
// settings document (absent or not a string: "auto"), to a new TCP transport
// socket. The caller reads |settings| under the settings store's lock. An
// unknown value is a no-op, warned about once per process.
//
// Thread: any.
TcpCcaResult ApplyTcpCcaSetting(int socket, const Json::Value& settings);

}  // namespace kelvaron

#endif  // NET_TCP_CCA_H_
