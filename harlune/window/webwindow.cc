/*
 * Implements the part of a web window that does not depend on the engine: display modes, parent
 * and child windows, callbacks and two queues of deferred work. A request to show changes the
 * stored record first, and applyWindowMode then turns that record into one of the subclass's show
 * calls. Work from other threads enters through runOnUiThread, and work that needs the page may
 * move on to a second queue until drainLoadCompleted runs it. A process-wide list of weak
 * references lets broadcastHWAState reach the live windows without owning them.
 */
#include "harlune/window/webwindow.h"

#include <algorithm>

#include "harlune/managers/pagemessagehandler.h"
#include "rtc/logging.h"

namespace {

// Weak references to the live windows, walked only to broadcast the
// hardware-acceleration state.
std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<std::weak_ptr<IWebWindow>>& Registry() {
  // Allocated once and not deleted, so a window destroyed during program exit still finds a valid
  // vector.
  static auto* registry = new std::vector<std::weak_ptr<IWebWindow>>();
  return *registry;
}

}  // namespace

IWebWindow::IWebWindow() : uiThread_(std::this_thread::get_id()) {}

IWebWindow::~IWebWindow() {
  // A window that was never navigated has an empty address and saves nothing.
  if (!address_.empty()) setWindowRecord(address_, record_);
  std::lock_guard<std::mutex> registry_lock(RegistryMutex());
  auto& registry = Registry();
  // When a shared_ptr owned this window, its weak reference has already expired by now, so this
  // sweep removes its own entry too.
  registry.erase(std::remove_if(registry.begin(), registry.end(), [](const auto& w) { return w.expired(); }),
                 registry.end());
}

void IWebWindow::show(int type) {
  if (type == kActivateAutorun) return;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  switch (type) {
    case kActivateSettings:
      RTC_LOG(LS_INFO) << "showing according to settings";
      break;
    case kActivateWindowed:
      RTC_LOG(LS_INFO) << "showing as windowed";
      record_.maximized = false;
      record_.kiosk = false;
      break;
    case kActivateMaximized:
      RTC_LOG(LS_INFO) << "showing as maximized";
      record_.maximized = true;
      record_.kiosk = false;
      break;
    case kActivateKiosk:
      RTC_LOG(LS_INFO) << "showing as kiosk";
      // Leaving maximized alone lets toggleKiosk return to it: with maximized true, show(4) gives
      // kiosk, and the next toggle clears kiosk and ends in showMaximized.
      record_.kiosk = true;
      break;
    default:
      break;
  }
  applyWindowMode();
  bringToFront();
  applyZoom();
  if (events_ && events_->shown) events_->shown(this);
  postUiMessage(kOnShowMessage);
}

void IWebWindow::hide() {
  if (events_ && events_->hidden) events_->hidden(this);
  postUiMessage(kOnHideMessage);
}

void IWebWindow::close() {
  hide();
  if (events_ && events_->closed) events_->closed(this);
  // Each child's close calls removeChild on this window, which changes children_, so the loop
  // walks a copy. The copy also keeps each child alive during its close.
  std::vector<std::shared_ptr<IWebWindow>> children;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    children = children_;
  }
  for (const auto& child : children) child->close();
  if (std::shared_ptr<IWebWindow> parent = parent_.lock()) parent->removeChild(this);
}

void IWebWindow::navigate(const std::string& address) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  address_ = address;
  getWindowRecord(address, &record_);
}

void IWebWindow::toggleKiosk() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  record_.kiosk = !record_.kiosk;
  applyWindowMode();
}

void IWebWindow::applyWindowMode() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (record_.kiosk) {
    showKiosk();
  } else if (record_.maximized) {
    showMaximized();
  } else {
    showWindowed();
  }
}

void IWebWindow::runOnUiThread(std::function<void()> fn) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // A call on the window's thread does not wait its turn: if a worker has queued A and this thread
  // then passes B, B runs before A.
  if (onWindowThread()) {
    fn();
    return;
  }
  uiQueue_.push_back(std::move(fn));
  wakeUiThread();
}

void IWebWindow::processUiQueue() {
  // Held for the whole drain, so a slow function blocks other threads that call runOnUiThread.
  std::lock_guard<std::recursive_mutex> lock(lock_);
  while (!uiQueue_.empty()) {
    std::function<void()> fn = uiQueue_.front();
    fn();
    uiQueue_.pop_front();
  }
}

void IWebWindow::runOnLoadCompleted(std::function<void()> fn) {
  // The load check runs on the window's thread, so a worker's early request passes through
  // uiQueue_ first and then waits in loadCompletedQueue_.
  runOnUiThread([this, fn = std::move(fn)] {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (isLoaded()) {
      fn();
    } else {
      loadCompletedQueue_.push_back(fn);
    }
  });
}

void IWebWindow::drainLoadCompleted() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  while (!loadCompletedQueue_.empty()) {
    std::function<void()> fn = loadCompletedQueue_.front();
    fn();
    loadCompletedQueue_.pop_front();
  }
}

void IWebWindow::setMessageHandler(PageMessageHandler handler) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  messageHandler_ = std::move(handler);
}

void IWebWindow::setWindowEvents(std::shared_ptr<WindowEvents> events) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  events_ = std::move(events);
}

void IWebWindow::deliverPageMessage(const std::string& text) {
  PageMessageHandler handler;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // Calling a copy after releasing this lock lets the handler replace itself through
    // setMessageHandler while it runs.
    handler = messageHandler_;
  }
  if (handler) handler(text);
}

void IWebWindow::addChild(std::shared_ptr<IWebWindow> child) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // The link to the parent is weak while children_ holds strong references, which avoids an
  // ownership cycle.
  child->parent_ = weak_from_this();
  children_.push_back(std::move(child));
}

void IWebWindow::removeChild(const IWebWindow* child) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  children_.erase(std::remove_if(children_.begin(), children_.end(),
                                 [child](const auto& c) { return c.get() == child; }),
                  children_.end());
}

void IWebWindow::setQuitHandler(std::function<void(int)> quit) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  quit_ = std::move(quit);
}

void IWebWindow::postQuit(int exit_code) {
  std::function<void(int)> quit;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    quit = quit_;
  }
  if (quit) quit(exit_code);
}

WindowRecord IWebWindow::record() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return record_;
}

std::string IWebWindow::address() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return address_;
}

void registerWebWindow(const std::shared_ptr<IWebWindow>& window) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry().push_back(window);
}

void broadcastHWAState() {
  std::vector<std::shared_ptr<IWebWindow>> live;
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    for (const auto& weak : Registry()) {
      // The strong references keep these windows alive until the calls below are done; expired
      // entries are skipped.
      if (auto window = weak.lock()) live.push_back(window);
    }
  }
  // Called outside the registry's mutex: a window's last reference may
  // drop here, and its destructor takes that mutex.
  for (const auto& window : live) window->applyHWAState();
}
