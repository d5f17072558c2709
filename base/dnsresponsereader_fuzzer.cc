// Feeds arbitrary bytes to the DNS reader: every length and pointer in them
// must be checked before use.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/dnsresponsereader.h"

namespace {

class CountingListener : public kelvaron::DnsRecordListener {
 public:
  void OnAddressV6(const uint8_t* address, const std::string& host) override {
    sum_ += address[15] + host.size();
  }
  void OnAddressV4(const uint8_t* address, const std::string& host) override {
    sum_ += address[3] + host.size();
  }
  void OnQuestion(uint16_t type, const std::string& name) override { sum_ += type + name.size(); }

 private:
  size_t sum_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CountingListener listener;
  kelvaron::DnsResponseReader(&listener).Read(data, size);
  for (size_t offset = 0; offset < size && offset < 64; ++offset) {
    kelvaron::DnsResponseReader::ReadName(data, size, offset, 0);
  }
  kelvaron::skip_name(data, size);
  return 0;
}
