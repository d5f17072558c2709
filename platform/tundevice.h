#ifndef PLATFORM_TUNDEVICE_H_
#define PLATFORM_TUNDEVICE_H_

#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// What an adapter opened with offloads left undone in a packet it handed
// over: the fields of the kernel's virtio-net header. The kernel then sends
// whole TCP (and, where it can, UDP) bursts of up to 64 KiB as one packet and
// leaves their checksums for us, which saves a read per segment.
struct TunOffload {
  static constexpr uint8_t kNeedsChecksum = 1;  // complete the sum at |checksum_start|
  static constexpr uint8_t kGsoNone = 0;
  static constexpr uint8_t kGsoTcpV4 = 1;
  static constexpr uint8_t kGsoTcpV6 = 4;
  static constexpr uint8_t kGsoUdpL4 = 5;
  static constexpr uint8_t kGsoEcn = 0x80;

  uint8_t flags = 0;
  uint8_t gso_type = kGsoNone;
  uint16_t header_length = 0;
  uint16_t gso_size = 0;  // payload bytes per segment
  uint16_t checksum_start = 0;
  uint16_t checksum_offset = 0;

  // Nothing is left to do: the packet is complete as it stands.
  bool complete() const { return !(flags & kNeedsChecksum) && (gso_type & ~kGsoEcn) == kGsoNone; }
};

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
  // waiting, or -1 with *error set to the errno of the failure. On a device
  // with offloads, packets that still need cutting or a checksum are skipped:
  // read those with ReadOffloaded.
  virtual ssize_t Read(uint8_t* buffer, size_t size, int* error) = 0;

  // As Read, but hands over what an adapter with offloads gives, with what it
  // left undone in *offload (base/offloadsegmenter.h finishes it). Devices
  // without offloads answer complete packets.
  virtual ssize_t ReadOffloaded(uint8_t* buffer, size_t size, TunOffload* offload, int* error) {
    *offload = TunOffload();
    return Read(buffer, size, error);
  }
  virtual bool offloads() const { return false; }

  // Hands one packet, given in |count| pieces, to the kernel with what it
  // must still do (a TCP burst to cut, a checksum to take as checked). Only
  // devices with offloads take an incomplete packet; EINVAL otherwise.
  virtual bool WriteOffloaded(const TunOffload& offload, const iovec* pieces, size_t count, int* error) {
    if (!offload.complete() || count != 1) {
      *error = EINVAL;
      return false;
    }
    return Write(static_cast<const uint8_t*>(pieces[0].iov_base), pieces[0].iov_len, error);
  }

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
// The same for a layer-3 adapter that takes the kernel's segmentation and
// checksum offloads (TCP over IPv4 and IPv6; UDP where the kernel has it).
// Falls back to a device without them when the kernel refuses.
std::unique_ptr<TunDevice> OpenTunDeviceWithOffloads(const std::string& name, int* error);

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
