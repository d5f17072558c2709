#ifndef NET_BASE_TUNNELQUALITY_H_
#define NET_BASE_TUNNELQUALITY_H_

namespace kelvaron {

// What the streaming decisions ask of the tunnel: how lossy, how fast and
// how slow to answer its working connections are.
class TunnelQuality {
 public:
  virtual ~TunnelQuality() = default;
  // The largest loss (sent + received) of a working connection, percent.
  virtual double GetMaxLoss() const = 0;
  // The largest send bandwidth estimate of a working connection, Mbps.
  virtual double GetMaxSendBandwidthEstimate() const = 0;
  // A primary connection answers slowly.
  virtual bool HasHighLatency() const = 0;
};

}  // namespace kelvaron

#endif  // NET_BASE_TUNNELQUALITY_H_
