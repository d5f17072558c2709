#ifndef NETWORKSHARING_MDNS_MDNSDISCOVERER_H_
#define NETWORKSHARING_MDNS_MDNSDISCOVERER_H_

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "networksharing/sharediscoverer.h"
#include "rtc/message_handler.h"
#include "rtc/thread.h"

namespace networksharing {

// Discovery's state, duration and reports; the sockets and packets are the
// native discoverer's. It only looks for hosts: it never announces a share
// and never answers a query.
//
// Thread: the main thread; its timers are messages posted to itself there.
class MdnsDiscoverer : public ShareDiscoverer, public rtc::MessageHandler {
 public:
  enum : uint32_t {
    MSG_TIMEOUT = 0,
    MSG_FOUND_SHARE = 1,
    MSG_SEND_QUERIES = 2,
  };
  static constexpr int kAlwaysOnPeriodMs = 30000;

  explicit MdnsDiscoverer(rtc::Thread* thread);
  ~MdnsDiscoverer() override;

  void discover(uint32_t duration_ms, const NetworkShareInfo& user_data,
                const std::vector<kelvaron::NetworkData>& networks, int32_t host_port, bool enable_requests) override;
  void stopDiscovery(bool cancel_timer) override;
  void reportState() override;
  void setAlwaysOnDiscovery(bool always_on) override { always_on_ = always_on; }
  bool isDiscovering() const override { return discovering_; }

  Json::Value stateJson() const;
  uint32_t duration() const { return duration_; }
  void OnMessage(rtc::Message* msg) override;

 protected:
  virtual void startNative(const std::vector<kelvaron::NetworkData>& networks) = 0;
  virtual void closeNative() = 0;
  // Hands a share to the share controller through a posted message, unless
  // it has no uuid or is this device's own.
  void foundShare(const NetworkShareData& share);

  rtc::Thread* const thread_;
  bool discovering_ = false;
  bool always_on_ = false;
  NetworkShareInfo user_data_;
  int32_t host_port_ = 0;
  bool enable_requests_ = true;
  uint32_t duration_ = 0;
};

// What holds the host firewall open for discovery while it runs; the
// service's owner makes it (a rule object is released with the holder).
using DiscoveryFirewallRule = std::function<std::shared_ptr<void>()>;

// The discoverer the service runs, on |thread|'s socket server.
std::unique_ptr<MdnsDiscoverer> createMdnsDiscoverer(rtc::Thread* thread,
                                                     DiscoveryFirewallRule firewall_rule = nullptr);

}  // namespace networksharing

#endif  // NETWORKSHARING_MDNS_MDNSDISCOVERER_H_
