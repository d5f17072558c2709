#ifndef TESTS_TUNNELSERVER_SERVEROPTIONS_H_
#define TESTS_TUNNELSERVER_SERVEROPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "rtc/socket_address.h"

namespace kelvaron {
namespace tunnelserver {

// What the test tunnel server is told on its command line.
struct ServerOptions {
  // The session token: the pre-shared key of every DTLS session and, by
  // its first 8 characters, the password of the connectivity checks.
  std::string key;
  // Listeners; a nil address (port 0 on the command line) is not opened.
  rtc::SocketAddress udp;
  rtc::SocketAddress tcp;
  rtc::SocketAddress websocket;
  // PEM files of the websocket listener's TLS certificate and key.
  std::string certificate_file;
  std::string key_file;
  // The TUN device inner packets go to and come from.
  std::string tun_name;
  // The server's id of its first link; later links count on from it.
  uint8_t first_link_id = 1;
  // Links a small packet to the client (at most this many bytes of inner
  // packet) travels on at once, so that a lossy link loses none of them.
  int copies = 1;
  size_t copy_max_bytes = 200;
  bool verbose = false;
  bool help = false;
};

// Reads the command line (without the program name). Answers false with a
// one-line reason in |error| for an unknown option, a missing or bad value,
// or a set that cannot work (no key, no listener).
bool ParseServerOptions(const std::vector<std::string>& args, ServerOptions* options, std::string* error);

// The text --help prints.
std::string ServerUsage();

// The connectivity-check password for |key|: its first 8 characters.
std::string CheckPassword(const std::string& key);

}  // namespace tunnelserver
}  // namespace kelvaron

#endif  // TESTS_TUNNELSERVER_SERVEROPTIONS_H_
