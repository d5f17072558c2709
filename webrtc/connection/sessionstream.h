#ifndef WEBRTC_CONNECTION_SESSIONSTREAM_H_
#define WEBRTC_CONNECTION_SESSIONSTREAM_H_

#include <cstddef>

#include "rtc/sigslot.h"
#include "rtc/stream.h"

namespace kelvaron {

class EncryptedSessionWrapper;

// The stream the DTLS adapter wraps: reads hand the library the session's
// received datagram one DTLS record at a time (straight from the datagram,
// no copy before decryption), writes go through the session to the
// connection.
//
// Thread: the session's thread.
class SessionStream : public rtc::StreamInterface, public sigslot::has_slots<> {
 public:
  explicit SessionStream(EncryptedSessionWrapper* session);
  ~SessionStream() override;

  rtc::StreamState GetState() const override;
  rtc::StreamResult Read(void* buffer, size_t buffer_len, size_t* read, int* error) override;
  rtc::StreamResult Write(const void* data, size_t data_len, size_t* written, int* error) override;
  // Clears the session's pending input and forgets the session.
  void Close() override;
  bool Flush() override { return false; }

 private:
  void OnDataAvailable();

  EncryptedSessionWrapper* session_;
};

}  // namespace kelvaron

#endif  // WEBRTC_CONNECTION_SESSIONSTREAM_H_
