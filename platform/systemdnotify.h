#ifndef PLATFORM_SYSTEMDNOTIFY_H_
#define PLATFORM_SYSTEMDNOTIFY_H_

#include <string>

namespace kelvaron {

// systemd's readiness protocol: one datagram of "KEY=value" lines per state
// change ("READY=1", "STOPPING=1", "STATUS=...") sent to the unix socket
// named by NOTIFY_SOCKET (a path, or '@' and an abstract name). Written here
// rather than taken from libsystemd so the service has no run-time need for
// it outside the power-event monitor.
//
// Thread-safe: each Notify is one self-contained sendto.
class SystemdNotifier {
 public:
  // The socket named in the environment; inactive when NOTIFY_SOCKET is
  // unset or empty (not started by systemd with Type=notify).
  static SystemdNotifier FromEnvironment();

  explicit SystemdNotifier(std::string socket_name);

  bool active() const { return !socket_name_.empty(); }

  // Sends |state| (lines separated by '\n'). True when sent, and when
  // inactive: with nobody listening there is nothing to fail.
  bool Notify(const std::string& state) const;

 private:
  std::string socket_name_;
};

}  // namespace kelvaron

#endif  // PLATFORM_SYSTEMDNOTIFY_H_
