#ifndef HARLUNE_MANAGERS_PAGEMESSAGEHANDLER_H_
#define HARLUNE_MANAGERS_PAGEMESSAGEHANDLER_H_

#include <json/value.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "harlune/managers/commandrunner.h"
#include "harlune/managers/pagewindow.h"
#include "harlune/managers/sessioncontrol.h"
#include "harlune/threadedmessagehandler.h"
#include "rtc/thread.h"

// The page and the native side talk in JSON objects: the page sends
// {"cmd": name, "data": value}, the native side {"type": name, "data": value}.

// A message for the page: compact, members in name order ("data" before
// "type"), a line feed at the end. A null |data| leaves "data" out.
std::string pageMessage(const std::string& type, const Json::Value& data);
// The two fixed messages of showing and hiding.
inline constexpr char kOnShowMessage[] = "{\"type\":\"onShow\"}";
inline constexpr char kOnHideMessage[] = "{\"type\":\"onHide\"}";

// Links into the page itself start with this address (the product's web
// site); the page, not the browser, opens them.
inline constexpr char kInAppLinkPrefix[] = "https://kelvaron.com/in-app/";

// {"type":"handleDeepLink","data":{"url":url,"isNative":true}}.
std::string deepLinkMessage(const std::string& url);

// Posts a message to the page; with |show| the window is created and shown
// first, without it the message is dropped when there is no window.
// Installed by start-up in the managers that talk to the page.
using UiMessageSender = std::function<void(const std::string& json, bool show)>;

// Where a manager keeps its sender, shared with the notification callbacks
// it makes (which may run after the manager is gone, and before the sender
// is installed). Thread: any.
class UiMessageSlot {
 public:
  void set(UiMessageSender sender) {
    std::lock_guard<std::mutex> lock(mutex_);
    sender_ = std::move(sender);
  }
  // False when no sender is installed.
  bool send(const std::string& json, bool show) {
    UiMessageSender sender;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sender = sender_;
    }
    if (!sender) return false;
    sender(json, show);
    return true;
  }

 private:
  std::mutex mutex_;
  UiMessageSender sender_;
};

// Takes the page's commands: parses them and runs those every web window
// understands. Thread: the window's (the page's messages arrive there).
class BasicMessageHandler {
 public:
  // |runner| opens the page's outside links; the system's when empty.
  explicit BasicMessageHandler(std::shared_ptr<CommandRunner> runner = nullptr);
  virtual ~BasicMessageHandler() = default;

  void setWindow(std::weak_ptr<PageWindow> window) { window_ = std::move(window); }
  // One message of the page, as UTF-8 text.
  void onMessage(const std::string& text);
  // Runs one command; an unknown name is ignored without a word.
  virtual void handle(const std::string& cmd, const Json::Value& data);

 protected:
  std::shared_ptr<PageWindow> window() const { return window_.lock(); }
  CommandRunner* runner() const { return runner_.get(); }

 private:
  const std::shared_ptr<CommandRunner> runner_;
  std::weak_ptr<PageWindow> window_;
};

// The commands of the desktop UI's own page on top of the basic ones:
// tools, notifications, popups, the delayed reconnect and the log.
//
// Thread: commands on the window's thread; the delayed reconnect on the
// proxy's thread (message 1, no data).
class KelvaronMessageHandler : public BasicMessageHandler, public MessageTarget {
 public:
  enum MessageId : uint32_t { MSG_DELAYED_RECONNECT = 1 };

  // |install_dir| locates the tools and the page's files; |thread| runs
  // the delayed reconnect.
  KelvaronMessageHandler(std::shared_ptr<SessionControl> session, std::shared_ptr<rtc::Thread> thread,
                         std::shared_ptr<CommandRunner> runner, std::string install_dir);
  ~KelvaronMessageHandler() override;

  void handle(const std::string& cmd, const Json::Value& data) override;
  void OnMessage(rtc::Message* msg) override;

  // An image text of "showNotification" as the notification service gets
  // it: absolute paths as they are, others inside the page's folder.
  static std::string notificationImagePath(const std::string& install_dir, const std::string& image);

 private:
  void generateLogs(const Json::Value& data);
  void restartService();
  void showNotification(const Json::Value& data);
  void delayedReconnect(const Json::Value& data);
  // Posts {"type":"notificationCallback","data":{"callbackId":id}} while
  // the window lives.
  std::function<void()> notificationCallback(const Json::Value& id);

  std::shared_ptr<SessionControl> session_;
  const std::string installDir_;
  std::unique_ptr<ThreadedMessageHandlerProxy> proxy_;
};

#endif  // HARLUNE_MANAGERS_PAGEMESSAGEHANDLER_H_
