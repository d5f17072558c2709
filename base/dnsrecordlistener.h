#ifndef BASE_DNSRECORDLISTENER_H_
#define BASE_DNSRECORDLISTENER_H_

#include <cstdint>
#include <string>

namespace kelvaron {

// Receives what a DnsResponseReader finds in one DNS message. Calls arrive on
// the thread that called Read; the implementation guards its own state.
class DnsRecordListener {
 public:
  virtual ~DnsRecordListener() = default;
  // `address` holds 16 bytes in network order.
  virtual void OnAddressV6(const uint8_t* address, const std::string& host) = 0;
  // `address` holds 4 bytes in network order.
  virtual void OnAddressV4(const uint8_t* address, const std::string& host) = 0;
  virtual void OnQuestion(uint16_t type, const std::string& name) = 0;
};

}  // namespace kelvaron

#endif  // BASE_DNSRECORDLISTENER_H_
