#ifndef PLATFORM_SOCKETOWNERS_H_
#define PLATFORM_SOCKETOWNERS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtc/ip_address.h"

namespace platform {

// The system's tables of open sockets, one per protocol and family.
enum class SocketTable { kTcp4, kTcp6, kUdp4, kUdp6 };

// One row of such a table: where the socket is bound and the system's
// identity of the socket object (0 for one no process holds any more, such
// as a TCP connection in TIME_WAIT).
struct SocketEntry {
  rtc::IPAddress local_address;
  uint16_t local_port = 0;  // host order
  uint64_t inode = 0;
};

// Which process owns a socket: the socket tables of the caller's network
// namespace, the processes that hold a given socket, and what program a
// process runs.
//
// Thread: any; implementations keep no state between calls.
class SocketOwners {
 public:
  virtual ~SocketOwners() = default;

  // The rows of |table| in the system's order; false when it cannot be read.
  virtual bool ReadTable(SocketTable table, std::vector<SocketEntry>* rows) = 0;
  // A process that holds a descriptor of socket |inode|, -1 when none is
  // found. The processes of |first| are searched before all others, so that
  // a caller who knows the likely owners seldom walks every process.
  virtual int FindProcess(uint64_t inode, const std::vector<int>& first) = 0;
  // The full path of the program the process runs ("" when it cannot be
  // read: gone, or not ours to see).
  virtual std::string ExecutablePath(int pid) = 0;
  // The short name the system keeps for the process ("" when unreadable).
  virtual std::string ProcessName(int pid) = 0;

  // The running system's.
  static SocketOwners& Default();
};

// The Linux mechanism over a proc file system mounted at |proc_root|
// ("/proc" for the running system; a folder laid out the same way in tests).
std::unique_ptr<SocketOwners> NewProcSocketOwners(const std::string& proc_root);

}  // namespace platform

#endif  // PLATFORM_SOCKETOWNERS_H_
