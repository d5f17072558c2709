#ifndef HARLUNE_MANAGERS_FAKE_TRAYICONVIEW_H_
#define HARLUNE_MANAGERS_FAKE_TRAYICONVIEW_H_

#include <mutex>
#include <string>
#include <vector>

#include "harlune/managers/traymenu.h"

// Records what the tray would show.
class FakeTrayIconView : public TrayIconView {
 public:
  void setTooltip(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    tooltips.push_back(text);
  }
  void setIcon(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    icons.push_back(path);
  }
  void refresh() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++refreshes;
  }

  std::vector<std::string> tooltips;
  std::vector<std::string> icons;
  int refreshes = 0;

 private:
  std::mutex mutex_;
};

#endif  // HARLUNE_MANAGERS_FAKE_TRAYICONVIEW_H_
