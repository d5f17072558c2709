#ifndef APP_API_REQUESTLIMITS_H_
#define APP_API_REQUESTLIMITS_H_

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace kelvaron {

// What one local client may ask of the service. Every request becomes work
// on the controller's main thread; a client that sends faster than that
// thread can answer would grow its queue until the watchdog ends the
// service. So each client's messages are rate-limited where they arrive,
// and the requests posted to the controller and not yet handled are capped
// per client and for all clients together; past a cap requests are dropped
// until the controller catches up. A person's clicks and the SDK's calls
// stay far below these; a script that waits for its answers never meets
// the caps.
inline constexpr double kRequestsPerSecondPerClient = 200;
inline constexpr double kRequestBurstPerClient = 1000;
inline constexpr int kMaxApiRequestsInFlightPerClient = 64;
inline constexpr int kMaxApiRequestsInFlight = 256;
// A line about dropped requests at most this often.
inline constexpr int64_t kDropLogIntervalMs = 1000;

// A token bucket of one client's requests. Plain data, so it can live in
// the zero-filled per-connection record the websocket library allocates;
// Refill() before first use.
struct RequestBudget {
  double tokens;
  int64_t last_ms;

  void Refill(int64_t now_ms) {
    tokens = kRequestBurstPerClient;
    last_ms = now_ms;
  }
  // True when a request may go on now (and spends its token).
  bool Take(int64_t now_ms);
};

// A log line that would repeat under a flood goes out at most once per
// interval, saying how many it stood for.
//
// Not thread-safe: one per thread that logs through it.
class ThrottledLog {
 public:
  explicit ThrottledLog(int64_t interval_ms) : interval_ms_(interval_ms) {}
  // True when the line is due now; |*held_back| is the number of lines
  // withheld since the last one.
  bool Due(int64_t now_ms, int* held_back);

 private:
  const int64_t interval_ms_;
  int64_t last_ms_ = 0;
  bool logged_ = false;
  int held_back_ = 0;
};

// Names the client whose message is being handled on this thread, for the
// request handlers it calls; 0 stands for no particular client.
class ScopedRequestClient {
 public:
  explicit ScopedRequestClient(uint64_t client);
  ~ScopedRequestClient();
  ScopedRequestClient(const ScopedRequestClient&) = delete;
  ScopedRequestClient& operator=(const ScopedRequestClient&) = delete;

 private:
  const uint64_t previous_;
};
uint64_t CurrentRequestClient();

// The requests posted to the controller and not yet handled, per client
// and in all. Thread-safe.
class InFlightRequests {
 public:
  static InFlightRequests& Get();

  // Counts one more for |client|; false (counting nothing) when it or all
  // clients together are at their cap.
  bool TryAdd(uint64_t client);
  void Remove(uint64_t client);
  int Count(uint64_t client);
  int Total();

 private:
  std::mutex mutex_;
  std::unordered_map<uint64_t, int> per_client_;  // guarded by mutex_
  int total_ = 0;                                 // guarded by mutex_
};

}  // namespace kelvaron

#endif  // APP_API_REQUESTLIMITS_H_
