#ifndef WEBRTC_CONNECTION_ENCRYPTEDSESSIONWRAPPER_H_
#define WEBRTC_CONNECTION_ENCRYPTEDSESSIONWRAPPER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "rtc/async_packet_socket.h"
#include "rtc/connection.h"
#include "rtc/sigslot.h"
#include "rtc/stream.h"

namespace kelvaron {

// Plaintext bytes one record carries at most: larger packets are cut into
// records of this size that leave together in one datagram.
constexpr size_t kMaxRecordPlaintext = 16384;

// The base of a secure session on one transport connection (UDP, TCP or
// websocket, one datagram or framed packet per send). It listens to
// the connection's received packets, writes ciphertext to the connection
// through a one-datagram output buffer with write-error accounting, keeps
// byte counters and raises the session's signals.
//
// Thread: the thread that owns the connection (the main network thread);
// no locks. The session only holds the connection weakly: it drops the
// pointer when the connection goes away and checks it before every use.
class EncryptedSessionWrapper : public sigslot::has_slots<> {
 public:
  explicit EncryptedSessionWrapper(cricket::Connection* connection);
  ~EncryptedSessionWrapper() override;
  EncryptedSessionWrapper(const EncryptedSessionWrapper&) = delete;
  EncryptedSessionWrapper& operator=(const EncryptedSessionWrapper&) = delete;

  virtual void Start() = 0;
  // Starts the handshake once; called when the connection becomes writable.
  virtual void Connect() = 0;
  // Ends the session for good; the owner deletes it afterwards.
  virtual void Cleanup();
  virtual void SetConnection(cricket::Connection* connection);
  // Plaintext bytes accepted, or -1 with |error| set.
  virtual int Send(const void* data, size_t length, int* error) = 0;
  // One datagram received on the connection. Session records go to the
  // session; other datagrams pass through when |allow_plain|.
  virtual void OnPacket(const char* data, size_t length, bool allow_plain) = 0;
  virtual void OnConnectionReadPacket(cricket::Connection* connection, const char* data, size_t length,
                                      int64_t packet_time_us);
  // Writes one ciphertext datagram (or adds it to the batch being built).
  virtual rtc::StreamResult WriteToConnection(const void* data, size_t length, size_t* written, int* error);
  // Sends the ciphertext held back while the socket would block.
  virtual void FlushPending();
  virtual bool IsSessionRecord(const char* data, size_t length) const = 0;

  uint64_t BytesSent() const { return bytes_sent_; }
  uint64_t BytesReceived() const { return bytes_received_; }
  uint64_t FailedWrites() const { return failed_writes_; }
  bool closed() const { return closed_; }
  cricket::Connection* connection() const { return connection_; }

  // The received datagram being consumed, for the session's stream: the
  // bytes not read yet.
  bool HasPendingInput() const { return pending_input_ != nullptr; }
  const char* pending_data() const { return pending_input_ + pending_offset_; }
  size_t pending_remaining() const { return pending_length_ - pending_offset_; }
  // Marks |n| more bytes read; the input is gone once all are.
  void ConsumePendingInput(size_t n);
  void ClearPendingInput();

  // (connection, data, length, decrypted).
  sigslot::signal<cricket::Connection*, const char*, size_t, bool> SignalPacketReceived;
  sigslot::signal<cricket::Connection*> SignalSessionClosed;
  sigslot::signal<cricket::Connection*> SignalSessionReady;
  // New session input is pending.
  sigslot::signal<> SignalDataAvailable;

 protected:
  std::string ConnectionDescription(const char* when_gone) const;
  void SetPendingInput(const char* data, size_t length);
  // The ciphertext datagram waiting in the output buffer, 0 when none.
  size_t output_length() const { return output_length_; }
  void DiscardOutput() { output_length_ = 0; }
  void FreeOutputBuffer();

  cricket::Connection* connection_ = nullptr;
  uint64_t bytes_sent_ = 0;
  uint64_t bytes_received_ = 0;
  bool closed_ = false;
  bool batching_ = false;
  int last_error_ = 0;
  uint64_t failed_writes_ = 0;
  rtc::PacketOptions send_options_;

 private:
  void OnConnectionDestroyed(cricket::Connection* connection);

  const char* pending_input_ = nullptr;
  size_t pending_length_ = 0;
  size_t pending_offset_ = 0;
  std::unique_ptr<uint8_t[]> output_buffer_;
  size_t output_capacity_ = 0;
  size_t output_length_ = 0;
};

}  // namespace kelvaron

#endif  // WEBRTC_CONNECTION_ENCRYPTEDSESSIONWRAPPER_H_
