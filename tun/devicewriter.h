#ifndef TUN_DEVICEWRITER_H_
#define TUN_DEVICEWRITER_H_

#include "base/offloadsegmenter.h"
#include "platform/tundevice.h"
#include "tun/tunwriter.h"

namespace kelvaron {

class TunAdapter;

// Writes packets to an adapter device. With an adapter, only while its
// session runs.
//
// Threads: WriteBuffer, WritePacket and WritePacketRun on "tun-tx" (from
// TunWriter::Run).
class DeviceWriter : public TunWriter {
 public:
  // What a write reports when the adapter is closed.
  static constexpr int kErrorHandleEof = 38;

  DeviceWriter(platform::TunDevice* device, TunAdapter* adapter) : device_(device), adapter_(adapter) {}

  bool WriteBuffer(void* context, const uint8_t* bytes, size_t length, int* error) override;
  bool WritePacket(Packet* packet, int* error) override;
  // On an adapter with offloads, joins in-order segments of one TCP flow
  // into one burst: one write for up to 64 KiB.
  bool WritePacketRun(EntryIterator first, EntryIterator last, size_t* taken, int* error) override;

 private:
  bool Finish(bool written, int err, int* error);

  platform::TunDevice* const device_;
  TunAdapter* const adapter_;
  OffloadCoalescer coalescer_;
};

}  // namespace kelvaron

#endif  // TUN_DEVICEWRITER_H_
