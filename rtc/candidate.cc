#include "rtc/candidate.h"

#include <sstream>

namespace cricket {

bool Candidate::IsEquivalent(const Candidate& other) const {
  return component_ == other.component_ && protocol_ == other.protocol_ && address_ == other.address_ &&
         type_ == other.type_ && username_ == other.username_ && password_ == other.password_;
}

bool Candidate::operator==(const Candidate& other) const {
  return id_ == other.id_ && IsEquivalent(other) && generation_ == other.generation_ &&
         foundation_ == other.foundation_ && related_address_ == other.related_address_ &&
         network_id_ == other.network_id_ && relay_protocol_ == other.relay_protocol_ &&
         priority_ == other.priority_ && network_name_ == other.network_name_ &&
         network_type_ == other.network_type_ && tcptype_ == other.tcptype_ &&
         transport_name_ == other.transport_name_ && network_cost_ == other.network_cost_ &&
         base_address_ == other.base_address_ && url_ == other.url_;
}

std::string Candidate::ToStringInternal(bool sensitive) const {
  std::ostringstream out;
  const auto address_text = [sensitive](const rtc::SocketAddress& address) {
    return sensitive ? address.ToSensitiveString() : address.ToString();
  };
  out << "Cand[" << transport_name_ << ":" << foundation_ << ":" << component_ << ":" << protocol_ << ":"
      << priority_ << ":" << address_text(address_) << ":" << type_ << ":" << address_text(related_address_)
      << ":" << username_ << ":" << network_id_ << ":" << network_cost_ << ":" << generation_;
  if (!tcptype_.empty()) out << ":" << tcptype_;
  out << "]";
  return out.str();
}

}  // namespace cricket
