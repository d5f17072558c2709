#ifndef HARLUNE_MANAGERS_FAKE_PAGEWINDOW_H_
#define HARLUNE_MANAGERS_FAKE_PAGEWINDOW_H_

#include <mutex>
#include <string>
#include <vector>

#include "harlune/managers/pagewindow.h"

// Records every call as one line of text ("show 1", "alert m|0|t|g", ...)
// and the page messages apart.
class FakePageWindow : public PageWindow {
 public:
  void onReady() override { add("ready"); }
  void show(int type) override { add("show " + std::to_string(type)); }
  void hide() override { add("hide"); }
  void close() override { add("close"); }
  void postUiMessage(const std::string& json) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(json);
  }
  void showAlert(const std::string& msg, int timeout, const std::string& title, const std::string& groupId) override {
    add("alert " + msg + "|" + std::to_string(timeout) + "|" + title + "|" + groupId);
  }
  void showConfirm(const ConfirmPopup& p) override {
    add("confirm " + p.msg + "|" + std::to_string(p.timeout) + "|" + p.title + "|" + p.groupId + "|" + p.yesText + "|" +
        p.noText + "|" + p.maybeText + "|" + (p.isUrgent ? "urgent" : "calm"));
  }
  void clearNativeAlert(const std::string& groupId) override { add("clearAlert " + groupId); }

  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
    messages_.clear();
  }

 private:
  void add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::string> messages_;
};

#endif  // HARLUNE_MANAGERS_FAKE_PAGEWINDOW_H_
