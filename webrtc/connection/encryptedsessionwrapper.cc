/*
 * Carries a secure session's ciphertext to one transport connection and hands received datagrams
 * to the derived session through OnPacket. WriteToConnection sends at once, gathers data in the
 * output buffer while batching_ is set, or holds one datagram there when the socket would block.
 * FlushPending empties that buffer through the same method. The connection pointer follows the
 * connection's destroyed signal, and after Cleanup a write reports end of stream.
 */
#include "webrtc/connection/encryptedsessionwrapper.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/packet.h"
#include "rtc/logging.h"
#include "rtc/socket_errors.h"

namespace kelvaron {
namespace {

// Room per record for its header and cipher overhead in a batched datagram.
constexpr size_t kRecordOverheadRoom = 64;

size_t OutputBufferCapacity() {
  // The number of records a jumbo packet can need is fixed for the process
  // by the first session; the jumbo length itself is read every time.
  static const size_t records = kJumboPacketLength / kMaxRecordPlaintext + 1;
  // With a jumbo length of 40000 and a record size of 16384, 40000 / 16384 + 1 gives 3 records, so
  // 192 bytes are added.
  return kJumboPacketLength + kRecordOverheadRoom * records;
}

}  // namespace

EncryptedSessionWrapper::EncryptedSessionWrapper(cricket::Connection* connection)
    : output_buffer_(new (std::nothrow) uint8_t[OutputBufferCapacity()]()),
      output_capacity_(output_buffer_ ? OutputBufferCapacity() : 0) {
  // A virtual call made in a constructor reaches this class's version, so an override in a derived
  // session does not run here.
  SetConnection(connection);
}

EncryptedSessionWrapper::~EncryptedSessionWrapper() = default;

void EncryptedSessionWrapper::SetConnection(cricket::Connection* connection) {
  // The old connection's slots go first; left connected, its packets and its destruction would
  // still reach this session.
  if (connection_) {
    connection_->SignalReadPacket.disconnect(this);
    connection_->SignalDestroyed.disconnect(this);
  }
  connection_ = connection;
  if (connection_) {
    connection_->SignalReadPacket.connect(this, &EncryptedSessionWrapper::OnConnectionReadPacket);
    connection_->SignalDestroyed.connect(this, &EncryptedSessionWrapper::OnConnectionDestroyed);
  }
}

void EncryptedSessionWrapper::OnConnectionDestroyed(cricket::Connection* connection) {
  // A signal from a connection that is no longer the current one must not clear the pointer to its
  // successor.
  if (connection == connection_) connection_ = nullptr;
}

void EncryptedSessionWrapper::OnConnectionReadPacket(cricket::Connection* connection, const char* data,
                                                     size_t length, int64_t packet_time_us) {
  OnPacket(data, length, true);
}

void EncryptedSessionWrapper::Cleanup() {
  // Set before the connection and buffer go, so that a write arriving from here on ends at the
  // closed_ check.
  closed_ = true;
  SetConnection(nullptr);
  FreeOutputBuffer();
}

void EncryptedSessionWrapper::FreeOutputBuffer() {
  output_buffer_.reset();
  output_capacity_ = 0;
  output_length_ = 0;
}

std::string EncryptedSessionWrapper::ConnectionDescription(const char* when_gone) const {
  return connection_ ? connection_->ToString() : when_gone;
}

void EncryptedSessionWrapper::SetPendingInput(const char* data, size_t length) {
  // Only the pointer is kept, so the caller's bytes must outlive the reading. An empty datagram is
  // stored as null, which makes HasPendingInput() answer false.
  pending_input_ = length ? data : nullptr;
  pending_length_ = length;
  pending_offset_ = 0;
}

void EncryptedSessionWrapper::ConsumePendingInput(size_t n) {
  // Clamped to the end: with 100 bytes pending, 90 read and n = 20, the offset stops at 100 and
  // the input is cleared.
  pending_offset_ = std::min(pending_length_, pending_offset_ + n);
  if (pending_offset_ == pending_length_) ClearPendingInput();
}

void EncryptedSessionWrapper::ClearPendingInput() { SetPendingInput(nullptr, 0); }

rtc::StreamResult EncryptedSessionWrapper::WriteToConnection(const void* data, size_t length, size_t* written,
                                                             int* error) {
  auto set = [&](size_t w, int e) {
    if (written) *written = w;
    if (error) *error = e;
  };
  if (closed_) {
    RTC_LOG(LS_INFO) << "Ignoring send on close";
    last_error_ = rtc::kSocketErrorNotConnected;
    set(0, last_error_);
    return rtc::SR_EOS;
  }
  if (length > kJumboPacketLength) {
    RTC_LOG(LS_ERROR) << "Trying to send packet of length " << length << ", max is " << kJumboPacketLength;
  }
  if (!connection_ || !connection_->connected()) {
    last_error_ = rtc::kSocketErrorNotConnected;
    set(0, last_error_);
    return rtc::SR_EOS;
  }

  // The buffer's own address marks a flush. Without this test a flush during batching would copy
  // the buffer onto itself instead of sending it.
  const bool from_output = data == output_buffer_.get();
  if (batching_ && !from_output && length <= output_capacity_) {
    // The batch is full: with 1000 bytes of room left and 1200 to add, what is gathered must leave
    // first. If it cannot, the new data is refused and the batch stays as it was.
    if (output_length_ > 0 && length > output_capacity_ - output_length_) {
      FlushPending();
      if (output_length_ > 0) {
        set(0, rtc::kSocketErrorWouldBlock);
        return rtc::SR_BLOCK;
      }
    }
    std::memcpy(output_buffer_.get() + output_length_, data, length);
    output_length_ += length;
    set(length, 0);
    return rtc::SR_SUCCESS;
  }

  const int result = connection_->Send(data, length, send_options_);
  if (result > 0) {
    set(static_cast<size_t>(result), 0);
    if (last_error_ != 0) {
      RTC_LOG(LS_INFO) << "Successful write from encrypted stream after errors, last_error = " << last_error_
                       << ", failed writes = " << failed_writes_;
    }
    last_error_ = 0;
    // Counted when the connection takes the bytes; data that is batched or held counts later, at
    // its flush.
    bytes_sent_ += static_cast<uint64_t>(result);
    return rtc::SR_SUCCESS;
  }
  // The pointer is tested again because the connection's destroyed signal clears it, and that may
  // come during Send.
  const int send_error = connection_ ? connection_->GetError() : rtc::kSocketErrorNotConnected;
  if (result < 0 && send_error != 0 && !rtc::IsBlockingError(send_error)) {
    ++failed_writes_;
    if (send_error != last_error_) {
      RTC_LOG(LS_ERROR) << "Failed to write from encrypted stream, error = " << send_error
                        << ", failed writes = " << failed_writes_;
    }
    last_error_ = send_error;
    set(0, send_error);
    // A datagram that is too long is reported as blocked rather than failed, though it still
    // counts as a failed write.
    return send_error == rtc::kSocketErrorMessageTooLong ? rtc::SR_BLOCK : rtc::SR_ERROR;
  }
  // The socket would block: hold one datagram and report it written, so
  // the library's record sequence goes on; it leaves on the next flush.
  if (output_length_ > 0 || length > output_capacity_) {
    set(0, rtc::kSocketErrorWouldBlock);
    return rtc::SR_BLOCK;
  }
  if (!from_output) std::memcpy(output_buffer_.get(), data, length);
  output_length_ = length;
  set(length, 0);
  return rtc::SR_SUCCESS;
}

void EncryptedSessionWrapper::FlushPending() {
  if (output_length_ == 0) return;
  size_t written = 0;
  int error = 0;
  // On failure the length stays, so the same bytes are tried again at the next flush.
  if (WriteToConnection(output_buffer_.get(), output_length_, &written, &error) == rtc::SR_SUCCESS && error == 0) {
    output_length_ = 0;
  }
}

}  // namespace kelvaron
