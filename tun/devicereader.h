#ifndef TUN_DEVICEREADER_H_
#define TUN_DEVICEREADER_H_

#include <vector>

#include "platform/tundevice.h"
#include "rtc/event.h"
#include "base/offloadsegmenter.h"
#include "tun/tunreader.h"

namespace kelvaron {

class Packet;
class TunAdapter;

// Reads the packets of an adapter device into the manager's read queue, one
// copy each into a pool packet of their own size. Bursts from an adapter with
// offloads are cut into packets of the adapter's MTU first.
//
// Threads: Run on "tun-rx"; Wake from the main thread. The device outlives
// the reader; with an adapter, its session must run for the reader to read.
class DeviceReader : public TunReader {
 public:
  // Nap while the queue is full or the pools are empty, and the longest
  // wait on an idle device before the stop flag is looked at again.
  static constexpr int kNapMs = 5;
  static constexpr int kIdleWaitMs = 250;

  DeviceReader(TunManager* owner, platform::TunDevice* device, TunAdapter* adapter);

  void Run() override;
  void Wake() override;
  // Ends a wait of Run at once (the stop flag is set first).
  void Interrupt();

 private:
  void Nap();
  // Queues one packet; false when the queue is now full.
  bool HandOver(Packet* packet);
  // Queues what is left of the current burst; false when the pools ran dry.
  bool HandOverSegments();

  platform::TunDevice* const device_;
  TunAdapter* const adapter_;
  rtc::Event nap_;
  rtc::RecursiveCriticalSection full_lock_;
  bool buffer_full_ = false;
  std::vector<uint8_t> buffer_;
  OffloadSegmenter segmenter_;
};

}  // namespace kelvaron

#endif  // TUN_DEVICEREADER_H_
