#ifndef RTC_STREAM_H_
#define RTC_STREAM_H_

#include <cstddef>

#include "rtc/sigslot.h"

namespace rtc {

enum StreamState {
  SS_CLOSED = 0,
  SS_OPENING = 1,
  SS_OPEN = 2,
};

// What Read and Write report; the byte count and the error code come back
// through their out-parameters.
enum StreamResult {
  SR_ERROR = 0,
  SR_SUCCESS = 1,
  SR_BLOCK = 2,
  SR_EOS = 3,
};

// Bits of the event set a stream raises.
enum StreamEvent {
  SE_OPEN = 1,
  SE_READ = 2,
  SE_WRITE = 4,
  SE_CLOSE = 8,
};

// A byte stream that reports readiness through SignalEvent instead of
// blocking: a Read or Write that cannot proceed returns SR_BLOCK, and the
// stream raises SE_READ or SE_WRITE once it can. Streams stack: an adapter
// wraps another stream and listens to its events.
//
// Thread: owned and used by one thread; events are raised on it.
class StreamInterface {
 public:
  virtual ~StreamInterface() = default;

  virtual StreamState GetState() const = 0;
  // |read| and |error| may be null. A blocked or failed call moves no bytes.
  virtual StreamResult Read(void* buffer, size_t buffer_len, size_t* read, int* error) = 0;
  virtual StreamResult Write(const void* data, size_t data_len, size_t* written, int* error) = 0;
  virtual void Close() = 0;
  // Streams here keep nothing buffered that a flush could push out.
  virtual bool Flush() { return false; }

  // (stream, StreamEvent bits, error code: set with SE_CLOSE).
  sigslot::signal<StreamInterface*, int, int> SignalEvent;

 protected:
  StreamInterface() = default;
};

}  // namespace rtc

#endif  // RTC_STREAM_H_
