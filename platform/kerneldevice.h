#ifndef PLATFORM_KERNELDEVICE_H_
#define PLATFORM_KERNELDEVICE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// An open device of a kernel-mode driver that answers buffered control
// requests. Owned by one thread at a time.
class KernelDevice {
 public:
  virtual ~KernelDevice() = default;

  // Sends control request `code` and returns once the driver has completed
  // it, so `out` and `*returned` are only read after completion and the
  // buffers only need to live for the call. False when the driver refused it.
  virtual bool Control(uint32_t code, const void* in, size_t in_size, void* out, size_t out_size,
                       size_t* returned) = 0;
};

// Opens driver devices by name.
class KernelDeviceOpener {
 public:
  virtual ~KernelDeviceOpener() = default;

  // Null when no device of that name exists.
  virtual std::unique_ptr<KernelDevice> Open(const std::string& name) = 0;

  // The system's opener. The maker's network driver exists only for Windows,
  // so on Linux no device of its names is ever present.
  static KernelDeviceOpener& Default();
};

}  // namespace platform

#endif  // PLATFORM_KERNELDEVICE_H_
