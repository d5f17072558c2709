#include "rtc/udp_send_queue.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "rtc/logging.h"

namespace rtc {

namespace {

// Messages per sendmmsg.
constexpr int kMaxMessages = 64;
// The kernel's limit of segments per segmented send.
constexpr size_t kMaxSegments = 64;
// Bytes of one segmented send: the payload of one IPv4 datagram of the
// largest size, less some room.
constexpr size_t kMaxSegmentedBytes = 65000;
// Addresses a socket remembers; a port's socket talks to a handful, a
// server's to one per client.
constexpr size_t kMaxDestinations = 64;

}  // namespace

int UdpSendQueue::FindDestination(const SocketAddress& to, bool create) {
  for (size_t i = 0; i < destinations_.size(); ++i) {
    if (destinations_[i].address == to) return static_cast<int>(i);
  }
  if (!create) return -1;
  if (destinations_.size() >= kMaxDestinations) {
    // Queued entries name their destination by index.
    if (!entries_.empty()) return -1;
    destinations_.clear();
  }
  Destination d;
  d.storage = sockaddr_storage{};
  d.length = static_cast<socklen_t>(to.ToSockAddrStorage(&d.storage));
  if (d.length == 0) return -1;
  d.address = to;
  destinations_.push_back(d);
  return static_cast<int>(destinations_.size() - 1);
}

bool UdpSendQueue::Add(const void* data, size_t size, const SocketAddress& to) {
  if (size == 0) return false;
  const int index = FindDestination(to, false);
  if (index < 0 || size > destinations_[static_cast<size_t>(index)].largest_sent) return false;
  const size_t offset = bytes_.size();
  const char* begin = static_cast<const char*>(data);
  bytes_.insert(bytes_.end(), begin, begin + size);
  entries_.push_back(Entry{offset, size, static_cast<size_t>(index)});
  return true;
}

void UdpSendQueue::NoteSent(size_t size, const SocketAddress& to) {
  const int index = FindDestination(to, true);
  if (index < 0) return;
  Destination& d = destinations_[static_cast<size_t>(index)];
  d.largest_sent = std::max(d.largest_sent, size);
}

int UdpSendQueue::TakeLateError() {
  const int error = late_error_;
  late_error_ = 0;
  return error;
}

size_t UdpSendQueue::RunLength(size_t first) const {
  if (!segmentation_) return 1;
  const Entry& head = entries_[first];
  size_t count = 1;
  size_t total = head.size;
  auto fits = [&](const Entry& next) {
    return next.destination == head.destination && count < kMaxSegments && total + next.size <= kMaxSegmentedBytes;
  };
  size_t i = first + 1;
  while (i < entries_.size() && entries_[i].size == head.size && fits(entries_[i])) {
    total += entries_[i++].size;
    ++count;
  }
  // The kernel cuts every segment size bytes: only the last may be shorter.
  if (i < entries_.size() && entries_[i].size < head.size && fits(entries_[i])) ++count;
  return count;
}

int UdpSendQueue::Flush() {
  size_t first = 0;
  // Entries before this index go one datagram per message: their segmented
  // send was refused.
  size_t alone_until = 0;
  mmsghdr messages[kMaxMessages];
  iovec vectors[kMaxMessages];
  size_t covered[kMaxMessages];
  alignas(cmsghdr) char control[kMaxMessages][CMSG_SPACE(sizeof(uint16_t))];
  while (first < entries_.size()) {
    int count = 0;
    for (size_t i = first; i < entries_.size() && count < kMaxMessages; ++count) {
      const size_t run = i < alone_until ? 1 : RunLength(i);
      const Entry& head = entries_[i];
      const Entry& last = entries_[i + run - 1];
      Destination& d = destinations_[head.destination];
      vectors[count].iov_base = bytes_.data() + head.offset;
      vectors[count].iov_len = last.offset + last.size - head.offset;
      msghdr& h = messages[count].msg_hdr;
      h = msghdr{};
      h.msg_name = &d.storage;
      h.msg_namelen = d.length;
      h.msg_iov = &vectors[count];
      h.msg_iovlen = 1;
      if (run > 1) {
        std::memset(control[count], 0, sizeof(control[count]));
        h.msg_control = control[count];
        h.msg_controllen = sizeof(control[count]);
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t segment = static_cast<uint16_t>(head.size);
        std::memcpy(CMSG_DATA(c), &segment, sizeof(segment));
      }
      covered[count] = run;
      i += run;
    }
    const int sent = ::sendmmsg(fd_, messages, static_cast<unsigned>(count), MSG_NOSIGNAL);
    if (sent > 0) {
      for (int k = 0; k < sent; ++k) first += covered[k];
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      Drop(first);
      return EAGAIN;
    }
    if (covered[0] > 1) {
      // EIO: the device cannot checksum segments, now or later. Anything
      // else (a path shorter than a segment) is for the datagrams alone to
      // answer.
      if (error == EIO) {
        RTC_LOG(LS_WARNING) << "Segmented UDP sends refused (" << std::strerror(error) << "), sending datagrams apart";
        segmentation_ = false;
      }
      alone_until = first + covered[0];
      continue;
    }
    // The datagram is lost; the tunnel's loss recovery resends what it held.
    const Entry& refused = entries_[first];
    if (error == EMSGSIZE) {
      size_t& largest = destinations_[refused.destination].largest_sent;
      largest = std::min(largest, refused.size - 1);
    } else {
      late_error_ = error;
    }
    ++first;
  }
  Drop(first);
  return 0;
}

void UdpSendQueue::Drop(size_t first) {
  if (first >= entries_.size()) {
    entries_.clear();
    bytes_.clear();
    return;
  }
  if (first == 0) return;
  const size_t base = entries_[first].offset;
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(base));
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(first));
  for (Entry& e : entries_) e.offset -= base;
}

}  // namespace rtc
