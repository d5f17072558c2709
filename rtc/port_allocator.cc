/*
 * Builds sessions through the concrete allocator's CreateSessionInternal and checks port ranges.
 * Flags are copied into a session once, at creation, so changing the allocator's flags later does
 * not reach sessions already made.
 */
#include "rtc/port_allocator.h"

namespace cricket {

PortAllocatorSession::PortAllocatorSession(const std::string& content_name, int component,
                                           const std::string& ice_ufrag, const std::string& ice_pwd, uint32_t flags)
    : flags_(flags), content_name_(content_name), component_(component), ice_ufrag_(ice_ufrag), ice_pwd_(ice_pwd) {}

PortAllocatorSession::~PortAllocatorSession() = default;

PortAllocator::PortAllocator() = default;

PortAllocator::~PortAllocator() = default;

std::unique_ptr<PortAllocatorSession> PortAllocator::CreateSession(const std::string& content_name, int component,
                                                                   const std::string& ice_ufrag,
                                                                   const std::string& ice_pwd) {
  std::unique_ptr<PortAllocatorSession> session(CreateSessionInternal(content_name, component, ice_ufrag, ice_pwd));
  // Replaces whatever flags the session was constructed with; a null session goes back to the
  // caller as it is.
  if (session) session->set_flags(flags_);
  return session;
}

bool PortAllocator::SetPortRange(int min_port, int max_port) {
  // Tested before either field is written: (6000, 5000) keeps the old range, while (5000, 5000)
  // passes.
  if (min_port < 0 || max_port > 65535 || min_port > max_port) return false;
  min_port_ = min_port;
  max_port_ = max_port;
  return true;
}

}  // namespace cricket
