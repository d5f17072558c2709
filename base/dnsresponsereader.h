#ifndef BASE_DNSRESPONSEREADER_H_
#define BASE_DNSRESPONSEREADER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/dnsrecordlistener.h"

namespace kelvaron {

// Length of the encoded (uncompressed) name at `name`, zero byte included, or
// -1. Names of questions are never compressed; a pointer prints
// "skip_name not linear!" on standard output.
int skip_name(const uint8_t* name, size_t available);

// Reads DNS messages (RFC 1035 wire format) and reports their questions and
// the IPv4/IPv6 addresses of their answers to a listener. Every length and
// pointer comes from outside and is checked against the message before use;
// compression pointers may only point backwards, so no name can loop.
//
// Keeps no state between messages: any thread may call Read.
class DnsResponseReader {
 public:
  // Without a listener nothing is reported.
  explicit DnsResponseReader(DnsRecordListener* listener) : listener_(listener) {}

  // 0 when the header and the questions were read (whatever the answers
  // held), -1 otherwise. Reports already made stay made.
  int Read(const uint8_t* message, size_t length) const;

  // The dotted text of the (possibly compressed) name at `offset`, or nothing.
  static std::optional<std::string> ReadName(const uint8_t* message, size_t length, size_t offset,
                                             int depth);

 private:
  DnsRecordListener* const listener_;
};

}  // namespace kelvaron

#endif  // BASE_DNSRESPONSEREADER_H_
