#ifndef HARLUNE_MANAGERS_PAGEWINDOW_H_
#define HARLUNE_MANAGERS_PAGEWINDOW_H_

#include <string>

// A question with up to three answers, as the page asks it.
struct ConfirmPopup {
  std::string msg;
  int timeout = 0;
  std::string title;
  std::string groupId;
  std::string yesText = "Yes";
  std::string noText = "No";
  std::string maybeText;
  bool isUrgent = false;
};

// The web window as the page's commands and the managers reach it.
// Implemented by the window; |postUiMessage| may be called on any thread
// (the window hands the message to its own), the rest on the window's.
class PageWindow {
 public:
  virtual ~PageWindow() = default;
  // The page has loaded: messages queued for it are delivered.
  virtual void onReady() = 0;
  // |type| 1: as the settings say.
  virtual void show(int type) = 0;
  virtual void hide() = 0;
  // Closing the main window ends the program.
  virtual void close() = 0;
  // One JSON object for the page, delivered in posting order once ready.
  virtual void postUiMessage(const std::string& json) = 0;
  virtual void showAlert(const std::string& msg, int timeout, const std::string& title, const std::string& groupId) = 0;
  virtual void showConfirm(const ConfirmPopup& popup) = 0;
  virtual void clearNativeAlert(const std::string& groupId) = 0;
};

#endif  // HARLUNE_MANAGERS_PAGEWINDOW_H_
