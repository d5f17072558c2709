#include <errno.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "platform/interfacechangenotifier.h"
#include "rtc/logging.h"
#include "rtc/thread_name.h"

namespace platform {

namespace {

constexpr unsigned kGroups =
    RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
constexpr int kReopenIntervalMs = 1000;

// The fixed header a change message of |type| must carry; 0 for messages
// that are no change.
size_t ChangeHeaderSize(uint16_t type) {
  switch (type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
      return sizeof(ifinfomsg);
    case RTM_NEWADDR:
    case RTM_DELADDR:
      return sizeof(ifaddrmsg);
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
      return sizeof(rtmsg);
    default:
      return 0;
  }
}

class RtnetlinkNotifier : public InterfaceChangeNotifier {
 public:
  ~RtnetlinkNotifier() override { Cancel(); }

  bool Start(Callback callback) override {
    if (socket_) return false;
    socket_ = OpenListener();
    if (!socket_) return false;
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
      Close();
      return false;
    }
    thread_ = std::thread([this, callback = std::move(callback)] { Run(callback); });
    return true;
  }

  void Cancel() override {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      if (write(wake_, &one, sizeof(one)) < 0) {
        RTC_LOG(LS_WARNING) << "Cannot wake the interface-change listener: " << errno;
      }
      thread_.join();
    }
    Close();
  }

 private:
  static mnl_socket* OpenListener() {
    mnl_socket* socket = mnl_socket_open(NETLINK_ROUTE);
    if (!socket) {
      RTC_LOG(LS_ERROR) << "Cannot open an rtnetlink socket: " << errno;
      return nullptr;
    }
    if (mnl_socket_bind(socket, kGroups, MNL_SOCKET_AUTOPID) < 0) {
      RTC_LOG(LS_ERROR) << "Cannot listen for interface changes: " << errno;
      mnl_socket_close(socket);
      return nullptr;
    }
    return socket;
  }

  void Run(const Callback& callback) {
    rtc::SetCurrentThreadName("netlink-mon");
    std::vector<uint8_t> buffer(MNL_SOCKET_BUFFER_SIZE * 4);
    for (;;) {
      pollfd fds[2] = {{mnl_socket_get_fd(socket_), POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        RTC_LOG(LS_ERROR) << "Interface-change listener: poll failed " << errno;
        if (!ListenAnew(callback)) return;
        continue;
      }
      if (fds[1].revents) return;
      // An error or hang-up without data is read too: the receive names it
      // (looking only for data would spin on it).
      if (!fds[0].revents) continue;
      const ssize_t n = mnl_socket_recvfrom(socket_, buffer.data(), buffer.size());
      if (n < 0) {
        // ENOBUFS: the kernel dropped changes we were too slow for; a
        // rescan covers them all the same.
        if (errno == ENOBUFS) {
          callback();
          continue;
        }
        if (errno == EINTR || errno == EAGAIN) continue;
        // Ending here would leave the service blind to every later change
        // (a cable, a new modem) until it restarts: listen anew, and rescan
        // for what changed in between.
        RTC_LOG(LS_ERROR) << "Interface-change listener: receive failed " << errno << ", listening anew";
        if (!ListenAnew(callback)) return;
        continue;
      }
      if (CountRtnetlinkChanges(buffer.data(), static_cast<size_t>(n)) > 0) callback();
    }
  }

  // A new socket in place of a failed one, tried once a second so a lasting
  // failure does not spin, then a rescan for what changed meanwhile; false
  // only when cancelled meanwhile.
  bool ListenAnew(const Callback& callback) {
    mnl_socket_close(socket_);
    socket_ = nullptr;
    for (;;) {
      pollfd wake = {wake_, POLLIN, 0};
      const int woken = poll(&wake, 1, kReopenIntervalMs);
      if (woken > 0) return false;
      if (woken < 0 && errno != EINTR) return false;
      socket_ = OpenListener();
      if (socket_) {
        callback();
        return true;
      }
    }
  }

  void Close() {
    if (socket_) mnl_socket_close(socket_);
    socket_ = nullptr;
    if (wake_ >= 0) close(wake_);
    wake_ = -1;
  }

  mnl_socket* socket_ = nullptr;
  int wake_ = -1;
  std::thread thread_;
};

}  // namespace

int CountRtnetlinkChanges(const uint8_t* data, size_t size) {
  int count = 0;
  int left = static_cast<int>(size);
  const auto* header = reinterpret_cast<const nlmsghdr*>(data);
  while (mnl_nlmsg_ok(header, left)) {
    const size_t needed = ChangeHeaderSize(header->nlmsg_type);
    if (needed != 0) {
      if (mnl_nlmsg_get_payload_len(header) < needed) {
        RTC_LOG(LS_WARNING) << "Skipping an rtnetlink change message of type " << header->nlmsg_type
                            << " cut short at " << header->nlmsg_len << " bytes";
      } else {
        ++count;
      }
    }
    header = mnl_nlmsg_next(header, &left);
  }
  // The last message may end in alignment padding the datagram leaves out
  // (a negative rest); bytes left over are a message cut short.
  if (left > 0) {
    RTC_LOG(LS_WARNING) << "Skipping " << left << " bytes of a malformed rtnetlink notification";
  }
  return count;
}

std::unique_ptr<InterfaceChangeNotifier> InterfaceChangeNotifier::Create() {
  return std::make_unique<RtnetlinkNotifier>();
}

}  // namespace platform
