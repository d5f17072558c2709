#ifndef URLFETCHER_REQUESTNETWORK_H_
#define URLFETCHER_REQUESTNETWORK_H_

#include <cstdint>
#include <string>
#include <vector>

namespace kelvaron {

// One network an HTTPS request may leave by, as the network monitor hands it
// out. A plain value: fetchers keep their own copies.
struct RequestNetwork {
  std::string id;
  // The network's own address: the source address of the request's sockets.
  // A network without one gets no transfers.
  std::string address;
  // Only IPv6 addresses are pinned for it.
  bool ipv6_only = false;
  // Adapter type bits; carried along, not used for sending.
  uint32_t type = 0;
  // For a network shared by a nearby device: the proxy credentials
  // ("user:password") and the proxy URL its transfers go through.
  std::string share_text_a;
  std::string share_text_b;
  uint32_t scope_id = 0;
  // The interface the request's sockets are bound to; 0 leaves them to the
  // routing table.
  uint32_t interface_index = 0;
};

// Where the service's requests learn which networks they may use. The
// network monitor is the real source; StaticRequestNetworks stands in for it
// where no monitor runs (tests, the fake service's client side).
class RequestNetworkSource {
 public:
  virtual ~RequestNetworkSource() = default;
  // A copy of the networks usable for requests now, in order of preference.
  virtual std::vector<RequestNetwork> GetRequestNetworks() = 0;
};

class StaticRequestNetworks : public RequestNetworkSource {
 public:
  explicit StaticRequestNetworks(std::vector<RequestNetwork> networks) : networks_(std::move(networks)) {}
  std::vector<RequestNetwork> GetRequestNetworks() override { return networks_; }

 private:
  std::vector<RequestNetwork> networks_;
};

}  // namespace kelvaron

#endif  // URLFETCHER_REQUESTNETWORK_H_
