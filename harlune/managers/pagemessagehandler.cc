/*
 * Turns the text a page sends into native actions, and builds the JSON text that goes back to it.
 * onMessage() parses a message and splits it into name and data, then calls the virtual handle(),
 * so KelvaronMessageHandler sees a command first and passes names it does not know on to the basic
 * set. The window is held weakly and locked anew for each use, so a command that comes after the
 * window has gone skips its window part. A delayed reconnect takes a detour: it is posted through
 * the proxy and comes back in OnMessage(), on the proxy's thread.
 */
#include "harlune/managers/pagemessagehandler.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "harlune/notification/notificationmanager.h"
#include "harlune/uisettings.h"
#include "rtc/json.h"
#include "rtc/logging.h"

namespace {

// Member |key| as the page's text: absent gives "", a string its text.
// False for any other type: the command is then ignored, as a page that
// sends an object for a text is not to be guessed at.
bool TextMember(const Json::Value& data, const char* key, std::string* out) {
  const Json::Value& value = rtc::JsonMember(data, key);
  // An explicit null counts as absent: {"url":null} gives "" just like {}.
  if (value.isNull()) {
    out->clear();
    return true;
  }
  // |out| keeps its old value here, so callers must not use it after a false.
  if (!value.isString()) return false;
  *out = value.asString();
  return true;
}

// Works on its own copy and keeps the length: it "broke" becomes it 'broke'.
std::string QuotesToApostrophes(std::string text) {
  std::replace(text.begin(), text.end(), '"', '\'');
  return text;
}

// Logs the outcome and nothing more: a failed connect is not retried from here, and the page gets
// no message about it.
bool OnDelayedReconnectDone(KelvaronSDK_ConnectResult result, void*) {
  if (result.result.error) {
    RTC_LOG(LS_ERROR) << "delayed reconnect failed " << result.result.errorMessage;
  } else {
    RTC_LOG(LS_INFO) << "delayed reconnect successful";
  }
  return false;
}

}  // namespace

std::string pageMessage(const std::string& type, const Json::Value& data) {
  Json::Value message(Json::objectValue);
  message["type"] = type;
  // An empty object is not null and is still written, as "data":{}.
  if (!data.isNull()) message["data"] = data;
  return rtc::JsonToCompactString(message) + "\n";
}

std::string deepLinkMessage(const std::string& url) {
  Json::Value data(Json::objectValue);
  data["url"] = url;
  data["isNative"] = true;
  return pageMessage("handleDeepLink", data);
}

// Since an empty |runner| is replaced here and runner_ is const, runner() is non-null for the
// handler's whole life and callers need no check.
BasicMessageHandler::BasicMessageHandler(std::shared_ptr<CommandRunner> runner)
    : runner_(runner ? std::move(runner) : std::make_shared<SystemCommandRunner>()) {}

void BasicMessageHandler::onMessage(const std::string& text) {
  Json::Value message;
  // An array or a bare number is valid JSON too; the object check turns it away before members are
  // looked up.
  if (!rtc::ParseJson(text, &message) || !message.isObject()) {
    RTC_LOG(LS_ERROR) << "could not parse message";
    return;
  }
  const Json::Value& cmd = rtc::JsonMember(message, "cmd");
  if (!cmd.isString()) {
    RTC_LOG(LS_ERROR) << "data in bad format";
    return;
  }
  // Data the page left out arrives as null, so each command has to cope with that. Both arguments
  // come from the local |message|: whoever needs the data after this call must copy it.
  handle(cmd.asString(), rtc::JsonMember(message, "data"));
}

// Names are compared exactly, letter case included.
void BasicMessageHandler::handle(const std::string& cmd, const Json::Value& data) {
  if (cmd == "windowOpenExternal") {
    std::string url;
    // An absent address still goes on, as "": which addresses may be opened is decided in
    // openExternalUrl().
    if (TextMember(data, "url", &url)) openExternalUrl(runner(), url);
  } else if (cmd == "showUi") {
    if (auto w = window()) w->show(1);
  } else if (cmd == "hideUi") {
    if (auto w = window()) w->hide();
  } else if (cmd == "logInfo") {
    std::string entry;
    if (TextMember(data, "entry", &entry)) RTC_LOG(LS_INFO) << entry;
  } else if (cmd == "logError") {
    std::string entry;
    // An entry of the wrong type drops the exception text as well, while an absent entry gives an
    // empty line and the exception still follows.
    if (!TextMember(data, "entry", &entry)) return;
    RTC_LOG(LS_ERROR) << entry;
    const Json::Value& exception = rtc::JsonMember(data, "exception");
    if (exception.isString()) RTC_LOG(LS_ERROR) << exception.asString();
  } else if (cmd == "close") {
    // |w| is a strong pointer, so the window object outlives close() even if closing it drops the
    // owner's reference.
    if (auto w = window()) w->close();
  }
}

KelvaronMessageHandler::KelvaronMessageHandler(std::shared_ptr<SessionControl> session,
                                               std::shared_ptr<rtc::Thread> thread,
                                               std::shared_ptr<CommandRunner> runner, std::string install_dir)
    : BasicMessageHandler(std::move(runner)), session_(std::move(session)), installDir_(std::move(install_dir)) {
  // Made last, as the proxy is handed |this| and OnMessage() reads session_, which is set by now.
  proxy_ = std::make_unique<ThreadedMessageHandlerProxy>(this, std::move(thread));
}

KelvaronMessageHandler::~KelvaronMessageHandler() {
  // A pending reconnect goes with the proxy.
  proxy_.reset();
}

// The names here are tested before the basic ones, so a name added to this chain hides a basic
// command of the same spelling.
void KelvaronMessageHandler::handle(const std::string& cmd, const Json::Value& data) {
  if (cmd == "generateLogs") {
    generateLogs(data);
  } else if (cmd == "restartService") {
    restartService();
  } else if (cmd == "clearSettings") {
    const std::string shutdown = toolPath(installDir_, "KelvaronShutdown");
    if (!shutdown.empty()) runner()->run({shutdown, "-clear", "-interactive", "-confirm"}, kSingleInstance);
  } else if (cmd == "ready") {
    if (auto w = window()) w->onReady();
  } else if (cmd == "doNativeUpdate") {
    // The product's launcher is not part of this system: with no launcher
    // running there is nobody to tell.
    RTC_LOG(LS_INFO) << "no launcher to update through";
  } else if (cmd == "showNotification") {
    showNotification(data);
  } else if (cmd == "hideNotification") {
    std::string id;
    if (TextMember(data, "id", &id)) NotificationManager::getInstance()->hide(id);
  } else if (cmd == "clearNotifications") {
    NotificationManager::getInstance()->clearAll();
  } else if (cmd == "doUIHostCrash") {
    RTC_LOG(LS_ERROR) << "about to purposefully crash";
    // The crash handler records the abnormal end.
    std::abort();
    RTC_LOG(LS_ERROR) << "this really should have crashed by now";
  } else if (cmd == "delayedReconnect") {
    delayedReconnect(data);
  } else if (cmd == "clearDelayedReconnect") {
    // Removes a reconnect that is still waiting; a connect that OnMessage() has already started
    // goes on.
    proxy_->Clear(MSG_DELAYED_RECONNECT);
  } else if (cmd == "showAlertPopup") {
    std::string msg, title, group;
    int32_t timeout = 0;
    // Unlike with TextMember, a failed read does not stop the command: the results are ignored and
    // the initial values stand. Without data the window gets showAlert("", 0, "", "").
    rtc::GetStringFromJsonObject(data, "msg", &msg);
    rtc::GetIntFromJsonObject(data, "timeout", &timeout);
    rtc::GetStringFromJsonObject(data, "title", &title);
    rtc::GetStringFromJsonObject(data, "groupId", &group);
    if (auto w = window()) w->showAlert(msg, timeout, title, group);
  } else if (cmd == "showConfirmPopup") {
    // What the page leaves out keeps the defaults of ConfirmPopup: with just "msg" and "groupId"
    // sent, the buttons read Yes and No.
    ConfirmPopup popup;
    int32_t timeout = 0;
    rtc::GetStringFromJsonObject(data, "msg", &popup.msg);
    rtc::GetIntFromJsonObject(data, "timeout", &timeout);
    popup.timeout = timeout;
    rtc::GetStringFromJsonObject(data, "title", &popup.title);
    rtc::GetStringFromJsonObject(data, "groupId", &popup.groupId);
    rtc::GetStringFromJsonObject(data, "yesText", &popup.yesText);
    rtc::GetStringFromJsonObject(data, "noText", &popup.noText);
    rtc::GetStringFromJsonObject(data, "maybeText", &popup.maybeText);
    rtc::GetBoolFromJsonObject(data, "isUrgent", &popup.isUrgent);
    if (auto w = window()) w->showConfirm(popup);
  } else if (cmd == "clearErrorAlertFor") {
    std::string group;
    rtc::GetStringFromJsonObject(data, "groupId", &group);
    if (auto w = window()) w->clearNativeAlert(group);
  } else {
    BasicMessageHandler::handle(cmd, data);
  }
}

void KelvaronMessageHandler::generateLogs(const Json::Value& data) {
  std::string email, message;
  // Both texts are checked before anything starts, so a message of the wrong type stops the
  // command even when an empty email means it would not be used.
  if (!TextMember(data, "email", &email) || !TextMember(data, "message", &message)) return;
  const std::string support = toolPath(installDir_, "KelvaronSupport");
  if (support.empty()) {
    RTC_LOG(LS_ERROR) << "no installation folder: no logs gathered";
    return;
  }
  std::vector<std::string> command{support};
  // Without an email the message is left out too, and the tool gets "-u" alone.
  if (email.empty()) {
    command.push_back("-u");
  } else {
    // Each text is one element of the vector, so blanks or dashes inside it do not split it into
    // further arguments.
    command.insert(command.end(), {"-o", "-s", "-m", QuotesToApostrophes(message), "-e", QuotesToApostrophes(email)});
  }
  runner()->run(command, kSingleInstance);
}

void KelvaronMessageHandler::restartService() {
  const std::string shutdown = toolPath(installDir_, "KelvaronShutdown");
  if (!shutdown.empty()) {
    runner()->run({shutdown, "-noall", "-noui", "-restartservice", "-interactive"}, kSingleInstance);
  }
  // The native flag and the page's copy of it change together so that the two agree; without a
  // window just the flag changes.
  setDidStopService(false);
  if (auto w = window()) {
    Json::Value data(Json::objectValue);
    data["didStopService"] = false;
    w->postUiMessage(pageMessage("setDidStopService", data));
  }
}

std::string KelvaronMessageHandler::notificationImagePath(const std::string& install_dir, const std::string& image) {
  // A lone "/" is too short to name a file and is treated as a relative name.
  if (image.size() >= 2 && image[0] == '/') return image;
  // The literal is a colon and two backslashes, compared with characters 1 to 3. The size check
  // must come first: compare() throws when its start lies past the end, as it would for an empty
  // image.
  if (image.size() >= 5 && image.compare(1, 3, ":\\\\") == 0) return image;
  // Without a known folder the image would be looked for from the root.
  if (install_dir.empty()) return std::string();
  return install_dir + "/ui/" + image;
}

// The callback holds a weak window and the finished text, not |this|, so it may run after the
// handler is gone. The id may be of any JSON type and goes back as it came.
std::function<void()> KelvaronMessageHandler::notificationCallback(const Json::Value& id) {
  std::weak_ptr<PageWindow> weak;
  // With no window at this moment |weak| stays empty, and the callback does nothing even if a
  // window is set later.
  if (auto w = window()) weak = w;
  Json::Value data(Json::objectValue);
  data["callbackId"] = id;
  const std::string message = pageMessage("notificationCallback", data);
  return [weak, message] {
    if (auto w = weak.lock()) w->postUiMessage(message);
  };
}

void KelvaronMessageHandler::showNotification(const Json::Value& data) {
  std::string id, title, caption, image;
  // One text of the wrong type and no notification is shown; absent ones are just empty.
  if (!TextMember(data, "id", &id) || !TextMember(data, "title", &title) || !TextMember(data, "caption", &caption) ||
      !TextMember(data, "image", &image)) {
    return;
  }
  auto notification = std::make_shared<Notification>(id);
  notification->title = title;
  notification->caption = caption;
  rtc::GetBoolFromJsonObject(data, "replaceCurrent", &notification->replaceCurrent);
  rtc::GetBoolFromJsonObject(data, "silent", &notification->silent);
  if (!image.empty()) notification->image = notificationImagePath(installDir_, image);
  const Json::Value& activate = rtc::JsonMember(data, "activateCallbackId");
  if (!activate.isNull()) notification->onActivated = notificationCallback(activate);
  const Json::Value& actions = rtc::JsonMember(data, "actions");
  if (actions.isArray()) {
    for (const Json::Value& action : actions) {
      std::string text;
      // A bad action is skipped and the rest move up: if the second of three is bad, the third
      // takes index 1.
      if (!TextMember(action, "text", &text)) continue;
      notification->actions.emplace_back(text, notificationCallback(rtc::JsonMember(action, "callbackId")));
    }
  }
  NotificationManager::getInstance()->show(notification);
}

void KelvaronMessageHandler::delayedReconnect(const Json::Value& data) {
  // Cleared before the delay is read: a good command then replaces the waiting reconnect, so at
  // most one is pending, and a bad one still cancels it.
  proxy_->Clear(MSG_DELAYED_RECONNECT);
  const Json::Value& delay = rtc::JsonMember(data, "delay");
  int32_t ms = 0;
  // The type is tested first because the rtc getter also converts digits in a text;
  // "delay":"30000" is refused here.
  if (!delay.isNumeric() || !rtc::GetIntFromJson(delay, &ms)) {
    RTC_LOG(LS_ERROR) << "Could not find the member delay for a reconnect";
    return;
  }
  RTC_LOG(LS_INFO) << "Reconnecting in " << ms;
  // A negative delay counts as 0: -5 reconnects as soon as the thread gets to it.
  proxy_->PostDelayed(std::max(ms, 0), MSG_DELAYED_RECONNECT);
}

void KelvaronMessageHandler::OnMessage(rtc::Message* msg) {
  if (msg->message_id != MSG_DELAYED_RECONNECT) return;
  RTC_LOG(LS_INFO) << "calling delayed reconnect";
  // Runs on the proxy's thread without a lock, which works as session_ is not reassigned after
  // construction. The result arrives in OnDelayedReconnectDone().
  session_->connect(&OnDelayedReconnectDone);
}
