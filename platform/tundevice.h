#ifndef PLATFORM_TUNDEVICE_H_
#define PLATFORM_TUNDEVICE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// An open virtual network adapter that carries IP packets between the kernel
// and this process.
//
// Threads: one reader (Read, Wait) and one writer (Write) may use the device
// at the same time; Wake may be called from any thread; Control from the
// thread that opened it. The device is closed by its destructor, which must
// not run while another thread is inside Read, Wait or Write.
class TunDevice {
 public:
  enum class WaitResult { kReadable, kWoken, kTimeout, kError };

  virtual ~TunDevice() = default;

  // The interface name and index the kernel gave the adapter.
  virtual const std::string& name() const = 0;
  virtual int index() const = 0;

  // Reads one IP packet into |buffer|. Answers its length, 0 when none is
  // waiting, or -1 with *error set to the errno of the failure.
  virtual ssize_t Read(uint8_t* buffer, size_t size, int* error) = 0;

  // Hands one IP packet to the kernel. False with *error set to the errno of
  // the failure (EAGAIN: the kernel takes no more for now; ENOBUFS: its
  // queue for the adapter is full and the packet is lost).
  virtual bool Write(const uint8_t* data, size_t length, int* error) = 0;

  // Waits up to |timeout_ms| (negative: without limit) until a packet can be
  // read or Wake is called. A wake-up is consumed by the wait it ends.
  virtual WaitResult Wait(int timeout_ms) = 0;

  // Ends the current or the next Wait. Any thread.
  virtual void Wake() = 0;

  // The adapter driver's buffered control requests as far as this device
  // offers them (the layer-2 device emulates those of the TAP driver). Fails
  // with EINVAL for codes it does not know.
  virtual bool Control(uint32_t code, const void* in, size_t in_size, void* out, size_t out_size,
                       size_t* returned, int* error);
};

enum class TunKind {
  kTun,  // layer 3: the kernel exchanges bare IP packets
  kTap,  // layer 2: Ethernet frames, turned into IP packets in point-to-point mode
};

// Opens the adapter |name|, creating it when it does not exist, in the network
// namespace of the calling thread. It stays until the last descriptor of it
// closes, so it vanishes with the process. Null with *error (errno) on failure.
std::unique_ptr<TunDevice> OpenTunDevice(TunKind kind, const std::string& name, int* error);

// A device over any packet descriptor (datagram or sequenced-packet socket):
// what tests use in place of a kernel adapter. Takes ownership of |fd| and
// makes it non-blocking.
std::unique_ptr<TunDevice> WrapTunDescriptor(int fd, const std::string& name, int index);

// Control codes of the TAP driver, as the TAP device emulates them.
inline constexpr uint32_t kTapIoctlGetMtu = 2228236;          // out: u32 MTU
inline constexpr uint32_t kTapIoctlConfigTun = 2228244;       // in: local IPv4, gateway IPv4
inline constexpr uint32_t kTapIoctlSetMediaStatus = 2228248;  // in: u32 1 connected, 0 not

}  // namespace platform

#endif  // PLATFORM_TUNDEVICE_H_
