#ifndef PLATFORM_RESOLVER_H_
#define PLATFORM_RESOLVER_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtc/ip_address.h"

namespace platform {

// The host's DNS configuration for one adapter. Called from one thread at a
// time.
class Resolver {
 public:
  virtual ~Resolver() = default;

  // Makes |servers| the DNS servers that name lookups use while the adapter
  // |link_name| is up; an empty list gives the host its own configuration
  // back. Only parsed addresses get here, so nothing from outside can become
  // anything but an address on a command line or in a file. False when the
  // change could not be made (logged).
  virtual bool SetLinkDns(const std::string& link_name, const std::vector<rtc::IPAddress>& servers) = 0;

  // Undoes what an earlier run that ended abnormally left in place.
  virtual void RemoveLeftovers() = 0;

  // "resolved" or "resolv.conf": for logs.
  virtual const char* kind() const = 0;

  // Runs one command (an argument vector); false when it failed. The
  // default runs it at once and waits; the service queues it instead, so
  // that the thread configuring the adapter never waits for a tool.
  using CommandRunner = std::function<bool(const std::vector<std::string>& argv)>;

  // Per-link DNS through systemd-resolved ("resolvectl", run by |runner|)
  // when it runs; otherwise the managed resolv.conf at |resolv_conf_path|.
  static std::unique_ptr<Resolver> Create(const std::string& resolv_conf_path = "/etc/resolv.conf",
                                          CommandRunner runner = nullptr);
  static std::unique_ptr<Resolver> CreateResolved(CommandRunner runner = nullptr);
  static std::unique_ptr<Resolver> CreateResolvConf(const std::string& path);

  // Where a managed resolv.conf at |path| keeps the host's own while the
  // tunnel's servers are written in it.
  static std::string SavedCopyPath(const std::string& path);
};

}  // namespace platform

#endif  // PLATFORM_RESOLVER_H_
