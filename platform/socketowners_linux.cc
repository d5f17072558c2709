/*
 * Answers socket ownership questions by reading text files and links under a proc root. A caller
 * reads a table to get the inode of a local endpoint, then looks for a process with a descriptor
 * linking to that inode, and finally asks for that process's path or name. Processes can vanish
 * between these steps, so an unreadable entry counts as no match or an empty string. The object
 * holds only the constant root path.
 */
#include <dirent.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/socketowners.h"

namespace platform {

namespace {

const char* TableFile(SocketTable table) {
  switch (table) {
    case SocketTable::kTcp4:
      return "/net/tcp";
    case SocketTable::kTcp6:
      return "/net/tcp6";
    case SocketTable::kUdp4:
      return "/net/udp";
    case SocketTable::kUdp6:
      return "/net/udp6";
  }
  return "/net/tcp";
}

// The length check keeps the value within 32 bits, and the end check rejects a word where parsing
// stopped early.
bool ParseHexWord(const std::string& text, uint32_t* word) {
  if (text.size() != 8) return false;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 16);
  if (end != text.c_str() + text.size()) return false;
  *word = static_cast<uint32_t>(value);
  return true;
}

// "0100007F:0035" (IPv4) or 32 hex digits and a port (IPv6). The kernel
// prints each 32-bit word of the address as the number it is in memory, so
// the word laid back into memory gives the address bytes.
bool ParseEndpoint(const std::string& text, rtc::IPAddress* address, uint16_t* port) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || text.size() - colon - 1 != 4) return false;
  const std::string hex = text.substr(0, colon);
  if (hex.size() != 8 && hex.size() != 32) return false;
  uint8_t bytes[16];
  for (size_t word = 0; word < hex.size() / 8; ++word) {
    uint32_t value = 0;
    if (!ParseHexWord(hex.substr(word * 8, 8), &value)) return false;
    // On a little-endian machine "0100007F" parses to 0x0100007F, which lies in memory as 7F 00 00
    // 01, or 127.0.0.1.
    std::memcpy(bytes + word * 4, &value, 4);
  }
  if (hex.size() == 8) {
    in_addr v4;
    std::memcpy(&v4, bytes, 4);
    *address = rtc::IPAddress(v4);
  } else {
    in6_addr v6;
    std::memcpy(&v6, bytes, 16);
    *address = rtc::IPAddress(v6);
  }
  char* end = nullptr;
  const std::string port_text = text.substr(colon + 1);
  // The port is printed as a plain host-order number, unlike the address, so "0035" is 53 without
  // any byte swap.
  const unsigned long value = std::strtoul(port_text.c_str(), &end, 16);
  if (end != port_text.c_str() + port_text.size()) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// Picks process and descriptor entries out of a directory listing, passing over ".", ".." and
// names such as "net".
bool IsNumber(const char* name) {
  if (!*name) return false;
  for (const char* c = name; *c; ++c)
    if (*c < '0' || *c > '9') return false;
  return true;
}

class ProcSocketOwners : public SocketOwners {
 public:
  explicit ProcSocketOwners(std::string root) : root_(std::move(root)) {}

  bool ReadTable(SocketTable table, std::vector<SocketEntry>* rows) override {
    rows->clear();
    std::ifstream file(root_ + TableFile(table));
    if (!file) return false;
    std::string line;
    std::getline(file, line);  // the column titles
    while (std::getline(file, line)) {
      std::istringstream fields(line);
      // The queue pair and the timer pair are each joined by a colon and read as one field, which
      // makes the inode the tenth.
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      SocketEntry entry;
      // A row that does not parse is dropped without failing the whole table.
      if (!ParseEndpoint(local, &entry.local_address, &entry.local_port)) continue;
      entry.inode = std::strtoull(inode.c_str(), nullptr, 10);
      rows->push_back(entry);
    }
    return true;
  }

  int FindProcess(uint64_t inode, const std::vector<int>& first) override {
    // Many sockets can share inode 0, and none of them has a holder to find.
    if (inode == 0) return -1;
    // The text a descriptor's link gives for a socket: inode 4242 reads "socket:[4242]".
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    // Remembers the processes already searched, so duplicates in the list and the walk below do
    // not scan them again.
    std::set<int> tried;
    for (int pid : first) {
      if (!tried.insert(pid).second) continue;
      if (HoldsSocket(pid, wanted)) return pid;
    }
    DIR* dir = opendir(root_.c_str());
    if (!dir) return -1;
    int found = -1;
    while (dirent* entry = readdir(dir)) {
      if (!IsNumber(entry->d_name)) continue;
      const int pid = std::atoi(entry->d_name);
      if (tried.count(pid)) continue;
      if (HoldsSocket(pid, wanted)) {
        found = pid;
        break;
      }
    }
    closedir(dir);
    return found;
  }

  std::string ExecutablePath(int pid) override {
    std::string path = ReadLink(root_ + "/" + std::to_string(pid) + "/exe");
    // The kernel adds this to the link once the running program's file has been removed, for
    // example by an update; cutting it off leaves the path the program was started from.
    static const std::string kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
      path.resize(path.size() - kDeleted.size());
    return path;
  }

  std::string ProcessName(int pid) override {
    std::ifstream file(root_ + "/" + std::to_string(pid) + "/comm");
    std::string name;
    // Drops the newline that ends the file; if the file could not be opened, the name stays empty.
    std::getline(file, name);
    return name;
  }

 private:
  static std::string ReadLink(const std::string& path) {
    char buffer[4096];
    const ssize_t length = readlink(path.c_str(), buffer, sizeof(buffer));
    // readlink cuts a long target without an error, so a completely filled buffer is treated as
    // unreadable rather than returned as a partial path.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(buffer)) return std::string();
    return std::string(buffer, static_cast<size_t>(length));
  }

  bool HoldsSocket(int pid, const std::string& wanted) const {
    const std::string folder = root_ + "/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(folder.c_str());
    // A process that has ended or denies access counts as not holding the socket, and the search
    // goes on.
    if (!dir) return false;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
      if (!IsNumber(entry->d_name)) continue;
      if (ReadLink(folder + "/" + entry->d_name) == wanted) {
        found = true;
        break;
      }
    }
    closedir(dir);
    return found;
  }

  const std::string root_;
};

}  // namespace

std::unique_ptr<SocketOwners> NewProcSocketOwners(const std::string& proc_root) {
  return std::make_unique<ProcSocketOwners>(proc_root);
}

SocketOwners& SocketOwners::Default() {
  // Released from its owner and kept until the process ends, so the reference stays valid even
  // during static destruction.
  static SocketOwners* owners = NewProcSocketOwners("/proc").release();
  return *owners;
}

}  // namespace platform
