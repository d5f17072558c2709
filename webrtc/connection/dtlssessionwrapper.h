#ifndef WEBRTC_CONNECTION_DTLSSESSIONWRAPPER_H_
#define WEBRTC_CONNECTION_DTLSSESSIONWRAPPER_H_

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rtc/stream.h"
#include "webrtc/connection/encryptedsessionwrapper.h"

namespace rtc {
class Thread;
}

namespace kelvaron {

class OpenSSLPSKStreamAdapter;
class SessionStream;

// A DTLS record header (RFC 6347): content type 20..63, then the version
// bytes of DTLS 1.0 or 1.2; at least a whole header.
bool IsDtlsRecord(const char* data, size_t length);
// 13 plus the record's length field; 0 when fewer than 13 bytes remain.
size_t DtlsRecordLength(const char* data, size_t length);

constexpr char kAesGcmCipherList[] = "AESGCM+AES256+aPSK";
constexpr char kChachaCipherList[] = "CHACHA20+aPSK";

// The cipher list a new DTLS session offers: AES-GCM where the processor
// does it in hardware, else ChaCha20 unless "connection_settings" has
// "allow_chacha_encryption" false.
std::string ChooseDtlsCipherList(bool hardware_aes, const Json::Value& connection_settings);

// The secure session of one transport connection: a DTLS client handshake
// authenticated by the pre-shared key, then tunnel packets as application
// data, one packet per datagram. Datagrams that are not DTLS records pass
// through. A packet over 16384 bytes becomes several records that leave
// together in one datagram, and the decrypted bytes of all records of a
// received datagram make one packet.
//
// Thread: the thread that owns the connection (the main network thread),
// like the adapter and its retransmission tasks.
class DtlsSessionWrapper : public EncryptedSessionWrapper {
 public:
  // Where the session reads "connection_settings" of the settings store
  // from (under the store's lock) when it makes an adapter. Unset, the
  // settings read as empty.
  static void SetConnectionSettingsReader(std::function<Json::Value()> reader);

  explicit DtlsSessionWrapper(cricket::Connection* connection);
  ~DtlsSessionWrapper() override;

  void Start() override;
  void Connect() override;
  void Cleanup() override;
  int Send(const void* data, size_t length, int* error) override;
  void OnPacket(const char* data, size_t length, bool allow_plain) override;
  bool IsSessionRecord(const char* data, size_t length) const override { return IsDtlsRecord(data, length); }

  rtc::StreamState GetStreamState() const { return closed_ ? rtc::SS_CLOSED : rtc::SS_OPEN; }
  // Replaces the adapter and runs a new handshake.
  void Restart();
  // Open once the handshake is done; closed when closed or without adapter.
  rtc::StreamState GetSessionState() const;
  bool IsStarted() const { return started_; }
  // The negotiated suite's standard name; empty before the handshake.
  std::string GetCipherSuiteName() const;
  // Received datagrams whose decrypted data exceeded the largest packet.
  uint64_t OversizeDatagrams() const { return oversize_datagrams_; }

 private:
  void CreateDtlsAdapter();
  // Closes the adapter now and deletes it once the current call (which may
  // run inside the adapter's own signal) has returned.
  void ReleaseDtlsAdapter();
  void OnDtlsEvent(rtc::StreamInterface* stream, int events, int error);
  void OnDtlsHandshakeError(int reason);
  void ReadDecrypted(OpenSSLPSKStreamAdapter* adapter);
  void DeliverGathered();
  void DiscardOversizeDatagram(OpenSSLPSKStreamAdapter* adapter);
  bool IsCurrent(const OpenSSLPSKStreamAdapter* adapter) const { return !closed_ && dtls_.get() == adapter; }

  rtc::Thread* const owner_;
  std::unique_ptr<OpenSSLPSKStreamAdapter> dtls_;
  // The adapter's stream, owned by the adapter.
  SessionStream* stream_ = nullptr;
  rtc::StreamResult last_read_result_ = rtc::SR_SUCCESS;
  std::unique_ptr<uint8_t[]> receive_buffer_;
  // Decrypted bytes of the current datagram gathered so far.
  size_t gathered_ = 0;
  bool started_ = false;
  uint64_t oversize_datagrams_ = 0;
};

}  // namespace kelvaron

#endif  // WEBRTC_CONNECTION_DTLSSESSIONWRAPPER_H_
