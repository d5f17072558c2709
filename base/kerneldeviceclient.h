#ifndef BASE_KERNELDEVICECLIENT_H_
#define BASE_KERNELDEVICECLIENT_H_

#include <cstdint>
#include <memory>
#include <string>

#include "platform/kerneldevice.h"

namespace kelvaron {

// Opens a named device of the maker's kernel-mode network driver and asks it
// whether it is enabled and which version it is. A device that does not exist
// leaves the client closed and both queries answer without the driver.
//
// Owned by one thread (the network monitor's adapter scan).
class KernelDeviceClient {
 public:
  static constexpr uint32_t kQueryVersionCode = 0x830020C0;
  static constexpr uint32_t kQueryEnabledCode = 0x83002100;
  static constexpr int32_t kNoVersion = -1;

  explicit KernelDeviceClient(const std::string& name,
                              platform::KernelDeviceOpener& opener =
                                  platform::KernelDeviceOpener::Default());
  KernelDeviceClient(const KernelDeviceClient&) = delete;
  KernelDeviceClient& operator=(const KernelDeviceClient&) = delete;

  bool IsOpen() const { return device_ != nullptr; }

  // True when the request succeeded; the driver writes `*enabled`.
  bool QueryEnabled(uint32_t* enabled);
  // The driver's version word, or -1 (also when it answers without data).
  int32_t QueryVersion();

 private:
  std::unique_ptr<platform::KernelDevice> device_;
  size_t bytes_returned_ = 0;
};

}  // namespace kelvaron

#endif  // BASE_KERNELDEVICECLIENT_H_
