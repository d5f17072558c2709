#ifndef APP_API_KELVARONAPI_H_
#define APP_API_KELVARONAPI_H_

#include <json/value.h>

#include <map>
#include <string>

#include "app/controller/controllerparts.h"
#include "rtc/critical_section.h"

namespace kelvaron {

// The service's one object for the local API. Its request side registers
// every request with its handler (app/api/kelvaron_api_handlers.h); its report
// side turns a report into the text of a message,
// ["name",payload] written compact with members in name order and one line
// feed, and hands it to every client. Settings and network reports are
// debounced: written again within the delay, a report goes out once, the
// delay after its last write, with the last content.
//
// Formatting and SendEvent may run on any thread (the sharing and proxy
// components send their own reports); the debounce table is guarded by
// |lock_|, taken before the client queues' locks.
class KelvaronApi : public ApiEventWriter {
 public:
  static constexpr int kDebounceDelayMs = 100;

  // Registers the built-in message catalogue, so the message keys of the
  // reports can be turned into text.
  KelvaronApi();
  ~KelvaronApi() override = default;

  // Every request of the local API with its handler; once, before the
  // server starts.
  void RegisterHandlers() override;

  // The event-writer operations other components hold.
  virtual void SendEvent(const std::string& text);
  virtual std::string FormatEvent(const std::string& name, const Json::Value& payload);
  // A payload text that is not JSON travels as a JSON string.
  virtual std::string FormatEventFromText(const std::string& name, const std::string& text);
  virtual std::string FormatEmptyEvent(const std::string& name);

  // Keeps |text| as the latest of |name| and asks the controller's main
  // thread to look again after |delay_ms| (message 497).
  void debounceEvent(const std::string& name, int delay_ms, const std::string& text);

  // The controller's side.
  void QueueEvent(const std::string& name, const Json::Value& payload) override;
  void DebounceEvent(const std::string& name, const Json::Value& payload) override;
  void SendDebouncedEvent(const std::string& name) override;

 private:
  struct Debounced {
    std::string latest;
    int pending = 0;
  };

  rtc::RecursiveCriticalSection lock_;
  std::map<std::string, Debounced> debounced_;  // guarded by lock_
};

}  // namespace kelvaron

#endif  // APP_API_KELVARONAPI_H_
