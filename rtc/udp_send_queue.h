#ifndef RTC_UDP_SEND_QUEUE_H_
#define RTC_UDP_SEND_QUEUE_H_

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtc/socket_address.h"

namespace rtc {

// The datagrams a UDP socket accepted during one loop turn, sent in as few
// system calls as the kernel allows: a run of equal-size datagrams to one
// address (the last one may be shorter) as one segmented send (UDP_SEGMENT),
// the rest side by side in one sendmmsg. Every datagram stays a datagram of
// its own on the wire.
//
// A datagram is only queued when one at least as large already reached its
// address: a larger one is sent at once by the socket, so that a datagram
// too long for the path is refused to its sender as before. When the path
// shrinks later, queued datagrams it refuses are lost, and the next one of
// that size is sent at once again and refused.
//
// Thread: the socket's.
class UdpSendQueue {
 public:
  // Datagrams held before the queue is sent without waiting for the turn's
  // end; bounds its memory.
  static constexpr size_t kMaxDatagrams = 256;

  explicit UdpSendQueue(int fd) : fd_(fd) {}
  UdpSendQueue(const UdpSendQueue&) = delete;
  UdpSendQueue& operator=(const UdpSendQueue&) = delete;

  bool empty() const { return entries_.empty(); }
  bool full() const { return entries_.size() >= kMaxDatagrams; }

  // Queues |size| bytes for |to| when a datagram of that size may wait;
  // false when it must be sent at once instead.
  bool Add(const void* data, size_t size, const SocketAddress& to);
  // A datagram of |size| bytes reached |to| by a direct send.
  void NoteSent(size_t size, const SocketAddress& to);

  // Sends what is queued: 0 when the queue is empty afterwards, EAGAIN when
  // the socket would block (the rest stays queued, in order).
  int Flush();
  // An error other than a too-long datagram met by an earlier Flush, for
  // the socket to report on its next send; 0 when none. Clears it.
  int TakeLateError();

  // Off when the device cannot segment: runs then leave as sendmmsg.
  bool segmentation() const { return segmentation_; }

 private:
  struct Destination {
    SocketAddress address;
    sockaddr_storage storage;
    socklen_t length = 0;
    // Largest datagram that reached it; only these sizes may wait.
    size_t largest_sent = 0;
  };
  struct Entry {
    size_t offset;
    size_t size;
    size_t destination;
  };

  // Index of |to| in |destinations_|, added when |create|; -1 when absent or
  // when it cannot be added now.
  int FindDestination(const SocketAddress& to, bool create);
  // Entries from |first| that one segmented message can carry; 1 when the
  // datagram at |first| goes alone.
  size_t RunLength(size_t first) const;
  // Forgets the sent entries before |first|.
  void Drop(size_t first);

  const int fd_;
  bool segmentation_ = true;
  int late_error_ = 0;
  std::vector<char> bytes_;
  std::vector<Entry> entries_;
  std::vector<Destination> destinations_;
};

}  // namespace rtc

#endif  // RTC_UDP_SEND_QUEUE_H_
