/*
 * Answers the chain from socket to program out of maps that a test fills: a table row gives an
 * inode, the inode a process id, and the id a path and a name. Each step is set separately, so a
 * test can break the chain at any point. One mutex guards all maps and counters, which lets tests
 * change them while other threads look things up.
 */
#ifndef PLATFORM_FAKE_SOCKETOWNERS_H_
#define PLATFORM_FAKE_SOCKETOWNERS_H_

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/socketowners.h"

namespace platform {

// Socket tables, owners and programs a test sets; counts the process
// searches so that tests can see what a cache saved.
class FakeSocketOwners : public SocketOwners {
 public:
  bool ReadTable(SocketTable table, std::vector<SocketEntry>* rows) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Rows are left untouched on failure. A table that was never filled is different: it reads
    // successfully as empty.
    if (unreadable_) return false;
    *rows = tables_[table];
    return true;
  }
  // The candidates in first do not affect the result; the owner comes from the map alone, or -1
  // when the inode has none.
  int FindProcess(uint64_t inode, const std::vector<int>& first) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++searches_;
    auto it = owners_.find(inode);
    return it == owners_.end() ? -1 : it->second;
  }
  std::string ExecutablePath(int pid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the lookup, so reads for unknown processes are included.
    ++program_reads_;
    auto it = paths_.find(pid);
    return it == paths_.end() ? std::string() : it->second;
  }
  std::string ProcessName(int pid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = names_.find(pid);
    return it == names_.end() ? std::string() : it->second;
  }

  void AddSocket(SocketTable table, const rtc::IPAddress& address, uint16_t port, uint64_t inode) {
    std::lock_guard<std::mutex> lock(mutex_);
    tables_[table].push_back(SocketEntry{address, port, inode});
  }
  void SetOwner(uint64_t inode, int pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    owners_[inode] = pid;
  }
  void SetProcess(int pid, const std::string& path, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    paths_[pid] = path;
    names_[pid] = name;
  }
  // Owners stay in place, so FindProcess still returns the id while its path and name come back
  // empty, as when a process ends between the two lookups.
  void RemoveProcess(int pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    paths_.erase(pid);
    names_.erase(pid);
  }
  void SetUnreadable(bool unreadable) {
    std::lock_guard<std::mutex> lock(mutex_);
    unreadable_ = unreadable;
  }
  int program_reads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return program_reads_;
  }

 private:
  std::mutex mutex_;
  std::map<SocketTable, std::vector<SocketEntry>> tables_;
  std::map<uint64_t, int> owners_;
  std::map<int, std::string> paths_;
  std::map<int, std::string> names_;
  bool unreadable_ = false;
  int searches_ = 0;
  int program_reads_ = 0;
};

}  // namespace platform

#endif  // PLATFORM_FAKE_SOCKETOWNERS_H_
