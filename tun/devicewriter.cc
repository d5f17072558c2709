#include "tun/devicewriter.h"

#include <errno.h>

#include "rtc/logging.h"
#include "rtc/socket_errors.h"
#include "tun/tunadapter.h"

namespace kelvaron {

bool DeviceWriter::WriteBuffer(void* context, const uint8_t* bytes, size_t length, int* error) {
  *error = 0;
  if (!device_ || (adapter_ && !adapter_->IsSessionRunning())) {
    *error = kErrorHandleEof;
    return false;
  }
  int err = 0;
  if (device_->Write(bytes, length, &err)) return true;
  if (err == ENOBUFS) {
    *error = kErrorBufferOverflow;
  } else {
    // EAGAIN becomes 11: "the adapter cannot take more now".
    *error = rtc::RuntimeErrorFromErrno(err);
  }
  return false;
}

bool DeviceWriter::WritePacket(Packet* packet, int* error) {
  if (!packet->HasConsistentIPLength()) {
    RTC_LOG(LS_ERROR) << "TunWriter: IP length mismatch IP=" << packet->GetIPLength()
                      << " payload=" << packet->GetPayloadLength();
  }
  return WriteBuffer(nullptr, packet->GetPayload(), packet->GetPayloadLength(), error);
}

}  // namespace kelvaron
