#ifndef TESTS_CLIENTDRIVER_DRIVEROPTIONS_H_
#define TESTS_CLIENTDRIVER_DRIVEROPTIONS_H_

#include <json/value.h>

#include <string>
#include <vector>

#include "rtc/socket_address.h"

namespace kelvaron {
namespace clientdriver {

// One of the server's transport addresses.
struct ServerCandidate {
  std::string protocol;  // "udp", "tcp" or "https"
  rtc::SocketAddress address;
};

// What the client driver is told on its command line.
struct DriverOptions {
  std::string key;
  std::vector<ServerCandidate> servers;
  // The websocket server's TLS name and the CA file that vouches for it.
  std::string host_name = "tunnel.test";
  std::string ca_file;
  // Interfaces the tunnel bonds, one network each.
  std::vector<std::string> networks;
  // The adapter's address, the tunnel gateway (the server's inner address)
  // and the mask.
  std::string address = "10.202.0.2";
  std::string gateway = "10.202.0.1";
  std::string mask = "255.255.255.0";
  // Merged into "connection_settings" (e.g. {"algorithm": "RR"}) and
  // "dev_settings" (e.g. {"bonding_filter": false}).
  Json::Value settings{Json::objectValue};
  Json::Value dev_settings{Json::objectValue};
  // Merged into "privacy_settings" (e.g. {"killswitch": true}).
  Json::Value privacy_settings{Json::objectValue};
  // The adapter's IPv6 address ("A" or "A/N"); none when empty.
  std::string address6;
  // The adapter's MTU never goes above this (0: as the tunnel says).
  int adapter_mtu = 0;
  bool force_websocket = false;
  bool verbose = false;
  bool help = false;
};

// Reads the command line (without the program name); false with a
// one-line reason in |error|.
bool ParseDriverOptions(const std::vector<std::string>& args, DriverOptions* options, std::string* error);

// The text --help prints.
std::string DriverUsage();

}  // namespace clientdriver
}  // namespace kelvaron

#endif  // TESTS_CLIENTDRIVER_DRIVEROPTIONS_H_
