/*
 * Decides whether this process serves the session or hands its wishes to the one that does. run
 * parses the command line, then either forwards it and returns, or activates, opens the link and
 * enters a GLib main loop. Requests from later instances arrive on that loop through OnIncoming
 * and handleRequest, which end in the same activate, openUrl and quit calls that local code uses.
 * The handlers must be set before run, since the first activation comes before the loop. Besides
 * the handlers, mutex_ covers loop_ and quitRequested_ while run and quit use them.
 */
#include "harlune/singleton/singletonapp.h"

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>

#include <cstdlib>

#include "harlune/hwastate.h"
#include "harlune/singleton/appwords.h"
#include "platform/userfolders.h"
#include "rtc/logging.h"

void ISingletonApp::setOnActivate(std::function<void(int)> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  onActivate_ = std::move(handler);
}

void ISingletonApp::activate(int type) {
  // The handler is copied under the lock and called after its release: mutex_ is not recursive, so
  // a handler that calls quit or sets a new handler would otherwise deadlock.
  std::function<void(int)> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler = onActivate_;
  }
  if (handler) handler(type);
}

void ISingletonApp::setOnUrl(std::function<void(const std::string&)> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  onUrl_ = std::move(handler);
}

void ISingletonApp::openUrl(const std::string& url) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler = onUrl_;
  }
  if (handler) handler(std::string(url));
}

LinuxApp::LinuxApp(const std::string& id) {
  const std::string folder = platform::UserRuntimeFolder();
  // Without a runtime folder nothing can tell instances apart: this one
  // runs as the first, as when the lock cannot be made.
  if (!folder.empty()) {
    channel_ = platform::InstanceChannel::Create(folder, id);
    firstInstance_ = channel_->first_instance();
  }
}

LinuxApp::~LinuxApp() {
  // run leaves the reference from g_main_loop_new in loop_, so it is dropped here. loop_ is still
  // null when run forwarded or ended early.
  if (loop_) g_main_loop_unref(loop_);
  channel_.reset();
  std::lock_guard<std::mutex> lock(mutex_);
  onActivate_ = nullptr;
  onUrl_ = nullptr;
}

// Quit travels alone, without the activation or the link. Otherwise the order matters, as the
// receiver acts on the texts in turn: type 1, state 0 and link L give "activate 1", "hwa 0", "url
// L".
void LinuxApp::forward(bool exit, int activation_type, const std::string& link) {
  std::vector<std::string> texts;
  if (exit) {
    texts.push_back(kQuit);
  } else {
    // Autorun asks for nothing of a running instance.
    if (activation_type == kActivateAutorun) return;
    texts.push_back(std::string(kActivate) + " " + std::to_string(activation_type));
    texts.push_back(std::string(kHwa) + " " + std::to_string(getDefaultHWAState()));
    if (!link.empty()) texts.push_back(std::string(kUrl) + " " + link);
  }
  // No first instance listening yet (it may still be in its first
  // activation): the request is lost, as the first would not see it.
  if (!channel_ || !channel_->Send(texts)) RTC_LOG(LS_INFO) << "no running instance took the request";
}

void LinuxApp::run(int argc, const char* const* argv) {
  bool exit = false;
  int activation_type = kActivateAccordingToSettings;
  std::string link;
  ParseAppArguments(argc, argv, &exit, &activation_type, &link);

  if (!firstInstance_) {
    RTC_LOG(LS_INFO) << "Another instance of Kelvaron is already running";
    forward(exit, activation_type, link);
    return;
  }
  // A first instance asked to quit has nothing to end, so it leaves before any handler runs.
  if (exit) return;

  activate(activation_type);
  if (!link.empty()) openUrl(link);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  if (channel_) {
    std::string error;
    // Listening starts after the first activation. On failure std::exit ends the process without
    // unwinding the stack, so the caller's code after run does not execute.
    if (!channel_->Listen(&error)) {
      RTC_LOG(LS_ERROR) << "failed to listen for other instances : " << error;
      std::exit(1);
    }
    g_unix_fd_add(channel_->listen_fd(), G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&LinuxApp::OnIncoming), this);
  }
  // GLib calls this from the main loop, not inside the signal handler itself, so quit may take
  // mutex_. The source is kept because run removes it by id afterwards, and the id must still
  // exist then.
  auto on_signal = [](gpointer data) -> gboolean {
    static_cast<LinuxApp*>(data)->quit();
    return G_SOURCE_CONTINUE;
  };
  const guint term = g_unix_signal_add(SIGTERM, on_signal, this);
  const guint interrupt = g_unix_signal_add(SIGINT, on_signal, this);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    loop_ = loop;
  }
  // A quit asked for before the loop runs would be lost (running resets
  // it): the loop's first turn looks again.
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* app = static_cast<LinuxApp*>(data);
        std::lock_guard<std::mutex> lock(app->mutex_);
        if (app->quitRequested_) g_main_loop_quit(app->loop_);
        return G_SOURCE_REMOVE;
      },
      this);
  g_main_loop_run(loop);
  g_source_remove(term);
  g_source_remove(interrupt);
}

// Both steps are needed. Called from the activation handler, quit finds loop_ null and leaves just
// the flag, which the idle callback in run reads on the first turn; once the loop runs,
// g_main_loop_quit ends it.
void LinuxApp::quit() {
  std::lock_guard<std::mutex> lock(mutex_);
  quitRequested_ = true;
  if (loop_) g_main_loop_quit(loop_);
}

int LinuxApp::OnIncoming(int, unsigned int, void* data) {
  auto* app = static_cast<LinuxApp*>(data);
  std::vector<std::string> texts;
  if (app->channel_->Receive(&texts)) {
    for (const std::string& text : texts) app->handleRequest(text);
  }
  // The watch stays even when Receive fails, so later instances are still heard.
  return G_SOURCE_CONTINUE;
}

// Splits at the first space, so "url a b" yields the word "url" and the argument "a b"; a text
// without a space is all word. Unknown words and bad arguments are ignored.
void LinuxApp::handleRequest(const std::string& text) {
  const size_t space = text.find(' ');
  const std::string word = text.substr(0, space);
  const std::string argument = space == std::string::npos ? std::string() : text.substr(space + 1);
  auto small_number = [&](int max, int* out) {
    // Takes exactly one digit from 0 to max, so max must not exceed 9. With max 2, "2" passes
    // while "3", "12" and an empty argument are refused and leave *out alone.
    if (argument.size() != 1 || argument[0] < '0' || argument[0] > '0' + max) return false;
    *out = argument[0] - '0';
    return true;
  };
  int value = 0;
  if (word == kActivate && small_number(kActivateKiosk, &value)) {
    activate(value);
  } else if (word == kQuit) {
    quit();
  } else if (word == kHwa && small_number(2, &value)) {
    setDefaultHWAState(value, true);
  } else if (word == kUrl && !argument.empty()) {
    openUrl(argument);
  }
}

namespace {

std::mutex g_app_mutex;
std::weak_ptr<ISingletonApp>& AppReference() {
  // Allocated once and not freed, so no destructor of the reference runs at process exit.
  static auto* app = new std::weak_ptr<ISingletonApp>;
  return *app;
}

}  // namespace

std::shared_ptr<ISingletonApp> getSingletonApp(const std::string& id) {
  // Held across lookup and creation, so two threads cannot each build an application object. |id|
  // counts just when one is built: while an object lives, a call with another id gets that same
  // object.
  std::lock_guard<std::mutex> lock(g_app_mutex);
  std::shared_ptr<ISingletonApp> app = AppReference().lock();
  if (app) return app;
  app = std::make_shared<LinuxApp>(id);
  AppReference() = app;
  return app;
}
