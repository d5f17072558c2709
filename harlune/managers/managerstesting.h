#ifndef HARLUNE_MANAGERS_MANAGERSTESTING_H_
#define HARLUNE_MANAGERS_MANAGERSTESTING_H_

// What the managers' tests share: a UI settings file of their own, the
// native texts, and the notification manager over a recording desktop.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/settings/settings.h"
#include "harlune/localizedstringtable.h"
#include "harlune/notification/notificationmanager.h"
#include "harlune/uisettings.h"
#include "platform/desktop/fake_desktopnotifications.h"

class ManagersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerLocalizedStringTable();
    char pattern[] = "/tmp/harlmgr.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    initUiSettings(folder_ + "/" + kUiSettingsFileName);
    NotificationManager::resetInstanceForTesting();
    auto desktop = std::make_unique<platform::FakeDesktopNotifications>();
    desktop_ = desktop.get();
    NotificationManager::getInstance(std::move(desktop));
  }
  void TearDown() override {
    NotificationManager::resetInstanceForTesting();
    kelvaron::SettingsStore::DestroyInstance();
    std::filesystem::remove_all(folder_);
  }
  // As a restart of the UI finds its settings.
  void ReopenSettings() {
    kelvaron::SettingsStore::DestroyInstance();
    initUiSettings(folder_ + "/" + kUiSettingsFileName);
  }

  // The shown notifications' titles, in showing order.
  std::vector<std::string> Titles() {
    std::vector<std::string> titles;
    for (const auto& [id, toast] : desktop_->shown) titles.push_back(toast.title);
    return titles;
  }

  std::string folder_;
  platform::FakeDesktopNotifications* desktop_ = nullptr;
};

#endif  // HARLUNE_MANAGERS_MANAGERSTESTING_H_
