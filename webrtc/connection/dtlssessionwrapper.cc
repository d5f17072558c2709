/*
 * Runs the client side of a DTLS 1.2 session with a pre-shared key over one connection. Start
 * builds the adapter and Connect begins the handshake; Restart does both anew. Outgoing data
 * passes from Send through the adapter into the SessionStream, while OnPacket lends a received
 * datagram to the base as pending input and signals the adapter, whose read event leads to
 * decryption and delivery. Slots may drop or replace the adapter during these calls, so loops
 * check it again on each round. Once closed_ is set, both directions refuse data.
 */
#include "webrtc/connection/dtlssessionwrapper.h"

#include <algorithm>
#include <new>
#include <utility>

#include "base/packet.h"
#include "rtc/byte_order.h"
#include "rtc/logging.h"
#include "rtc/socket_errors.h"
#include "rtc/thread.h"
#include "webrtc/connection/openssl_psk_stream_adapter.h"
#include "webrtc/connection/sessionstream.h"

namespace kelvaron {
namespace {

constexpr size_t kDtlsRecordHeaderLength = 13;
constexpr int kInitialRetransmissionTimeoutMs = 1000;
// Room of the reads that throw away an oversized datagram.
constexpr size_t kDiscardChunk = 2048;

// One reader for all sessions, created on first use and empty until set.
std::function<Json::Value()>& ConnectionSettingsReader() {
  static std::function<Json::Value()> reader;
  return reader;
}

}  // namespace

// Looks at the header alone: content type, then version, where 0xFE 0xFF is DTLS 1.0 and 0xFE 0xFD
// is 1.2. The record's own length field is not compared with the length given.
bool IsDtlsRecord(const char* data, size_t length) {
  if (length < kDtlsRecordHeaderLength) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  return bytes[0] >= 20 && bytes[0] <= 63 && bytes[1] == 0xFE && bytes[2] >= 0xFD;
}

size_t DtlsRecordLength(const char* data, size_t length) {
  if (length < kDtlsRecordHeaderLength) return 0;
  // The last two header bytes hold the body's length in big-endian order: 0x00 0x64 gives 13 + 100
  // = 113. The result comes from the header, so it can exceed the length passed in.
  return kDtlsRecordHeaderLength + rtc::GetBE16(data + 11);
}

std::string ChooseDtlsCipherList(bool hardware_aes, const Json::Value& connection_settings) {
  if (hardware_aes) return kAesGcmCipherList;
  if (connection_settings.isObject() && connection_settings.isMember("allow_chacha_encryption")) {
    const Json::Value& allow = connection_settings["allow_chacha_encryption"];
    // Only a boolean false turns ChaCha off. A missing entry or one of another type, such as the
    // string "false", leaves it on.
    if (allow.isBool() && !allow.asBool()) return kAesGcmCipherList;
  }
  return kChachaCipherList;
}

void DtlsSessionWrapper::SetConnectionSettingsReader(std::function<Json::Value()> reader) {
  ConnectionSettingsReader() = std::move(reader);
}

DtlsSessionWrapper::DtlsSessionWrapper(cricket::Connection* connection)
    : EncryptedSessionWrapper(connection), owner_(rtc::Thread::Current()) {}

DtlsSessionWrapper::~DtlsSessionWrapper() {
  if (dtls_) {
    // Disconnected first, so that closing cannot call back into a wrapper that is being destroyed.
    // The adapter is deleted at once here, unlike in ReleaseDtlsAdapter, so the wrapper must not
    // be destroyed from within an adapter's callback.
    dtls_->SignalEvent.disconnect(this);
    dtls_->SignalSSLHandshakeError.disconnect(this);
    if (stream_) stream_->Close();
    dtls_.reset();
  }
}

void DtlsSessionWrapper::Start() {
  // A failed allocation leaves the pointer null, and ReadDecrypted tries again when data arrives.
  if (!receive_buffer_) receive_buffer_.reset(new (std::nothrow) uint8_t[kJumboPacketLength]);
  CreateDtlsAdapter();
}

void DtlsSessionWrapper::CreateDtlsAdapter() {
  last_read_result_ = rtc::SR_SUCCESS;
  gathered_ = 0;
  ReleaseDtlsAdapter();
  auto stream = std::make_unique<SessionStream>(this);
  // The adapter takes ownership of the stream, so the raw pointer is taken before the move. It is
  // stored only once the adapter exists, since a failed creation takes the stream with it.
  SessionStream* stream_pointer = stream.get();
  dtls_ = CreatePskAdapter(std::move(stream));
  if (!dtls_) {
    RTC_LOG(LS_ERROR) << "Failed to create DTLS adapter";
    return;
  }
  stream_ = stream_pointer;
  dtls_->SetMode(rtc::SSL_MODE_DTLS);
  dtls_->SetMaxProtocolVersion(rtc::SSL_PROTOCOL_DTLS_12);
  dtls_->SetInitialRetransmissionTimeout(kInitialRetransmissionTimeoutMs);
  const auto& reader = ConnectionSettingsReader();
  // The settings are read for each new adapter, so a change takes effect at the next restart.
  dtls_->SetCipherList(ChooseDtlsCipherList(IsHardwareAesAvailable(), reader ? reader() : Json::Value()));
  dtls_->SetServerRole(rtc::SSL_CLIENT);
  dtls_->SignalEvent.connect(this, &DtlsSessionWrapper::OnDtlsEvent);
  dtls_->SignalSSLHandshakeError.connect(this, &DtlsSessionWrapper::OnDtlsHandshakeError);
}

// Detaches the signals before closing, so that this close is not taken for the peer ending the
// session.
void DtlsSessionWrapper::ReleaseDtlsAdapter() {
  if (!dtls_) return;
  dtls_->SignalEvent.disconnect(this);
  dtls_->SignalSSLHandshakeError.disconnect(this);
  dtls_->Close();
  stream_ = nullptr;
  // This may run inside one of the adapter's own callbacks, so it must not be deleted here. The
  // empty task holds the last reference and frees it once the thread gets back to its queue.
  std::shared_ptr<OpenSSLPSKStreamAdapter> released(dtls_.release());
  if (owner_) owner_->PostTask([released] {}, rtc::Location("ReleaseDtlsAdapter", __FILE__, __LINE__));
}

void DtlsSessionWrapper::Connect() {
  if (closed_) {
    RTC_LOG(LS_ERROR) << "Ignoring DTLS Connect call, already closed";
    return;
  }
  if (started_) {
    RTC_LOG(LS_INFO) << "Ignoring DTLS Connect call, already started";
    return;
  }
  if (!dtls_) {
    RTC_LOG(LS_ERROR) << "Not able to connect dtls_ is NULL";
    return;
  }
  // Set before the handshake starts, because OnPacket drops DTLS records while it is false.
  started_ = true;
  dtls_->StartSSL();
}

void DtlsSessionWrapper::Restart() {
  RTC_LOG(LS_INFO) << "Restarting DtlsSessionWrapper " << ConnectionDescription("conn_ = NULL");
  ReleaseDtlsAdapter();
  // Without this reset Connect would take the new adapter for one already started. closed_ is left
  // as it is, so Connect still refuses a closed session.
  started_ = false;
  CreateDtlsAdapter();
  Connect();
}

void DtlsSessionWrapper::Cleanup() {
  RTC_LOG(LS_INFO) << "DtlsSessionWrapper::Cleanup " << ConnectionDescription("NULL");
  // Closing the adapter ends the session in order (close_notify), which
  // needs the connection the base's clean-up lets go of.
  ReleaseDtlsAdapter();
  EncryptedSessionWrapper::Cleanup();
  // A slot may still be reading the last packet delivered from this buffer.
  std::shared_ptr<uint8_t[]> buffer(receive_buffer_.release());
  if (owner_ && buffer) owner_->PostTask([buffer] {}, rtc::Location("Cleanup", __FILE__, __LINE__));
  gathered_ = 0;
}

rtc::StreamState DtlsSessionWrapper::GetSessionState() const {
  if (closed_ || !dtls_) return rtc::SS_CLOSED;
  return dtls_->GetState();
}

std::string DtlsSessionWrapper::GetCipherSuiteName() const {
  int suite = 0;
  if (!dtls_ || !dtls_->GetSslCipherSuite(&suite)) return "";
  return GetCipherSuiteStandardName(static_cast<uint16_t>(suite));
}

// Takes the whole buffer and returns its length, or returns -1 with *error set. A length of 0
// still flushes older output first.
int DtlsSessionWrapper::Send(const void* data, size_t length, int* error) {
  if (closed_) {
    RTC_LOG(LS_ERROR) << "DTLS session closed, not writing unencrypted data of " << length << " bytes";
    *error = rtc::kSocketErrorNotConnected;
    return -1;
  }
  // Output held back by an earlier block must leave first. If it still cannot, the new data is
  // refused before anything is encrypted, so at most one call's output waits.
  if (output_length() > 0) {
    FlushPending();
    if (output_length() > 0) {
      *error = last_error_ > 0 ? last_error_ : rtc::kSocketErrorWouldBlock;
      return -1;
    }
  }
  // Set when the data needs more than one record, and cleared on every way out; the flush at the
  // end sends what was collected.
  if (length > kMaxRecordPlaintext) batching_ = true;
  if (length == 0) return 0;
  if (!dtls_) {
    batching_ = false;
    *error = rtc::kSocketErrorNotConnected;
    return -1;
  }
  // An adapter that has not started would pass the bytes on in clear.
  if (dtls_->ssl_state() == OpenSSLPSKStreamAdapter::SSL_NONE) {
    batching_ = false;
    *error = rtc::kSocketErrorWouldBlock;
    return -1;
  }

  const char* bytes = static_cast<const char*>(data);
  size_t total = 0;
  while (total < length) {
    const size_t piece = std::min(kMaxRecordPlaintext, length - total);
    size_t written = 0;
    int write_error = 0;
    // A write can run slots that drop the adapter, so it is checked for each piece; a missing one
    // counts as the end of the stream. One byte over kMaxRecordPlaintext makes two pieces, the
    // second of a single byte.
    const rtc::StreamResult result = dtls_ ? dtls_->Write(bytes + total, piece, &written, &write_error) : rtc::SR_EOS;
    if (result == rtc::SR_SUCCESS && written > 0) {
      total += written;
      continue;
    }
    auto end_of_stream_error = [this] {
      return last_error_ == rtc::kSocketErrorNetworkDown || last_error_ == rtc::kSocketErrorNetworkUnreachable
                 ? last_error_
                 : rtc::kSocketErrorNotConnected;
    };
    // A too long message must not be reported as a block, or the caller would try it again in
    // vain. It falls to the last branch, which passes on last_error_ while the adapter is not
    // closed.
    if (result == rtc::SR_BLOCK && last_error_ != rtc::kSocketErrorMessageTooLong) {
      *error = rtc::kSocketErrorWouldBlock;
    } else if (result == rtc::SR_EOS) {
      *error = end_of_stream_error();
    } else {
      *error = dtls_ && dtls_->GetState() != rtc::SS_CLOSED ? last_error_ : end_of_stream_error();
    }
    // The call fails as a whole, so records already made from its first pieces must not go out
    // later.
    DiscardOutput();
    batching_ = false;
    return -1;
  }
  if (batching_) {
    batching_ = false;
    // The data counts as sent even if this flush blocks; what remains is tried again by the next
    // Send.
    FlushPending();
  }
  return static_cast<int>(total);
}

void DtlsSessionWrapper::OnPacket(const char* data, size_t length, bool allow_plain) {
  if (closed_) {
    RTC_LOG(LS_ERROR) << "DTLS session closed, not reading encrypted data of " << length << " bytes for conn "
                      << ConnectionDescription("NULL");
    return;
  }
  if (IsDtlsRecord(data, length)) {
    if (!dtls_ || !started_) return;
    if (last_read_result_ == rtc::SR_BLOCK && HasPendingInput()) SignalDataAvailable();
    SetPendingInput(data, length);
    bytes_received_ += length;
    SignalDataAvailable();
    // One signal may stop after a handshake record with another record still unread in the same
    // datagram, so the rest gets a second push. The session may have closed meanwhile, hence the
    // check.
    if (!closed_ && last_read_result_ == rtc::SR_BLOCK && HasPendingInput()) SignalDataAvailable();
    // The datagram belongs to the caller: nothing may point into it after
    // this returns.
    ClearPendingInput();
    return;
  }
  if (allow_plain) {
    // The last argument tells the receiver whether the bytes were decrypted; here they were not.
    if (connection_) SignalPacketReceived(connection_, data, length, false);
  } else {
    RTC_LOG(LS_ERROR) << "Ignoring non DTLS data of " << length << " bytes";
  }
}

void DtlsSessionWrapper::OnDtlsEvent(rtc::StreamInterface* stream, int events, int error) {
  OpenSSLPSKStreamAdapter* adapter = dtls_.get();
  if (closed_ || !adapter) {
    RTC_LOG(LS_ERROR) << "Ignoring DTLS event, because closed";
    return;
  }
  if (events & rtc::SE_CLOSE) {
    RTC_LOG(LS_INFO) << "DTLS close event for " << ConnectionDescription("conn_ = NULL");
    // Set before the signal, so that a slot which tries to send is refused.
    closed_ = true;
    if (connection_) SignalSessionClosed(connection_);
    return;
  }
  if (events & rtc::SE_READ) ReadDecrypted(adapter);
  // The slots run by the read may have replaced the adapter, whose open event must then not
  // announce the new one as ready.
  if ((events & rtc::SE_OPEN) && IsCurrent(adapter) && connection_) SignalSessionReady(connection_);
}

void DtlsSessionWrapper::ReadDecrypted(OpenSSLPSKStreamAdapter* adapter) {
  if (!receive_buffer_) {
    receive_buffer_.reset(new (std::nothrow) uint8_t[kJumboPacketLength]);
    if (!receive_buffer_) return;
  }
  // Only a finished handshake decrypts; before it the adapter would hand
  // the records through as they are.
  if (adapter->ssl_state() != OpenSSLPSKStreamAdapter::SSL_CONNECTED) {
    ClearPendingInput();
    return;
  }
  // Without a datagram being read, what the library returns is data it kept
  // from before (application data that overtook the end of the handshake):
  // each read is a packet of its own.
  const bool datagram = HasPendingInput();
  // Gathers the records of one datagram into one packet. With records of 600 and 400 bytes, the
  // first read leaves input pending, the second uses it up, and 1000 bytes are delivered.
  while (IsCurrent(adapter) && (!datagram || HasPendingInput())) {
    const size_t room = kJumboPacketLength - gathered_;
    if (room == 0) {
      DiscardOversizeDatagram(adapter);
      return;
    }
    size_t read = 0;
    int error = 0;
    last_read_result_ = adapter->Read(receive_buffer_.get() + gathered_, room, &read, &error);
    switch (last_read_result_) {
      case rtc::SR_SUCCESS:
        gathered_ += read;
        if (!HasPendingInput()) {
          // The input is used up but the library still holds decrypted bytes, so the room was too
          // small; delivering now would hand on a cut packet.
          if (adapter->BufferedBytes() > 0) {
            DiscardOversizeDatagram(adapter);
            return;
          }
          DeliverGathered();
        }
        break;
      case rtc::SR_EOS:
        ClearPendingInput();
        gathered_ = 0;
        if (connection_) {
          RTC_LOG(LS_INFO) << "Unable to read from closed DTLS stream: " << connection_->ToString();
          SignalSessionClosed(connection_);
        }
        return;
      case rtc::SR_ERROR:
        RTC_LOG(LS_ERROR) << "Error reading from DTLS stream: " << error << ", discarding " << gathered_
                          << " bytes of partial decrypted data" << " : " << ConnectionDescription("NULL");
        ClearPendingInput();
        gathered_ = 0;
        return;
      case rtc::SR_BLOCK:
        // The library took the rest of the datagram without data for us
        // (a handshake or alert record): what was gathered is the packet.
        if (!HasPendingInput() && gathered_ > 0) DeliverGathered();
        return;
    }
  }
}

void DtlsSessionWrapper::DeliverGathered() {
  const size_t length = gathered_;
  // Reset before the signal, because a slot may come back into the session and must find the
  // buffer empty. The bytes are valid only during the signal, as the next read overwrites them.
  gathered_ = 0;
  if (connection_) {
    SignalPacketReceived(connection_, reinterpret_cast<const char*>(receive_buffer_.get()), length, true);
  }
}

void DtlsSessionWrapper::DiscardOversizeDatagram(OpenSSLPSKStreamAdapter* adapter) {
  // No packet is longer than the jumbo length, so this datagram is not one
  // packet: read the rest of it out of the library, so that none of it is
  // taken for the next datagram's data, and say what was dropped.
  size_t discarded = gathered_;
  uint8_t scratch[kDiscardChunk];
  size_t read = 0;
  while (IsCurrent(adapter) && adapter->Read(scratch, sizeof(scratch), &read, nullptr) == rtc::SR_SUCCESS &&
         read > 0) {
    discarded += read;
  }
  ClearPendingInput();
  gathered_ = 0;
  // The reads above bypass this field; it is set as if the datagram had ended in a block, with no
  // input left to push again.
  last_read_result_ = rtc::SR_BLOCK;
  ++oversize_datagrams_;
  RTC_LOG(LS_ERROR) << "Error reading from DTLS stream: decrypted datagram longer than " << kJumboPacketLength
                    << " bytes, discarding " << discarded << " bytes of decrypted data : "
                    << ConnectionDescription("NULL");
}

void DtlsSessionWrapper::OnDtlsHandshakeError(int reason) {
  if (closed_ || !connection_) return;
  RTC_LOG(LS_ERROR) << "OnDtlsHandshakeError " << connection_->ToString()
                    << (reason == OpenSSLPSKStreamAdapter::kHandshakeErrorKeyNotAccepted
                            ? ": pre-shared key not accepted"
                            : "");
  // With a socket error recorded or the connection already down, the failure is only logged and
  // the session is not closed here.
  if (connection_->connected() && last_error_ == 0) {
    // The adapter raises close after a failed step as well: the session
    // ends here once, not once more on that event.
    closed_ = true;
    SignalSessionClosed(connection_);
  }
}

}  // namespace kelvaron
