#ifndef PLATFORM_NFTABLES_H_
#define PLATFORM_NFTABLES_H_

#include <memory>
#include <string>

namespace platform {

// A session with the kernel's packet filter, in the network namespace of the
// thread that creates it. A table made with "flags owner" belongs to the
// session that made it: only that session may change it, and the kernel
// removes it when the session ends, also when the process dies. Other tables
// stay until deleted. One thread at a time.
class NftSession {
 public:
  virtual ~NftSession() = default;

  // Runs nft commands (the nft language, one per line) as one transaction:
  // all of them take effect or none. |output| receives what listing commands
  // print; on failure |error| receives the filter's message. Either may be
  // null.
  virtual bool Run(const std::string& commands, std::string* output, std::string* error) = 0;

  // Whether the kernel removes owner-flagged tables with their session
  // (Linux 5.12 and later).
  virtual bool SupportsOwnerTables() = 0;

  static std::unique_ptr<NftSession> Create();
};

// The kernel's answer to SupportsOwnerTables, asked once per process.
bool NftOwnerTablesSupported();

}  // namespace platform

#endif  // PLATFORM_NFTABLES_H_
