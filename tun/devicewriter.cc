/*
 * Writes packets to a TUN device, singly or, where the device has offloads, as one joined burst.
 * WritePacketRun tries to join a run and falls back to WritePacket, which ends in WriteBuffer.
 * Each path checks the session before it writes, and Finish turns a failed write's errno into the
 * code the caller sees.
 */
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
  return Finish(device_->Write(bytes, length, &err), err, error);
}

bool DeviceWriter::Finish(bool written, int err, int* error) {
  if (written) return true;
  if (err == ENOBUFS) {
    *error = kErrorBufferOverflow;
  } else {
    // EAGAIN becomes 11: "the adapter cannot take more now".
    *error = rtc::RuntimeErrorFromErrno(err);
  }
  return false;
}

bool DeviceWriter::WritePacketRun(EntryIterator first, EntryIterator last, size_t* taken, int* error) {
  *taken = 1;
  Packet* lead = first->packet.get();
  if (!device_ || !device_->offloads() ||
      !coalescer_.Start(lead->GetPayload(), lead->GetPayloadLength())) {
    return WritePacket(lead, error);
  }
  // The first packet that cannot join ends the run, which keeps the order: if the third of five is
  // refused, taken is 2 and the rest is left for later calls.
  for (auto next = first + 1; next != last && next->packet; ++next) {
    if (!coalescer_.Append(next->packet->GetPayload(), next->packet->GetPayloadLength())) break;
  }
  *taken = coalescer_.count();
  if (*taken == 1) return WritePacket(lead, error);
  *error = 0;
  // Checked here too, because a burst does not pass through WriteBuffer.
  if (adapter_ && !adapter_->IsSessionRunning()) {
    *error = kErrorHandleEof;
    return false;
  }
  platform::TunOffload offload;
  const std::vector<OffloadCoalescer::Piece>& pieces = coalescer_.Finish(&offload);
  iovec iov[OffloadCoalescer::kMaxSegments + 1];
  for (size_t i = 0; i < pieces.size(); ++i) {
    // iovec has no const pointer; a write only reads the bytes.
    iov[i] = {const_cast<uint8_t*>(pieces[i].data), pieces[i].length};
  }
  int err = 0;
  return Finish(device_->WriteOffloaded(offload, iov, pieces.size(), &err), err, error);
}

bool DeviceWriter::WritePacket(Packet* packet, int* error) {
  if (!packet->HasConsistentIPLength()) {
    RTC_LOG(LS_ERROR) << "TunWriter: IP length mismatch IP=" << packet->GetIPLength()
                      << " payload=" << packet->GetPayloadLength();
  }
  return WriteBuffer(nullptr, packet->GetPayload(), packet->GetPayloadLength(), error);
}

}  // namespace kelvaron
