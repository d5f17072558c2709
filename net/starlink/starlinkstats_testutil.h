#ifndef NET_STARLINK_STARLINKSTATS_TESTUTIL_H_
#define NET_STARLINK_STARLINKSTATS_TESTUTIL_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/networkdata.h"
#include "net/starlink/starlinkstats.h"
#include "rtc/message_handler.h"
#include "rtc/thread.h"

// What the poller's tests share: networks, the owner's notices and the host
// routes a poller took.
namespace kelvaron::starlink_testing {

inline NetworkData Network(const std::string& guid, uint32_t interface_index = 0) {
  NetworkData network;
  network.guid = guid;
  network.isp = "Starlink";
  network.interface_index = interface_index;
  return network;
}

// Receives the poller's notices on a thread of its own, as the network
// manager does on its thread.
class NoticeCounter : public rtc::MessageHandler {
 public:
  NoticeCounter() : thread_(rtc::Thread::Create()) { thread_->Start(); }
  ~NoticeCounter() override { thread_->Stop(); }
  rtc::Thread* thread() { return thread_.get(); }

  void OnMessage(rtc::Message* msg) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_[msg->message_id == 10 ? 1 : 0];
    changed_.notify_all();
  }
  // Waits for the |n|th notice with |id| since the start.
  void WaitFor(uint32_t id, int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return count_[id == 10 ? 1 : 0] >= n; });
  }
  int count(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_[id == 10 ? 1 : 0];
  }

 private:
  std::unique_ptr<rtc::Thread> thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_[2] = {0, 0};
};

// Stands in for the route manager: records each host route asked for and
// each release.
class RouteLog {
 public:
  int Add(const rtc::IPAddress& destination, int interface_index) {
    std::lock_guard<std::mutex> lock(mutex_);
    added_.emplace_back(destination.ToString(), interface_index);
    return next_id_++;
  }
  void Release(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    released_.push_back(id);
  }
  std::vector<std::pair<std::string, int>> added() {
    std::lock_guard<std::mutex> lock(mutex_);
    return added_;
  }
  std::vector<int> released() {
    std::lock_guard<std::mutex> lock(mutex_);
    return released_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, int>> added_;
  std::vector<int> released_;
  int next_id_ = 100;
};

// A poller that talks to the dish at |target| and takes its routes from
// |routes| (none when null).
inline StarlinkStats::Options DishOptions(const std::string& target, RouteLog* routes) {
  StarlinkStats::Options options;
  options.dish_target = target;
  if (routes) {
    options.add_host_route = [routes](const rtc::IPAddress& d, int i) { return routes->Add(d, i); };
    options.release_route = [routes](int id) { routes->Release(id); };
  }
  return options;
}

}  // namespace kelvaron::starlink_testing

#endif  // NET_STARLINK_STARLINKSTATS_TESTUTIL_H_
