#ifndef RTC_CANDIDATE_H_
#define RTC_CANDIDATE_H_

#include <cstdint>
#include <string>

#include "rtc/network_constants.h"
#include "rtc/socket_address.h"

namespace cricket {

// One transport address of an end of the tunnel: where connectivity checks
// and packets go, over which protocol, with the ICE credentials that checks
// to it carry. Ports produce local candidates; the transport builds the
// server's candidates from its allocation.
//
// A plain value type with no thread affinity.
class Candidate {
 public:
  Candidate() = default;

  const std::string& id() const { return id_; }
  void set_id(const std::string& id) { id_ = id; }
  int component() const { return component_; }
  void set_component(int component) { component_ = component; }
  // "udp", "tcp", "ssltcp", "tls" or "https".
  const std::string& protocol() const { return protocol_; }
  void set_protocol(const std::string& protocol) { protocol_ = protocol; }
  const std::string& relay_protocol() const { return relay_protocol_; }
  void set_relay_protocol(const std::string& protocol) { relay_protocol_ = protocol; }
  const rtc::SocketAddress& address() const { return address_; }
  void set_address(const rtc::SocketAddress& address) { address_ = address; }
  uint32_t priority() const { return priority_; }
  void set_priority(uint32_t priority) { priority_ = priority; }
  // ICE user fragment and password of the side the candidate belongs to.
  const std::string& username() const { return username_; }
  void set_username(const std::string& username) { username_ = username; }
  const std::string& password() const { return password_; }
  void set_password(const std::string& password) { password_ = password; }
  const std::string& type() const { return type_; }
  void set_type(const std::string& type) { type_ = type; }
  const std::string& network_name() const { return network_name_; }
  void set_network_name(const std::string& name) { network_name_ = name; }
  rtc::AdapterType network_type() const { return network_type_; }
  void set_network_type(rtc::AdapterType type) { network_type_ = type; }
  uint32_t generation() const { return generation_; }
  void set_generation(uint32_t generation) { generation_ = generation; }
  const std::string& foundation() const { return foundation_; }
  void set_foundation(const std::string& foundation) { foundation_ = foundation; }
  const rtc::SocketAddress& related_address() const { return related_address_; }
  void set_related_address(const rtc::SocketAddress& address) { related_address_ = address; }
  // "active", "passive", "so" or empty (RFC 6544).
  const std::string& tcptype() const { return tcptype_; }
  void set_tcptype(const std::string& tcptype) { tcptype_ = tcptype; }
  const std::string& transport_name() const { return transport_name_; }
  void set_transport_name(const std::string& name) { transport_name_ = name; }
  uint16_t network_id() const { return network_id_; }
  void set_network_id(uint16_t id) { network_id_ = id; }
  uint16_t network_cost() const { return network_cost_; }
  void set_network_cost(uint16_t cost) { network_cost_ = cost; }
  // The local address the candidate's socket is bound to.
  const rtc::SocketAddress& base_address() const { return base_address_; }
  void set_base_address(const rtc::SocketAddress& address) { base_address_ = address; }
  const std::string& url() const { return url_; }
  void set_url(const std::string& url) { url_ = url; }

  // Same address, protocol, type, component and credentials: the candidate
  // names the same endpoint, whatever else was filled in.
  bool IsEquivalent(const Candidate& other) const;

  // Text for logs. The password is never part of it; ToSensitiveString masks
  // the addresses as well.
  std::string ToString() const { return ToStringInternal(false); }
  std::string ToSensitiveString() const { return ToStringInternal(true); }

  bool operator==(const Candidate& other) const;
  bool operator!=(const Candidate& other) const { return !(*this == other); }

 private:
  std::string ToStringInternal(bool sensitive) const;

  std::string id_;
  int component_ = 0;
  std::string protocol_;
  std::string relay_protocol_;
  rtc::SocketAddress address_;
  uint32_t priority_ = 0;
  std::string username_;
  std::string password_;
  std::string type_;
  std::string network_name_;
  rtc::AdapterType network_type_ = rtc::ADAPTER_TYPE_UNKNOWN;
  uint32_t generation_ = 0;
  std::string foundation_;
  rtc::SocketAddress related_address_;
  std::string tcptype_;
  std::string transport_name_;
  uint16_t network_id_ = 0;
  uint16_t network_cost_ = 0;
  rtc::SocketAddress base_address_;
  std::string url_;
};

}  // namespace cricket

#endif  // RTC_CANDIDATE_H_
