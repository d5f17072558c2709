#ifndef HARLUNE_WINDOW_WEBKITWINDOW_H_
#define HARLUNE_WINDOW_WEBKITWINDOW_H_

#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include "harlune/window/prompts.h"
#include "harlune/window/webwindow.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkCssProvider GtkCssProvider;

// The web window on WebKitGTK in a GTK 3 top-level window. The web view is
// made at the first show, loads the UI page, and stays covered by a
// placeholder (its text shown once loading takes more than 400 ms) until
// the page reports that it is ready. The page talks through
// window.chrome.webview, which a script added at document start offers
// over WebKit's script message handler, so one page serves every
// platform. A web process that dies is replaced after 5 s with a fresh
// view and an empty data folder; the sixth failure in a row (each within
// 10 s of the restart before it) ends the program.
//
// Thread: the UI thread (the one running the GLib main loop) owns every
// GTK and WebKit object; see IWebWindow for the other threads' ways in.
class WebKitWindow : public IWebWindow {
 public:
  static constexpr double kMinZoom = 0.75;
  static constexpr double kMaxZoom = 1.5;
  static constexpr int kPlaceholderDelayMs = 400;
  static constexpr int kRedrawTimerMs = 50;
  static constexpr int kStableTimerMs = 10000;
  static constexpr int kRetryTimerMs = 5000;
  static constexpr int kMaxRetries = 4;
  // The name of the script message handler the page's messages arrive on.
  static constexpr char kMessageHandlerName[] = "kelvaron";

  WebKitWindow(int width, int height);
  ~WebKitWindow() override;

  bool valid() const { return window_ != nullptr; }

  void show(int type) override;
  void hide() override;
  void close() override;
  void setMinimumSize(int width, int height) override;
  void navigate(const std::string& address) override;
  void postUiMessage(const std::string& json) override;
  void hideOnClose() override;
  void enableInspector(bool enabled) override;
  void setBackgroundColor(const std::string& colour) override;
  void onReady() override;
  void applyTheme() override;
  void showAlert(const std::string& message, int timeout_ms, const std::string& title,
                 const std::string& group) override;
  void showConfirm(const ConfirmPopup& popup) override;
  void clearNativeAlert(const std::string& group) override;
  void wakeUiThread() override;
  bool isLoaded() override;
  void showMaximized() override;
  void showKiosk() override;
  void showWindowed() override;
  void bringToFront() override;
  void applyZoom() override;
  void applyHWAState() override;

  // The folder the web view keeps its data in; emptied on every retry.
  static std::string userDataFolder();

 private:
  struct Prompt;

  // Runs |fn| on the window's thread once the web view exists.
  void runOnInitialized(std::function<void()> fn);
  void startEngine();
  void startLoading();
  void updatePlaceholder();
  void onZoomChanged();
  void onPageMessage(bool is_string, const std::string& text);
  void onProcessFailed(const char* reason);
  void retry();
  void applyPlaceholderStyle();
  void stopTimer(unsigned int* id);
  void showTaskDialog(const PromptRequest& request);
  void finishPrompt(GtkWidget* dialog, int response);
  void cancelPrompt();
  void trackPlacement();

  static int OnDelete(GtkWidget*, void*, WebKitWindow* self);
  static int OnKeyPress(GtkWidget*, void* event, WebKitWindow* self);
  static int OnWindowState(GtkWidget*, void* event, WebKitWindow* self);
  static int OnConfigure(GtkWidget*, void* event, WebKitWindow* self);

  GtkWidget* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  GtkWidget* placeholder_ = nullptr;
  GtkWidget* placeholderLabel_ = nullptr;
  GtkCssProvider* css_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::list<std::function<void()>> initializedQueue_;
  int minWidth_;
  int minHeight_;
  bool hideOnClose_ = false;
  bool inspector_ = false;
  bool engineStarted_ = false;
  bool loading_ = true;
  int64_t loadStart_;
  bool dark_ = false;
  bool reinitializing_ = false;
  int retryCount_ = 0;
  std::string failedReason_;
  unsigned int redrawTimer_ = 0;
  unsigned int stableTimer_ = 0;
  unsigned int retryTimer_ = 0;
  unsigned int windowState_ = 0;
  // Red, green, blue, alpha of the page's background, 0 to 255.
  uint8_t background_[4] = {0xef, 0xef, 0xf4, 0xff};
  // The open prompt, or none.
  GtkWidget* promptDialog_ = nullptr;
  std::string promptGroup_;
  PromptRequest promptRequest_;
  unsigned int promptTimer_ = 0;
};

#endif  // HARLUNE_WINDOW_WEBKITWINDOW_H_
