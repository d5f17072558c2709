#include "rtc/async_packet_socket.h"

#include <algorithm>

namespace rtc {

AsyncPacketSocket::AsyncPacketSocket() = default;

AsyncPacketSocket::~AsyncPacketSocket() { *alive_ = false; }

void AsyncPacketSocket::SubscribeCloseEvent(const void* key, std::function<void(AsyncPacketSocket*, int)> callback) {
  for (CloseSubscription& subscription : close_subscriptions_) {
    if (subscription.key == key) {
      subscription.callback = std::move(callback);
      return;
    }
  }
  close_subscriptions_.push_back({key, std::move(callback)});
}

void AsyncPacketSocket::UnsubscribeCloseEvent(const void* key) {
  std::erase_if(close_subscriptions_, [key](const CloseSubscription& s) { return s.key == key; });
}

void AsyncPacketSocket::NotifyClosed(int error) {
  const std::shared_ptr<bool> alive = alive_;
  // Walk a snapshot of the keys; a callback may change the list, so each key
  // is looked up again and skipped once it has left.
  std::vector<const void*> keys;
  keys.reserve(close_subscriptions_.size());
  for (const CloseSubscription& subscription : close_subscriptions_) keys.push_back(subscription.key);
  for (const void* key : keys) {
    auto it = std::find_if(close_subscriptions_.begin(), close_subscriptions_.end(),
                           [key](const CloseSubscription& s) { return s.key == key; });
    if (it == close_subscriptions_.end()) continue;
    // A copy: the callback may unsubscribe itself, which frees the original.
    const auto callback = it->callback;
    callback(this, error);
    if (!*alive) return;
  }
}

}  // namespace rtc
