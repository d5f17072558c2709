#include "platform/kerneldevice.h"

namespace platform {

namespace {

class LinuxKernelDeviceOpener : public KernelDeviceOpener {
 public:
  std::unique_ptr<KernelDevice> Open(const std::string& name) override { return nullptr; }
};

}  // namespace

KernelDeviceOpener& KernelDeviceOpener::Default() {
  static LinuxKernelDeviceOpener* const opener = new LinuxKernelDeviceOpener();
  return *opener;
}

}  // namespace platform
