#ifndef WEBRTC_CHANNEL_RECENTKEYS_H_
#define WEBRTC_CHANNEL_RECENTKEYS_H_

#include <cstdint>
#include <deque>
#include <unordered_set>
#include <utility>

namespace kelvaron {

// Keys noted within a stretch of time, oldest first: what the channel did
// for a repeated request within the last round trip, so that repeats of it
// still on their way do not do it again.
//
// Threads: main thread only, like the channel that owns it.
template <typename Key>
class RecentKeys {
 public:
  // Forgets the keys noted |window_ms| or more before |now_ms|.
  void Prune(int64_t now_ms, int64_t window_ms) {
    while (!order_.empty() && now_ms - order_.front().first >= window_ms) {
      keys_.erase(order_.front().second);
      order_.pop_front();
    }
  }
  // Notes |key| at |now_ms|; false when it is noted already.
  bool Insert(Key key, int64_t now_ms) {
    if (!keys_.insert(key).second) return false;
    order_.emplace_back(now_ms, key);
    return true;
  }
  bool Contains(Key key) const { return keys_.count(key) != 0; }
  bool empty() const { return order_.empty(); }
  template <typename Predicate>
  void EraseIf(Predicate predicate) {
    std::erase_if(keys_, predicate);
    std::erase_if(order_, [&](const auto& entry) { return predicate(entry.second); });
  }
  void Clear() {
    order_.clear();
    keys_.clear();
  }

 private:
  std::deque<std::pair<int64_t, Key>> order_;
  std::unordered_set<Key> keys_;
};

}  // namespace kelvaron

#endif  // WEBRTC_CHANNEL_RECENTKEYS_H_
