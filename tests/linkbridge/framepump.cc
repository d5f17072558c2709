#include "tests/linkbridge/framepump.h"

#include <errno.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "tests/linkbridge/vnetheader.h"

namespace kelvaron {
namespace linkbridge {

namespace {

// The largest frame a packet socket hands over: a 64 KiB segmentation burst
// behind its link header (and a VLAN tag).
constexpr size_t kFrameRoom = kVnetHeaderSize + 65536 + 64;
// Batches read per wake-up, so that a flood on the way in never delays the
// frames that are due to leave.
constexpr int kReadsPerWake = 4;

int64_t Nanoseconds(const timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

int64_t NowNs(clockid_t clock = CLOCK_MONOTONIC) {
  timespec now;
  clock_gettime(clock, &now);
  return Nanoseconds(now);
}

// When the kernel took the frame in, on the monotonic clock; |now_ns| when
// the frame carries no time stamp. The pump reads a frame some time after
// that, the longer the busier the machine: timed from the read, a frame would
// start on an idle link late and the link would carry less than its rate.
int64_t ArrivalNs(const msghdr& header, int64_t now_ns, int64_t realtime_offset_ns) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&header), c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp;
    memcpy(&stamp, CMSG_DATA(c), sizeof(stamp));
    return std::min(now_ns, Nanoseconds(stamp) - realtime_offset_ns);
  }
  return now_ns;
}

bool InterfaceGone(const PacketSocket& socket) {
  return static_cast<int>(if_nametoindex(socket.interface().c_str())) != socket.ifindex();
}

}  // namespace

FramePump::FramePump(PacketSocket& in, PacketSocket& out, const ImpairmentConfig& config,
                     uint64_t seed, int stop_fd)
    : in_(in), out_(out), stop_fd_(stop_fd), impairment_(config, seed) {}

std::string FramePump::Run() {
  std::string reason;
  for (;;) {
    reason = SendDue(NowNs());
    if (!reason.empty()) break;

    timespec wait{};
    timespec* timeout = nullptr;
    if (!line_.empty()) {
      const int64_t wait_ns = std::max<int64_t>(0, line_.next_due_ns() - NowNs());
      wait.tv_sec = wait_ns / 1'000'000'000;
      wait.tv_nsec = wait_ns % 1'000'000'000;
      timeout = &wait;
    }
    pollfd fds[2] = {{in_.fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (ppoll(fds, 2, timeout, nullptr) < 0) {
      if (errno == EINTR) continue;
      reason = std::string("poll: ") + strerror(errno);
      break;
    }
    if (fds[1].revents) break;
    if (fds[0].revents) {
      reason = Receive();
      if (!reason.empty()) break;
    }
  }

  counters_.pending = line_.size();
  counters_.kernel_drops += in_.TakeKernelDrops();
  const uint64_t one = 1;
  (void)!write(stop_fd_, &one, sizeof(one));
  return reason;
}

std::string FramePump::Receive() {
  std::vector<uint8_t>& room = receive_room_;
  if (room.empty()) room.resize(kFrameRoom * kBatch);

  for (int round = 0; round < kReadsPerWake; ++round) {
    mmsghdr messages[kBatch] = {};
    iovec vectors[kBatch];
    sockaddr_ll sources[kBatch];
    alignas(cmsghdr) uint8_t controls[kBatch][CMSG_SPACE(sizeof(timespec))];
    for (int i = 0; i < kBatch; ++i) {
      vectors[i] = {room.data() + i * kFrameRoom, kFrameRoom};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_name = &sources[i];
      messages[i].msg_hdr.msg_namelen = sizeof(sources[i]);
      messages[i].msg_hdr.msg_control = controls[i];
      messages[i].msg_hdr.msg_controllen = sizeof(controls[i]);
    }
    const int count = recvmmsg(in_.fd(), messages, kBatch, MSG_DONTWAIT, nullptr);
    // Kernel time stamps are wall-clock time; the schedule runs on the
    // monotonic clock.
    const int64_t now_ns = NowNs();
    const int64_t realtime_offset_ns = NowNs(CLOCK_REALTIME) - now_ns;
    if (count < 0) {
      if (errno == EAGAIN || errno == EINTR) return {};
      // The kernel reports the interface going down once; carry on unless it
      // is gone for good (its namespace or its veth peer deleted).
      if (errno == ENETDOWN || errno == ENXIO || errno == ENODEV) {
        if (InterfaceGone(in_)) return "interface " + in_.interface() + " disappeared";
        return {};
      }
      return "reading " + in_.interface() + ": " + strerror(errno);
    }

    for (int i = 0; i < count; ++i) {
      const msghdr& header = messages[i].msg_hdr;
      if (sources[i].sll_pkttype == PACKET_OUTGOING || (header.msg_flags & MSG_TRUNC)) continue;
      const std::span<const uint8_t> frame(static_cast<const uint8_t*>(vectors[i].iov_base),
                                           messages[i].msg_len);
      if (frame.size() <= kVnetHeaderSize) continue;

      const size_t wire_bytes = WireBytes(frame);
      ++counters_.received;
      counters_.received_bytes += wire_bytes;
      if (IsSegmentationOffload(frame)) ++counters_.offloaded;

      const Verdict verdict = impairment_.Admit(ArrivalNs(header, now_ns, realtime_offset_ns),
                                                wire_bytes, line_.size());
      switch (verdict.fate) {
        case Fate::kLost:
          ++counters_.lost;
          break;
        case Fate::kOverLimit:
          ++counters_.over_limit;
          break;
        case Fate::kOverBacklog:
          ++counters_.over_backlog;
          break;
        case Fate::kForward:
          if (verdict.reordered) ++counters_.reordered;
          line_.Push(verdict.due_ns, frame);
          break;
      }
    }
    if (count < kBatch) return {};
  }
  return {};
}

std::string FramePump::SendDue(int64_t now_ns) {
  DelayLine::Slot slots[kBatch];
  for (;;) {
    const size_t count = line_.PopDue(now_ns, slots, kBatch);
    if (count == 0) return {};

    mmsghdr messages[kBatch] = {};
    iovec vectors[kBatch];
    // Protocol 0: the kernel takes it from the frame's own header.
    sockaddr_ll destination{};
    destination.sll_family = AF_PACKET;
    destination.sll_ifindex = out_.ifindex();
    for (size_t i = 0; i < count; ++i) {
      const std::span<const uint8_t> frame = line_.Frame(slots[i]);
      vectors[i] = {const_cast<uint8_t*>(frame.data()), frame.size()};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_name = &destination;
      messages[i].msg_hdr.msg_namelen = sizeof(destination);
    }

    std::string reason;
    size_t done = 0;
    while (done < count) {
      const int sent = sendmmsg(out_.fd(), messages + done, count - done, 0);
      if (sent > 0) {
        for (size_t i = done; i < done + sent; ++i) {
          ++counters_.forwarded;
          counters_.forwarded_bytes += WireBytes(line_.Frame(slots[i]));
        }
        done += sent;
        continue;
      }
      if (errno == EINTR) continue;
      if ((errno == ENXIO || errno == ENODEV || errno == ENETDOWN) && InterfaceGone(out_)) {
        reason = "interface " + out_.interface() + " disappeared";
        break;
      }
      // A frame the far side cannot take (interface down, too large) is lost
      // like on a real link; the rest still goes.
      ++counters_.send_errors;
      ++done;
    }
    for (size_t i = 0; i < count; ++i) line_.Release(slots[i]);
    if (!reason.empty()) return reason;
    if (count < static_cast<size_t>(kBatch)) return {};
  }
}

}  // namespace linkbridge
}  // namespace kelvaron
