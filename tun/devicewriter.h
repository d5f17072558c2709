#ifndef TUN_DEVICEWRITER_H_
#define TUN_DEVICEWRITER_H_

#include "platform/tundevice.h"
#include "tun/tunwriter.h"

namespace kelvaron {

class TunAdapter;

// Writes packets to an adapter device. With an adapter, only while its
// session runs.
//
// Threads: WriteBuffer and WritePacket on "tun-tx" (from TunWriter::Run).
class DeviceWriter : public TunWriter {
 public:
  // What a write reports when the adapter is closed.
  static constexpr int kErrorHandleEof = 38;

  DeviceWriter(platform::TunDevice* device, TunAdapter* adapter) : device_(device), adapter_(adapter) {}

  bool WriteBuffer(void* context, const uint8_t* bytes, size_t length, int* error) override;
  bool WritePacket(Packet* packet, int* error) override;

 private:
  platform::TunDevice* const device_;
  TunAdapter* const adapter_;
};

}  // namespace kelvaron

#endif  // TUN_DEVICEWRITER_H_
