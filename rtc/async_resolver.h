#ifndef RTC_ASYNC_RESOLVER_H_
#define RTC_ASYNC_RESOLVER_H_

#include <memory>
#include <vector>

#include "rtc/ip_address.h"
#include "rtc/pending_task_safety_flag.h"
#include "rtc/sigslot.h"
#include "rtc/socket_address.h"

namespace rtc {

class Thread;

// Resolves a host name without blocking its thread: the look-up runs on a
// worker thread and SignalDone fires on the thread that called Start.
//
// Thread: created, started, read and destroyed on one thread that runs a
// message loop. Destroying it while a look-up runs is fine: the answer is
// dropped.
class AsyncResolverInterface {
 public:
  virtual ~AsyncResolverInterface() = default;

  // Looks up |address|'s host name; the port and scope are kept.
  virtual void Start(const SocketAddress& address) = 0;
  // After SignalDone: the first result of |family| with the port of the
  // started address; false when there is none.
  virtual bool GetResolvedAddress(int family, SocketAddress* address) const = 0;
  // After SignalDone: 0, or the socket code of the failure.
  virtual int GetError() const = 0;

  sigslot::signal<AsyncResolverInterface*> SignalDone;
};

class AsyncResolver : public AsyncResolverInterface {
 public:
  AsyncResolver();
  ~AsyncResolver() override;

  void Start(const SocketAddress& address) override;
  bool GetResolvedAddress(int family, SocketAddress* address) const override;
  int GetError() const override { return error_; }

 private:
  struct Lookup;

  void OnDone(std::vector<IPAddress> addresses, int error);

  SocketAddress address_;
  std::vector<IPAddress> addresses_;
  int error_ = 0;
  // Shared with the worker; lets it post the answer only while we exist.
  std::shared_ptr<Lookup> lookup_;
  webrtc::ScopedTaskSafety safety_;
};

}  // namespace rtc

#endif  // RTC_ASYNC_RESOLVER_H_
