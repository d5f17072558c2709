#ifndef HARLUNE_WINDOW_WEBWINDOW_H_
#define HARLUNE_WINDOW_WEBWINDOW_H_

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harlune/managers/pagewindow.h"
#include "harlune/uisettings.h"

// How a show request wants the window displayed.
enum WindowActivationType {
  kActivateAutorun = 0,    // do not show
  kActivateSettings = 1,   // the stored record unchanged
  kActivateWindowed = 2,   // clears maximized and kiosk
  kActivateMaximized = 3,  // sets maximized, clears kiosk
  kActivateKiosk = 4,      // sets kiosk, leaves maximized
};

class IWebWindow;

// The host's callbacks for a window's shows, hides and close; an empty one
// is skipped.
struct WindowEvents {
  std::function<void(IWebWindow*)> shown;
  std::function<void(IWebWindow*)> hidden;
  std::function<void(IWebWindow*)> closed;
};

// Receives every message text the page sends, on the window's thread.
using PageMessageHandler = std::function<void(const std::string& text)>;

// The top-level window that shows the web user interface, whatever engine
// draws it: the per-address window record kept in the UI settings, the
// display-mode logic behind show, the "onShow"/"onHide" notices to the
// page, the queue of work for the window's thread and the queue of page
// messages that wait for the page to report that it is ready.
//
// Thread: the thread that constructs it (the UI thread) does all engine
// work; other threads reach it through runOnUiThread, runOnLoadCompleted
// and the operations built on them. |lock_| (recursive) guards the record,
// both queues and the subclass's engine state; queued functions run with
// it held, so they may call back into the window.
class IWebWindow : public PageWindow, public std::enable_shared_from_this<IWebWindow> {
 public:
  IWebWindow();
  // Saves the window record under the page address.
  ~IWebWindow() override;
  IWebWindow(const IWebWindow&) = delete;
  IWebWindow& operator=(const IWebWindow&) = delete;

  void show(int type) override;
  void hide() override;
  void close() override;
  virtual void setMinimumSize(int width, int height) = 0;
  // Stores the address and loads the record stored for it.
  virtual void navigate(const std::string& address);
  // Sends a JSON text to the page once it has loaded.
  void postUiMessage(const std::string& json) override = 0;
  // The close box hides instead of closing.
  virtual void hideOnClose() = 0;
  virtual void enableInspector(bool enabled) = 0;
  virtual void setBackgroundColor(const std::string& colour) {}
  std::shared_ptr<IWebWindow> getParent() const { return parent_.lock(); }
  // The page reported that it is ready.
  void onReady() override {}
  virtual void applyTheme() {}
  void showAlert(const std::string& message, int timeout_ms, const std::string& title,
                 const std::string& group) override {}
  void showConfirm(const ConfirmPopup& popup) override {}
  void clearNativeAlert(const std::string& group) override {}
  // Makes the window's thread call processUiQueue.
  virtual void wakeUiThread() = 0;
  // Engine ready and page loaded.
  virtual bool isLoaded() = 0;
  void toggleKiosk();
  // Kiosk, else maximized, else windowed.
  void applyWindowMode();
  virtual void showMaximized() = 0;
  virtual void showKiosk() = 0;
  virtual void showWindowed() = 0;
  virtual void bringToFront() = 0;
  virtual void applyZoom() = 0;
  // Restarts the engine with the current hardware-acceleration state.
  virtual void applyHWAState() = 0;

  // Runs |fn| at once on the window's thread (still holding the lock),
  // else queues it and wakes that thread.
  void runOnUiThread(std::function<void()> fn);
  // Runs the queued functions in order, those queued meanwhile included.
  void processUiQueue();
  void setMessageHandler(PageMessageHandler handler);
  void setWindowEvents(std::shared_ptr<WindowEvents> events);
  // Hands a page's message text to the handler; nothing without one.
  void deliverPageMessage(const std::string& text);
  void addChild(std::shared_ptr<IWebWindow> child);
  void removeChild(const IWebWindow* child);
  // Ends the program's loop when a window without a parent closes (or a
  // failure gives up). Set by the start-up code.
  void setQuitHandler(std::function<void(int exit_code)> quit);

  WindowRecord record() const;
  std::string address() const;
  bool onWindowThread() const { return std::this_thread::get_id() == uiThread_; }

 protected:
  // Runs |fn| on the window's thread once the page has loaded.
  void runOnLoadCompleted(std::function<void()> fn);
  // Runs the functions waiting for the page, in order.
  void drainLoadCompleted();
  void postQuit(int exit_code);

  mutable std::recursive_mutex lock_;
  WindowRecord record_;
  std::weak_ptr<IWebWindow> parent_;

 private:
  std::list<std::function<void()>> loadCompletedQueue_;
  std::list<std::function<void()>> uiQueue_;
  const std::thread::id uiThread_;
  PageMessageHandler messageHandler_;
  std::shared_ptr<WindowEvents> events_;
  std::vector<std::shared_ptr<IWebWindow>> children_;
  std::string address_;
  std::function<void(int)> quit_;
};

// A new window of the engine this build has, with a minimum size (and its
// size at creation); registered for hardware-acceleration broadcasts.
// Null when no window can be made (no display).
std::shared_ptr<IWebWindow> createWebWindow(int width, int height);

// Adds |window| to the windows that hear hardware-acceleration changes.
void registerWebWindow(const std::shared_ptr<IWebWindow>& window);
// Calls applyHWAState on every registered window that still exists.
void broadcastHWAState();

#endif  // HARLUNE_WINDOW_WEBWINDOW_H_
