#ifndef RTC_PORT_ALLOCATOR_H_
#define RTC_PORT_ALLOCATOR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtc/candidate.h"
#include "rtc/port.h"
#include "rtc/proxy_info.h"
#include "rtc/sigslot.h"

namespace cricket {

// One gathering of ports and candidates for one set of ICE credentials. The
// concrete session decides which ports to make; this base holds what every
// session has and the signals its owner listens to.
// Thread: the network thread.
class PortAllocatorSession : public sigslot::has_slots<> {
 public:
  PortAllocatorSession(const std::string& content_name, int component, const std::string& ice_ufrag,
                       const std::string& ice_pwd, uint32_t flags);
  ~PortAllocatorSession() override;

  uint32_t flags() const { return flags_; }
  void set_flags(uint32_t flags) { flags_ = flags; }
  const std::string& content_name() const { return content_name_; }
  int component() const { return component_; }
  const std::string& ice_ufrag() const { return ice_ufrag_; }
  const std::string& ice_pwd() const { return ice_pwd_; }
  uint32_t generation() const { return generation_; }
  void set_generation(uint32_t generation) { generation_ = generation; }

  virtual void StartGettingPorts() = 0;
  virtual void StopGettingPorts() = 0;
  virtual bool IsGettingPorts() = 0;
  // Drops gathering work that is still pending.
  virtual void ClearGettingPorts() = 0;
  virtual bool IsCleared() const { return false; }
  virtual bool IsStopped() const { return false; }
  virtual std::vector<Port*> ReadyPorts() const { return {}; }
  virtual std::vector<Candidate> ReadyCandidates() const { return {}; }
  virtual bool CandidatesAllocationDone() const { return false; }
  virtual void RegatherOnFailedNetworks() {}
  virtual void SetCandidateFilter(uint32_t filter) {}
  // Interval of keep-alive checks on ready ports, ms; < 0: the default.
  virtual void SetStunKeepaliveIntervalForReadyPorts(int interval_ms) {}

  // Candidates that became ready.
  sigslot::signal<PortAllocatorSession*, const std::vector<Candidate>&> SignalCandidatesReady;
  // A gathering pass is over.
  sigslot::signal<PortAllocatorSession*> SignalCandidatesAllocationDone;

 private:
  uint32_t flags_;
  uint32_t generation_ = 0;
  const std::string content_name_;
  const int component_;
  const std::string ice_ufrag_;
  const std::string ice_pwd_;
};

// Makes sessions and holds what they share: the local port range, the proxy
// and the flags each session starts with.
// Thread: the network thread.
class PortAllocator : public sigslot::has_slots<> {
 public:
  PortAllocator();
  ~PortAllocator() override;

  // Called once by the concrete allocator when it is ready.
  void Initialize() { initialized_ = true; }
  bool initialized() const { return initialized_; }

  // Networks of these adapter types get no ports.
  virtual void SetNetworkIgnoreMask(int network_ignore_mask) { network_ignore_mask_ = network_ignore_mask; }
  int network_ignore_mask() const { return network_ignore_mask_; }

  // A new session with the allocator's flags.
  std::unique_ptr<PortAllocatorSession> CreateSession(const std::string& content_name, int component,
                                                      const std::string& ice_ufrag, const std::string& ice_pwd);

  uint32_t flags() const { return flags_; }
  void set_flags(uint32_t flags) { flags_ = flags; }
  // 0, 0: any local port.
  int min_port() const { return min_port_; }
  int max_port() const { return max_port_; }
  // False (nothing changed) for an empty or inverted range.
  bool SetPortRange(int min_port, int max_port);

  const rtc::ProxyInfo& proxy() const { return proxy_; }
  const std::string& user_agent() const { return user_agent_; }
  void set_proxy(const std::string& user_agent, const rtc::ProxyInfo& proxy) {
    user_agent_ = user_agent;
    proxy_ = proxy;
  }

 protected:
  virtual PortAllocatorSession* CreateSessionInternal(const std::string& content_name, int component,
                                                      const std::string& ice_ufrag, const std::string& ice_pwd) = 0;

 private:
  bool initialized_ = false;
  int network_ignore_mask_ = 0;
  uint32_t flags_ = 0;
  int min_port_ = 0;
  int max_port_ = 0;
  rtc::ProxyInfo proxy_;
  std::string user_agent_;
};

}  // namespace cricket

#endif  // RTC_PORT_ALLOCATOR_H_
