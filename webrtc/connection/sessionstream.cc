#include "webrtc/connection/sessionstream.h"

#include <algorithm>
#include <cstring>

#include "webrtc/connection/dtlssessionwrapper.h"
#include "webrtc/connection/encryptedsessionwrapper.h"

namespace kelvaron {

SessionStream::SessionStream(EncryptedSessionWrapper* session) : session_(session) {
  session_->SignalDataAvailable.connect(this, &SessionStream::OnDataAvailable);
}

SessionStream::~SessionStream() = default;

rtc::StreamState SessionStream::GetState() const {
  return session_ && !session_->closed() ? rtc::SS_OPEN : rtc::SS_CLOSED;
}

rtc::StreamResult SessionStream::Read(void* buffer, size_t buffer_len, size_t* read, int* error) {
  if (!session_ || session_->closed()) return rtc::SR_EOS;
  if (!session_->HasPendingInput()) return rtc::SR_BLOCK;
  const size_t remaining = session_->pending_remaining();
  size_t record = DtlsRecordLength(session_->pending_data(), remaining);
  // Bytes that do not form a record header go to the library as they are:
  // it drops them, where stopping here would stall on them.
  if (record == 0 || record > remaining) record = remaining;
  const size_t n = std::min(record, buffer_len);
  std::memcpy(buffer, session_->pending_data(), n);
  session_->ConsumePendingInput(n);
  if (read) *read = n;
  return rtc::SR_SUCCESS;
}

rtc::StreamResult SessionStream::Write(const void* data, size_t data_len, size_t* written, int* error) {
  if (!session_) return rtc::SR_EOS;
  return session_->WriteToConnection(data, data_len, written, error);
}

void SessionStream::Close() {
  if (!session_) return;
  session_->ClearPendingInput();
  session_->SignalDataAvailable.disconnect(this);
  session_ = nullptr;
}

void SessionStream::OnDataAvailable() { SignalEvent(this, rtc::SE_READ, 0); }

}  // namespace kelvaron
