#ifndef APP_SERVICEAPI_DEFERREDREPORTS_H_
#define APP_SERVICEAPI_DEFERREDREPORTS_H_

#include <json/json.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kelvaron {

// Reports taken at logout wait here until the service has answered them,
// so that a restart in between (the service stopped during the five
// seconds a report waits, or the service was unreachable) sends each of
// them with the next start, once.
//
// One JSON file in the data folder, replaced whole and synced at each
// change, so a crash leaves the old or the new list, never a torn one. The
// captured credentials are sealed with the machine's data protection; the
// report bodies already hold their encrypted envelope. A store without a
// path keeps nothing.
//
// Thread-safe: reports are added on the main thread and finished on the
// report thread.
class DeferredReportStore {
 public:
  struct Entry {
    uint64_t key = 0;
    // The request that sends it (the client's worker message id).
    uint32_t message = 0;
    Json::Value report;
    std::string email;
    std::string password;
    std::string token;
  };

  // More than this are not worth keeping: the oldest go first.
  static constexpr size_t kMaxEntries = 64;
  static constexpr char kFileName[] = "deferred_reports.json";

  explicit DeferredReportStore(std::string path);
  DeferredReportStore(const DeferredReportStore&) = delete;
  DeferredReportStore& operator=(const DeferredReportStore&) = delete;

  // "deferred_reports.json" in the data folder; "" while none is set.
  static std::string DefaultPath();

  // Keeps |entry| (its key is ignored) and returns the key it is kept
  // under; 0 when nothing could be kept.
  uint64_t Add(const Entry& entry);
  // The report of |key| is done with; unknown keys are ignored.
  void Remove(uint64_t key);
  // What earlier runs left, in the order they were taken. Each stored
  // entry is handed out by one call only, so a report is sent once per
  // run however often this is called.
  std::vector<Entry> TakeLeftOver();

 private:
  void LoadLocked();
  void SaveLocked();

  std::mutex mutex_;
  const std::string path_;
  bool loaded_ = false;
  bool left_over_taken_ = false;
  uint64_t next_key_ = 1;
  // Keys below this came from the file.
  uint64_t first_new_key_ = 1;
  std::vector<Entry> entries_;
};

}  // namespace kelvaron

#endif  // APP_SERVICEAPI_DEFERREDREPORTS_H_
