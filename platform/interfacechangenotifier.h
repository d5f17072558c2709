#ifndef PLATFORM_INTERFACECHANGENOTIFIER_H_
#define PLATFORM_INTERFACECHANGENOTIFIER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

// Tells its owner that the system's links, addresses or routes changed.
//
// The callback runs on the notifier's own thread, once for each batch of
// changes the system reports; it must only post work elsewhere. Cancel
// waits for a running callback to return, so none runs once Cancel is done.
class InterfaceChangeNotifier {
 public:
  using Callback = std::function<void()>;

  virtual ~InterfaceChangeNotifier() = default;

  // Starts listening in the network namespace of the calling thread; false
  // (logged) when it cannot. A started notifier must be cancelled first.
  virtual bool Start(Callback callback) = 0;
  virtual void Cancel() = 0;

  // A listener on an rtnetlink socket read by a small thread.
  static std::unique_ptr<InterfaceChangeNotifier> Create();
};

// The number of link, address and route changes in one datagram read from
// an rtnetlink socket. A malformed or cut-short datagram is logged and
// counts what it held before the fault.
int CountRtnetlinkChanges(const uint8_t* data, size_t size);

}  // namespace platform

#endif  // PLATFORM_INTERFACECHANGENOTIFIER_H_
