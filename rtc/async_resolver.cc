#include "rtc/async_resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "rtc/logging.h"
#include "rtc/socket_errors.h"
#include "rtc/thread.h"
#include "rtc/thread_start.h"

namespace rtc {

// What the worker shares with the resolver: where to post the answer, or
// nullptr once nobody waits for it.
struct AsyncResolver::Lookup {
  std::mutex mutex;
  Thread* caller = nullptr;
};

AsyncResolver::AsyncResolver() = default;

AsyncResolver::~AsyncResolver() {
  if (lookup_) {
    std::lock_guard<std::mutex> lock(lookup_->mutex);
    lookup_->caller = nullptr;
  }
}

void AsyncResolver::Start(const SocketAddress& address) {
  if (lookup_) {
    std::lock_guard<std::mutex> lock(lookup_->mutex);
    lookup_->caller = nullptr;  // a restart forgets the earlier look-up
  }
  address_ = address;
  addresses_.clear();
  error_ = 0;
  lookup_ = std::make_shared<Lookup>();
  lookup_->caller = Thread::Current();
  if (!lookup_->caller) {
    RTC_LOG(LS_ERROR) << "Host name look-up started on a thread without a message loop";
    return;
  }

  // The worker is detached: getaddrinfo cannot be cancelled, and nobody
  // should wait for a slow name server. It keeps only the shared Lookup.
  std::thread([lookup = lookup_, flag = safety_.flag(), host = address.hostname(), this] {
    PrepareCurrentThread();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address, not per socket type
    addrinfo* result = nullptr;
    std::vector<IPAddress> addresses;
    int error = 0;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) == 0) {
      for (const addrinfo* ai = result; ai; ai = ai->ai_next) {
        SocketAddress resolved;
        if (resolved.FromSockAddr(ai->ai_addr, ai->ai_addrlen)) addresses.push_back(resolved.ipaddr());
      }
      freeaddrinfo(result);
    }
    if (addresses.empty()) error = kSocketErrorHostUnreachable;

    std::lock_guard<std::mutex> lock(lookup->mutex);
    if (!lookup->caller) return;
    lookup->caller->PostTask(webrtc::SafeTask(flag, [this, lookup, addresses = std::move(addresses), error]() mutable {
      if (lookup_ == lookup) OnDone(std::move(addresses), error);
    }));
  }).detach();
}

void AsyncResolver::OnDone(std::vector<IPAddress> addresses, int error) {
  addresses_ = std::move(addresses);
  error_ = error;
  if (error_) RTC_LOG(LS_WARNING) << "Could not resolve " << address_.HostAsSensitiveURIString();
  SignalDone(this);
}

bool AsyncResolver::GetResolvedAddress(int family, SocketAddress* address) const {
  for (const IPAddress& ip : addresses_) {
    if (ip.family() != family) continue;
    *address = address_;
    address->SetResolvedIP(ip);
    return true;
  }
  return false;
}

}  // namespace rtc
