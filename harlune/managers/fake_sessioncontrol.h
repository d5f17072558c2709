#ifndef HARLUNE_MANAGERS_FAKE_SESSIONCONTROL_H_
#define HARLUNE_MANAGERS_FAKE_SESSIONCONTROL_H_

#include <atomic>

#include "harlune/managers/sessioncontrol.h"

// Counts the calls; each asynchronous call reports |result| to its
// callback at once, on the calling thread.
class FakeSessionControl : public SessionControl {
 public:
  void connect(KelvaronSDK_ConnectCallback callback) override {
    ++connects;
    KelvaronSDK_ConnectResult answer{};
    answer.result = result;
    if (callback) callback(answer, nullptr);
  }
  void disconnect(KelvaronSDK_StateCallback callback) override {
    ++disconnects;
    KelvaronSDK_StateResult answer{};
    answer.result = result;
    if (callback) callback(answer, nullptr);
  }
  void disconnectAndWait() override { ++waitedDisconnects; }

  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
  std::atomic<int> waitedDisconnects{0};
  KelvaronSDK_Result result{};
};

#endif  // HARLUNE_MANAGERS_FAKE_SESSIONCONTROL_H_
